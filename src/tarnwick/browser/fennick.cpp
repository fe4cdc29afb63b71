// The Playwright adapter: a Chromium that this process launches and owns, driven through Playwright's
// synchronous interface. It keeps one page; page operations can be bound to one frame of that page.
//
// Playwright is optional: the module imports without it (`sync_playwright` is then None) and `start`
// says what is missing. `sync_playwright` is read at call time, like a Python module global.
#include "tarnwick/core.hpp"

#include <memory>
#include <string>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

const char* const kNotStarted = "Fennick not started";

bool is_set(const py::object& self, const char* field) {
  return !self.attr(field).is_none();
}

// The adapter's own copy of a caller's option map (None: empty).
py::dict copy_options(py::handle value, const char* arg) {
  if (value.is_none()) return py::dict();
  return py::dict(py::module_::import("builtins").attr("dict")(tw::require_mapping(value, arg)));
}

py::str text_or_empty(py::object value) {
  return tw::truth(value) ? py::str(value) : py::str("");
}

bool kind_is(const py::object& profile, const char* kind) {
  return !profile.is_none() && py::object(profile.attr("kind")).equal(py::str(kind));
}

void clear_devtools(py::object& self) {
  for (const char* field : {"_devtools", "_devtools_port", "_page_target"}) self.attr(field) = py::none();
}

void clear_handles(py::object& self) {
  for (const char* field : {"_pw", "_browser", "_context", "_page", "_frame"}) self.attr(field) = py::none();
  clear_devtools(self);
}

// --- constructor -------------------------------------------------------------------------------------

void init(py::object self, py::object headless, py::object executable_path, py::object launch_options,
          py::object context_options) {
  tw::require_exact_text_or_none(executable_path, "executable_path");
  py::dict launch = copy_options(launch_options, "launch_options");
  py::dict context = copy_options(context_options, "context_options");
  self.attr("_headless") = py::bool_(tw::truth(headless));
  self.attr("_executable_path") = executable_path;
  self.attr("_launch_options") = launch;
  self.attr("_context_options") = context;
  clear_handles(self);
}

// --- lifecycle ---------------------------------------------------------------------------------------

bool is_running(py::object self) {
  return is_set(self, "_context") && is_set(self, "_page");
}

bool partly_started(const py::object& self) {
  for (const char* field : {"_pw", "_browser", "_context", "_page", "_frame"}) {
    if (is_set(self, field)) return true;
  }
  return false;
}

void close_adapter(py::object self) {
  // Watchdog connection, context, browser, driver: each is released even when an earlier one failed to close.
  tw::CleanupChain chain;
  chain.step([&] {
    py::object socket = self.attr("_devtools");
    clear_devtools(self);
    if (!socket.is_none()) socket.attr("close")();
  });
  chain.step([&] {
    if (is_set(self, "_context")) self.attr("_context").attr("close")();
  });
  self.attr("_context") = py::none();
  chain.step([&] {
    if (is_set(self, "_browser")) self.attr("_browser").attr("close")();
  });
  self.attr("_browser") = py::none();
  chain.step([&] {
    if (is_set(self, "_pw")) self.attr("_pw").attr("stop")();
    for (const char* field : {"_pw", "_page", "_frame"}) self.attr(field) = py::none();
  });
  chain.finish();
}

py::object start_driver() {
  py::object factory = globals.get("sync_playwright");
  if (factory.is_none()) {
    tw::raise_error(PyExc_ImportError, "Fennick needs Playwright, which is not installed: pip install playwright");
  }
  return factory().attr("start")();
}

// --- the watchdog's DevTools connection ----------------------------------------------------------------
//
// Playwright's synchronous interface cannot be called from another thread, so a script that never yields
// is ended through a DevTools connection of the adapter's own, on a debugging port the launch asks for.

const char* const kPortSwitch = "--remote-debugging-port=";
// How long each step of ending a timed-out script may take.
constexpr double kEndScriptSeconds = 5.0;

// The port the caller's switches give (Chromium keeps the last one), or None when they name no fixed one.
py::object callers_port(const py::list& argv) {
  py::object port = py::none();
  const std::string prefix(kPortSwitch);
  for (py::handle arg : argv) {
    if (!PyUnicode_Check(arg.ptr())) continue;
    const std::string text = tw::shown(arg);
    if (text.rfind(prefix, 0) != 0) continue;
    port = py::none();
    tw::try_ordinary([&] {
      py::int_ value(py::str(text.substr(prefix.size())));
      if (value > py::int_(0)) port = value;
    });
  }
  return port;
}

py::int_ free_port() {
  py::object socket = py::module_::import("socket").attr("socket")();
  py::int_ port;
  tw::CleanupChain chain;
  chain.step([&] {
    socket.attr("bind")(py::make_tuple("127.0.0.1", 0));
    port = py::int_(socket.attr("getsockname")()[py::int_(1)]);
  });
  chain.step([&] { socket.attr("close")(); });
  chain.finish();
  return port;
}

// The launch options, with the constructor's values where the caller's map has no entry of its own, and
// a debugging port for the watchdog (the caller's own when it names one), kept in `_devtools_port`.
py::dict launch_args(py::object& self) {
  py::dict args = copy_options(self.attr("_launch_options"), "launch_options");
  if (!args.contains("headless")) args["headless"] = self.attr("_headless");
  py::object path = self.attr("_executable_path");
  if (tw::truth(path) && !args.contains("executable_path")) args["executable_path"] = path;
  py::object given = args.contains("args") ? py::object(args["args"]) : py::object(py::none());
  py::list argv = given.is_none() ? py::list() : py::list(given);  // a copy: the caller's list stays as it is
  py::object port = callers_port(argv);
  if (port.is_none()) {
    port = free_port();
    argv.append(py::str(std::string(kPortSwitch) + tw::shown(port)));
  }
  args["args"] = argv;
  self.attr("_devtools_port") = port;
  return args;
}

// Connects the watchdog to the page's target while the page is idle (a page that loops accepts no new
// connection, but one already open can still terminate its script). Without it, eval_js is unbounded.
void open_devtools(py::object& self) {
  tw::try_ordinary([&] {
    py::object session = self.attr("_context").attr("new_cdp_session")(self.attr("_page"));
    py::object info = session.attr("send")("Target.getTargetInfo");
    tw::try_ordinary([&] { session.attr("detach")(); });
    py::str target(info["targetInfo"]["targetId"]);
    self.attr("_page_target") = target;
    std::string url =
        "ws://127.0.0.1:" + tw::shown(self.attr("_devtools_port")) + "/devtools/page/" + tw::shown(target);
    self.attr("_devtools") =
        globals.get("websocket")
            .attr("create_connection")(url, py::arg("timeout") = kEndScriptSeconds, py::arg("suppress_origin") = true);
  });
}

void set_cookies(py::object self, py::object cookies);

void start_persistent(py::object& self, const py::object& profile, py::dict options) {
  py::object user_data_dir = profile.attr("user_data_dir");
  py::object profile_dir = profile.attr("profile_dir");
  if (!tw::truth(user_data_dir) || !tw::truth(profile_dir)) {
    tw::raise_error(PyExc_ValueError, "chrome_profile 需要 user_data_dir + profile_dir");
  }
  py::object full_profile_path = py::module_::import("os").attr("path").attr("join")(user_data_dir, profile_dir);
  for (auto item : py::dict(self.attr("_context_options"))) {
    if (options.contains(item.first)) {
      tw::raise_error(PyExc_TypeError, "launch_persistent_context() got multiple values for keyword argument " +
                                           tw::shown_repr(item.first));
    }
    options[item.first] = item.second;
  }
  py::object context =
      self.attr("_pw").attr("chromium").attr("launch_persistent_context")(full_profile_path, **options);
  self.attr("_context") = context;
  self.attr("_browser") = context.attr("browser");
  self.attr("_page") = context.attr("new_page")();
  self.attr("_frame") = py::none();
  open_devtools(self);
}

void start_fresh(py::object& self, const py::object& profile, const py::dict& args) {
  py::dict context_options = self.attr("_context_options");
  self.attr("_browser") = self.attr("_pw").attr("chromium").attr("launch")(**args);
  self.attr("_context") = self.attr("_browser").attr("new_context")(**context_options);
  self.attr("_page") = self.attr("_context").attr("new_page")();
  self.attr("_frame") = py::none();
  open_devtools(self);
  if (kind_is(profile, "cookie_jar") && tw::truth(profile.attr("cookies"))) set_cookies(self, profile.attr("cookies"));
}

void start(py::object self, py::object profile) {
  if (is_running(self)) return;
  // What a failed start left behind is released first; its own failure changes nothing here.
  if (partly_started(self)) tw::try_ordinary([&] { close_adapter(self); });
  self.attr("_pw") = start_driver();
  py::dict args = launch_args(self);
  if (kind_is(profile, "chrome_profile")) {
    start_persistent(self, profile, args);
  } else {
    start_fresh(self, profile, args);
  }
}

// --- page operations ---------------------------------------------------------------------------------

// The page; raises while the adapter is not running.
py::object ensure(const py::object& self) {
  if (!is_running(self)) tw::raise_error(PyExc_RuntimeError, kNotStarted);
  return self.attr("_page");
}

py::object target(py::object self) {
  return is_set(self, "_frame") ? self.attr("_frame") : self.attr("_page");
}

// The running adapter's operation target: the selected frame, else the page.
py::object running_target(const py::object& self) {
  ensure(self);
  return target(self);
}

void ensure_method(py::object self) {
  ensure(self);
}

void goto_url(py::object self, py::object url, py::object wait) {
  tw::require_exact_text(url, "url");
  py::object page = ensure(self);
  py::str key = py::str(wait).attr("lower")();
  static const char* const kWaits[] = {"load", "domcontentloaded", "networkidle", "commit"};
  py::str wait_until("networkidle");
  for (const char* name : kWaits) {
    if (key.equal(py::str(name))) wait_until = key;
  }
  page.attr("goto")(url, py::arg("wait_until") = wait_until);
}

py::str current_url(py::object self) {
  return text_or_empty(ensure(self).attr("url"));
}

py::dict get_saffrel(py::object self, py::object html, py::object dom, py::object screenshot) {
  bool want_html = tw::truth(html);
  tw::truth(dom);  // always None here; the flag is still read as a truth value
  bool want_screenshot = tw::truth(screenshot);
  py::object page = ensure(self);
  py::str title = tw::has_attr(page, "title") ? text_or_empty(page.attr("title")()) : py::str("");
  py::object content = want_html ? page.attr("content")() : py::none();
  py::dict record;
  record["html"] = content;
  record["dom_serialized"] = py::none();
  record["url"] = text_or_empty(page.attr("url"));
  record["title"] = title;
  if (want_screenshot && tw::has_attr(page, "screenshot")) {
    py::object png;
    try {
      png = page.attr("screenshot")(py::arg("full_page") = true);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_TypeError)) throw;
      png = page.attr("screenshot")();
    }
    record["screenshot_png"] = png;
  }
  return record;
}

void click(py::object self, py::object selector, py::object xpath) {
  tw::require_exact_text_or_none(selector, "selector");
  tw::require_exact_text_or_none(xpath, "xpath");
  py::object on = running_target(self);
  if (tw::truth(xpath)) {
    on.attr("locator")(py::str("xpath={}").format(xpath)).attr("click")();
  } else if (tw::truth(selector)) {
    on.attr("click")(selector);
  } else {
    tw::raise_error(PyExc_ValueError, "click 需要 selector 或 xpath");
  }
}

void input(py::object self, py::object selector, py::object text, py::object clear) {
  tw::require_exact_text(selector, "selector");
  tw::require_exact_text(text, "text");
  bool replace = tw::truth(clear);
  py::object on = running_target(self);
  if (replace && tw::has_attr(on, "fill")) {
    on.attr("fill")(selector, text);
  } else {
    on.attr("click")(selector);
    on.attr("type")(selector, text);
  }
}

py::str coordinate(const py::object& to, const char* key) {
  py::object value = to.attr("get")(key, 0);
  return py::str(tw::param_int(value, key));
}

void scroll(py::object self, py::object to) {
  py::object on = running_target(self);
  py::str script;
  if (tw::is_mapping(to)) {
    script = py::str("window.scrollTo({}, {});").format(coordinate(to, "x"), coordinate(to, "y"));
  } else if (to.equal(py::str("end"))) {
    script = py::str("window.scrollTo(0, document.body.scrollHeight);");
  } else if (to.equal(py::str("top"))) {
    script = py::str("window.scrollTo(0, 0);");
  } else {
    tw::raise_error(PyExc_ValueError, "未知的 scroll 目标: " + tw::shown(to));
  }
  on.attr("evaluate")(script);
}

void select_frame_by_index(py::object& self, const py::object& page, const py::object& selector) {
  py::int_ index(selector);  // a truth value counts as 0 or 1
  py::object frames = page.attr("frames");
  py::int_ count(py::len(frames));
  if (index < py::int_(0) || !(index < count)) {
    tw::raise_error(PyExc_RuntimeError, "未找到 index=" + tw::shown(index) + " 的 frame");
  }
  self.attr("_frame") = frames[index];
}

void select_frame_by_selector(py::object& self, const py::object& page, const py::object& selector) {
  const std::string shown = tw::shown(selector);
  py::object element;
  try {
    element = page.attr("locator")(selector).attr("element_handle")();
  } catch (py::error_already_set& error) {
    // The lookup waits for the element and times out when there is none.
    py::object timeout_error = py::module_::import("playwright.sync_api").attr("TimeoutError");
    if (!error.matches(timeout_error)) throw;
    tw::raise_error(PyExc_RuntimeError, "未找到 iframe: " + shown, error.value());
  }
  if (element.is_none()) tw::raise_error(PyExc_RuntimeError, "未找到 iframe: " + shown);
  py::object frame = element.attr("content_frame")();
  if (frame.is_none()) tw::raise_error(PyExc_RuntimeError, "元素非 iframe 或未就绪: " + shown);
  self.attr("_frame") = frame;
}

void select_frame(py::object self, py::object selector) {
  py::object page = ensure(self);
  if (selector.is_none()) {
    self.attr("_frame") = py::none();
  } else if (PyLong_Check(selector.ptr())) {
    select_frame_by_index(self, page, selector);
  } else if (PyUnicode_Check(selector.ptr())) {
    select_frame_by_selector(self, page, selector);
  } else {
    tw::raise_error(PyExc_ValueError, "select_frame 仅支持 int 索引、CSS 选择器或 None");
  }
}

// Cookie records Playwright accepts: a record is bound either to a URL or to a domain and path.
py::list map_form_records(const py::object& cookies, const py::str& target_url) {
  py::list records;
  for (auto item : cookies.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!tw::truth(pair[0])) continue;
    py::dict record;
    record["name"] = py::str(pair[0]);
    record["value"] = py::str(pair[1]);
    record["url"] = target_url;
    records.append(record);
  }
  return records;
}

py::list list_form_records(const py::object& cookies, const py::str& target_url) {
  py::list records;
  if (!PyList_Check(cookies.ptr())) return records;
  for (auto element : py::list(cookies.attr("copy")())) {
    if (!tw::truth(element)) continue;
    tw::require_mapping(element, "cookies: each record");
    if (!tw::truth(element.attr("get")("name"))) continue;
    py::dict record = copy_options(element, "cookies");
    const bool has_domain = record.contains("domain");
    const bool has_url = record.contains("url");
    if (!has_domain && !has_url) record["url"] = target_url;
    if (has_domain && !has_url && !record.contains("path")) record["path"] = "/";
    records.append(record);
  }
  return records;
}

bool first_value_is_mapping(const py::object& cookies) {
  for (auto value : cookies.attr("values")()) return tw::is_mapping(value);
  return false;
}

void set_cookies(py::object self, py::object cookies) {
  ensure(self);
  if (!tw::truth(cookies)) return;
  py::str target_url = current_url(self);
  if (!tw::truth(target_url)) target_url = py::str("about:blank");
  py::list records = tw::is_mapping(cookies) && !first_value_is_mapping(cookies)
                         ? map_form_records(cookies, target_url)
                         : list_form_records(cookies, target_url);
  if (py::len(records) > 0) self.attr("_context").attr("add_cookies")(records);
}

py::object export_cookies(py::object self) {
  ensure(self);
  return self.attr("_context").attr("cookies")();
}

// What the watchdog of one evaluation did; read and written under the GIL only.
struct Watch {
  bool done = false;         // the evaluation returned
  bool fired = false;        // the time-out passed first
  bool closed_page = false;  // terminating did not end the script: the page was closed
  py::object finished;       // a threading.Event set when the evaluation returns
};

// Sends Runtime.terminateExecution and waits for its answer (the socket's time-out bounds each receive).
void terminate_script(const py::object& socket) {
  static long next_id = 0;
  const long id = ++next_id;
  py::object json = py::module_::import("json");
  py::dict message;
  message["id"] = id;
  message["method"] = "Runtime.terminateExecution";
  socket.attr("send")(json.attr("dumps")(message));
  while (true) {
    py::object reply = json.attr("loads")(socket.attr("recv")());
    if (tw::is_mapping(reply) && reply.attr("get")("id").equal(py::int_(id))) return;
  }
}

// Closes the page's target through the browser's HTTP endpoint, which answers while the page is hung.
void close_target(const py::object& port, const py::object& target) {
  tw::ask_local_browser("http://127.0.0.1:" + tw::shown(port) + "/json/close/" + tw::shown(target), kEndScriptSeconds);
}

void watchdog_fires(const std::shared_ptr<Watch>& watch, const py::object& socket, const py::object& port,
                    const py::object& target) {
  if (watch->done) return;
  watch->fired = true;
  bool terminated = !socket.is_none() && tw::try_ordinary([&] { terminate_script(socket); });
  if (terminated && tw::truth(watch->finished.attr("wait")(kEndScriptSeconds))) return;
  if (watch->done || target.is_none()) return;
  watch->closed_page = tw::try_ordinary([&] { close_target(port, target); });
}

// Evaluates in the target; after COMMAND_TIMEOUT seconds (a module constant, read at call time) the
// script is terminated, or its page closed (the adapter then closes too and fails at once), and the call
// raises RuntimeError.
py::object eval_js(py::object self, py::object script) {
  tw::require_exact_text(script, "script");
  py::object on = running_target(self);
  py::object timeout = globals.get("COMMAND_TIMEOUT");
  auto watch = std::make_shared<Watch>();
  py::object threading = py::module_::import("threading");
  watch->finished = threading.attr("Event")();
  py::object socket = self.attr("_devtools");
  py::object port = self.attr("_devtools_port");
  py::object target = self.attr("_page_target");
  py::object timer = threading.attr("Timer")(
      timeout, py::cpp_function([watch, socket, port, target] { watchdog_fires(watch, socket, port, target); }));
  timer.attr("daemon") = true;
  auto stop_watch = [&] {
    watch->done = true;
    watch->finished.attr("set")();
    timer.attr("cancel")();
    timer.attr("join")();
  };
  timer.attr("start")();
  py::object value, error;
  bool answered = false;
  try {
    answered = tw::try_ordinary([&] { value = on.attr("evaluate")(script); }, &error);
  } catch (...) {
    tw::try_ordinary(stop_watch);
    throw;
  }
  stop_watch();
  if (answered) return value;
  if (!watch->fired) tw::rethrow(error);
  if (watch->closed_page) tw::try_ordinary([&] { close_adapter(self); });
  tw::raise_error(PyExc_RuntimeError, tw::command_timeout_text("Fennick", "eval_js", timeout), error);
}

bool wait_for_selector(py::object self, py::object selector, py::object timeout_ms) {
  tw::require_exact_text(selector, "selector");
  py::int_ timeout = tw::truncate_to_int(timeout_ms, "timeout_ms");
  py::object on = running_target(self);
  return tw::try_ordinary([&] { on.attr("wait_for_selector")(selector, py::arg("timeout") = timeout); });
}

py::object probe_playwright() {
  try {
    return py::module_::import("playwright.sync_api").attr("sync_playwright");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return py::none();
  }
}

}  // namespace

PYBIND11_MODULE(fennick, m) {
  globals.bind(m);
  m.doc() = "Browser adapter over Playwright: launches Chromium and drives one page.";
  m.attr("sync_playwright") = probe_playwright();
  m.attr("websocket") = py::module_::import("websocket");
  m.attr("COMMAND_TIMEOUT") = 120;  // seconds one evaluation may take before its script is ended
  py::object base = py::module_::import("tarnwick.browser.base").attr("BrowserAdapter");
  tw::ClassBuilder(m, "Fennick", py::make_tuple(base),
                   "Browser adapter that launches Chromium through Playwright and drives one page.\n\n"
                   "`start` launches a fresh browser with one context, or, for a \"chrome_profile\" login\n"
                   "profile, a persistent context over the profile's user folder; `close` releases context,\n"
                   "browser and driver. Page operations act on the selected frame when there is one.")
      .def_init(&init, py::kw_only(), py::arg("headless") = true, py::arg("executable_path") = py::none(),
                py::arg("launch_options") = py::none(), py::arg("context_options") = py::none(),
                "A closed adapter; the option maps are copied. The caller's launch options win over\n"
                "`headless` and `executable_path` (an empty path is not passed).")
      .def("start", &start, py::arg("profile") = py::none(),
           "Starts the driver, the browser, one context and one page; applies a \"cookie_jar\" profile's\n"
           "cookies. Does nothing while running; a partly started adapter is closed first.")
      .def("close", &close_adapter, "Closes context, browser and driver; raises what failed after the whole clean-up.")
      .def("is_running", &is_running, "True when the context and the page are there.")
      .def("_ensure", &ensure_method, "Raises RuntimeError \"Fennick not started\" while not running.")
      .def("_target", &target, "The selected frame, else the page (None before start).")
      .def("goto", &goto_url, py::arg("url"), py::arg("wait") = "networkidle",
           "Navigates the page and waits for the load state `wait` (\"networkidle\" when unknown).")
      .def("current_url", &current_url, "The page's address, possibly empty.")
      .def("get_saffrel", &get_saffrel, py::kw_only(), py::arg("html") = true, py::arg("dom") = true,
           py::arg("screenshot") = false,
           "Snapshot of the page (never of a frame): html, dom_serialized (None), url, title and, when\n"
           "asked for, screenshot_png as PNG bytes of the whole page.")
      .def("click", &click, py::arg("selector") = py::none(), py::arg("xpath") = py::none(),
           "Clicks the XPath, else the selector, in the target; fails after Playwright's wait.")
      .def("input", &input, py::arg("selector"), py::arg("text"), py::arg("clear") = true,
           "Fills the field (clear true) or clicks it and types after its content.")
      .def("scroll", &scroll, py::arg("to") = "end", "Scrolls the target to \"end\", \"top\" or a map with x and y.")
      .def("select_frame", &select_frame, py::arg("selector"),
           "Binds page operations to a frame by index or iframe selector; None goes back to the page.")
      .def("set_cookies", &set_cookies, py::arg("cookies"),
           "Adds cookies given as a name-to-value map (bound to the current address) or a list of records.")
      .def("export_cookies", &export_cookies, "The context's cookie records.")
      .def("get_cookies_sync", &export_cookies, "The context's cookie records.")
      .def("eval_js", &eval_js, py::arg("script"),
           "Evaluates the script in the target and returns its value; a script still running after\n"
           "COMMAND_TIMEOUT seconds is ended and the call raises RuntimeError.")
      .def("wait_for_selector", &wait_for_selector, py::arg("selector"), py::arg("timeout_ms") = 8000,
           "True when the selector appears in the target within timeout_ms.")
      .finish();
}
