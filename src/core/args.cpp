#include "tarnwick/core.hpp"

#include <cmath>

namespace tarnwick {

std::string type_name(py::handle value) {
  return Py_TYPE(value.ptr())->tp_name;
}

void refuse_argument(py::handle value, const char* arg, const char* expected, Wording wording) {
  if (wording == Wording::must_be) refuse_type(value, arg, expected);
  std::string actual = py::str(py::type::handle_of(value).attr("__name__"));
  raise_error(PyExc_TypeError,
              std::string("Argument '") + arg + "' has incorrect type (expected " + expected + ", got " + actual + ")");
}

namespace {
// `value` as the object it is, once a check has passed.
py::object same(py::handle value) {
  return py::reinterpret_borrow<py::object>(value);
}

// `value` as a T when `accepted`, else refused as `expected`.
template <typename T = py::object>
T checked(py::handle value, bool accepted, const char* arg, const char* expected) {
  if (!accepted) refuse_type(value, arg, expected);
  return py::reinterpret_borrow<T>(value);
}
}  // namespace

// ---- kinds ----------------------------------------------------------------------------------------------

py::bytes require_bytes(py::handle value, const char* arg) {
  return checked<py::bytes>(value, PyBytes_Check(value.ptr()), arg, "bytes");
}

py::list require_list(py::handle value, const char* arg) {
  return checked<py::list>(value, PyList_Check(value.ptr()), arg, "a list");
}

py::object require_list_or_none(py::handle value, const char* arg) {
  return checked(value, value.is_none() || PyList_Check(value.ptr()), arg, "list or None");
}

py::dict require_dict(py::handle value, const char* arg) {
  return checked<py::dict>(value, PyDict_Check(value.ptr()), arg, "a dict");
}

py::object require_dict_or_none(py::handle value, const char* arg) {
  return checked(value, value.is_none() || PyDict_Check(value.ptr()), arg, "a dict or None");
}

py::object require_mapping(py::handle value, const char* arg) {
  return checked(value, is_mapping(value), arg, "a map");
}

py::object require_callable(py::handle value, const char* arg) {
  return checked(value, PyCallable_Check(value.ptr()), arg, "callable");
}

py::object require_bool_or_none(py::handle value, const char* arg) {
  return checked(value, value.is_none() || PyBool_Check(value.ptr()), arg, "bool or None");
}

void require_not_text(py::handle value, const char* arg, const char* expected) {
  checked(value, !PyUnicode_Check(value.ptr()), arg, expected);
}

double require_real(py::handle value, const char* arg) {
  PyObject* obj = value.ptr();
  if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
  if (!PyLong_Check(obj) && PyObject_IsInstance(obj, py::module_::import("numbers").attr("Real").ptr()) != 1) {
    if (PyErr_Occurred()) throw py::error_already_set();
    refuse_type(value, arg, "a number");
  }
  const double result = PyFloat_AsDouble(obj);  // a huge int is float()'s own OverflowError
  if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

py::str require_text(py::handle value, const char* arg) {
  return checked<py::str>(value, PyUnicode_Check(value.ptr()), arg, "str");
}

py::object require_text_or_none(py::handle value, const char* arg) {
  return checked(value, value.is_none() || PyUnicode_Check(value.ptr()), arg, "str or None");
}

py::str require_exact_text(py::handle value, const char* arg, Wording wording) {
  require_exact_type(value, &PyUnicode_Type, arg, wording);
  return py::reinterpret_borrow<py::str>(value);
}

py::object require_exact_text_or_none(py::handle value, const char* arg, Wording wording) {
  if (!value.is_none()) require_exact_text(value, arg, wording);
  return same(value);
}

void require_exact_type(py::handle value, PyTypeObject* type, const char* arg, Wording wording) {
  if (Py_TYPE(value.ptr()) != type) refuse_argument(value, arg, type->tp_name, wording);
}

py::list require_exact_list(py::handle value, const char* arg, Wording wording) {
  require_exact_type(value, &PyList_Type, arg, wording);
  return py::reinterpret_borrow<py::list>(value);
}

py::tuple require_exact_tuple(py::handle value, const char* arg) {
  require_exact_type(value, &PyTuple_Type, arg);
  return py::reinterpret_borrow<py::tuple>(value);
}

py::dict require_exact_dict(py::handle value, const char* arg, const char* expected, Wording wording) {
  if (!PyDict_CheckExact(value.ptr())) refuse_argument(value, arg, expected, wording);
  return py::reinterpret_borrow<py::dict>(value);
}

py::object require_exact_dict_or_none(py::handle value, const char* arg) {
  if (!value.is_none()) require_exact_dict(value, arg, "dict or None");
  return same(value);
}

py::object require_key(py::handle value, const char* arg) {
  if (PyObject_Hash(value.ptr()) == -1) {
    py::error_already_set error;
    if (!error.matches(PyExc_TypeError)) throw error;
    raise_error(PyExc_TypeError, std::string(arg) + " must be a hashable key, not " + type_name(value), error.value());
  }
  return same(value);
}

// ---- integers -------------------------------------------------------------------------------------------

py::int_ truncate_to_int(py::handle value, const char* arg, const char* expected, Wording wording) {
  PyObject* obj = value.ptr();
  if (PyLong_CheckExact(obj)) return py::reinterpret_borrow<py::int_>(value);
  if (PyFloat_Check(obj)) {
    // int(x) semantics: NaN is a ValueError, infinities an OverflowError.
    PyObject* result = PyLong_FromDouble(std::trunc(PyFloat_AS_DOUBLE(obj)));
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(result);
  }
  if (PyLong_Check(obj) || PyIndex_Check(obj)) {
    PyObject* result = PyNumber_Index(obj);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(result);
  }
  // Other numbers (Decimal, Fraction) as int() converts them; a number int() cannot take is refused below.
  if (PyObject_IsInstance(obj, py::module_::import("numbers").attr("Number").ptr()) == 1) {
    if (PyObject* result = PyNumber_Long(obj)) return py::reinterpret_steal<py::int_>(result);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();  // NaN, infinities
    PyErr_Clear();
  }
  refuse_argument(value, arg, expected, wording);
}

py::object truncate_to_int_or_none(py::handle value, const char* arg) {
  if (value.is_none()) return py::none();
  return truncate_to_int(value, arg);
}

py::int_ param_int(py::handle value, const char* arg) {
  PyObject* obj = value.ptr();
  if (PyUnicode_Check(obj)) {
    // Whole decimal text, as int(text) reads it; anything else is int()'s own ValueError.
    PyObject* result = PyLong_FromUnicodeObject(obj, 10);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(result);
  }
  return truncate_to_int(value, arg);
}

long long page_count(py::handle answer, const char* what) {
  if (!truth(answer)) return 0;
  return clamp_int(param_int(answer, what));
}

long long clamp_int(py::handle int_value, long long lo, long long hi) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(int_value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return hi;
  if (overflow < 0) return lo;
  return v < lo ? lo : (v > hi ? hi : v);
}

// ---- operator parameter maps ----------------------------------------------------------------------------

py::dict require_param_map(py::handle p, const char* arg) {
  return require_exact_dict(p, arg, "a dict");
}

py::object param_or(const py::dict& p, const char* key, py::handle fallback) {
  PyObject* value = PyDict_GetItemString(p.ptr(), key);  // borrowed; str keys never raise
  return py::reinterpret_borrow<py::object>(value ? value : fallback.ptr());
}

py::object param_required(const py::dict& p, const char* key) {
  PyObject* value = PyDict_GetItemString(p.ptr(), key);
  if (!value) raise_error(PyExc_KeyError, py::str(key));
  return py::reinterpret_borrow<py::object>(value);
}

long long param_long(const py::dict& p, const char* key, long long fallback) {
  return clamp_int(param_int(param_or(p, key, py::int_(fallback)), key));
}

py::object param_text_or_none(const py::dict& p, const char* key, py::handle fallback) {
  return require_text_or_none(param_or(p, key, fallback), key);
}

// ---- values ---------------------------------------------------------------------------------------------

bool truth(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool is_mapping(py::handle value) {
  if (PyDict_Check(value.ptr())) return true;
  static py::handle mapping = py::object(py::module_::import("collections.abc").attr("Mapping")).release();
  const int r = PyObject_IsInstance(value.ptr(), mapping.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace tarnwick
