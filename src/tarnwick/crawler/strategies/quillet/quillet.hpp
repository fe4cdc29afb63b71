// Shared by the source files of the site strategy module: its late-bound globals and the registration
// function of each file.
#pragma once

#include "tarnwick/core.hpp"

namespace quillet {

namespace tw = tarnwick;

// The module's globals (logger, time, urljoin, the host names and the sibling functions), read at call time.
extern tw::ModuleGlobals globals;

// Waits beyond any real use are capped so milliseconds stay exact in a double.
constexpr long long kWaitLimitMs = 1LL << 53;

void register_open_wait(py::module_& m);
void register_extractors(py::module_& m);
void register_next_page(py::module_& m);
void register_scroll(py::module_& m);
void register_load_more(py::module_& m);
void register_strategies(py::module_& m);

}  // namespace quillet
