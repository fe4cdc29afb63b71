// Clean-up that must run to the end: the steps of a close, each run whatever the earlier ones did.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "tarnwick/errors.hpp"

namespace tarnwick {
namespace py = pybind11;

// Runs steps the way nested try/finally blocks would: every step runs, a later failure takes the place
// of an earlier one (which becomes its __context__), and finish() raises the failure that is left.
//   tw::CleanupChain chain;  chain.step([&] { a.close(); });  chain.step([&] { b.stop(); });  chain.finish();
class CleanupChain {
 public:
  template <typename F>
  void step(F&& f) {
    try {
      f();
    } catch (...) {
      py::error_already_set error = python_error();  // pybind11's C++ exceptions as their Python errors
      record(error);
    }
  }

  // Raises the pending failure, if any.
  void finish();

 private:
  void record(py::error_already_set& error);

  std::unique_ptr<py::error_already_set> pending_;
};

}  // namespace tarnwick
