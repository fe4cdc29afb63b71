#include "tarnwick/core.hpp"

namespace tarnwick {

namespace {
py::str as_str(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::str(value);  // str() of the value; its own failure propagates
}

std::string encoded(const py::str& text, const char* errors) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", errors);
  if (!bytes) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// The UTF-8 size of one code point; a surrogate takes three bytes, as its encoded form would.
constexpr std::size_t utf8_units(std::uint32_t c) {
  return c < 0x80 ? 1 : (c < 0x800 ? 2 : (c < 0x10000 ? 3 : 4));
}
}  // namespace

std::string shown(py::handle value) {
  py::str text = as_str(value);
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
    return std::string(data, static_cast<std::size_t>(size));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  return encoded(text, "backslashreplace");
}

std::string shown_repr(py::handle value) {
  return shown(py::repr(value));
}

std::string utf8(py::handle value) {
  py::str text = as_str(value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();  // UnicodeEncodeError
  return std::string(data, static_cast<std::size_t>(size));
}

py::str substring(py::handle text, std::size_t start, std::size_t end) {
  PyObject* s = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::size_t utf8_size(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return 0;
  return visit_text(text, [](const auto* data, std::size_t n) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) size += utf8_units(data[i]);
    return size;
  });
}

py::str utf8_head(py::handle text, std::size_t max_bytes) {
  return visit_text(text, [&](const auto* data, std::size_t n) {
    std::size_t end = 0, size = 0;
    while (end < n && size + utf8_units(data[end]) <= max_bytes) size += utf8_units(data[end++]);
    if (end == n) return py::reinterpret_borrow<py::str>(text);
    return substring(text, 0, end);
  });
}

py::str strip(py::handle text) {
  return visit_text(text, [&](const auto* data, std::size_t n) {
    std::size_t begin = 0, end = n;
    while (begin < end && is_py_space(data[begin])) ++begin;
    while (end > begin && is_py_space(data[end - 1])) --end;
    if (begin == 0 && end == n) return py::reinterpret_borrow<py::str>(text);
    return substring(text, begin, end);
  });
}

}  // namespace tarnwick
