#include "tarnwick/core.hpp"

namespace tarnwick {

void import_operator_host(py::module_& m) {
  py::module_ base = py::module_::import("tarnwick.actions.base");
  m.attr("ActionSpec") = base.attr("ActionSpec");
  m.attr("ExecContext") = base.attr("ExecContext");
  m.attr("log_operator_start") = py::module_::import("tarnwick.actions.operators.utils").attr("log_operator_start");
  m.attr("get_logger") = py::module_::import("tarnwick.logging.manager").attr("get_logger");
  m.attr("logger") = m.attr("get_logger")();
}

py::object action_spec(const py::module_& m, const char* name, const char* description,
                       std::initializer_list<std::pair<const char*, const char*>> params_schema, py::handle handler) {
  py::dict schema;
  for (const auto& entry : params_schema) schema[entry.first] = entry.second;
  return m.attr("ActionSpec")(name, description, schema, handler);
}

}  // namespace tarnwick
