// Wrapping browser-use tool functions as actions: the handler hands the tool the raw session that the
// agent-session adapter of the run holds (`ctx.browser._s`) plus the step's parameters as keywords. A
// coroutine the tool returns goes back unrun; the executor runs it on the adapter's loop.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

py::object call_tool(const py::object& tool, py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params, "params");
  py::object session = tw::getattr_or(ctx.attr("browser"), "_s", py::none());
  if (session.is_none()) tw::raise_error(PyExc_RuntimeError, "Selkith not started or raw session missing");
  if (p.contains("session")) {
    tw::raise_error(PyExc_TypeError, "the tool got multiple values for keyword argument 'session'");
  }
  py::dict kwargs;
  kwargs["session"] = session;
  for (auto item : p) kwargs[item.first] = item.second;  // in the step's order
  PyObject* result = PyObject_Call(tool.ptr(), py::tuple().ptr(), kwargs.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object wrap_bu_tool(py::object bu_tool_func, py::object name, py::object description, py::object params_schema) {
  tw::require_callable(bu_tool_func, "bu_tool_func");
  tw::require_text(name, "name");
  tw::require_text(description, "description");
  tw::require_param_map(params_schema, "params_schema");
  // Each wrap makes its own handler, holding only its tool function.
  py::cpp_function handler(
      [tool = bu_tool_func](py::object ctx, py::object params) {
        return call_tool(tool, std::move(ctx), std::move(params));
      },
      py::name("handler"), py::arg("ctx"), py::arg("params"));
  return globals.get("ActionSpec")(name, description, params_schema, handler);
}

}  // namespace

PYBIND11_MODULE(nebbet, m) {
  m.doc() = "Wrapping browser-use tool functions as actions: wrap_bu_tool.";
  globals.bind(m);
  tw::import_names(m, "tarnwick.actions.base", {"ActionSpec", "ExecContext"});
  m.def("wrap_bu_tool", &wrap_bu_tool, py::arg("bu_tool_func"), py::arg("name"), py::arg("description"),
        py::arg("params_schema"),
        "An ActionSpec whose handler calls the tool with session=ctx.browser._s and the step's parameters.");
}
