// The interactive login: open the task's page in the crawl browser, wait until the person at the console
// confirms the login with Enter (or a timeout passes), then archive the browser's login state.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

constexpr int kDefaultTimeout = 300;
// How much longer than the wait itself a worker thread is given before its caller stops waiting for it.
constexpr int kWorkerGrace = 5;

py::object asyncio() {
  return globals.get("asyncio");
}

// ---- LoginInteraction ----

tw::Step wait_for_login_body(py::object self, long long timeout_sec) {
  const std::string seconds = std::to_string(timeout_sec);
  globals.log(
      "info",
      "\n[LoginInteraction] 等待用户登录...\n请在打开的浏览器中完成登录，完成后返回此终端按 Enter 键确认。\n超时: " +
          seconds + " 秒\n");
  py::object loop = asyncio().attr("get_event_loop")();
  // The console read blocks, so it runs on an executor thread; a timeout leaves it pending there.
  py::object read_line = globals.get_or("input", py::module_::import("builtins").attr("input"));
  py::object line = loop.attr("run_in_executor")(py::none(), read_line, "按 Enter 键继续...");
  py::object confirmed = asyncio().attr("wait_for")(line, py::arg("timeout") = timeout_sec);
  return tw::Step::await_then(confirmed, [seconds](const tw::Awaited& answer) {
    if (answer.failed_with(asyncio().attr("TimeoutError"))) {
      globals.log("error", "[LoginInteraction] 登录超时 (" + seconds + "秒)");
      return tw::Step::done(py::bool_(false));
    }
    answer.get();
    globals.log("info", "[LoginInteraction] 用户确认登录完成");
    return tw::Step::done(py::bool_(true));
  });
}

py::object wait_for_login(py::object self, py::object timeout_sec) {
  const long long timeout = tw::truncate_to_int(timeout_sec, "timeout_sec").cast<long long>();
  return tw::make_coroutine([self, timeout] { return wait_for_login_body(self, timeout); }, "wait_for_login",
                            "LoginInteraction.wait_for_login");
}

py::object run_on_new_loop(py::object self, long long timeout) {
  py::object loop = asyncio().attr("new_event_loop")();
  asyncio().attr("set_event_loop")(loop);
  try {
    py::object result = loop.attr("run_until_complete")(self.attr("wait_for_login")(timeout));
    loop.attr("close")();
    return result;
  } catch (...) {
    loop.attr("close")();
    throw;
  }
}

// The calling thread already runs an event loop, which cannot run the wait too: a daemon worker runs it on
// a loop of its own, and the caller waits for the worker a little longer than the wait itself.
py::object wait_on_worker(py::object self, long long timeout) {
  py::list result_container;
  py::cpp_function run_in_thread(
      [self, timeout, result_container]() mutable { result_container.append(run_on_new_loop(self, timeout)); });
  py::object thread =
      globals.get("threading").attr("Thread")(py::arg("target") = run_in_thread, py::arg("daemon") = true);
  thread.attr("start")();
  thread.attr("join")(py::arg("timeout") = timeout + kWorkerGrace);
  if (py::len(result_container) > 0) return result_container[0];
  return py::bool_(false);
}

py::object wait_for_login_sync(py::object self, py::object timeout_sec) {
  const long long timeout = tw::truncate_to_int(timeout_sec, "timeout_sec").cast<long long>();
  try {
    py::object loop = asyncio().attr("get_event_loop")();
    if (tw::truth(loop.attr("is_running")())) return wait_on_worker(self, timeout);
    return loop.attr("run_until_complete")(self.attr("wait_for_login")(timeout));
  } catch (py::error_already_set& error) {
    // No usable loop on this thread (none set, or a closed one): run the wait on a new one.
    if (!error.matches(PyExc_RuntimeError)) throw;
  }
  return run_on_new_loop(self, timeout);
}

// ---- AuthenticationManager ----

void manager_init(py::object self, py::object fetcher) {
  self.attr("fetcher") = fetcher;
  self.attr("browser") = fetcher.attr("browser");
}

py::str domain(py::object url) {
  tw::require_exact_text(url, "url");
  return globals.get("SingleUserArchive").attr("domain_from_url")(url);
}

bool ensure_login(py::object self, py::object task, py::object archive, py::object login_timeout) {
  const long long timeout = tw::truncate_to_int(login_timeout, "login_timeout").cast<long long>();
  py::object url = task.attr("url");
  globals.log("info", "[AuthManager] 进入原地登录模式: url=" + tw::loggable_url(url) +
                          ", timeout=" + std::to_string(timeout) + "s");

  py::object first_snap = self.attr("fetcher").attr("open")(url, task.attr("options"));
  py::object html = first_snap.attr("get")("html");
  globals.log("info", "[AuthManager] 已打开页面: url=" + tw::loggable_url(first_snap.attr("get")("url", "")) +
                          " (html=" + std::to_string(html.is_none() ? 0 : py::len(html)) + " bytes)");

  if (!tw::truth(globals.get("LoginInteraction")().attr("wait_for_login_sync")(timeout))) {
    globals.log("warning", "[AuthManager] 登录/验证等待超时或失败，将继续后续爬虫流程（可能访问受限）");
    return false;
  }
  globals.log("info", "[AuthManager] 用户确认已完成登录/验证，准备捕获会话信息...");

  if (!archive.is_none()) {
    py::object error;
    if (!tw::try_ordinary(
            [&] {
              py::object key = self.attr("_domain")(url);
              py::object captured = archive.attr("capture_from")(self.attr("browser"), key, py::arg("login_url") = url);
              // The archive reports its own failures; only a real capture is announced as one.
              if (tw::truth(captured))
                globals.log("info", "[AuthManager] 会话已捕获并写入档案: domain=" + tw::shown(key) +
                                        ", path=" + tw::shown(archive.attr("path")));
            },
            &error))
      globals.log("error", "[AuthManager] 捕获会话失败(忽略): " + tw::error_text(error));
  }
  return true;
}

}  // namespace

PYBIND11_MODULE(authentication, m) {
  m.doc() = "Interactive login in the crawl browser, confirmed on the console.";
  globals.bind(m);
  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("threading") = py::module_::import("threading");
  m.attr("CrawlTask") = py::module_::import("tarnwick.types").attr("CrawlTask");
  tw::bind_module_logger(m);
  m.attr("Wendle") = py::module_::import("tarnwick.crawler.wendle").attr("Wendle");
  m.attr("SingleUserArchive") = py::module_::import("tarnwick.crawler.tobrel").attr("SingleUserArchive");

  tw::ClassBuilder interaction(m, "LoginInteraction", py::tuple(),
                               "Waits for the person at the console to confirm a login with Enter.");
  interaction
      .attr("wait_for_login",
            tw::coroutine_function(
                m, "wait_for_login", "LoginInteraction.wait_for_login",
                py::cpp_function(&wait_for_login, py::arg("self"), py::arg("timeout_sec") = kDefaultTimeout),
                {{"self", "timeout_sec"}, py::make_tuple(kDefaultTimeout)},
                "Waits up to `timeout_sec` seconds for a line on the console; true when one\n"
                "came, false after the timeout. A coroutine function."))
      .def("wait_for_login_sync", &wait_for_login_sync, py::arg("timeout_sec") = kDefaultTimeout,
           "The same wait from ordinary code: on this thread's idle event loop, on a new loop when it has\n"
           "none, or on a daemon worker when this thread is already running its loop.")
      .finish();

  tw::ClassBuilder(m, "AuthenticationManager", py::tuple(),
                   "Lets a person log in by hand in the crawl browser, then archives the login state.")
      .def_init(&manager_init, py::arg("fetcher"))
      .def_static("_domain", &domain, py::arg("url"),
                  "The archive's domain key of a URL: host, lower-case, without user information or port.")
      .def("ensure_login", &ensure_login, py::arg("task"), py::arg("archive"),
           py::arg("login_timeout") = kDefaultTimeout,
           "Opens the task's page, waits for the console confirmation and captures the login state into\n"
           "`archive` (when given). True when the person confirmed; the browser stays open.")
      .finish();
}
