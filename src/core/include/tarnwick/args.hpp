// Argument checks shared by the modules. Every failed check raises TypeError naming the argument.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tarnwick {
namespace py = pybind11;

// Name of the value's type, as Python error messages show it ("NoneType", "int").
std::string type_name(py::handle value);

// The TypeError of a failed argument check is refuse_type (errors.hpp).

// `value` must be a bytes object (subclasses allowed): bytearray, memoryview, text and None are refused.
py::bytes require_bytes(py::handle value, const char* arg);

// `value` must be a list (subclasses allowed): tuples and other sequences are refused.
py::list require_list(py::handle value, const char* arg);

// A real number of seconds and the like: int (bool included), float or any numbers.Real, as float(value).
double require_real(py::handle value, const char* arg);

// `value` must be a str (subclasses allowed).
py::str require_text(py::handle value, const char* arg);

// `value` must be exactly a str: a subclass is refused too.
py::str require_exact_text(py::handle value, const char* arg);

// "An integer takes any number and truncates it": int (bool included) unchanged, float truncated toward
// zero, objects with __index__ through it, other numbers (Decimal, Fraction) as int() converts them;
// anything else is a TypeError naming `arg`.
py::int_ truncate_to_int(py::handle value, const char* arg);

// truncate_to_int for arguments declared as integers: the refusal reads "<arg> must be int, not <type>".
py::int_ int_argument(py::handle value, const char* arg);

// The same, with None passed through unchanged.
py::object truncate_to_int_or_none(py::handle value, const char* arg);

// The operators' integer parameters: an int unchanged (bool included), a float truncated toward zero, text
// holding a whole decimal number parsed (int(text): ValueError otherwise); anything else a TypeError.
py::int_ param_int(py::handle value, const char* arg);

// Clamps a Python int into [lo, hi] without overflow.
long long clamp_int(py::handle int_value, long long lo, long long hi);

// The truth value of `value` (its __bool__/__len__), errors propagate.
bool truth(py::handle value);

// True for a dict or any collections.abc.Mapping (isinstance errors propagate).
bool is_mapping(py::handle value);

// `value` must be exactly of `type` (a subclass is refused too): TypeError "<arg> must be <type>, not <actual>".
void require_exact_type(py::handle value, PyTypeObject* type, const char* arg);
py::list require_exact_list(py::handle value, const char* arg);
py::dict require_exact_dict(py::handle value, const char* arg);
py::tuple require_exact_tuple(py::handle value, const char* arg);
// The same checks with the message form "Argument 'data' has incorrect type (expected dict, got list)".
void require_exact_argument(py::handle value, PyTypeObject* type, const char* arg);
// An integer argument that takes any number and truncates it (as truncate_to_int), refused in that form.
py::int_ int_argument_typed(py::handle value, const char* arg);
// Exactly a str, or None; refused in that form.
py::object text_or_none_argument(py::handle value, const char* arg);

// Exactly a dict, or None (returned as is).
py::object require_exact_dict_or_none(py::handle value, const char* arg);

}  // namespace tarnwick
