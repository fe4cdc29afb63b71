// Function-like objects whose body runs in C++.
//
// A cpp_function is a builtin to the interpreter: no instance __dict__, no __wrapped__, and it does not bind
// as a method when stored on a class. The objects made here do what code expects of a Python function:
// __name__, __qualname__, __module__, __doc__ and any further attribute in their own __dict__, binding
// through __get__ (as a method, and so under classmethod and staticmethod), and, made by wrapper_function,
// the metadata that functools.wraps copies from the function they wrap.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace tarnwick {
namespace py = pybind11;

// What a call runs: `state` is the object the function was made with (held where the garbage collector
// sees it, so a body should keep its Python objects there and capture only C++ data).
using FunctionBody = std::function<py::object(py::handle state, py::args args, py::kwargs kwargs)>;

// A function `name` of `module`.
py::object native_function(py::module_ module, const std::string& name, const std::string& qualname, py::object state,
                           FunctionBody body, const char* doc = nullptr);

// A function that stands in for `wrapped`: functools.update_wrapper's metadata (__module__, __name__,
// __qualname__, __doc__, __annotations__, the entries of its __dict__, and __wrapped__) is copied from it.
py::object wrapper_function(py::module_ module, py::handle wrapped, py::object state, FunctionBody body);

}  // namespace tarnwick
