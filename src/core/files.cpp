#include "tarnwick/core.hpp"

namespace tarnwick {

namespace {

// A fresh sibling name, opened with O_EXCL so an existing file is never reused or followed.
py::object create_sibling(const py::module_& os, py::handle path, const ReplaceOptions& options, py::object* fd) {
  py::object os_path = os.attr("path");
  py::object folder = os_path.attr("dirname")(os.attr("fspath")(path));
  py::str base = os_path.attr("basename")(os.attr("fspath")(path));
  py::str random = py::module_::import("secrets").attr("token_hex")(8);
  py::object tmp =
      os_path.attr("join")(folder, py::str(std::string(base) + "." + std::string(random) + options.suffix));
  int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>();
  if (has_attr(os, "O_CLOEXEC")) flags |= os.attr("O_CLOEXEC").cast<int>();
  *fd = os.attr("open")(tmp, flags, options.secret ? 0600 : 0666);
  return tmp;
}

}  // namespace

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

void replace_file_chunks(py::handle path, py::handle chunks, ReplaceOptions options) {
  replace_file_with(
      path,
      [&](py::handle file) {
        py::object write = file.attr("write");
        for (py::handle chunk : chunks) write(chunk);
      },
      options);
}

}  // namespace tarnwick
