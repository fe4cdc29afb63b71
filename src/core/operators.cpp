#include "tarnwick/core.hpp"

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
