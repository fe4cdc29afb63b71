// Call logging and timed blocks, written straight to loguru's logger.
//
// The lines go through the toolkit's log call, so a code point that UTF-8 cannot carry in a name or a value
// shows as its backslash escape and every sink can write the line. Native code has no Python frame of its
// own: loguru names the frame that called the decorated function (or the `with` statement) as the caller,
// and an error caught in C++ is no "exception being handled" to loguru, so it is passed on explicitly.
#include "tarnwick/core.hpp"

#include <memory>

namespace tw = tarnwick;

namespace {

tw::ModuleGlobals globals;

const char* const kLogCallDoc = "\n    装饰器：日志记录函数进入/退出/耗时；异常自动捕捉记录。\n    ";

// Interned pieces of the lines.
py::handle piece(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;  // kept for the life of the interpreter
}

// format(value, spec), as an f-string shows a value.
py::str formatted(py::handle value, const char* spec = "") {
  static py::handle no_spec = piece("");
  py::object format_spec = *spec ? py::object(py::str(spec)) : py::reinterpret_borrow<py::object>(no_spec);
  PyObject* text = PyObject_Format(value.ptr(), format_spec.ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::object perf_counter() {
  return globals.get("time").attr("perf_counter")();
}

// (perf_counter() - t0) * 1000 with two decimals, in the clock's own arithmetic.
py::str elapsed_ms(const py::object& t0) {
  py::object now = perf_counter();
  PyObject* seconds = PyNumber_Subtract(now.ptr(), t0.ptr());
  if (!seconds) throw py::error_already_set();
  py::object elapsed = py::reinterpret_steal<py::object>(seconds);
  PyObject* ms = PyNumber_Multiply(elapsed.ptr(), py::int_(1000).ptr());
  if (!ms) throw py::error_already_set();
  return formatted(py::reinterpret_steal<py::object>(ms), ".2f");
}

// An error line with the error's traceback, as loguru's `exception` writes one.
tw::LogLevel error_with(py::handle error) {
  return tw::LogLevel("error").exception(error);
}

// ---- masking ---------------------------------------------------------------------------------------------

// A copy of the map `d` with the values of secret-named keys masked, nested maps and lists included. Each
// key is lower-cased by its own `lower` (a key without one is an AttributeError), then read by the rule.
py::dict redact_map(const tw::SecretKeys& rule, py::handle d) {
  py::dict copy;
  static py::handle mask = piece(tw::kMask);
  for (auto item : py::reinterpret_borrow<py::dict>(d)) {
    py::handle key = item.first;
    bool secret = PyUnicode_CheckExact(key.ptr()) ? rule.matches(key) : rule.matches(key.attr("lower")());
    copy[key] = secret ? py::reinterpret_borrow<py::object>(mask) : rule.redact(item.second);
  }
  return copy;
}

py::tuple default_keys() {
  static py::handle keys = py::make_tuple("password", "api_key", "token", "cookie").release();
  return py::reinterpret_borrow<py::tuple>(keys);
}

py::dict redact(py::object d, py::object keys) {
  tw::require_exact_dict(d, "d", "a dict");
  if (keys.ptr() == default_keys().ptr()) return redact_map(tw::default_secret_keys(), d);
  return redact_map(tw::SecretKeys(keys), d);
}

// ---- log_call --------------------------------------------------------------------------------------------

// What one decorator object holds; the Python parts travel in each wrapper's state tuple
// (fn, nm, include_args, include_ret), where the garbage collector sees them.
struct CallOptions {
  tw::SecretKeys rule;
};
using Options = std::shared_ptr<const CallOptions>;

enum Slot { kFn = 0, kName = 1, kIncludeArgs = 2, kIncludeRet = 3 };

py::handle slot(py::handle state, Slot which) {
  return PyTuple_GET_ITEM(state.ptr(), which);  // borrowed from the state tuple
}

void write_call_line(const CallOptions& options, py::handle state, const py::kwargs& kwargs) {
  py::handle nm = slot(state, kName);
  if (!tw::truth(slot(state, kIncludeArgs))) return;
  bool written = tw::try_ordinary(
      [&] { globals.log("debug", "[CALL] ", nm, " args=", formatted(redact_map(options.rule, kwargs))); });
  if (!written) globals.log("debug", "[CALL] ", nm);
}

void write_return_line(py::handle state, const py::object& t0, const py::object& result) {
  py::handle nm = slot(state, kName);
  py::str cost = elapsed_ms(t0);
  if (tw::truth(slot(state, kIncludeRet)))
    globals.log("debug", "[RET ] ", nm, " cost=", cost, "ms ret=", formatted(result));
  else
    globals.log("debug", "[RET ] ", nm, " cost=", cost, "ms");
}

void write_error_line(py::handle state, const py::object& t0, py::handle error) {
  py::str cost = elapsed_ms(t0);
  globals.log(error_with(error), "[ERR ] ", slot(state, kName), " cost=", cost, "ms err=", formatted(error));
}

py::object call_fn(py::handle state, const py::args& args, const py::kwargs& kwargs) {
  // The wrapper's own keyword map is a fresh one: the callee gets it as its copy.
  PyObject* result = PyObject_Call(slot(state, kFn).ptr(), args.ptr(), kwargs.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object call_logged(const Options& options, py::handle state, const py::args& args, const py::kwargs& kwargs) {
  py::object t0 = perf_counter();
  write_call_line(*options, state, kwargs);
  return tw::log_and_rethrow(
      [&] {
        py::object result = call_fn(state, args, kwargs);
        write_return_line(state, t0, result);
        return result;
      },
      [&](py::handle error) { write_error_line(state, t0, error); });
}

// A coroutine function's wrapper is one too: its coroutine writes the call line when it starts, awaits fn's
// coroutine, and writes the return or error line once that has finished.
py::object call_logged_async(const Options& options, py::handle state_handle, const py::args& args,
                             const py::kwargs& kwargs) {
  py::object state = py::reinterpret_borrow<py::object>(state_handle);
  py::handle fn = slot(state, kFn);
  std::string name = tw::shown(tw::getattr_or(fn, "__name__", py::str("wrapper")));
  std::string qualname = tw::shown(tw::getattr_or(fn, "__qualname__", py::str(name)));
  return tw::make_coroutine(
      [options, state, args, kwargs]() -> tw::Step {
        py::object t0 = perf_counter();
        write_call_line(*options, state, kwargs);
        py::object awaitable = tw::log_and_rethrow([&] { return call_fn(state, args, kwargs); },
                                                   [&](py::handle error) { write_error_line(state, t0, error); });
        return tw::Step::await_then(awaitable, [state, t0](const tw::Awaited& outcome) {
          if (outcome.failed()) {
            if (outcome.failed_with(PyExc_Exception)) write_error_line(state, t0, outcome.exception());
            outcome.get();  // raises the error again, its traceback kept
          }
          py::object result = outcome.get();
          tw::log_and_rethrow([&] { write_return_line(state, t0, result); },
                              [&](py::handle error) { write_error_line(state, t0, error); });
          return tw::Step::done(result);
        });
      },
      name, qualname);
}

py::object decorate(const Options& options, py::handle name, py::handle include_args, py::handle include_ret,
                    py::object fn) {
  py::object nm = tw::truth(name) ? py::reinterpret_borrow<py::object>(name) : py::object(fn.attr("__qualname__"));
  py::tuple state = py::make_tuple(fn, nm, include_args, include_ret);
  py::module_ m = globals.module();
  const bool is_async = tw::truth(py::module_::import("inspect").attr("iscoroutinefunction")(fn));
  if (!is_async)
    return tw::wrapper_function(
        m, fn, state, [options](py::handle s, py::args a, py::kwargs k) { return call_logged(options, s, a, k); });
  py::object wrapper = tw::wrapper_function(
      m, fn, state, [options](py::handle s, py::args a, py::kwargs k) { return call_logged_async(options, s, a, k); });
  tw::mark_coroutine_function(wrapper, m, tw::CoroutineSignature{{}, py::tuple()});
  return wrapper;
}

py::object log_call(py::object name, py::object include_args, py::object include_ret, py::object redact_keys) {
  tw::require_text_or_none(name, "name");
  Options options = std::make_shared<const CallOptions>(CallOptions{tw::SecretKeys(redact_keys)});
  return py::cpp_function(
      [options, name, include_args, include_ret](py::object fn) {
        return decorate(options, name, include_args, include_ret, std::move(fn));
      },
      py::name("deco"), py::arg("fn"));
}

// ---- ScopedTimer -----------------------------------------------------------------------------------------

void timer_init(py::object self, py::object name, py::object level) {
  tw::require_exact_text(name, "name");
  tw::require_exact_text(level, "level");
  self.attr("name") = name;
  self.attr("level") = level.attr("upper")();
  self.attr("_t0") = py::float_(0.0);
}

py::object timer_enter(py::object self) {
  self.attr("_t0") = perf_counter();
  py::object level = self.attr("level");
  globals.log(tw::LogLevel(level), "[TIMER] ", self.attr("name"), " start");
  return self;
}

bool timer_exit(py::object self, py::object exc_type, py::object exc, py::object tb) {
  py::str cost = elapsed_ms(self.attr("_t0"));
  py::object name = self.attr("name");
  if (tw::truth(exc)) {
    // With an exception object its own traceback is shown; anything else falls back to the exception being
    // handled, as loguru's `exception` would find it.
    const tw::LogLevel level = PyExceptionInstance_Check(exc.ptr()) ? error_with(exc) : tw::LogLevel("exception");
    globals.log(level, "[TIMER] ", name, " error after ", cost, "ms: ", formatted(exc));
  } else {
    py::object level = self.attr("level");
    globals.log(tw::LogLevel(level), "[TIMER] ", name, " done in ", cost, "ms");
  }
  return false;
}

}  // namespace

PYBIND11_MODULE(decorators, m) {
  m.doc() = "Call logging with masked arguments, and scoped timers, through loguru's logger.";
  globals.bind(m);
  tw::import_names(m, "typing", {"Callable", "Any", "Dict", "Optional"});
  m.attr("time") = py::module_::import("time");
  tw::import_names(m, "functools", {"wraps"});
  tw::import_names(m, "loguru", {"logger"});

  m.def("_redact", &redact, py::arg("d"), py::arg("keys") = default_keys(),
        "A copy of the map `d` in which the values of secret-named keys (passwords, API keys, tokens,\n"
        "cookies, sessions, and the names in `keys`) are shown as '***', at every depth.");
  m.def("log_call", &log_call, py::arg("name") = py::none(), py::kw_only(), py::arg("include_args") = true,
        py::arg("include_ret") = false, py::arg("redact_keys") = py::tuple(), kLogCallDoc);

  tw::ClassBuilder(m, "ScopedTimer", py::tuple(), "with ScopedTimer(\"fetch page\"): html = fetch(url)")
      .def_init(&timer_init, py::arg("name"), py::arg("level") = "DEBUG")
      .def("__enter__", &timer_enter)
      .def("__exit__", &timer_exit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"))
      .finish();
}
