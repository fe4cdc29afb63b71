// Shared by the source files of the site strategy module: its late-bound globals, its log lines and the
// registration function of each file.
#pragma once

#include "tarnwick/core.hpp"

#include <cstddef>
#include <string>

namespace quillet {

namespace tw = tarnwick;

// The module's globals (logger, time, urljoin, the host names and the sibling functions), read at call time.
extern tw::ModuleGlobals globals;

// Log lines are joined as Python text: page values (titles, addresses, error texts) may hold code points
// that have no UTF-8 form, and a log line must never be what fails a step.
inline py::str piece(const char* text) {
  return py::str(text);
}
inline py::str piece(const std::string& text) {
  return py::str(text);
}
inline py::str piece(py::handle value) {
  return py::str(value);
}
inline py::str piece(long long value) {
  return py::str(py::int_(value));
}
inline py::str piece(std::size_t value) {
  return py::str(py::int_(value));
}

template <typename... Parts>
py::str line(const Parts&... parts) {
  py::list pieces;
  (pieces.append(piece(parts)), ...);
  return py::str("").attr("join")(pieces);
}

// Waits beyond any real use are capped so milliseconds stay exact in a double.
constexpr long long kWaitLimitMs = 1LL << 53;

void register_open_wait(py::module_& m);
void register_extractors(py::module_& m);
void register_next_page(py::module_& m);
void register_scroll(py::module_& m);
void register_load_more(py::module_& m);
void register_strategies(py::module_& m);

}  // namespace quillet
