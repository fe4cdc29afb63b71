#include "tarnwick/core.hpp"

#include <cmath>

namespace tarnwick {

std::string type_name(py::handle value) {
  return Py_TYPE(value.ptr())->tp_name;
}

py::bytes require_bytes(py::handle value, const char* arg) {
  if (!PyBytes_Check(value.ptr())) refuse_type(value, arg, "bytes");
  return py::reinterpret_borrow<py::bytes>(value);
}

py::list require_list(py::handle value, const char* arg) {
  if (!PyList_Check(value.ptr())) refuse_type(value, arg, "a list");
  return py::reinterpret_borrow<py::list>(value);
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
  if (!PyUnicode_Check(value.ptr())) refuse_type(value, arg, "str");
  return py::reinterpret_borrow<py::str>(value);
}

py::str require_exact_text(py::handle value, const char* arg) {
  if (!PyUnicode_CheckExact(value.ptr())) refuse_type(value, arg, "str");
  return py::reinterpret_borrow<py::str>(value);
}

namespace {
// The one integer conversion; `refusal` is what a value that is no number is refused with.
template <typename Refuse>
py::int_ to_int(py::handle value, Refuse refusal) {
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
  refusal();
  throw std::logic_error("unreachable");  // refusal() does not return
}
}  // namespace

py::int_ truncate_to_int(py::handle value, const char* arg) {
  return to_int(value, [&] { refuse_type(value, arg, "a number"); });
}

py::int_ int_argument(py::handle value, const char* arg) {
  return to_int(value, [&] { refuse_type(value, arg, "int"); });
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

bool is_mapping(py::handle value) {
  if (PyDict_Check(value.ptr())) return true;
  static py::handle mapping = py::object(py::module_::import("collections.abc").attr("Mapping")).release();
  const int r = PyObject_IsInstance(value.ptr(), mapping.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void require_exact_type(py::handle value, PyTypeObject* type, const char* arg) {
  if (Py_TYPE(value.ptr()) != type) refuse_type(value, arg, type->tp_name);
}

py::list require_exact_list(py::handle value, const char* arg) {
  require_exact_type(value, &PyList_Type, arg);
  return py::reinterpret_borrow<py::list>(value);
}

py::dict require_exact_dict(py::handle value, const char* arg) {
  require_exact_type(value, &PyDict_Type, arg);
  return py::reinterpret_borrow<py::dict>(value);
}

py::tuple require_exact_tuple(py::handle value, const char* arg) {
  require_exact_type(value, &PyTuple_Type, arg);
  return py::reinterpret_borrow<py::tuple>(value);
}

namespace {
[[noreturn]] void refuse_incorrect_type(py::handle value, const char* arg, const char* expected) {
  std::string actual = py::str(py::type::handle_of(value).attr("__name__"));
  raise_error(PyExc_TypeError,
              std::string("Argument '") + arg + "' has incorrect type (expected " + expected + ", got " + actual + ")");
}
}  // namespace

void require_exact_argument(py::handle value, PyTypeObject* type, const char* arg) {
  if (Py_TYPE(value.ptr()) != type) refuse_incorrect_type(value, arg, type->tp_name);
}

py::int_ int_argument_typed(py::handle value, const char* arg) {
  return to_int(value, [&] { refuse_incorrect_type(value, arg, "int"); });
}

py::object text_or_none_argument(py::handle value, const char* arg) {
  if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) refuse_incorrect_type(value, arg, "str");
  return py::reinterpret_borrow<py::object>(value);
}

py::object require_exact_dict_or_none(py::handle value, const char* arg) {
  if (!value.is_none() && Py_TYPE(value.ptr()) != &PyDict_Type) refuse_type(value, arg, "dict or None");
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace tarnwick
