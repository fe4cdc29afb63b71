// Argument checks shared by the modules. Every failed check raises TypeError naming the argument.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tarnwick {
namespace py = pybind11;

// Name of the value's type, as Python error messages show it ("NoneType", "int").
std::string type_name(py::handle value);

// `value` must be a str (subclasses allowed).
py::str require_text(py::handle value, const char* arg);

// `value` must be exactly a str: a subclass is refused too.
py::str require_exact_text(py::handle value, const char* arg);

// "An integer takes any number and truncates it": int (bool included) unchanged, float truncated toward
// zero, objects with __index__ through it, other numbers (Decimal, Fraction) as int() converts them;
// anything else is a TypeError naming `arg`.
py::int_ truncate_to_int(py::handle value, const char* arg);

// The same, with None passed through unchanged.
py::object truncate_to_int_or_none(py::handle value, const char* arg);

// The operators' integer parameters: an int unchanged (bool included), a float truncated toward zero, text
// holding a whole decimal number parsed (int(text): ValueError otherwise); anything else a TypeError.
py::int_ param_int(py::handle value, const char* arg);

// Clamps a Python int into [lo, hi] without overflow.
long long clamp_int(py::handle int_value, long long lo, long long hi);

// The truth value of `value` (its __bool__/__len__), errors propagate.
bool truth(py::handle value);

// `value` must be exactly of `type` (a subclass is refused too): TypeError "<arg> must be <type>, not <actual>".
void require_exact_type(py::handle value, PyTypeObject* type, const char* arg);
py::list require_exact_list(py::handle value, const char* arg);
py::dict require_exact_dict(py::handle value, const char* arg);
py::tuple require_exact_tuple(py::handle value, const char* arg);
// The same checks with the message form "Argument 'data' has incorrect type (expected dict, got list)".
void require_exact_argument(py::handle value, PyTypeObject* type, const char* arg);
// An integer argument that takes any number and truncates it (as truncate_to_int), refused in that form.
py::int_ int_argument(py::handle value, const char* arg);
// Exactly a str, or None; refused in that form.
py::object text_or_none_argument(py::handle value, const char* arg);

// Exactly a dict, or None (returned as is).
py::object require_exact_dict_or_none(py::handle value, const char* arg);

}  // namespace tarnwick
