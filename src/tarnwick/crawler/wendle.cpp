// The page fetcher: the one layer between crawl code and a browser adapter. It (re)starts the browser,
// applies a "cookie_jar" login profile (cookies, local and session storage), navigates, waits the
// configured pauses and hands back the adapter's snapshot of the page.
#include "tarnwick/core.hpp"

#include <cmath>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

constexpr double kDefaultHumanWaitMs = 3000;

bool is_cookie_jar(py::handle profile) {
  return tw::truth(profile) && py::object(profile.attr("kind")).equal(py::str("cookie_jar"));
}

// A value as page-script source: text as a JSON string literal, truth values and None as their JSON words,
// finite numbers bare, containers as the string literal of their JSON text, anything else as the literal
// of its str(). The page stores every one of them as text.
std::string storage_literal(py::handle value) {
  PyObject* v = value.ptr();
  if (PyUnicode_Check(v)) return tw::json_literal(value);
  if (v == Py_True) return "true";
  if (v == Py_False) return "false";
  if (v == Py_None) return "null";
  if (PyLong_Check(v)) return tw::utf8(py::reinterpret_steal<py::object>(PyNumber_Index(v)));
  if (PyFloat_Check(v) && std::isfinite(PyFloat_AsDouble(v))) return py::repr(py::float_(PyFloat_AsDouble(v)));
  if (PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v)) return tw::json_literal(py::str(tw::json_literal(value)));
  return tw::json_literal(py::str(value));
}

// Pause `value` milliseconds; a failing sleep does not stop the open.
void pause_ms(py::handle value) {
  tw::try_ordinary([&] {
    py::float_ ms(py::reinterpret_borrow<py::object>(value));
    tw::sleep_ms(globals, ms.cast<double>());
  });
}

void wait_after_open(py::handle options) {
  if (tw::getattr_or(options, "pause_after_open_ms", py::int_(0)) > py::int_(0))
    pause_ms(options.attr("pause_after_open_ms"));
  py::object human = tw::getattr_or(options, "human_verification_wait_ms", py::int_(0));
  if (!tw::truth(human))
    human = tw::truth(tw::getattr_or(options, "wait_human_verification", py::bool_(false)))
                ? py::float_(kDefaultHumanWaitMs)
                : py::object(py::int_(0));
  if (tw::truth(human) && human > py::int_(0)) pause_ms(human);
}

// The profile's cookie list, with each record that names neither a domain nor a URL bound to the page
// about to be opened: on the blank page the adapter would bind them to an address no site can read.
py::list bound_to_page(py::handle cookies, const py::str& url) {
  py::object lower = url.attr("lower")();
  const bool web = tw::truth(lower.attr("startswith")(py::make_tuple("http://", "https://")));
  py::list out;
  for (auto record : cookies) {
    if (web && PyDict_Check(record.ptr())) {
      py::dict r = py::reinterpret_borrow<py::dict>(record);
      auto unset = [&](const char* key) { return !r.contains(key) || r[key].is_none(); };
      if (unset("domain") && unset("url")) {
        py::dict copy(r);
        copy["url"] = url;
        out.append(copy);
        continue;
      }
    }
    out.append(record);
  }
  return out;
}

// Writes the profile's local and session storage into the current page, one script per entry; an entry
// whose script fails is skipped. True when there was storage to write.
bool write_storage(py::handle browser, py::handle profile) {
  py::object storage = tw::getattr_or(profile, "storage", py::none());
  if (!tw::truth(storage)) storage = py::dict();
  const char* kinds[] = {"localStorage", "sessionStorage"};
  py::object maps[2];
  for (int i = 0; i < 2; ++i) {
    maps[i] = storage.attr("get")(kinds[i], py::dict());
    if (!tw::truth(maps[i])) maps[i] = py::dict();
  }
  if (!tw::truth(maps[0]) && !tw::truth(maps[1])) return false;
  for (int i = 0; i < 2; ++i) {
    for (auto item : maps[i].attr("items")()) {
      tw::try_ordinary([&] {
        browser.attr("eval_js")(std::string(kinds[i]) + ".setItem(" + storage_literal(item[py::int_(0)]) + ", " +
                                storage_literal(item[py::int_(1)]) + ")");
      });
    }
  }
  return true;
}

py::object snapshot_of(py::handle browser, py::handle options) {
  return browser.attr("get_saffrel")(py::arg("html") = options.attr("need_html"),
                                     py::arg("dom") = options.attr("need_dom"),
                                     py::arg("screenshot") = options.attr("need_screenshot"));
}

// ---- Wendle ----

void init(py::object self, py::object browser, py::object cookie_vault) {
  self.attr("browser") = browser;
  self.attr("cookie_vault") = tw::truth(cookie_vault) ? cookie_vault : globals.get("CookieVault")();
  self.attr("_opened") = false;
}

py::object is_browser_started(py::object self) {
  py::object result;
  if (!tw::try_ordinary([&] {
        py::object browser = self.attr("browser");
        result = tw::has_attr(browser, "is_running") ? browser.attr("is_running")() : self.attr("_opened");
      }))
    return py::bool_(false);
  return result;
}

void ensure_browser_started(py::object self) {
  if (tw::truth(self.attr("is_browser_started")())) {
    globals.log("info", "[Wendle] 浏览器已启动，跳过启动步骤。");
    return;
  }
  globals.log("info", "[Wendle] 浏览器未启动，正在启动...");
  tw::log_and_rethrow(
      [&] {
        py::object browser = self.attr("browser");
        if (tw::has_attr(browser, "start")) browser.attr("start")(py::arg("profile") = py::none());
        browser.attr("goto")("about:blank", py::arg("wait") = "load");
        self.attr("_opened") = true;
        globals.log("info", "[Wendle] 浏览器启动成功。");
      },
      [&](py::handle error) { globals.log("error", "[Wendle] 浏览器启动失败: ", tw::error_text(error)); });
}

py::object open_page(py::object self, py::object url, py::object options) {
  const py::str address = tw::require_exact_text(url, "url");
  if (options.is_none()) options = globals.get("CrawlOptions")();

  // Every open starts from a fresh browser session on the blank page.
  if (!tw::truth(self.attr("is_browser_started")())) {
    self.attr("ensure_browser_started")();
  } else {
    // Whatever went wrong while closing, the start below replaces the session.
    tw::try_ordinary([&] { self.attr("browser").attr("close")(); });
    self.attr("_opened") = false;
    self.attr("ensure_browser_started")();
  }

  py::object browser = self.attr("browser");
  py::object cdp_class = globals.get("Dorvane");
  const bool is_cdp = !cdp_class.is_none() && py::isinstance(browser, cdp_class);
  py::object profile = options.attr("profile");
  const bool cookie_jar = is_cookie_jar(profile);

  // The CDP adapter takes a cookie list before navigating, so the first request already carries it.
  bool pre_injected = false;
  if (cookie_jar && is_cdp) {
    py::object cookies = profile.attr("cookies");
    if (PyList_Check(cookies.ptr()) && py::len(cookies) > 0)
      pre_injected = tw::try_ordinary([&] { browser.attr("set_cookies")(bound_to_page(cookies, address)); });
  }

  browser.attr("goto")(url, py::arg("wait") = options.attr("wait_for"));
  wait_after_open(options);

  if (cookie_jar) {
    bool injected = false;
    if (!pre_injected) {
      py::object cookies = profile.attr("cookies");
      if (tw::truth(cookies)) injected = tw::try_ordinary([&] { browser.attr("set_cookies")(cookies); });
    }
    if (write_storage(browser, profile)) injected = true;
    if (injected) {
      tw::try_ordinary([&] { browser.attr("goto")(url, py::arg("wait") = options.attr("wait_for")); });
      wait_after_open(options);
    }
  }
  return snapshot_of(browser, options);
}

py::object snapshot(py::object self, py::object options) {
  return snapshot_of(self.attr("browser"), options);
}

void close_fetcher(py::object self) {
  if (!tw::truth(self.attr("_opened"))) return;
  try {
    self.attr("browser").attr("close")();
  } catch (...) {
    self.attr("_opened") = false;
    throw;
  }
  self.attr("_opened") = false;
}

}  // namespace

PYBIND11_MODULE(wendle, m) {
  m.doc() = "The page fetcher that every crawl strategy opens its pages through.";
  globals.bind(m);
  tw::import_names(m, "tarnwick.types", {"Saffrel", "CrawlOptions"});
  tw::import_names(m, "tarnwick.browser.base", {"BrowserAdapter"});
  tw::bind_module_logger(m);
  m.attr("time") = py::module_::import("time");
  // Without the CDP adapter every adapter is treated as a non-CDP one.
  m.attr("Dorvane") = py::none();
  tw::try_ordinary([&] { m.attr("Dorvane") = py::module_::import("tarnwick.browser.dorvane").attr("Dorvane"); });
  m.attr("CookieVault") = py::module_::import("tarnwick.browser.cookies").attr("CookieVault");

  tw::ClassBuilder(m, "Wendle", py::tuple(),
                   "单一职责：打开/注入/等待/首快照/关闭。\n"
                   "各种策略都可以复用这一层。\n\n"
                   "Opens pages through a browser adapter with the task's login state and waits, and returns the\n"
                   "adapter's first snapshot. Every open restarts the browser session; close ends it when this\n"
                   "fetcher started it.")
      .def_init(&init, py::arg("browser"), py::arg("cookie_vault") = py::none())
      .def("is_browser_started", &is_browser_started)
      .def("ensure_browser_started", &ensure_browser_started)
      .def("open", &open_page, py::arg("url"), py::arg("options"))
      .def("snapshot", &snapshot, py::arg("options"))
      .def("close", &close_fetcher)
      .finish();
}
