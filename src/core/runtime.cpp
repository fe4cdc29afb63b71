#include "tarnwick/core.hpp"

#include <cmath>

namespace tarnwick {

py::object ModuleGlobals::get(const char* name) const {
  return py::reinterpret_borrow<py::object>(module_).attr(name);
}

py::object ModuleGlobals::get_or(const char* name, py::object fallback) const {
  return getattr_or(module_, name, fallback);
}

bool lookup_attr(py::handle obj, py::handle name, py::object* out) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value) {
    *out = py::reinterpret_steal<py::object>(value);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
  py::object value;
  if (lookup_attr(obj, py::str(name), &value)) return value;
  return py::reinterpret_borrow<py::object>(fallback);
}

bool has_attr(py::handle obj, const char* name) {
  py::object value;
  return lookup_attr(obj, py::str(name), &value);
}

py::object map_get(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return fallback ? py::reinterpret_borrow<py::object>(fallback) : py::object(py::none());
  }
  py::object get = mapping.attr("get");
  return fallback ? get(key, fallback) : get(key);
}

py::object map_get(py::handle mapping, const char* key, py::handle fallback) {
  return map_get(mapping, py::str(key), fallback);
}

void bind_module_logger(py::module_& m) {
  m.attr("get_logger") = py::module_::import("tarnwick.logging.manager").attr("get_logger");
  m.attr("logger") = m.attr("get_logger")();
}

py::module_ import_names(py::module_& m, const char* source, std::initializer_list<const char*> names) {
  py::module_ from = py::module_::import(source);
  for (const char* name : names) m.attr(name) = from.attr(name);
  return from;
}

bool is_ordinary(const py::error_already_set& error) {
  return error.matches(PyExc_Exception);
}

namespace {

// True for the project's own logger (tarnwick.logging.manager.TarnwickLogger), which masks every line it
// hands to loguru itself. The type is found in sys.modules only: importing the manager from here would
// replace loguru's default handler behind an application that never asked for the project's setup.
bool masks_its_lines(py::handle logger) {
  static PyObject* project_logger = nullptr;  // a type, kept for the life of the interpreter
  if (!project_logger) {
    py::object manager =
        py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("tarnwick.logging.manager").ptr()));
    if (!manager) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    py::object type;
    if (!lookup_attr(manager, py::str("TarnwickLogger"), &type)) return false;  // still importing
    project_logger = type.release().ptr();
  }
  return reinterpret_cast<PyObject*>(Py_TYPE(logger.ptr())) == project_logger;
}

}  // namespace

void write_log_line(py::handle target, const LogLevel& level, const std::string& line) {
  py::object logger = py::reinterpret_borrow<py::object>(target);
  // Every line's address passwords are masked on the way to loguru, so every sink shows them as "***".
  std::string masked;
  const std::string* shown_line = &line;
  if (!masks_its_lines(target)) {
    masked = mask_address_passwords(line);
    shown_line = &masked;
  }
  py::str text(*shown_line);
  py::handle error = level.error();
  py::dict keywords;
  if (level.frames() >= 0 || (error && !error.is_none() && has_attr(logger, "opt"))) {
    py::dict options;
    if (level.frames() >= 0) options["depth"] = level.frames();
    if (error) options["exception"] = error;
    logger = logger.attr("opt")(**options);
  } else if (error && !error.is_none()) {
    keywords["exc_info"] = error;  // the project's logger takes the error by keyword
  }
  py::object write = logger.attr(level.name() ? level.name() : "log");
  if (level.name())
    write(text, **keywords);
  else
    write(level.level(), text, **keywords);
}

py::str join_text(std::initializer_list<py::handle> parts) {
  py::tuple pieces(parts.size());
  std::size_t i = 0;
  for (py::handle part : parts) pieces[i++] = py::str(part);
  PyObject* joined = PyUnicode_Join(py::str("").ptr(), pieces.ptr());
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

std::string error_text(py::handle error) {
  return shown(error);
}

void sleep_seconds(const ModuleGlobals& globals, double seconds) {
  if (!(seconds > 0)) seconds = 0;  // negative and NaN sleep nothing
  globals.get("time").attr("sleep")(seconds);
}

void sleep_ms(const ModuleGlobals& globals, double milliseconds) {
  sleep_seconds(globals, milliseconds / 1000.0);
}

namespace {
py::object json_module() {
  return py::module_::import("json");
}
}  // namespace

std::string json_literal(py::handle value) {
  return utf8(json_module().attr("dumps")(value));  // ASCII: ensure_ascii escapes every other code point
}

std::string json_text(py::handle value, int indent) {
  py::object dumps = json_module().attr("dumps");
  py::object ind = indent < 0 ? py::object(py::none()) : py::object(py::int_(indent));
  return utf8(dumps(value, py::arg("ensure_ascii") = false, py::arg("indent") = ind));
}

std::string json_compact(py::handle value) {
  py::object dumps = json_module().attr("dumps");
  return utf8(dumps(value, py::arg("ensure_ascii") = false, py::arg("separators") = py::make_tuple(",", ":")));
}

py::dict parse_page_json(py::handle answer) {
  if (PyDict_Check(answer.ptr())) return py::reinterpret_borrow<py::dict>(answer);
  if (!PyUnicode_Check(answer.ptr()) || PyUnicode_GET_LENGTH(answer.ptr()) == 0) return py::dict();
  py::object parsed;
  if (!try_ordinary([&] { parsed = json_module().attr("loads")(answer); })) return py::dict();
  if (!PyDict_Check(parsed.ptr())) return py::dict();
  return py::reinterpret_steal<py::dict>(parsed.release());
}

}  // namespace tarnwick
