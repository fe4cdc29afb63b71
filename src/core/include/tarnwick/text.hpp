// Working on Python text in place: str objects keep their code points as 1, 2 or 4 byte units, and the
// helpers here hand that buffer to a template so hot loops run on code points without any transcoding.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick {
namespace py = pybind11;

// The interpreter's white space (str.isspace, and \s in str patterns): 29 code points.
constexpr bool is_py_space(std::uint32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Calls f(const CharT* data, std::size_t length) with the code units of `text` (Py_UCS1, Py_UCS2 or
// Py_UCS4) and returns its result. The buffer lives as long as `text`.
template <typename F>
decltype(auto) visit_text(py::handle text, F&& f) {
  PyObject* s = text.ptr();
  const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      return f(PyUnicode_1BYTE_DATA(s), n);
    case PyUnicode_2BYTE_KIND:
      return f(PyUnicode_2BYTE_DATA(s), n);
    default:
      return f(PyUnicode_4BYTE_DATA(s), n);
  }
}

// A new str from code units of one width.
template <typename CharT>
py::str make_text(const CharT* data, std::size_t length) {
  constexpr int kind =
      sizeof(CharT) == 1 ? PyUnicode_1BYTE_KIND : (sizeof(CharT) == 2 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND);
  PyObject* s = PyUnicode_FromKindAndData(kind, data, static_cast<Py_ssize_t>(length));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Text conversion, one helper each way. Python text may hold code points that UTF-8 cannot carry (a lone
// surrogate from page JSON); no module casts a py::str to std::string itself.
//
// str(value) as UTF-8 for log lines, diagnostics and error texts: such code points are shown as their
// backslash escapes ("\ud800"), so showing a value never fails on its text.
std::string shown(py::handle value);
// repr(value), the same way.
std::string shown_repr(py::handle value);
// str(value) as UTF-8 for data that goes into files or onto the wire: such code points are Python's own
// UnicodeEncodeError (an ordinary error, raised as py::error_already_set).
std::string utf8(py::handle value);

// The size of `text` in UTF-8, measured on its code points without encoding it: a lone surrogate counts as
// the three bytes it would take, so measuring never fails. 0 for a value that is not text.
std::size_t utf8_size(py::handle text);
// The longest head of `text` whose UTF-8 form fits in `max_bytes`, cut between code points, never inside one.
py::str utf8_head(py::handle text, std::size_t max_bytes);

// text[start:end] without a round trip through slicing objects.
py::str substring(py::handle text, std::size_t start, std::size_t end);

// str.strip() with the interpreter's white space.
py::str strip(py::handle text);

}  // namespace tarnwick
