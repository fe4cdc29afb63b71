#include "tarnwick/core.hpp"

#include <new>
#include <stdexcept>

namespace tarnwick {

py::error_already_set python_error() {
  try {
    throw;
  } catch (py::error_already_set& error) {
    return error;
  } catch (const py::builtin_exception& error) {
    error.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "std::bad_alloc");
  } catch (const std::domain_error& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::invalid_argument& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::length_error& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::out_of_range& error) {
    PyErr_SetString(PyExc_IndexError, error.what());
  } catch (const std::range_error& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::overflow_error& error) {
    PyErr_SetString(PyExc_OverflowError, error.what());
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return py::error_already_set();
}

void raise_error(py::handle type, const std::string& message, py::handle cause) {
  // The message is made by the caller with shown() for any outside text, so it is valid UTF-8.
  raise_error(type, py::str(message), cause);
}

void raise_error(py::handle type, py::handle message, py::handle cause) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(message);
  if (cause && !cause.is_none()) {
    // PyException_SetCause steals the reference.
    PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
  }
  PyErr_SetObject(type.ptr(), exc.ptr());
  throw py::error_already_set();
}

void rethrow(py::handle error) {
  PyObject* traceback = PyException_GetTraceback(error.ptr());  // new reference, or null
  Py_INCREF(error.ptr());
  Py_INCREF(Py_TYPE(error.ptr()));
  PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr(), traceback);  // steals all three
  throw py::error_already_set();
}

void refuse_type(py::handle value, const char* arg, const char* expected) {
  raise_error(PyExc_TypeError, std::string(arg) + " must be " + expected + ", not " + type_name(value));
}

}  // namespace tarnwick
