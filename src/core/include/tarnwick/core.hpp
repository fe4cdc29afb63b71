// The one header every native module includes first.
//
// How Python and C++ meet in tarnwick: most public classes derive from Python classes (host-layer bases,
// ABCs, Exception, typing.Protocol), which pybind11's class_ cannot express. So classes are created at
// module init by calling the base's own metaclass (ClassBuilder), C++ functions are attached as methods,
// and all state lives in ordinary instance attributes that Python code and tests can read by name.
// Records are real dataclasses (make_record). Arguments are taken as py::object and checked here
// (args.hpp) so every refusal is a TypeError that names the argument, as a Python function would give.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

#include "tarnwick/args.hpp"
#include "tarnwick/awaitable.hpp"
#include "tarnwick/cdp.hpp"
#include "tarnwick/chat.hpp"
#include "tarnwick/classes.hpp"
#include "tarnwick/cleanup.hpp"
#include "tarnwick/errors.hpp"
#include "tarnwick/files.hpp"
#include "tarnwick/functions.hpp"
#include "tarnwick/operators.hpp"
#include "tarnwick/protocols.hpp"
#include "tarnwick/records.hpp"
#include "tarnwick/redact.hpp"
#include "tarnwick/runtime.hpp"
#include "tarnwick/script_template.hpp"
#include "tarnwick/text.hpp"
#include "tarnwick/urls.hpp"
