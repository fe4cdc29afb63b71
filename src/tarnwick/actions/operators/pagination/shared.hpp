// What the files of the pagination module share: its late-bound globals, the parameter-map reads, the
// page scripts, and one register_… function per file.
//
// Calls between the module's functions go through the module attributes (as a Python module's globals
// would), so a test can replace one strategy or helper and watch the others use the replacement.
#pragma once

#include "tarnwick/core.hpp"

#include <string>

namespace pagination {

namespace tw = tarnwick;

// The module's globals: logger, time, op_drossel, log_operator_start and the module's own functions.
const tw::ModuleGlobals& globals();

// p.get(key): a key that is present with the value None keeps None.
py::object param(const py::dict& p, const char* key);
// The first of the two keys whose value is true-valued, else None.
py::object first_set(const py::dict& p, const char* key, const char* fallback_key);

// A click page script with the shared click helpers in place, and `selector` written as a JSON string literal.
std::string click_script(const char* script);
std::string click_script(const char* script, py::handle selector);

// A strategy result {strategy, attempted, clicks, stopped_reason, diagnostic}.
py::dict strategy_result(const char* strategy, bool attempted, long long clicks, const char* reason,
                         const std::string& diagnostic);
// The same without a click count (URL paging clicks nothing).
py::dict strategy_result(const char* strategy, bool attempted, const char* reason, const std::string& diagnostic);

void register_page_state(py::module_& m);
void register_scroll(py::module_& m);
void register_url_param(py::module_& m);
void register_click_next(py::module_& m);
void register_load_more(py::module_& m);

}  // namespace pagination
