#include "tarnwick/core.hpp"

#include <cmath>

namespace tarnwick {

std::string type_name(py::handle value) {
  return Py_TYPE(value.ptr())->tp_name;
}

namespace {
[[noreturn]] void refuse(py::handle value, const char* arg, const char* expected) {
  refuse_type(value, arg, expected);
}
}  // namespace

py::str require_text(py::handle value, const char* arg) {
  if (!PyUnicode_Check(value.ptr())) refuse(value, arg, "str");
  return py::reinterpret_borrow<py::str>(value);
}

py::str require_exact_text(py::handle value, const char* arg) {
  if (!PyUnicode_CheckExact(value.ptr())) refuse(value, arg, "str");
  return py::reinterpret_borrow<py::str>(value);
}

py::int_ truncate_to_int(py::handle value, const char* arg) {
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
  refuse(value, arg, "a number");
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

long long clamp_int(py::handle int_value, long long lo, long long hi) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(int_value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return hi;
  if (overflow < 0) return lo;
  return v < lo ? lo : (v > hi ? hi : v);
}

bool truth(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

}  // namespace tarnwick
