// What every operator module sets up at load: the host names it imports, its logger, and its action records;
// and what the operators share at run time: waits in the page and their log lines. Their parameter checks
// and reads (require_param_map, param_long, page_count, ...) are argument checks, in args.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "tarnwick/runtime.hpp"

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

// The same record built with the four keywords name=, description=, params_schema=, handler= and nothing
// else, so every other field keeps the record's own default.
py::object action_spec_by_keyword(const py::module_& m, const char* name, const char* description,
                                  std::initializer_list<std::pair<const char*, const char*>> params_schema,
                                  py::handle handler);

// Waits `ms` milliseconds inside the page: eval_js of a timer promise (sleep_script), which the adapter awaits.
std::string sleep_script(long long ms);
void sleep_in_page(const py::object& browser, long long ms);

// The operator's start line through the module's late-bound log_operator_start(op_name, p).
void log_operator_start(const ModuleGlobals& globals, const char* op_name, const py::dict& p);

// "True" or "False", as the interpreter writes a boolean.
const char* bool_word(bool value);

}  // namespace tarnwick
