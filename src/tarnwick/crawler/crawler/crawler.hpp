// Shared by the files of the crawl-service module.
#pragma once

#include "tarnwick/core.hpp"

#include <string>

namespace crawler {

namespace tw = tarnwick;

// The module's globals (logger, the sibling classes and functions), read at call time.
extern tw::ModuleGlobals globals;

inline void log(const char* level, const std::string& text) {
  globals.get("logger").attr(level)(text);
}

// str(value), as an f-string shows it.
inline std::string text_of(py::handle value) {
  return std::string(py::str(value));
}

// value.get(key, "") rendered as text: the snapshot fields shown in log lines.
inline std::string field_text(const py::object& record, const char* key) {
  return text_of(record.attr("get")(key, ""));
}

// getattr(obj, name, default) as Python has it: only a missing attribute leaves `*out` unchanged (and
// answers false); any other error raised while reading it propagates.
inline bool lookup_attr(py::handle obj, py::handle name, py::object* out) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value) {
    *out = py::reinterpret_steal<py::object>(value);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

void register_service(py::module_& m);
void register_cod_detail(py::module_& m);
void register_rounds(py::module_& m);

}  // namespace crawler
