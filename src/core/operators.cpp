#include "tarnwick/core.hpp"

#include <climits>

namespace tarnwick {

void import_operator_host(py::module_& m) {
  import_names(m, "tarnwick.actions.base", {"ActionSpec", "ExecContext"});
  import_names(m, "tarnwick.actions.operators.utils", {"log_operator_start"});
  bind_module_logger(m);
}

py::object action_spec(const py::module_& m, const char* name, const char* description,
                       std::initializer_list<std::pair<const char*, const char*>> params_schema, py::handle handler) {
  py::dict schema;
  for (const auto& entry : params_schema) schema[entry.first] = entry.second;
  return m.attr("ActionSpec")(name, description, schema, handler);
}

py::object action_spec_by_keyword(const py::module_& m, const char* name, const char* description,
                                  std::initializer_list<std::pair<const char*, const char*>> params_schema,
                                  py::handle handler) {
  py::dict schema;
  for (const auto& entry : params_schema) schema[entry.first] = entry.second;
  return m.attr("ActionSpec")(py::arg("name") = name, py::arg("description") = description,
                              py::arg("params_schema") = schema, py::arg("handler") = handler);
}

long long param_long(const py::dict& p, const char* key, long long fallback) {
  return clamp_int(param_int(param_or(p, key, py::int_(fallback)), key), LLONG_MIN, LLONG_MAX);
}

py::object param_required(const py::dict& p, const char* key) {
  PyObject* value = PyDict_GetItemString(p.ptr(), key);
  if (!value) {
    PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object require_key(py::handle value, const char* arg) {
  if (PyObject_Hash(value.ptr()) == -1) {
    py::error_already_set error;
    if (!error.matches(PyExc_TypeError)) throw error;
    raise_error(PyExc_TypeError, std::string(arg) + " must be a hashable key, not " + type_name(value), error.value());
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object require_text_or_none(py::handle value, const char* arg) {
  if (!value.is_none() && !PyUnicode_Check(value.ptr())) refuse_type(value, arg, "str or None");
  return py::reinterpret_borrow<py::object>(value);
}

long long page_count(py::handle answer, const char* what) {
  if (!truth(answer)) return 0;
  return clamp_int(param_int(answer, what), LLONG_MIN, LLONG_MAX);
}

std::string sleep_script(long long ms) {
  return "new Promise(r=>setTimeout(r," + std::to_string(ms) + ")).then(()=>true)";
}

void sleep_in_page(const py::object& browser, long long ms) {
  browser.attr("eval_js")(sleep_script(ms));
}

void log_operator_start(const ModuleGlobals& globals, const char* op_name, const py::dict& p) {
  globals.get("log_operator_start")(op_name, p);
}

const char* bool_word(bool value) {
  return value ? "True" : "False";
}

}  // namespace tarnwick
