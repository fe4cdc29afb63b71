// Replacing a file so that readers see the old content or the new one, never a torn write.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tarnwick {
namespace py = pybind11;

struct ReplaceOptions {
  const char* suffix = ".tmp";  // of the temporary sibling: "<name>.<random><suffix>"
  bool secret = false;          // mode 0600 and fsync before the move; else the mode the umask gives
};

// Writes `text` as UTF-8 to a new, exclusively created temporary file beside `path`, then moves it onto
// `path` with os.replace. On any failure the temporary file is removed and the error propagates. Temporary
// siblings of `path` that earlier saves left behind (a hard kill) are removed once ten minutes old.
void replace_file_text(py::handle path, const std::string& text, ReplaceOptions options = {});

}  // namespace tarnwick
