// The agent-session adapter: the BrowserAdapter interface over a browser-use session, its current page and its
// browser context.
//
// Event loops: an async session (browser-use over Playwright's async API) is bound to the loop it was started
// on; its connection, driver and page objects fail when awaited from another loop. So the adapter owns one
// private loop from `start` to `close` (kept as `_loop`, which the action executor also uses for wrapped
// browser-use tools) and runs every coroutine that a session, page or context call returns on it. Any other
// value, other awaitables included, is taken as it is. The module function `_run` stays the one-shot bridge
// with a fresh loop per call, used when no loop is held.
#include "tarnwick/core.hpp"
#include "tarnwick_browser_selkith_js.hpp"

#include <string>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

const char* const kNotStarted = "Selkith not started";
const char* const kNoPage = "Selkith: 无可用的 Page（new_page 也失败）";
const char* const kNoContext = "未找到 Playwright BrowserContext（playwright_context/context）";
// Name-to-value cookies go to this domain only when no page reports an http(s) address to scope them to.
const char* const kFallbackCookieDomain = ".jd.com";

bool is_coroutine(py::handle value) {
  return tw::truth(globals.get("inspect").attr("iscoroutine")(value));
}

bool thread_runs_a_loop() {
  return !globals.get("asyncio").attr("events").attr("_get_running_loop")().is_none();
}

// --- the bridges ---------------------------------------------------------------------------------------

py::object run_value(py::object coro_or_val) {
  if (!is_coroutine(coro_or_val)) return coro_or_val;
  return globals.get("asyncio").attr("run")(coro_or_val);
}

// The adapter's open loop, or None.
py::object held_loop(const py::object& self) {
  py::object loop = tw::getattr_or(self, "_loop", py::none());
  if (loop.is_none() || tw::truth(loop.attr("is_closed")())) return py::none();
  return loop;
}

void refuse_inside_a_running_loop(py::object& coro) {
  if (!thread_runs_a_loop()) return;
  coro.attr("close")();  // never started: closing it keeps "never awaited" warnings away
  tw::raise_error(PyExc_RuntimeError, "Selkith cannot run a coroutine while this thread's event loop is running");
}

// A coroutine runs to completion on the adapter's loop (the one-shot bridge when none is held).
py::object bridge(const py::object& self, py::object value) {
  if (!is_coroutine(value)) return value;
  py::object loop = held_loop(self);
  if (loop.is_none()) return globals.get("_run")(value);
  refuse_inside_a_running_loop(value);
  return loop.attr("run_until_complete")(value);
}

// Cancels what is still pending on the loop, finishes its async generators and closes it.
void close_loop(py::object loop) {
  if (tw::truth(loop.attr("is_closed")())) return;
  py::object asyncio = globals.get("asyncio");
  tw::CleanupChain chain;
  chain.step([&] {
    py::list pending(asyncio.attr("all_tasks")(loop));
    for (py::handle task : pending) task.attr("cancel")();
    if (py::len(pending) > 0) {
      loop.attr("run_until_complete")(asyncio.attr("gather")(*pending, py::arg("return_exceptions") = true));
    }
  });
  chain.step([&] { loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")()); });
  chain.step([&] { loop.attr("close")(); });
  chain.finish();
}

void drop_loop(py::object& self) {
  py::object loop = self.attr("_loop");
  self.attr("_loop") = py::none();
  if (!loop.is_none()) close_loop(loop);
}

// --- construction and the default factory ----------------------------------------------------------------

void init(py::object self, py::object session_factory, py::object cookies, py::object profile_id,
          py::kwargs legacy_kwargs) {
  tw::require_list_or_none(cookies, "cookies");
  tw::require_text_or_none(profile_id, "profile_id");
  self.attr("_make") = session_factory;
  self.attr("_s") = py::none();
  self.attr("_init_cookies") = tw::truth(cookies) ? cookies : py::object(py::list());
  self.attr("_init_profile_id") = profile_id;
  self.attr("_loop") = py::none();
  self.attr("_cdp_page") = py::none();
  self.attr("_cdp") = py::none();
}

py::object build_session(py::object profile, py::object session_cls) {
  if (profile.is_none()) return session_cls();
  try {
    return session_cls(py::arg("profile") = profile);
  } catch (py::error_already_set& e) {
    // Classes that take no profile (TypeError), or validate it as their own profile type (ValueError).
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
  }
  py::object session = session_cls();
  tw::try_ordinary([&] { session.attr("profile") = profile; });
  return session;
}

py::object resolve_default_session_factory(py::object self) {
  static const char* const candidates[][2] = {
      {"browser_use.session", "BrowserSession"},
      {"browser_use", "BrowserSession"},
      {"browser_use.tarnwick.session", "BrowserSession"},
  };
  py::object import = py::module_::import("builtins").attr("__import__");
  py::object last_error = py::none();
  for (const auto& candidate : candidates) {
    py::object session_cls;
    const bool found = tw::try_ordinary(
        [&] {
          py::object module = import(candidate[0], py::none(), py::none(), py::make_tuple(candidate[1]));
          session_cls = module.attr(candidate[1]);
        },
        &last_error);
    if (found) {
      return py::cpp_function(&build_session, py::name("_factory"), py::kw_only(), py::arg("profile") = py::none(),
                              py::arg("_SessionCls") = session_cls,
                              "Build a session of the class found, with `profile` when the class takes it.");
    }
  }
  tw::raise_error(
      PyExc_RuntimeError,
      "未能自动解析 `browser_use` 的 BrowserSession。\n请确认已安装并可导入 `browser_use` 包，或在构造 Selkith "
      "时手动传入 session_factory。\n最后一次导入错误：" +
          tw::error_text(py::repr(last_error)));
}

// --- lifecycle -------------------------------------------------------------------------------------------

void ensure(py::object self) {
  if (self.attr("_s").is_none()) tw::raise_error(PyExc_RuntimeError, kNotStarted);
}

// The session's page; `create` also asks the session for a new one when it has none.
py::object current_page(const py::object& session) {
  py::object page = tw::getattr_or(session, "page", py::none());
  if (!tw::truth(page)) page = tw::getattr_or(session, "agent_current_page", py::none());
  if (!tw::truth(page)) page = tw::getattr_or(session, "current_page", py::none());
  return page;
}

py::object ensure_page(py::object self) {
  ensure(self);
  py::object session = self.attr("_s");
  py::object page = current_page(session);
  if (page.is_none() && tw::has_attr(session, "new_page")) {
    page = bridge(self, session.attr("new_page")());
    tw::try_ordinary([&] { session.attr("page") = page; });
  }
  if (page.is_none()) tw::raise_error(PyExc_RuntimeError, kNoPage);
  return page;
}

// browser-use starts a Playwright driver for the session's loop and leaves it running when the session
// closes (or fails to start); once the loop is gone nobody can reach it, so it is stopped while the loop runs.
void stop_driver(const py::object& self, const py::object& session) {
  py::object driver = tw::getattr_or(session, "playwright", py::none());
  if (driver.is_none() || !tw::has_attr(driver, "stop")) return;
  tw::try_ordinary([&] { session.attr("playwright") = py::none(); });
  bridge(self, driver.attr("stop")());
}

void close_adapter(py::object self) {
  py::object session = self.attr("_s");
  if (!tw::truth(session)) {
    drop_loop(self);
    return;
  }
  tw::CleanupChain chain;
  chain.step([&] {
    if (tw::has_attr(session, "close")) bridge(self, session.attr("close")());
  });
  chain.step([&] { stop_driver(self, session); });
  self.attr("_s") = py::none();
  self.attr("_cdp_page") = py::none();
  self.attr("_cdp") = py::none();
  chain.step([&] { drop_loop(self); });
  chain.finish();
}

void start(py::object self, py::object profile) {
  if (thread_runs_a_loop())
    tw::raise_error(PyExc_RuntimeError, "Selkith cannot start while this thread's event loop is running");
  // A session still held is closed first, so restarting never orphans it.
  tw::try_ordinary([&] { close_adapter(self); });

  py::object init_cookies = self.attr("_init_cookies");
  if (profile.is_none() && (tw::truth(init_cookies) || tw::truth(self.attr("_init_profile_id")))) {
    profile = globals.get("LoginProfile")(py::arg("kind") = "cookie_jar", py::arg("cookies") = init_cookies);
  }
  if (self.attr("_make").is_none()) self.attr("_make") = self.attr("_resolve_default_session_factory")();

  self.attr("_loop") = globals.get("asyncio").attr("new_event_loop")();
  try {
    self.attr("_s") = self.attr("_make")(py::arg("profile") = profile);
  } catch (...) {
    tw::try_ordinary([&] { drop_loop(self); });  // no session to serve: the loop goes at once
    throw;
  }
  // From here on a failure leaves the session held; `close` releases it and the loop.
  py::object session = self.attr("_s");
  if (tw::has_attr(session, "start")) {
    try {
      bridge(self, session.attr("start")());
    } catch (...) {
      // The driver the failed start made is stopped at once; the start's own error is the one raised.
      tw::try_ordinary([&] { stop_driver(self, session); });
      throw;
    }
  }
  if (tw::truth(profile)) {
    py::object cookies = tw::getattr_or(profile, "cookies", py::none());
    if (tw::truth(cookies)) tw::try_ordinary([&] { self.attr("set_cookies")(cookies); });
  }
  ensure_page(self);
}

// --- page operations ---------------------------------------------------------------------------------------

void goto_url(py::object self, py::object url, py::object wait) {
  tw::require_text(url, "url");
  ensure(self);
  py::object page = ensure_page(self);
  py::str mode = py::str(wait).attr("lower")();
  static const char* const modes[] = {"load", "domcontentloaded", "networkidle", "commit"};
  py::str wait_until("networkidle");
  for (const char* known : modes) {
    if (mode.equal(py::str(known))) wait_until = py::str(known);
  }
  if (!tw::has_attr(page, "goto"))
    tw::raise_error(PyExc_AttributeError, "未找到 Page.goto，无法导航（请检查 browser-use/playwright 版本）");
  bridge(self, page.attr("goto")(url, py::arg("wait_until") = wait_until));
}

py::object page_url(const py::object& page) {
  return tw::getattr_or(page, "url", py::str(""));
}

py::str current_url(py::object self) {
  py::object url = page_url(ensure_page(self));
  if (!tw::truth(url)) return py::str("");
  return tw::require_text(url, "url");
}

py::dict get_saffrel(py::object self, py::object html, py::object dom, py::object screenshot) {
  py::object page = ensure_page(self);
  py::object title = tw::has_attr(page, "title") ? bridge(self, page.attr("title")()) : py::object(py::str(""));
  py::object content = py::none();
  if (tw::truth(html) && tw::has_attr(page, "content")) content = bridge(self, page.attr("content")());
  tw::truth(dom);  // read for its truth value only: this adapter has no light DOM
  py::dict record;
  record["html"] = content;
  record["dom_serialized"] = py::none();
  py::object url = page_url(page);
  record["url"] = tw::truth(url) ? url : py::object(py::str(""));
  record["title"] = tw::truth(title) ? title : py::object(py::str(""));
  if (tw::truth(screenshot) && tw::has_attr(page, "screenshot")) {
    try {
      record["screenshot_png"] = bridge(self, page.attr("screenshot")(py::arg("full_page") = true));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
      record["screenshot_png"] = bridge(self, page.attr("screenshot")());
    }
  }
  return record;
}

bool nonempty_text(const py::object& value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

void click(py::object self, py::object selector, py::object xpath) {
  tw::require_text_or_none(selector, "selector");
  tw::require_text_or_none(xpath, "xpath");
  py::object page = ensure_page(self);
  if (nonempty_text(xpath)) {
    bridge(self, page.attr("locator")(py::str("xpath=") + py::str(xpath)).attr("click")());
  } else if (nonempty_text(selector)) {
    bridge(self, page.attr("click")(selector));
  } else {
    tw::raise_error(PyExc_ValueError, "click 需要 selector 或 xpath");
  }
}

void input(py::object self, py::object selector, py::object text, py::object clear) {
  tw::require_text(selector, "selector");
  tw::require_text(text, "text");
  py::object page = ensure_page(self);
  if (tw::truth(clear) && tw::has_attr(page, "fill")) {
    bridge(self, page.attr("fill")(selector, text));
    return;
  }
  bridge(self, page.attr("click")(selector));
  bridge(self, page.attr("type")(selector, text));
}

void scroll(py::object self, py::object to) {
  py::object page = ensure_page(self);
  std::string script;
  if (tw::is_mapping(to)) {
    py::int_ x(to.attr("get")("x", 0));
    py::int_ y(to.attr("get")("y", 0));
    script = "window.scrollTo(" + tw::json_literal(x) + ", " + tw::json_literal(y) + ");";
  } else if (PyUnicode_Check(to.ptr()) && to.equal(py::str("end"))) {
    script = "window.scrollTo(0, document.body.scrollHeight);";
  } else if (PyUnicode_Check(to.ptr()) && to.equal(py::str("top"))) {
    script = "window.scrollTo(0, 0);";
  } else {
    tw::raise_error(PyExc_ValueError, "未知的 scroll 目标: " + tw::error_text(py::str(to)));
  }
  bridge(self, page.attr("evaluate")(script));
}

void select_frame(py::object self, py::object selector) {
  py::object page = ensure_page(self);
  if (PyLong_Check(selector.ptr()) && tw::has_attr(page, "frames")) {
    py::object frames = bridge(self, page.attr("frames"));
    py::int_ index(selector);
    py::object frame = py::none();
    if (index >= py::int_(0) && index < py::int_(py::len(frames))) frame = frames[index];
    if (frame.is_none()) tw::raise_error(PyExc_RuntimeError, "未找到目标 frame");
    tw::raise_error(PyExc_NotImplementedError, "全局切换 page->frame 的语义不稳定，建议在上层使用 frame_locator。");
  }
  if (PyUnicode_Check(selector.ptr())) {
    page.attr("frame_locator")(selector);
    tw::raise_error(PyExc_NotImplementedError, "建议在上层算子中使用 FrameLocator 执行元素操作；这里不做全局切换。");
  }
  tw::raise_error(PyExc_ValueError, "select_frame 仅支持 int 索引或 iframe CSS 选择器");
}

// --- scripts that never yield ---------------------------------------------------------------------------

// How long ending a timed-out script may take, each step.
constexpr double kEndScriptSeconds = 5.0;

// A DevTools session on the page, attached while the page is idle: attaching to a page whose script loops
// never completes, but a session already attached can still terminate the script. None when the page
// offers none; kept per page.
py::object script_session(const py::object& self, const py::object& page) {
  if (py::object(self.attr("_cdp_page")).is(page)) return self.attr("_cdp");
  py::object session = py::none();
  tw::try_ordinary([&] {
    py::object context = page.attr("context");
    session = bridge(self, context.attr("new_cdp_session")(page));
  });
  self.attr("_cdp_page") = page;
  self.attr("_cdp") = session;
  return session;
}

// Runs `task` on `loop` for at most `seconds`; true when it finished (its result or error is then the
// task's).
bool run_for(const py::object& loop, const py::object& task, const py::object& seconds) {
  py::object asyncio = globals.get("asyncio");
  loop.attr("run_until_complete")(asyncio.attr("wait")(py::make_tuple(task), py::arg("timeout") = seconds));
  return tw::truth(task.attr("done")());
}

// The evaluation got no answer in time: its script is terminated through the page's DevTools session, and
// the adapter stays usable. When that does not end it, the page is closed and the adapter with it, so
// the next call fails at once.
[[noreturn]] void end_timed_out_script(py::object& self, const py::object& page, const py::object& session,
                                       const py::object& loop, const py::object& task, const py::object& timeout) {
  py::object grace = py::float_(kEndScriptSeconds);
  bool ended = false;
  if (!session.is_none()) {
    tw::try_ordinary([&] {
      py::object terminate = loop.attr("create_task")(session.attr("send")("Runtime.terminateExecution"));
      if (run_for(loop, terminate, grace))
        terminate.attr("result")();
      else
        terminate.attr("cancel")();
      ended = run_for(loop, task, grace);
    });
  }
  if (ended) {
    tw::try_ordinary([&] { task.attr("exception")(); });  // the evaluation's own error is expected
  } else {
    task.attr("cancel")();
    tw::try_ordinary([&] {
      if (tw::has_attr(page, "close")) run_for(loop, loop.attr("create_task")(page.attr("close")()), grace);
    });
    tw::try_ordinary([&] { close_adapter(self); });
  }
  tw::raise_error(PyExc_RuntimeError, tw::command_timeout_text("Selkith", "eval_js", timeout));
}

py::object eval_js(py::object self, py::object script) {
  tw::require_text(script, "script");
  py::object page = ensure_page(self);
  if (!tw::has_attr(page, "evaluate")) tw::raise_error(PyExc_AttributeError, "Page 无 evaluate(script)");
  py::object loop = held_loop(self);
  if (loop.is_none()) return bridge(self, page.attr("evaluate")(script));
  py::object session = script_session(self, page);
  py::object value = page.attr("evaluate")(script);
  if (!is_coroutine(value)) return value;
  refuse_inside_a_running_loop(value);
  // Bounded by COMMAND_TIMEOUT seconds (a module constant, read at call time).
  py::object timeout = globals.get("COMMAND_TIMEOUT");
  py::object task = loop.attr("create_task")(value);
  if (!run_for(loop, task, timeout)) end_timed_out_script(self, page, session, loop, task, timeout);
  return task.attr("result")();
}

bool wait_for_selector(py::object self, py::object selector, py::object timeout_ms) {
  tw::require_text(selector, "selector");
  py::int_ timeout = tw::truncate_to_int(timeout_ms, "timeout_ms");
  py::object page = ensure_page(self);
  if (tw::has_attr(page, "wait_for_selector")) {
    return tw::try_ordinary(
        [&] { bridge(self, page.attr("wait_for_selector")(selector, py::arg("timeout") = timeout)); });
  }
  // No native wait: poll in the page. The selector goes in as a JSON string literal.
  std::string script = tw::fill_script(tw::js::selkith_wait, {{"/*__SELECTOR__*/\"\"", tw::json_literal(selector)},
                                                              {"/*__TIMEOUT_MS__*/0", tw::json_literal(timeout)}});
  return tw::truth(self.attr("eval_js")(script));
}

// --- cookies -------------------------------------------------------------------------------------------------

py::object browser_context(const py::object& self) {
  ensure(self);
  py::object session = self.attr("_s");
  for (const char* name : {"playwright_context", "context", "browser_context"}) {
    py::object context = tw::getattr_or(session, name, py::none());
    if (tw::truth(context)) return context;
  }
  tw::raise_error(PyExc_AttributeError, kNoContext);
}

// The http(s) address of the session's current page, if it has one (no page is created for it).
py::object page_address(const py::object& self) {
  py::object page = current_page(self.attr("_s"));
  if (!tw::truth(page)) return py::none();
  py::object url = tw::getattr_or(page, "url", py::none());
  if (!PyUnicode_Check(url.ptr())) return py::none();
  py::object lower = url.attr("lower")();
  if (tw::truth(lower.attr("startswith")(py::make_tuple("http://", "https://")))) return url;
  return py::none();
}

py::list name_value_records(const py::object& self, const py::object& cookies) {
  py::object address = page_address(self);
  py::list records;
  for (py::handle item : cookies.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::dict record;
    record["name"] = py::str(pair[0]);
    record["value"] = py::str(pair[1]);
    if (!address.is_none()) {
      record["url"] = address;  // scoped to the site the session is on
    } else {
      record["domain"] = kFallbackCookieDomain;
      record["path"] = "/";
    }
    records.append(record);
  }
  return records;
}

void set_cookies(py::object self, py::object cookies) {
  py::object context = browser_context(self);
  if (tw::is_mapping(cookies)) {
    py::object first = py::none();
    for (py::handle value : cookies.attr("values")()) {
      first = py::reinterpret_borrow<py::object>(value);
      break;
    }
    if (!tw::is_mapping(first)) {
      bridge(self, context.attr("add_cookies")(name_value_records(self, cookies)));
      return;
    }
  }
  py::list records = PyList_Check(cookies.ptr()) ? py::list(cookies.attr("copy")()) : py::list();
  bridge(self, context.attr("add_cookies")(records));
}

py::object export_cookies(py::object self) {
  py::object context = browser_context(self);
  return tw::require_list_or_none(bridge(self, context.attr("cookies")()), "the browser context's cookies");
}

}  // namespace

PYBIND11_MODULE(selkith, m) {
  m.doc() = "The browser adapter over a browser-use session: Selkith, and the one-shot coroutine bridge _run.";
  globals.bind(m);
  m.attr("BrowserAdapter") = py::module_::import("tarnwick.browser.base").attr("BrowserAdapter");
  py::module_ types = py::module_::import("tarnwick.types");
  for (const char* name : {"Saffrel", "WaitFor", "LoginProfile"}) m.attr(name) = types.attr(name);
  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("inspect") = py::module_::import("inspect");
  m.attr("COMMAND_TIMEOUT") = 120;  // seconds one evaluation may take before its script is ended

  m.def("_run", &run_value, py::arg("coro_or_val"),
        "Run a coroutine to completion on a fresh event loop; any other value is returned unchanged.");

  tw::ClassBuilder(m, "Selkith", py::make_tuple(m.attr("BrowserAdapter")),
                   "Browser adapter over a browser-use session, with one private event loop from start to close.")
      .def_init(&init, py::arg("session_factory") = py::none(), py::kw_only(), py::arg("cookies") = py::none(),
                py::arg("profile_id") = py::none())
      .def("_resolve_default_session_factory", &resolve_default_session_factory,
           "A factory for the first browser-use session class that imports.")
      .def("start", &start, py::arg("profile") = py::none(), "Build and start the session, apply cookies, find a page.")
      .def("close", &close_adapter, "Close and drop the session, then its event loop; safe at any time.")
      .def("goto", &goto_url, py::arg("url"), py::arg("wait") = "networkidle")
      .def("current_url", &current_url)
      .def("get_saffrel", &get_saffrel, py::kw_only(), py::arg("html") = true, py::arg("dom") = true,
           py::arg("screenshot") = false)
      .def("click", &click, py::arg("selector") = py::none(), py::arg("xpath") = py::none())
      .def("input", &input, py::arg("selector"), py::arg("text"), py::arg("clear") = true)
      .def("scroll", &scroll, py::arg("to") = "end")
      .def("select_frame", &select_frame, py::arg("selector"))
      .def("set_cookies", &set_cookies, py::arg("cookies"))
      .def("export_cookies", &export_cookies)
      .def("get_cookies_sync", &export_cookies)
      .def("eval_js", &eval_js, py::arg("script"))
      .def("wait_for_selector", &wait_for_selector, py::arg("selector"), py::arg("timeout_ms") = 8000)
      .def("_ensure_page", &ensure_page)
      .def("_ensure", &ensure)
      .finish();
}
