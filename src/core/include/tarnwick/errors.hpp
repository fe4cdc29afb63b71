// Errors: one channel. Everything that fails inside native code reaches Python as a Python exception,
// and the handlers that tolerate failures see every ordinary error in that one form.
//
// pybind11 and the standard library report some failures as C++ exceptions (py::cast_error when a str
// cannot be cast, py::type_error, std::bad_alloc, ...). pybind11 turns them into Python errors only
// where a call returns to Python, so a handler catching py::error_already_set alone would let them pass
// and a tolerated failure would end the whole operation. python_error() turns the exception being
// handled into its Python form first; try_ordinary and the clean-up chain use it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tarnwick {
namespace py = pybind11;

// Inside a catch block: the exception being handled as a Python error. py::error_already_set is returned
// as it is; pybind11's C++ exceptions become their Python errors (cast_error: RuntimeError, type_error:
// TypeError, ...) and standard ones the errors pybind11 maps them to (bad_alloc: MemoryError,
// invalid_argument: ValueError, out_of_range: IndexError, any other std::exception: RuntimeError).
// Anything that is no std::exception (a thread's forced unwind) is rethrown unchanged.
py::error_already_set python_error();

// Raises `type(message)`; with a `cause`, as `raise type(message) from cause`. The one way module code
// raises an error of its own.
[[noreturn]] void raise_error(py::handle type, const std::string& message, py::handle cause = py::handle());
// The same with the message as Python text, kept as it is (it may carry the caller's own text, with code
// points UTF-8 cannot carry).
[[noreturn]] void raise_error(py::handle type, py::handle message, py::handle cause = py::handle());

// Raises an exception object caught earlier (try_ordinary's `caught`) again, its traceback kept, as a bare
// `raise error` would.
[[noreturn]] void rethrow(py::handle error);

// Refuses an argument: TypeError "<arg> must be <expected>, not <type of value>".
[[noreturn]] void refuse_type(py::handle value, const char* arg, const char* expected);

// One level of a native walk that recurses over nested data a caller handed in (lists in lists, maps in
// maps): every such walk holds one per level. Native recursion has no depth limit of its own and a deep
// enough nesting runs the C stack out, so the walk counts against the interpreter's recursion limit and
// fails past it with the ordinary RecursionError ("maximum recursion depth exceeded" + `where`), as the
// same walk in Python would.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where = "") {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace tarnwick
