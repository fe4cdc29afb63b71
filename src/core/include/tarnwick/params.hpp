// Operator parameter maps: the plain-map check every operator makes first, and reading one key.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnwick {
namespace py = pybind11;

// `p` must be a plain map (a dict); anything else is a TypeError naming `arg`.
py::dict require_param_map(py::handle p, const char* arg = "p");

// p[key] when the key is present (a present None stays None), else `fallback`.
py::object param_or(const py::dict& p, const char* key, py::handle fallback);

}  // namespace tarnwick
