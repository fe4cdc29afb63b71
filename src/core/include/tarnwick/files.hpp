// Replacing a file so that readers see the old content or the new one, never a torn write.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace tarnwick {
namespace py = pybind11;

struct ReplaceOptions {
  const char* suffix = ".tmp";  // of the temporary sibling: "<name>.<random><suffix>"
  bool secret = false;          // mode 0600 and fsync before the move; else the mode the umask gives
  // Each save first removes the old temporary siblings of its own file, which lists the folder. A caller
  // that saves many files into one folder turns this off and calls remove_leftover_siblings once per run.
  bool sweep_leftovers = true;
};

// The options of one save among many into one folder: no sweep per save, since the run calls
// remove_leftover_siblings(folder, suffix) once.
inline ReplaceOptions batch_save(const char* suffix = ReplaceOptions{}.suffix) {
  ReplaceOptions options;
  options.suffix = suffix;
  options.sweep_leftovers = false;
  return options;
}

// Writes `text` as UTF-8 to a new, exclusively created temporary file beside `path`, then moves it onto
// `path` with os.replace. On any failure the temporary file is removed and the error propagates. Temporary
// siblings of `path` that earlier saves left behind (a hard kill) are removed once ten minutes old.
void replace_file_text(py::handle path, const std::string& text, ReplaceOptions options = {});

// The same for binary content: `data` is a bytes object (or any buffer a binary file's write takes),
// written as it is, without a copy.
void replace_file_bytes(py::handle path, py::handle data, ReplaceOptions options = {});

// Removes every temporary sibling ("<name>.<random><suffix>") in `folder` that is ten minutes old or more:
// one listing of the folder for a whole run of saves. Failures are ignored (the next run tries again).
void remove_leftover_siblings(py::handle folder, const char* suffix);

// The general form all of the above use: `write(file)` fills the open binary file object of the
// temporary sibling (it may call file.write any number of times); the file is then closed and moved onto
// `path`. An error from `write` removes the temporary file and propagates.
void replace_file_with(py::handle path, const std::function<void(py::handle file)>& write, ReplaceOptions options = {});

}  // namespace tarnwick
