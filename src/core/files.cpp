#include "tarnwick/core.hpp"

namespace tarnwick {

namespace {

constexpr int kRandomChars = 16;            // secrets.token_hex(8)
constexpr double kLeftoverAge = 10 * 60.0;  // seconds; far longer than any save takes

// True when `name` is "<base>.<16 hex digits><suffix>", the shape of the temporary siblings made below;
// a null `base` accepts any non-empty one.
bool is_temporary_sibling(const py::str& name, const py::str* base, const char* suffix) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
  const Py_ssize_t middle_end = length - static_cast<Py_ssize_t>(std::char_traits<char>::length(suffix));
  const Py_ssize_t middle_start = middle_end - kRandomChars;
  if (middle_start < 2 || !truth(name.attr("endswith")(suffix))) return false;
  if (base) {
    py::str prefix = py::str(base->attr("__add__")("."));
    if (PyUnicode_GET_LENGTH(prefix.ptr()) != middle_start || !truth(name.attr("startswith")(prefix))) return false;
  } else if (PyUnicode_READ_CHAR(name.ptr(), middle_start - 1) != '.') {
    return false;
  }
  for (Py_ssize_t i = middle_start; i < middle_end; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A save cut short by a hard kill leaves its temporary sibling behind (the archive's holds cookies). Those
// old enough that no save still running can own them are removed: the siblings of `base`, or of any name.
void remove_old_siblings(const py::module_& os, const py::object& folder, const py::str* base, const char* suffix) {
  try_ordinary([&] {
    py::object os_path = os.attr("path");
    py::object listed = truth(folder) ? folder : py::object(py::str("."));
    const double cutoff = py::module_::import("time").attr("time")().cast<double>() - kLeftoverAge;
    for (py::handle entry : os.attr("listdir")(listed)) {
      if (!PyUnicode_Check(entry.ptr())) continue;
      py::str name = py::reinterpret_borrow<py::str>(entry);
      if (!is_temporary_sibling(name, base, suffix)) continue;
      py::object sibling = os_path.attr("join")(folder, name);
      try_ordinary([&] {
        if (os.attr("lstat")(sibling).attr("st_mtime").cast<double>() < cutoff) os.attr("unlink")(sibling);
      });
    }
  });
}

// A fresh sibling name, opened with O_EXCL so an existing file is never reused or followed.
py::object create_sibling(const py::module_& os, py::handle path, const ReplaceOptions& options, py::object* fd) {
  py::object os_path = os.attr("path");
  py::object folder = os_path.attr("dirname")(os.attr("fspath")(path));
  py::str base = os_path.attr("basename")(os.attr("fspath")(path));
  if (options.sweep_leftovers) remove_old_siblings(os, folder, &base, options.suffix);
  py::str random = py::module_::import("secrets").attr("token_hex")(kRandomChars / 2);
  // Joined as Python text: a file name may hold surrogate escapes that have no UTF-8 form.
  py::object tmp =
      os_path.attr("join")(folder, base.attr("__add__")(".").attr("__add__")(random).attr("__add__")(options.suffix));
  int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>();
  if (has_attr(os, "O_CLOEXEC")) flags |= os.attr("O_CLOEXEC").cast<int>();
  *fd = os.attr("open")(tmp, flags, options.secret ? 0600 : 0666);
  return tmp;
}

}  // namespace

void remove_leftover_siblings(py::handle folder, const char* suffix) {
  py::module_ os = py::module_::import("os");
  py::object folder_text;
  if (!try_ordinary([&] { folder_text = os.attr("fspath")(folder); })) return;
  remove_old_siblings(os, folder_text, nullptr, suffix);
}

void replace_file_with(py::handle path, const std::function<void(py::handle file)>& write, ReplaceOptions options) {
  py::module_ os = py::module_::import("os");
  py::object fd;
  py::object tmp = create_sibling(os, path, options, &fd);
  try {
    py::object file;
    try {
      file = py::module_::import("builtins").attr("open")(fd, "wb");
    } catch (...) {
      try_ordinary([&] { os.attr("close")(fd); });
      throw;
    }
    try {
      write(file);
      if (options.secret) {
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
      }
    } catch (...) {
      try_ordinary([&] { file.attr("close")(); });
      throw;
    }
    file.attr("close")();
    os.attr("replace")(tmp, path);
  } catch (...) {
    // The original error matters, not a failure to clean up after it.
    try_ordinary([&] { os.attr("unlink")(tmp); });
    throw;
  }
}

void replace_file_text(py::handle path, const std::string& text, ReplaceOptions options) {
  replace_file_with(path, [&](py::handle file) { file.attr("write")(py::bytes(text)); }, options);
}

void replace_file_bytes(py::handle path, py::handle data, ReplaceOptions options) {
  replace_file_with(path, [&](py::handle file) { file.attr("write")(data); }, options);
}

}  // namespace tarnwick
