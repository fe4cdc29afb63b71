// Shared by the source files of the site strategy module: its late-bound globals and the registration
// function of each file.
#pragma once

#include "tarnwick/core.hpp"

namespace quillet {

namespace tw = tarnwick;

// The module's globals (logger, time), read at call time.
extern tw::ModuleGlobals globals;

void register_open_wait(py::module_& m);

}  // namespace quillet
