// What every operator module sets up at load: the host names it imports, its logger, and its action records.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace tarnwick {
namespace py = pybind11;

// Imports ActionSpec and ExecContext (tarnwick.actions.base), log_operator_start
// (tarnwick.actions.operators.utils) and get_logger (tarnwick.logging.manager) into `m`, then creates
// `m.logger` from get_logger().
void import_operator_host(py::module_& m);

// ActionSpec(name, description, params_schema, handler), built positionally with the module's ActionSpec;
// the schema keeps the order given (a trailing "?" marks an optional key).
py::object action_spec(const py::module_& m, const char* name, const char* description,
                       std::initializer_list<std::pair<const char*, const char*>> params_schema, py::handle handler);

}  // namespace tarnwick
