// Argument checks and conversions: the one home of every check a module makes on what it is given. Every
// failed check raises TypeError naming the argument (a conversion may raise the ValueError or OverflowError
// that int() itself gives), worded as the check's `expected` text and `wording` say.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <string>

namespace tarnwick {
namespace py = pybind11;

// Name of the value's type, as Python error messages show it ("NoneType", "int").
std::string type_name(py::handle value);

// How a failed check words its TypeError.
//   must_be:        "<arg> must be <expected>, not <type name>" (refuse_type, errors.hpp);
//   incorrect_type: the interpreter's own form for typed arguments,
//                   "Argument '<arg>' has incorrect type (expected <expected>, got <type's __name__>)".
enum class Wording { must_be, incorrect_type };

// Refuses `value` as `arg` in the given wording.
[[noreturn]] void refuse_argument(py::handle value, const char* arg, const char* expected, Wording wording);

// ---- kinds ----------------------------------------------------------------------------------------------

// `value` must be a bytes object (subclasses allowed): bytearray, memoryview, text and None are refused.
py::bytes require_bytes(py::handle value, const char* arg);

// `value` must be a list (subclasses allowed): tuples and other sequences are refused ("a list").
py::list require_list(py::handle value, const char* arg);
// The same, or None (returned as is): "list or None".
py::object require_list_or_none(py::handle value, const char* arg);

// `value` must be a dict (subclasses allowed): "a dict".
py::dict require_dict(py::handle value, const char* arg);
// The same, or None (returned as is): "a dict or None".
py::object require_dict_or_none(py::handle value, const char* arg);

// `value` must be a dict or any collections.abc.Mapping: "a map". Returned as is.
py::object require_mapping(py::handle value, const char* arg);

// `value` must be callable: "callable".
py::object require_callable(py::handle value, const char* arg);

// `value` must be True, False or None: "bool or None".
py::object require_bool_or_none(py::handle value, const char* arg);

// `value` must not be a str (subclasses included): for arguments that are iterated, where a text would
// iterate by character. Refused as "<arg> must be <expected>, not str".
void require_not_text(py::handle value, const char* arg, const char* expected);

// A real number of seconds and the like: int (bool included), float or any numbers.Real, as float(value).
double require_real(py::handle value, const char* arg);

// `value` must be a str (subclasses allowed).
py::str require_text(py::handle value, const char* arg);
// The same, or None (returned as is): "str or None".
py::object require_text_or_none(py::handle value, const char* arg);

// `value` must be exactly a str: a subclass is refused too ("str").
py::str require_exact_text(py::handle value, const char* arg, Wording wording = Wording::must_be);
// The same, or None (returned as is); a refusal still reads "str".
py::object require_exact_text_or_none(py::handle value, const char* arg, Wording wording = Wording::must_be);

// `value` must be exactly of `type` (a subclass is refused too), refused as the type's own name:
// "<arg> must be <type>, not <actual>".
void require_exact_type(py::handle value, PyTypeObject* type, const char* arg, Wording wording = Wording::must_be);
py::list require_exact_list(py::handle value, const char* arg, Wording wording = Wording::must_be);
py::tuple require_exact_tuple(py::handle value, const char* arg);
// Exactly a dict, refused as `expected` ("record must be dict, not list").
py::dict require_exact_dict(py::handle value, const char* arg, const char* expected = "dict",
                            Wording wording = Wording::must_be);
// Exactly a dict, or None (returned as is): "dict or None".
py::object require_exact_dict_or_none(py::handle value, const char* arg);

// `value` must be usable as a map key (hashable): TypeError naming `arg` otherwise, with hash()'s error as the cause.
py::object require_key(py::handle value, const char* arg);

// ---- integers -------------------------------------------------------------------------------------------

// "An integer takes any number and truncates it": int (bool included) unchanged, float truncated toward
// zero, objects with __index__ through it, other numbers (Decimal, Fraction) as int() converts them;
// anything else is refused as `expected` in `wording` ("timeout_ms must be a number, not str").
py::int_ truncate_to_int(py::handle value, const char* arg, const char* expected = "a number",
                         Wording wording = Wording::must_be);
// The same, with None passed through unchanged.
py::object truncate_to_int_or_none(py::handle value, const char* arg);

// The operators' integer parameters: truncate_to_int, and text holding a whole decimal number parsed
// (int(text): ValueError otherwise).
py::int_ param_int(py::handle value, const char* arg);

// A count that a page script answered: None, 0, false or empty count as 0, anything else goes through
// param_int (text that is not a whole number is a ValueError, a map a TypeError); clamped into long long.
long long page_count(py::handle answer, const char* what = "count");

// Clamps a Python int into [lo, hi] without overflow.
long long clamp_int(py::handle int_value, long long lo = LLONG_MIN, long long hi = LLONG_MAX);

// ---- operator parameter maps ----------------------------------------------------------------------------

// `p` must be a plain map (exactly a dict: OrderedDict, defaultdict, ... are refused): "a dict".
py::dict require_param_map(py::handle p, const char* arg = "p");

// p[key] when the key is present (a present None stays None), else `fallback`.
py::object param_or(const py::dict& p, const char* key, py::handle fallback);

// p[key]: a missing key is a KeyError naming the key.
py::object param_required(const py::dict& p, const char* key);

// An integer parameter read by key: param_int of p.get(key, fallback), clamped into long long.
long long param_long(const py::dict& p, const char* key, long long fallback);

// A text parameter read by key: require_text_or_none of p.get(key, fallback).
py::object param_text_or_none(const py::dict& p, const char* key, py::handle fallback);

// ---- values ---------------------------------------------------------------------------------------------

// The truth value of `value` (its __bool__/__len__), errors propagate.
bool truth(py::handle value);

// True for a dict or any collections.abc.Mapping (isinstance errors propagate).
bool is_mapping(py::handle value);

}  // namespace tarnwick
