// What a Python module gets from the interpreter for free and a native one must ask for: globals looked
// up at call time (so tests can replace `logger`, `time`, sibling functions by setting module attributes),
// the "ordinary error" rule, sleeps through time.sleep, and JSON text for page scripts.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "tarnwick/errors.hpp"
#include "tarnwick/log.hpp"

namespace tarnwick {
namespace py = pybind11;

// A module's globals, read at call time. Bind once in PYBIND11_MODULE; the module outlives every call.
//   static tw::ModuleGlobals globals;   ...   globals.bind(m);   ...   globals.log("info", "Saved: ", path)
class ModuleGlobals {
 public:
  void bind(py::module_ module) { module_ = module.ptr(); }
  // module.<name>; AttributeError if it is gone.
  py::object get(const char* name) const;
  // module.<name>, or `fallback` when the attribute is missing.
  py::object get_or(const char* name, py::object fallback) const;
  py::module_ module() const { return py::reinterpret_borrow<py::module_>(module_); }
  // The one log call: a line joined from `parts` (C++ text, numbers, Python values; see log.hpp) through
  // module.logger as it stands now. Python values are shown with escapes, so no line fails on its text.
  template <typename... Parts>
  void log(const LogLevel& level, const Parts&... parts) const {
    write_log_line(get("logger"), level, log_text(parts...));
  }
  // Calls module.<name> as it stands now (a sibling function a test may have replaced).
  template <typename... Args>
  py::object call(const char* name, Args&&... args) const {
    return get(name)(std::forward<Args>(args)...);
  }

 private:
  PyObject* module_ = nullptr;  // borrowed: a module lives until interpreter shutdown
};

// Attribute reads as Python's getattr(obj, name, default) and hasattr(obj, name) have them: only an
// AttributeError counts as "missing"; any other error raised while reading (a failing property, an
// interrupt) propagates. (pybind11's getattr-with-default and hasattr swallow every error.)
bool lookup_attr(py::handle obj, py::handle name, py::object* out);
py::object getattr_or(py::handle obj, const char* name, py::handle fallback);
bool has_attr(py::handle obj, const char* name);

// mapping.get(key) and mapping.get(key, fallback) as Python reads them: a dict directly, any other mapping
// through its own `get` (a value without one fails with Python's AttributeError). No fallback given: a dict
// gives None for a missing key, anything else is asked with the key alone.
py::object map_get(py::handle mapping, py::handle key, py::handle fallback = py::handle());
py::object map_get(py::handle mapping, const char* key, py::handle fallback = py::handle());

// Binds the module's `get_logger` (the host factory) and its `logger`, made once at load time.
void bind_module_logger(py::module_& m);

// Copies the named attributes of the importable module `source` into `m` under the same names, as
// `from source import a, b` does at the top of a Python module. Returns the source module.
py::module_ import_names(py::module_& m, const char* source, std::initializer_list<const char*> names);

// True when the pending error belongs to the Exception family ("an ordinary error"); KeyboardInterrupt,
// SystemExit and GeneratorExit are not, and must always propagate.
bool is_ordinary(const py::error_already_set& error);

// The catch-and-handle frame, as `try: return body() except Exception as e: return on_error(e)`: runs body()
// and returns its result; an ordinary error goes to on_error(py::error_already_set&), whose result is
// returned instead (or which raises: `throw error;` raises it again). KeyboardInterrupt, SystemExit and the
// like propagate. pybind11's and the standard library's C++ exceptions count as the Python errors they stand
// for (python_error), so a cast that fails inside body() is handled like any other error.
template <typename Body, typename OnError>
auto handle_ordinary(Body&& body, OnError&& on_error) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    py::error_already_set error = python_error();
    if (!is_ordinary(error)) throw error;
    return on_error(error);
  }
}

// The log-and-rethrow frame: runs body() and returns its result; an ordinary error is reported first,
// report(error object), and then raised again unchanged. The error object carries its traceback by then, so
// a line written with LogLevel::exception(error) shows where it came from. Other errors pass unreported.
template <typename Body, typename Report>
auto log_and_rethrow(Body&& body, Report&& report) -> decltype(body()) {
  using Result = decltype(body());
  return handle_ordinary(std::forward<Body>(body), [&](py::error_already_set& error) -> Result {
    if (error.trace()) PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
    report(error.value());
    throw error;
  });
}

// Runs f(); an ordinary error is stored in `*caught` (if given) and false returned, anything else
// propagates (handle_ordinary's rule).
// Usage: `if (!tw::try_ordinary([&] { ... }, &err)) { log err }`.
template <typename F>
bool try_ordinary(F&& f, py::object* caught = nullptr) {
  return handle_ordinary(
      [&] {
        f();
        return true;
      },
      [&](py::error_already_set& error) {
        if (caught) *caught = error.value();
        return false;
      });
}

// str(error), as an f-string or "%s" shows an exception (through shown(): never fails on its text).
std::string error_text(py::handle error);

// Sleeps `seconds` through the module's `time.sleep` (late bound: patching module.time or time.sleep both
// work). Releases the GIL as time.sleep does and stays interruptible. Negative values sleep 0.
void sleep_seconds(const ModuleGlobals& globals, double seconds);
// A wait in milliseconds, as the operators give them: ms / 1000 seconds, negative counts as 0.
void sleep_ms(const ModuleGlobals& globals, double milliseconds);

// "".join(str(part) for part in parts): text built as Python text and kept so (a file name, a statement's
// name, an address, an error message that quotes the caller), code points UTF-8 cannot carry included. Log
// lines use the log call instead, which shows such code points as escapes.
py::str join_text(std::initializer_list<py::handle> parts);

// json.dumps(value): the one way values are written into page scripts.
std::string json_literal(py::handle value);
// json.dumps(value, ensure_ascii=False, indent=indent) (indent < 0: none), for files and the wire: text UTF-8
// cannot carry is a UnicodeEncodeError (for a log line, pass json_dumps(...) through shown()).
std::string json_text(py::handle value, int indent = -1);
// json.dumps(value, ensure_ascii=False, separators=(",", ":")): compact JSON with non-ASCII text kept, as
// request fields carry it; the same strict rule as json_text.
std::string json_compact(py::handle value);

// A page script's answer read as one JSON object: an empty answer (None, "") is {} and text that does
// not parse, or parses to something other than an object, is {} too. A dict answer is returned as is.
py::dict parse_page_json(py::handle answer);

}  // namespace tarnwick
