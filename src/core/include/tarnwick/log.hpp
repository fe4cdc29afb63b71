// Log lines. A module writes a line with one call, `globals.log(level, parts...)` (runtime.hpp): the parts
// are joined as UTF-8 with every Python value shown through shown(), so a code point UTF-8 cannot carry (a
// lone surrogate from page JSON or a caller's text) appears as its backslash escape and every sink can
// write every line. This header holds what that call is made of: the level with its options and the parts.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>

#include "tarnwick/text.hpp"

namespace tarnwick {
namespace py = pybind11;

// Where a line goes: a level method of the module's `logger` ("debug", "info", "warning", "error",
// "exception", ...) or, for a level held as a Python value, `logger.log(level, line)`; and the options
// loguru takes through `opt(...)`.
//   globals.log("info", "Saved: ", path);
//   globals.log(tw::LogLevel("error").exception(error), "failed: ", tw::error_text(error));
class LogLevel {
 public:
  LogLevel(const char* name) : name_(name) {}  // implicit: a level name is the usual first argument
  explicit LogLevel(py::handle level) : level_(level) {}

  // The line carries `error` and its traceback (None: nothing). loguru's own logger takes it as
  // opt(exception=error); the project's logger (which has no `opt`) as exc_info=error.
  LogLevel& exception(py::handle error) {
    exception_ = error;
    return *this;
  }
  // loguru's opt(depth=frames): the caller the line names is that many frames further out. With depth the
  // line always goes through opt(), the exception (if any) with it.
  LogLevel& depth(int frames) {
    depth_ = frames;
    return *this;
  }

  const char* name() const { return name_; }
  py::handle level() const { return level_; }
  py::handle error() const { return exception_; }
  int frames() const { return depth_; }

 private:
  const char* name_ = nullptr;  // a method of the logger, or null with level_ set
  py::handle level_;
  py::handle exception_;
  int depth_ = -1;  // not given
};

// Appends one part of a log line: C++ text as it is, numbers as Python writes them, any Python value (text,
// an object, an attribute or item read) as its str() through shown().
template <typename T>
void append_log_part(std::string& line, const T& part) {
  if constexpr (std::is_convertible_v<const T&, const char*>) {
    line += static_cast<const char*>(part);
  } else if constexpr (std::is_same_v<T, std::string>) {
    line += part;
  } else if constexpr (std::is_same_v<T, bool>) {
    line += part ? "True" : "False";
  } else if constexpr (std::is_integral_v<T>) {
    line += std::to_string(part);
  } else if constexpr (std::is_floating_point_v<T>) {
    line += shown(py::float_(static_cast<double>(part)));
  } else if constexpr (std::is_base_of_v<py::handle, T>) {
    line += shown(part);
  } else {
    line += shown(py::object(part));  // attribute and item accessors
  }
}

// The parts joined into one line, as the log call writes it.
template <typename... Parts>
std::string log_text(const Parts&... parts) {
  std::string line;
  (append_log_part(line, parts), ...);
  return line;
}

// Writes one finished line through `logger` as `level` says (the work of the log call), with the password of
// every address in it shown as "***" (mask_address_passwords; the project's own logger does that itself).
void write_log_line(py::handle logger, const LogLevel& level, const std::string& line);

// The log call for a logger held elsewhere than in the module's `logger` (handed in by the caller, or kept
// by an object); module code otherwise writes `globals.log(level, parts...)`.
template <typename... Parts>
void log_to(py::handle logger, const LogLevel& level, const Parts&... parts) {
  write_log_line(logger, level, log_text(parts...));
}

}  // namespace tarnwick
