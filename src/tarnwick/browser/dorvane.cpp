// The browser adapter over the Chrome DevTools Protocol.
//
// Dorvane attaches to a Chrome that already runs with remote debugging, opens one tab of its own at
// `start`, does all page work in that tab through pychrome's `call_method`, and closes only that tab at
// `close`. State lives in instance attributes (`_browser`, `_tab`, `_started`, `_last_url`, `_page_events`)
// because the file downloader and the tests read them by name. Page operations go through `self.eval_js` and
// `self.current_url` as a Python class would, so a subclass or a test can replace them.
#include "tarnwick/core.hpp"
#include "tarnwick_browser_dorvane_js.hpp"

#include <climits>
#include <iterator>
#include <utility>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

constexpr double kLoadWaitSeconds = 15.0;
constexpr double kLoadPollSeconds = 0.3;
constexpr double kSelectorPollSeconds = 0.15;
constexpr double kEventPollSeconds = 0.02;
// How often goto navigates again when a navigation the previous page asked for replaced its own.
constexpr int kMaxRenavigations = 3;
const char* const kDomains[] = {"Page", "Runtime", "DOM", "Network"};
const char* const kCookieKeys[] = {"name",   "value",    "url",      "domain", "path",
                                   "secure", "httpOnly", "sameSite", "expires"};
constexpr Py_ssize_t kFailedSample = 10;

// ---- small mechanics -------------------------------------------------------------------------------

double now() {
  return globals.get("time").attr("time")().cast<double>();
}

// mapping.get(key) when it is true, else an empty map (the protocol leaves members out or empty).
py::object get_map(py::handle mapping, const char* key) {
  py::object value = tw::map_get(mapping, key);
  return tw::truth(value) ? value : py::dict();
}

// A hung page (a script that loops for ever) never answers: the adapter gives up on it, closes its tab
// through the browser's HTTP endpoint, which still answers, and is no longer running.
[[noreturn]] void give_up_on_tab(py::handle self, const char* method, const py::object& timeout,
                                 const py::object& cause) {
  py::object tab = self.attr("_tab");
  py::object browser = self.attr("_browser");
  self.attr("_tab") = py::none();
  self.attr("_started") = false;
  self.attr("_page_events") = false;
  if (!browser.is_none()) tw::try_ordinary([&] { browser.attr("close_tab")(tab); });
  self.attr("_browser") = py::none();
  tw::raise_error(PyExc_RuntimeError, tw::command_timeout_text("CDP", method, timeout), cause);
}

// One protocol command through the connected tab; pychrome returns the reply's `result` member. Every
// command waits at most COMMAND_TIMEOUT seconds (a module constant, read at call time).
py::object send(py::handle self, const char* method, py::dict params = py::dict()) {
  py::object timeout = globals.get("COMMAND_TIMEOUT");
  params["_timeout"] = timeout;
  py::object reply, error;
  if (tw::try_ordinary([&] { reply = self.attr("_tab").attr("call_method")(method, **params); }, &error)) return reply;
  py::object pychrome = globals.get("pychrome");
  py::object timed_out =
      pychrome.is_none() ? py::object(py::none()) : tw::getattr_or(pychrome, "TimeoutException", py::none());
  if (!timed_out.is_none() && PyObject_IsInstance(error.ptr(), timed_out.ptr()) == 1)
    give_up_on_tab(self, method, timeout, error);
  tw::rethrow(error);
}

py::object eval_page(py::handle self, const py::str& script) {
  return self.attr("eval_js")(script);
}

bool is_running(py::object self);

// Evaluates `script` into `*value`; false after an ordinary failure, which the polls and the snapshot
// steps ignore, unless the failure ended the adapter (a command that timed out): that one propagates.
bool try_eval(py::handle self, const py::str& script, py::object* value) {
  py::object error;
  if (tw::try_ordinary([&] { *value = eval_page(self, script); }, &error)) return true;
  if (!is_running(py::reinterpret_borrow<py::object>(self))) tw::rethrow(error);
  return false;
}

void warn(const std::string& message) {
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// The folder `js_scripts` beside this module's file.
py::object js_dir(py::module_ m) {
  py::object file = tw::getattr_or(m, "__file__", py::none());
  if (file.is_none()) file = py::module_::import("importlib.util").attr("find_spec")(m.attr("__name__")).attr("origin");
  return py::module_::import("pathlib").attr("Path")(file).attr("parent").attr("joinpath")("js_scripts");
}

// A shipped page script, or its built-in copy when the file is missing; other read errors propagate.
py::str load_script(const char* file_name, const char* builtin, std::size_t builtin_size) {
  py::object path = globals.get("_JS_DIR").attr("joinpath")(file_name);
  try {
    return globals.get("load_js")(py::str(path));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return py::str(builtin, builtin_size);
  }
}

py::str load_light_dom_script() {
  return load_script("light_dom.js", tw::js::light_dom, tw::js::light_dom_size);
}
py::str load_probe_repeated_nodes_script() {
  return load_script("probe_repeated_nodes.js", tw::js::probe_repeated_nodes, tw::js::probe_repeated_nodes_size);
}
py::str load_probe_ecom_products_script() {
  return load_script("probe_ecom_products.js", tw::js::probe_ecom_products, tw::js::probe_ecom_products_size);
}

// ---- connection --------------------------------------------------------------------------------------

void init(py::object self, py::object endpoint, py::object launch_args) {
  py::str address = tw::require_exact_text(endpoint, "endpoint");
  tw::require_list_or_none(launch_args, "launch_args");
  self.attr("_endpoint") = address.attr("rstrip")("/");
  self.attr("_launch_args") = tw::truth(launch_args) ? py::list(launch_args) : py::list();
  self.attr("_browser") = py::none();
  self.attr("_tab") = py::none();
  self.attr("_started") = false;
  self.attr("_last_url") = py::str("");
  // Whether the tab delivers Page events (Page.enable succeeded at start): goto follows its navigation
  // through them only then.
  self.attr("_page_events") = false;
}

bool is_running(py::object self) {
  return tw::truth(self.attr("_started")) && !self.attr("_tab").is_none();
}

void ensure(py::object self) {
  if (!is_running(self)) tw::raise_error(PyExc_RuntimeError, "Dorvane not started");
}

void start(py::object self, py::object profile) {
  py::object pychrome = globals.get("pychrome");
  if (pychrome.is_none())
    tw::raise_error(PyExc_ImportError, "pychrome 未安装，无法使用 Dorvane。请在 requirements 中加入 pychrome 并安装。");
  if (tw::truth(self.attr("_started"))) return;
  py::object browser = pychrome.attr("Browser")(py::arg("url") = self.attr("_endpoint"));
  self.attr("_browser") = browser;
  py::object tab = browser.attr("new_tab")();
  bool page_events = false;
  try {
    tab.attr("start")();
    tw::try_ordinary([&] { tw::quiet_tab_close(tab); });
    self.attr("_tab") = tab;
    for (const char* domain : kDomains) {
      const bool enabled = tw::try_ordinary([&] { send(self, (std::string(domain) + ".enable").c_str()); });
      if (std::string(domain) == "Page") page_events = enabled;
    }
  } catch (...) {
    // A tab nobody can reach any more must not stay open in the browser (an interrupt while enabling
    // the domains included: close() leaves a half-started adapter alone).
    self.attr("_tab") = py::none();
    tw::try_ordinary([&] { browser.attr("close_tab")(tab); });
    throw;
  }
  self.attr("_page_events") = page_events;
  self.attr("_started") = true;
  if (profile.is_none()) return;
  tw::try_ordinary([&] {
    py::object kind = profile.attr("kind");
    py::object cookies = profile.attr("cookies");
    if (kind.equal(py::str("cookie_jar")) && tw::truth(cookies)) self.attr("set_cookies")(cookies);
  });
}

void close_tab(py::object self) {
  if (!tw::truth(self.attr("_started"))) return;
  py::object tab = self.attr("_tab");
  py::object browser = self.attr("_browser");
  auto reset = [&] {
    self.attr("_tab") = py::none();
    self.attr("_browser") = py::none();
    self.attr("_started") = false;
    self.attr("_page_events") = false;
  };
  try {
    if (!tab.is_none()) {
      tw::try_ordinary([&] { tab.attr("stop")(); });
      // Closed even when stopping failed: otherwise the tab outlives every handle to it.
      tw::try_ordinary([&] { browser.attr("close_tab")(tab); });
    }
  } catch (...) {
    reset();
    throw;
  }
  reset();
}

// ---- navigation ----------------------------------------------------------------------------------

// Failures the browser reports inside the reply; an aborted load (a download, a replaced navigation) and
// an HTTP error status still leave a page to work on.
bool is_navigation_error(py::handle reply) {
  if (!PyDict_Check(reply.ptr())) return false;
  py::object text = tw::map_get(reply, "errorText");
  if (!tw::truth(text)) return false;
  return !text.equal(py::str("net::ERR_ABORTED")) && !text.equal(py::str("net::ERR_HTTP_RESPONSE_CODE_FAILURE"));
}

// What the browser reported about the navigations of one frame while goto waited, in the browser's order.
enum class Watch { pending, loaded, overtaken };

// A navigation that starts in the frame after goto's own began and before its document committed was asked
// for by the document being left (a click or a timer just before goto). The browser may still commit it after
// goto's document, replacing the page goto went to: goto then navigates again. A navigation that starts after
// goto's document committed is that page's own (a script redirect) and is left to run, as before.
Watch watch_state(const py::list& events, const py::object& frame_id, const py::object& loader_id) {
  bool own_committed = false;
  bool own_stopped = false;
  py::set stale;
  for (py::handle entry : events) {
    std::string kind = tw::utf8(entry[py::int_(0)]);
    py::object params = entry[py::int_(1)];
    py::object frame = kind == "committed" ? get_map(params, "frame") : params;
    py::object id = tw::map_get(frame, kind == "committed" ? "id" : "frameId");
    if (!id.equal(frame_id)) continue;
    if (kind == "stopped") {
      // The frame stops loading only when every navigation in it is done, a stale one included.
      if (own_committed) own_stopped = true;
      stale.attr("clear")();
      continue;
    }
    py::object loader = tw::map_get(frame, "loaderId");
    if (kind == "started") {
      if (!own_committed && !loader.equal(loader_id) &&
          tw::map_get(params, "navigationType").equal(py::str("differentDocument")))
        stale.add(loader);
    } else if (loader.equal(loader_id)) {
      own_committed = true;
    } else if (stale.contains(loader)) {
      return Watch::overtaken;
    }
  }
  if (!own_committed) return Watch::pending;
  return stale.empty() || own_stopped ? Watch::loaded : Watch::pending;
}

// Listens to the tab's navigation events for the life of one goto; the listeners the tab had are put back.
// A tab whose Page domain is not enabled sends no such event: then it stays inactive.
class NavigationWatch {
 public:
  NavigationWatch(py::object tab, bool page_events) : tab_(std::move(tab)) {
    if (!page_events || !tw::has_attr(tab_, "set_listener") || !tw::has_attr(tab_, "get_listener")) return;
    for (auto [event, kind] : kEvents) {
      previous_.append(tab_.attr("get_listener")(event));
      py::list events = events_;
      const char* name = kind;
      tab_.attr("set_listener")(event, py::cpp_function([events, name](py::kwargs params) mutable {
                                  events.append(py::make_tuple(name, py::dict(params)));
                                }));
    }
    active_ = true;
  }
  NavigationWatch(const NavigationWatch&) = delete;
  NavigationWatch& operator=(const NavigationWatch&) = delete;
  ~NavigationWatch() {
    if (!active_) return;
    // A destructor must not raise: an error while putting the listeners back is dropped.
    py::error_scope pending;
    for (std::size_t i = 0; i < std::size(kEvents); ++i)
      tw::try_ordinary([&] { tab_.attr("set_listener")(kEvents[i].first, previous_[i]); });
  }
  bool active() const { return active_; }
  const py::list& events() const { return events_; }
  void clear() { events_.attr("clear")(); }

 private:
  static constexpr std::pair<const char*, const char*> kEvents[] = {{"Page.frameStartedNavigating", "started"},
                                                                    {"Page.frameNavigated", "committed"},
                                                                    {"Page.frameStoppedLoading", "stopped"}};
  py::object tab_;
  py::list events_;
  py::list previous_;
  bool active_ = false;
};

// Page.navigate; the reply when the browser reports no failure in it.
py::object navigate(py::object self, const py::str& target) {
  py::object reply;
  py::object error;
  if (!tw::try_ordinary([&] { reply = send(self, "Page.navigate", py::dict(py::arg("url") = target)); }, &error))
    tw::raise_error(PyExc_RuntimeError, "CDP navigate 失败: " + tw::error_text(error), error);
  if (is_navigation_error(reply))
    tw::raise_error(PyExc_RuntimeError, "CDP navigate 失败: " + tw::shown(tw::map_get(reply, "errorText")));
  return reply;
}

// The navigation goto waits for: a new document without a failure. A same-document navigation has no loader,
// and an aborted load or an error status is waited for by the ready state alone.
bool trackable(const py::object& reply) {
  return PyDict_Check(reply.ptr()) && tw::truth(tw::map_get(reply, "loaderId")) &&
         tw::truth(tw::map_get(reply, "frameId")) && !tw::truth(tw::map_get(reply, "errorText")) &&
         !tw::truth(tw::map_get(reply, "isDownload"));
}

void goto_url(py::object self, py::object url, py::object wait) {
  py::str target = tw::require_exact_text(url, "url");
  ensure(self);
  NavigationWatch watch(self.attr("_tab"), tw::truth(self.attr("_page_events")));
  py::object reply = navigate(self, target);
  // `wait` names a load state for other drivers; here the document's ready state is the signal, read once
  // goto's own document is the one in the frame.
  const double deadline = now() + kLoadWaitSeconds;
  const py::str ready_state("document.readyState");
  int renavigations = 0;
  while (now() < deadline) {
    Watch state = watch.active() && trackable(reply)
                      ? watch_state(watch.events(), tw::map_get(reply, "frameId"), tw::map_get(reply, "loaderId"))
                      : Watch::loaded;
    if (state == Watch::overtaken && renavigations < kMaxRenavigations) {
      ++renavigations;
      watch.clear();
      reply = navigate(self, target);
      continue;
    }
    py::object ready;
    bool complete = try_eval(self, ready_state, &ready) && ready.equal(py::str("complete"));
    if (complete && state != Watch::pending) break;
    // Complete before the events said whose document it is: they arrive on a thread of their own.
    tw::sleep_seconds(globals, complete ? kEventPollSeconds : kLoadPollSeconds);
  }
  self.attr("_last_url") = target;
}

py::str current_url(py::object self) {
  ensure(self);
  py::object href;
  if (!try_eval(self, py::str("location.href"), &href)) return py::str("");
  if (!PyUnicode_Check(href.ptr())) return py::str("");
  return href;
}

// ---- snapshot ------------------------------------------------------------------------------------

const char* const kHeightProbe =
    "(function(){var d=document.documentElement,b=document.body;"
    "return Math.max(d&&d.scrollHeight||0,d&&d.offsetHeight||0,b&&b.scrollHeight||0,b&&b.offsetHeight||0);})()";

py::object eval_or_none(py::handle self, const char* script) {
  py::object value = py::none();
  if (!try_eval(self, py::str(script), &value)) return py::none();
  return value;
}

py::object node_count(py::handle self, py::handle dom) {
  if (PyDict_Check(dom.ptr())) {
    py::object nodes = tw::map_get(dom, "nodes");
    if (PyList_Check(nodes.ptr()) && PyList_GET_SIZE(nodes.ptr()) > 0) return py::int_(PyList_GET_SIZE(nodes.ptr()));
  }
  py::object count = py::int_(0);
  tw::try_ordinary([&] {
    py::object value = eval_page(self, py::str("document.querySelectorAll('*').length"));
    count = tw::truth(value) ? py::object(py::int_(value)) : py::object(py::int_(0));
  });
  return count;
}

py::dict get_saffrel(py::object self, py::object html, py::object dom, py::object screenshot) {
  ensure(self);
  py::object page_html = tw::truth(html) ? eval_or_none(self, "document.documentElement.outerHTML") : py::none();
  py::object title = eval_or_none(self, "document.title");
  py::object light_dom = py::none();
  if (tw::truth(dom)) {
    py::str script = globals.get("LIGHT_DOM_SCRIPT");
    if (!try_eval(self, script, &light_dom)) light_dom = py::none();
  }
  py::dict snapshot;
  snapshot["html"] = page_html;
  snapshot["dom_serialized"] = light_dom;
  snapshot["url"] = self.attr("current_url")();
  snapshot["title"] = tw::truth(title) ? title : py::str("");
  if (tw::truth(screenshot)) {
    tw::try_ordinary([&] {
      py::object reply =
          send(self, "Page.captureScreenshot", py::dict(py::arg("format") = "png", py::arg("fromSurface") = true));
      snapshot["screenshot_png"] = tw::map_get(reply, "data");
    });
  }
  py::object height = eval_or_none(self, kHeightProbe);
  if (!PyBool_Check(height.ptr()) && (PyLong_Check(height.ptr()) || PyFloat_Check(height.ptr())))
    snapshot["scroll_height"] = tw::truncate_to_int(height, "scroll_height");
  py::object count = node_count(self, light_dom);
  snapshot["total_nodes"] = count.attr("__lt__")(0).cast<bool>() ? py::int_(0) : count;
  return snapshot;
}

// ---- page actions --------------------------------------------------------------------------------

void click(py::object self, py::object selector, py::object xpath) {
  py::object css = tw::require_exact_text_or_none(selector, "selector");
  py::object path = tw::require_exact_text_or_none(xpath, "xpath");
  ensure(self);
  std::string script;
  if (tw::truth(path)) {
    script = tw::fill_script(tw::js::dorvane_click_xpath, {{"/*__XPATH__*/\"\"", tw::json_literal(path)}});
  } else if (tw::truth(css)) {
    script = tw::fill_script(tw::js::dorvane_click_css, {{"/*__SELECTOR__*/\"\"", tw::json_literal(css)}});
  } else {
    tw::raise_error(PyExc_ValueError, "click 需要 selector 或 xpath");
  }
  eval_page(self, py::str(script));
}

void input(py::object self, py::object selector, py::object text, py::object clear) {
  py::str css = tw::require_exact_text(selector, "selector");
  py::str value = tw::require_exact_text(text, "text");
  const bool empty_first = tw::truth(clear);
  ensure(self);
  const std::string script =
      tw::fill_script(tw::js::dorvane_input, {{"/*__SELECTOR__*/\"\"", tw::json_literal(css)},
                                              {"/*__CLEAR__*/false", empty_first ? "true" : "false"},
                                              {"/*__TEXT__*/\"\"", tw::json_literal(value)}});
  eval_page(self, py::str(script));
}

void scroll(py::object self, py::object to) {
  ensure(self);
  if (tw::is_mapping(to)) {
    py::object x = tw::param_int(to.attr("get")("x", 0), "x");
    py::object y = tw::param_int(to.attr("get")("y", 0), "y");
    eval_page(self, py::str("window.scrollTo(" + tw::utf8(x) + "," + tw::utf8(y) + ");"));
  } else if (to.equal(py::str("end"))) {
    eval_page(self, py::str("window.scrollTo(0, document.body.scrollHeight);"));
  } else if (to.equal(py::str("top"))) {
    eval_page(self, py::str("window.scrollTo(0,0);"));
  } else {
    tw::raise_error(PyExc_ValueError, "未知 scroll 目标: " + tw::shown(to));
  }
}

void select_frame(py::object self, py::object selector) {
  if (!selector.is_none()) tw::raise_error(PyExc_NotImplementedError, "Dorvane 暂不支持 frame 切换");
}

// ---- cookies -------------------------------------------------------------------------------------

// Where cookies without a domain are bound: the last address opened, else the page's, with a scheme.
py::str cookie_target(py::object self) {
  py::object target = self.attr("_last_url");
  if (!tw::truth(target)) target = self.attr("current_url")();
  if (!tw::truth(target)) return py::str("");
  py::str url(target);
  if (url.attr("startswith")("http").cast<bool>()) return url;
  return py::str("https://").attr("__add__")(url.attr("lstrip")("/"));
}

py::list normalise_cookies(py::handle cookies, const py::str& target) {
  py::list records;
  if (tw::is_mapping(cookies)) {
    for (auto item : cookies.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      if (!tw::truth(pair[0])) continue;
      records.append(
          py::dict(py::arg("name") = py::str(pair[0]), py::arg("value") = py::str(pair[1]), py::arg("url") = target));
    }
    return records;
  }
  for (auto record : cookies) {
    tw::require_mapping(record, "cookie record");
    if (!tw::truth(tw::map_get(record, "name"))) continue;
    py::dict copy;
    for (auto item : record.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      if (!pair[1].is_none()) copy[pair[0]] = pair[1];
    }
    if (!copy.contains("domain") && !copy.contains("url")) copy["url"] = target;
    if (!copy.contains("path")) copy["path"] = "/";
    records.append(copy);
  }
  return records;
}

void set_cookies(py::object self, py::object cookies) {
  ensure(self);
  if (!tw::truth(cookies)) return;
  py::list records = normalise_cookies(cookies, cookie_target(self));
  long successes = 0;
  py::list failed;
  for (auto record : records) {
    py::dict params;
    for (const char* key : kCookieKeys)
      if (record.contains(key)) params[key] = record[py::str(key)];
    if (!params.contains("name") || !params.contains("value")) continue;
    // One command per cookie, so one rejected cookie does not cost the others.
    if (tw::try_ordinary([&] { send(self, "Network.setCookie", params); }))
      ++successes;
    else
      failed.append(params["name"]);
  }
  const std::string sample = tw::shown_repr(failed[py::slice(0, kFailedSample, 1)]);
  if (successes == 0)
    warn("Dorvane 未成功设置任何 cookie; failed=" + sample);
  else if (!failed.empty())
    warn("Dorvane 部分 cookie 设置失败 total=" + std::to_string(successes) +
         " failed=" + std::to_string(failed.size()) + " sample=" + sample);
}

py::object export_cookies(py::object self) {
  ensure(self);
  py::object cookies = py::list();
  tw::try_ordinary([&] {
    py::object value = send(self, "Network.getCookies").attr("get")("cookies", py::list());
    if (value.is_none() || PyList_Check(value.ptr())) cookies = value;
  });
  return cookies;
}

py::object get_cookies_sync(py::object self) {
  py::object cookies = self.attr("export_cookies")();
  if (!cookies.is_none() && !PyList_Check(cookies.ptr()))
    tw::raise_error(PyExc_TypeError, "export_cookies must return a list, not " + tw::type_name(cookies));
  return cookies;
}

// ---- script evaluation ---------------------------------------------------------------------------

// "JS exception: <text> at <url>:<line>:<column>" from the protocol's exception details.
[[noreturn]] void raise_script_error(py::handle details) {
  py::object exc = get_map(details, "exception");
  py::object text = tw::map_get(exc, "description");
  if (!tw::truth(text)) text = tw::map_get(details, "text");
  if (!tw::truth(text)) text = tw::map_get(exc, "className");
  if (!tw::truth(text)) text = py::str(details);
  py::object url = tw::map_get(details, "url");
  std::string location;
  py::object line = tw::map_get(details, "lineNumber");
  if (!line.is_none()) {
    location = " at " + (tw::truth(url) ? tw::shown(url) : std::string()) + ":" + tw::shown(line) + ":" +
               tw::shown(tw::map_get(details, "columnNumber"));
  }
  tw::raise_error(PyExc_RuntimeError, "JS exception: " + tw::shown(text) + location);
}

void check_script_error(py::handle reply) {
  py::object details = tw::map_get(reply, "exceptionDetails");
  if (tw::truth(details)) raise_script_error(details);
}

// Primitive results carry their value, or only a description (NaN, functions, symbols, big integers).
bool primitive_value(py::handle result, py::object* out) {
  py::object type = tw::map_get(result, "type");
  if (type.equal(py::str("undefined")) || type.equal(py::str("null"))) {
    *out = py::none();
    return true;
  }
  if (!tw::truth(type) || type.equal(py::str("object"))) return false;
  *out = result.attr("__contains__")("value").cast<bool>() ? result["value"] : tw::map_get(result, "description");
  return true;
}

py::object by_value(py::handle result) {
  if (result.attr("__contains__")("value").cast<bool>()) return result["value"];
  py::object value;
  if (primitive_value(result, &value)) return value;
  return py::reinterpret_borrow<py::object>(result);  // the remote-object record itself
}

// Objects come back as JSON text made inside the same evaluation: the script runs through an indirect
// eval (so it keeps its completion value and global scope) and its value is handed to JSON.stringify
// before the evaluation ends. A second command on the object would fail whenever the script has started
// a navigation (a click on a link): the object's page is gone by then. The JSON text travels with a fresh
// random tag in front, which no value of the page's own can carry; primitives come back as they are.
// A page whose policy forbids eval answers with the tag and "!": the script has not run, and runs plainly.
std::string stringify_wrapper(const py::str& script, bool await_promise, const std::string& tag) {
  return tw::fill_script(tw::js::dorvane_stringify, {{"/*__TAG__*/\"\"", tw::json_literal(py::str(tag))},
                                                     {"/*__SOURCE__*/\"\"", tw::json_literal(script)},
                                                     {"/*__AWAIT__*/false", await_promise ? "true" : "false"}});
}

// The older form for pages that forbid eval: the object the evaluation left behind is stringified by a
// second command.
py::object stringify_remote(py::handle self, py::handle result, bool await_promise) {
  py::object value;
  if (primitive_value(result, &value)) return value;
  py::object id = tw::map_get(result, "objectId");
  if (!tw::truth(id)) return tw::map_get(result, "description");
  py::list arguments;
  arguments.append(py::dict(py::arg("objectId") = id));
  py::object reply =
      send(self, "Runtime.callFunctionOn",
           py::dict(py::arg("objectId") = id, py::arg("functionDeclaration") = "function(x){return JSON.stringify(x);}",
                    py::arg("arguments") = arguments, py::arg("returnByValue") = true,
                    py::arg("awaitPromise") = await_promise));
  check_script_error(reply);
  return tw::map_get(get_map(reply, "result"), "value");
}

// JSON text read back; text that does not parse stays text.
py::object parsed_json(const py::object& text) {
  if (!PyUnicode_Check(text.ptr())) return text;
  py::object parsed = text;
  tw::try_ordinary([&] { parsed = py::module_::import("json").attr("loads")(text); });
  return parsed;
}

py::object run_evaluate(py::handle self, const py::str& expression, bool await_promise, bool by_value) {
  py::object res = send(self, "Runtime.evaluate",
                        py::dict(py::arg("expression") = expression, py::arg("returnByValue") = by_value,
                                 py::arg("awaitPromise") = await_promise));
  check_script_error(res);
  py::object result = tw::map_get(res, "result");
  return result.is_none() ? py::object(py::dict()) : result;
}

py::object evaluate(py::handle self, const py::str& script, bool await_promise, bool stringify) {
  if (!stringify) return by_value(run_evaluate(self, script, await_promise, true));
  const std::string tag = "\x01tw:" + tw::utf8(py::module_::import("secrets").attr("token_hex")(8)) + ":";
  py::object result = run_evaluate(self, py::str(stringify_wrapper(script, await_promise, tag)), await_promise, false);
  py::object value;
  if (!primitive_value(result, &value)) return stringify_remote(self, result, await_promise);
  if (!PyUnicode_Check(value.ptr())) return value;
  py::str text = py::reinterpret_borrow<py::str>(value);
  py::str prefix(tag);
  if (!tw::truth(text.attr("startswith")(prefix))) return value;
  py::str rest = tw::substring(text, static_cast<std::size_t>(PyUnicode_GET_LENGTH(prefix.ptr())),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
  if (rest.equal(py::str("!")))
    return parsed_json(stringify_remote(self, run_evaluate(self, script, await_promise, false), await_promise));
  return parsed_json(rest);
}

py::object eval_js(py::object self, py::object script, py::object await_promise, py::object try_stringify) {
  py::str expression = tw::require_exact_text(script, "script");
  const bool await_p = tw::truth(await_promise);
  const bool stringify = tw::truth(try_stringify);
  ensure(self);
  py::object error;
  py::object value;
  if (!tw::try_ordinary([&] { value = evaluate(self, expression, await_p, stringify); }, &error))
    tw::raise_error(PyExc_RuntimeError, "eval_js 失败: " + tw::error_text(error), error);
  return value;
}

bool wait_for_selector(py::object self, py::object selector, py::object timeout_ms) {
  py::str css = tw::require_exact_text(selector, "selector");
  const long long timeout = tw::clamp_int(tw::truncate_to_int(timeout_ms, "timeout_ms"), -LLONG_MAX, LLONG_MAX);
  ensure(self);
  const double end = now() + static_cast<double>(timeout) / 1000.0;
  const py::str probe("(function(s){return !!document.querySelector(s);})(" + tw::json_literal(css) + ")");
  while (now() < end) {
    py::object found;
    if (try_eval(self, probe, &found) && found.is(py::bool_(true))) return true;
    tw::sleep_seconds(globals, kSelectorPollSeconds);
  }
  return false;
}

}  // namespace

PYBIND11_MODULE(dorvane, m) {
  m.doc() = "Browser adapter over the Chrome DevTools Protocol, with the light-DOM and probe page scripts.";
  globals.bind(m);
  m.attr("time") = py::module_::import("time");
  m.attr("COMMAND_TIMEOUT") = 120;  // seconds any one DevTools command may take
  py::object base = tw::import_names(m, "tarnwick.browser.base", {"BrowserAdapter"}).attr("BrowserAdapter");
  tw::import_names(m, "tarnwick.types", {"Saffrel", "WaitFor", "LoginProfile"});
  tw::import_names(m, "tarnwick.utils.js_loader", {"load_js"});
  try {
    m.attr("pychrome") = py::module_::import("pychrome");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("pychrome") = py::none();  // start() reports it
  }

  m.attr("_JS_DIR") = js_dir(m);
  m.def("_load_light_dom_script", &load_light_dom_script,
        "The light-DOM serialiser: js_scripts/light_dom.js, else the built-in copy.");
  m.def("_load_probe_repeated_nodes_script", &load_probe_repeated_nodes_script,
        "The repeated-node probe (a function of the minimum count): the shipped file, else the built-in copy.");
  m.def("_load_probe_ecom_products_script", &load_probe_ecom_products_script,
        "The image-and-price probe: the shipped file, else the built-in copy.");
  m.attr("LIGHT_DOM_SCRIPT") = load_light_dom_script();
  m.attr("PROBE_REPEATED_NODES_SCRIPT") = load_probe_repeated_nodes_script();
  m.attr("PROBE_ECOM_PRODUCTS_SCRIPT") = load_probe_ecom_products_script();

  tw::ClassBuilder(m, "Dorvane", py::make_tuple(base),
                   "Drives one tab of its own in a Chrome that runs with remote debugging.\n\n"
                   "Never launches a browser: `endpoint` is the HTTP root of its debugging endpoint\n"
                   "(for example http://127.0.0.1:9222). `start` opens and connects a new tab, `close`\n"
                   "closes that tab only; other tabs are left alone.")
      .def_init(&init, py::arg("endpoint"), py::arg("launch_args") = py::none())
      .def("start", &start, py::arg("profile") = py::none(),
           "Opens and connects a tab; a \"cookie_jar\" profile's cookies are set (failures ignored).")
      .def("close", &close_tab, "Closes the adapter's tab; the browser keeps running.")
      .def("is_running", &is_running, "True between a successful start and close.")
      .def("_ensure", &ensure, "Raises RuntimeError \"Dorvane not started\" unless running.")
      .def("goto", &goto_url, py::arg("url"), py::arg("wait") = "networkidle",
           "Navigates and waits up to 15 s for the document's ready state \"complete\" (`wait` is accepted\n"
           "for other drivers and has no effect).")
      .def("current_url", &current_url, "location.href of the page, or \"\" when it cannot be read.")
      .def("get_saffrel", &get_saffrel, py::kw_only(), py::arg("html") = true, py::arg("dom") = true,
           py::arg("screenshot") = false,
           "Snapshot record: html, dom_serialized (light DOM), url, title, screenshot_png (base64, when\n"
           "asked), scroll_height and total_nodes.")
      .def("click", &click, py::arg("selector") = py::none(), py::arg("xpath") = py::none(),
           "DOM click on the first match of `xpath` (preferred) or `selector`; no match is a no-op.")
      .def("input", &input, py::arg("selector"), py::arg("text"), py::arg("clear") = true,
           "Sets the value of the first match of `selector` and dispatches one bubbling input event.")
      .def("scroll", &scroll, py::arg("to") = "end", "Scrolls to \"end\", \"top\" or a map with x and y.")
      .def("select_frame", &select_frame, py::arg("selector"), "Only the page itself (None) is supported.")
      .def("set_cookies", &set_cookies, py::arg("cookies"),
           "Sets cookies from a name-to-value map or a list of cookie maps, one command each; failures are\n"
           "reported as a UserWarning, never raised.")
      .def("export_cookies", &export_cookies, "The browser's cookies for the page (Network.getCookies); [] on failure.")
      .def("get_cookies_sync", &get_cookies_sync, "Same as export_cookies.")
      .def("eval_js", &eval_js, py::arg("script"), py::kw_only(), py::arg("await_promise") = true,
           py::arg("try_stringify") = true,
           "Evaluates `script` in the page and returns its value as plain data (objects through\n"
           "JSON.stringify); promises are awaited. Failures raise RuntimeError \"eval_js 失败: ...\".")
      .def("wait_for_selector", &wait_for_selector, py::arg("selector"), py::arg("timeout_ms") = 8000,
           "Polls every 0.15 s until `selector` matches; False after `timeout_ms`.")
      .finish();
}
