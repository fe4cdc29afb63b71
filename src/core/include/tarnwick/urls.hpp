// Addresses as the operators open and log them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tarnwick {
namespace py = pybind11;

// True when `value` is a str whose scheme (before the first ":", case-insensitive) is http or https.
bool is_web_address(py::handle value);

// str(value) for a log line; a password in the address's user information is shown as "***"
// ("https://user:***@host/..."). Everything else, the query included, is kept.
std::string loggable_url(py::handle value);

}  // namespace tarnwick
