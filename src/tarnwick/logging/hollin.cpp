// Standard logging routed into loguru: one handler on the root logger forwards every record.
//
// emit() has no Python frame of its own, so the frame that logging.currentframe() names is already the
// standard module's own (Handler.handle); the walk over the module's frames then counts exactly the levels
// that loguru must skip to name the library line that logged the record.
#include "tarnwick/core.hpp"

namespace tw = tarnwick;

namespace {

tw::ModuleGlobals globals;

const char* const kQuieted[] = {"uvicorn", "uvicorn.error", "uvicorn.access", "asyncio", "selenium", "httpx"};

void install(py::object level) {
  tw::require_text(level, "level");
  py::object logging = globals.get("logging");
  py::object root = logging.attr("root");
  py::list handlers;
  handlers.append(globals.get("InterceptHandler")());
  // The handlers there before are dropped from the root, not closed: their owners may still use them.
  root.attr("handlers") = handlers;
  root.attr("setLevel")(level.attr("upper")());
  for (const char* name : kQuieted) {
    logging.attr("getLogger")(name).attr("handlers") = py::list();
    logging.attr("getLogger")(name).attr("propagate") = true;
  }
}

py::object level_name(py::handle record) {
  py::object name;
  if (tw::try_ordinary([&] { name = globals.get("logger").attr("level")(record.attr("levelname")).attr("name"); }))
    return name;
  return py::str("INFO");
}

void emit(py::object self, py::object record) {
  py::object level = level_name(record);
  py::object logging = globals.get("logging");
  py::object logging_file = logging.attr("__file__");
  py::object frame = logging.attr("currentframe")();
  int depth = 0;
  while (!frame.is_none() && py::object(frame.attr("f_code").attr("co_filename")).equal(logging_file)) {
    frame = frame.attr("f_back");
    ++depth;
  }
  py::object exc_info = record.attr("exc_info");
  const tw::LogLevel line = tw::LogLevel(level).depth(depth).exception(exc_info);
  py::object message;
  if (tw::try_ordinary([&] { message = record.attr("getMessage")(); })) {
    globals.log(line, message);
    return;
  }
  // A library's malformed call (arguments that do not fit its format) is reported, as the standard
  // handlers do, rather than raised into the code that logged.
  globals.log(line, record.attr("msg"), " ", py::repr(record.attr("args")));
}

}  // namespace

PYBIND11_MODULE(hollin, m) {
  m.doc() = "Routes the records of the standard logging module into loguru's logger.";
  globals.bind(m);
  m.attr("logging") = py::module_::import("logging");
  tw::import_names(m, "loguru", {"logger"});
  m.attr("sys") = py::module_::import("sys");

  tw::ClassBuilder(m, "InterceptHandler", py::make_tuple(m.attr("logging").attr("Handler")),
                   "A standard logging handler that writes each record through loguru, naming the code that\n"
                   "logged it as the caller.")
      .def_static("install", &install, py::arg("level") = "INFO",
                  "Makes a new InterceptHandler the root logger's only handler, sets the root level to `level`\n"
                  "(upper-cased), and lets uvicorn, asyncio, selenium and httpx loggers propagate to it alone.")
      .def("emit", &emit, py::arg("record"), "Writes `record` through loguru at its level (unknown levels: INFO).")
      .finish();
}
