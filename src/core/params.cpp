#include "tarnwick/core.hpp"

namespace tarnwick {

py::dict require_param_map(py::handle p, const char* arg) {
  // Exactly a dict: specialised maps (OrderedDict, defaultdict, ...) are refused like any other value.
  if (!PyDict_CheckExact(p.ptr())) refuse_type(p, arg, "a dict");
  return py::reinterpret_borrow<py::dict>(p);
}

py::object param_or(const py::dict& p, const char* key, py::handle fallback) {
  PyObject* value = PyDict_GetItemString(p.ptr(), key);  // borrowed; str keys never raise
  return py::reinterpret_borrow<py::object>(value ? value : fallback.ptr());
}

}  // namespace tarnwick
