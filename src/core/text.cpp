#include "tarnwick/core.hpp"

namespace tarnwick {

py::str substring(py::handle text, std::size_t start, std::size_t end) {
  PyObject* s = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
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
