// Native coroutines: C++ code that awaits Python awaitables and is itself awaited like an `async def`.
//
// A native coroutine is a chain of steps. A step either finishes with a value or awaits one Python
// awaitable and names the continuation that receives its outcome. The coroutine object speaks the
// coroutine protocol itself (__await__, send, throw, close): it drives the awaited object's iterator,
// hands whatever that yields (asyncio futures) up to the event loop, and runs the continuation in C++
// once the awaited object has finished. asyncio sees a collections.abc.Coroutine, so `await`,
// asyncio.run, create_task and wait_for accept it as they accept an `async def` coroutine.
//
//   tw::Step body() {
//     return tw::Step::await_then(asyncio.attr("sleep")(0.1), [](const tw::Awaited& slept) {
//       slept.get();  // re-raises what the sleep raised
//       return tw::Step::done(py::bool_(true));
//     });
//   }
//
// close() of a suspended coroutine closes the awaited object and hands GeneratorExit to the continuation,
// which may clean up and end (re-raising it, or with a value); awaiting anything further is refused with
// RuntimeError, as for an async def. The garbage collector sees the awaited object; Python objects that the
// body or a continuation captures are invisible to it, so capture none that can lead back to the coroutine.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace tarnwick {
namespace py = pybind11;

// The outcome of one await: the awaited object's result, or the exception it raised.
class Awaited {
 public:
  static Awaited result(py::object value);
  static Awaited failure(py::object exception);

  bool failed() const { return static_cast<bool>(exception_); }
  // True when the await raised an instance of `exception_type`.
  bool failed_with(py::handle exception_type) const;
  // The result; re-raises the exception (its traceback kept) when the await failed.
  py::object get() const;
  const py::object& exception() const { return exception_; }

 private:
  py::object value_;
  py::object exception_;
};

class Step;
using Continuation = std::function<Step(const Awaited&)>;

// One step of a native coroutine.
class Step {
 public:
  // Awaits `awaitable`, then continues with `next(outcome)`.
  static Step await_then(py::object awaitable, Continuation next);
  // Ends the coroutine with `value` as its result.
  static Step done(py::object value);

  bool finished() const { return !next_; }
  const py::object& awaitable() const { return awaitable_; }
  const py::object& value() const { return value_; }
  const Continuation& next() const { return next_; }

 private:
  py::object awaitable_;
  py::object value_;
  Continuation next_;
};

// A coroutine object whose `body` runs on the first send, as an async def's body runs when it is first
// awaited rather than when it is called. `name` and `qualname` show in reprs and task names.
py::object make_coroutine(std::function<Step()> body, const std::string& name, const std::string& qualname);

// The parameters that a coroutine function shows to inspect.signature: positional-or-keyword names ("self"
// first for a method), the defaults of the last ones, and the name of a `**kwargs` parameter (none if empty).
struct CoroutineSignature {
  std::vector<std::string> params;
  py::tuple defaults;
  std::string kwargs = {};
};

// A coroutine function for `module`: calling it calls `call` with the same arguments (argument checks
// belong there, so they fail at call time), which returns make_coroutine(...). The object is function-like
// (__code__ flagged as a coroutine's, __name__, __qualname__, __defaults__, __doc__) and binds as a
// method when stored on a class, so inspect.iscoroutinefunction and asyncio.iscoroutinefunction are true
// for it and for its bound methods.
py::object coroutine_function(py::module_ module, const std::string& name, const std::string& qualname, py::object call,
                              const CoroutineSignature& signature, const char* doc = nullptr);

// Makes a function made by native_function or wrapper_function (functions.hpp) a coroutine function to inspect
// and asyncio, as coroutine_function is: __code__ flagged as a coroutine's, with `signature`'s parameters and
// the function's own names, and __defaults__ and __kwdefaults__ to match; __annotations__ present are kept.
// Its body must return make_coroutine(...).
void mark_coroutine_function(py::object function, const py::module_& module, const CoroutineSignature& signature);

}  // namespace tarnwick
