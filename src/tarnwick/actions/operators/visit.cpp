// Reaching detail pages one by one: op_visit_each opens every collected address and snapshots it;
// op_click_each clicks list items where the page routes to details by script and has no usable address.
// One failing detail never costs the others: what was gathered is always stored.
#include "tarnwick/core.hpp"
#include "tarnwick_actions_operators_visit_js.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

std::string num(long long v) {
  return std::to_string(v);
}

// ---------------------------------------------------------------------------------------------------------
// op_visit_each

// The address of one source entry: a text as it stands, a record by its first non-empty "url", "href" or
// "link". None when the entry has none.
py::object entry_address(py::handle entry) {
  if (PyUnicode_Check(entry.ptr())) return py::reinterpret_borrow<py::object>(entry);
  if (PyDict_Check(entry.ptr())) {
    py::dict record = py::reinterpret_borrow<py::dict>(entry);
    for (const char* key : {"url", "href", "link"}) {
      py::object value = tw::param_or(record, key, py::none());
      if (tw::truth(value)) return PyUnicode_Check(value.ptr()) ? value : py::object(py::none());
    }
  }
  return py::none();
}

py::list visit_targets(const py::object& ctx, const py::object& source_key, const py::object& limit) {
  py::object source = ctx.attr("scratchpad").attr("get")(source_key, py::none());
  if (!tw::truth(source)) return py::list();
  py::list all = tw::require_list(source, ("the scratchpad entry " + tw::shown_repr(source_key)).c_str());
  if (limit.is_none()) return py::list(all);
  // A slice, so a negative cap -k keeps all but the last k entries.
  return all[py::slice(py::none(), limit, py::none())];
}

py::object visit_one(const py::object& ctx, const py::object& fetcher, const py::object& address,
                     const py::object& wait, bool need_html, bool need_dom) {
  if (!fetcher.is_none()) {
    globals.log("info", "[op_visit_each] Visiting " + tw::loggable_url(address) + " via Wendle...");
    return fetcher.attr("open")(address, py::none());
  }
  py::object browser = ctx.attr("browser");
  browser.attr("goto")(address, py::arg("wait") = wait);
  return browser.attr("get_saffrel")(py::arg("html") = need_html, py::arg("dom") = need_dom,
                                     py::arg("screenshot") = false);
}

py::dict op_visit_each(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals, "op_visit_each", p);
  py::object source_key = tw::require_key(tw::param_or(p, "from", py::str("links")), "from");
  py::object wait = tw::param_or(p, "wait", py::str("networkidle"));
  py::object limit = tw::param_or(p, "limit", py::none());
  limit = tw::truth(limit) ? py::object(tw::param_int(limit, "limit")) : py::object(py::none());
  const bool need_html = tw::truth(tw::param_or(p, "need_html", py::bool_(true)));
  const bool need_dom = tw::truth(tw::param_or(p, "need_dom", py::bool_(false)));
  // Checked before any visit: a key that cannot be stored would otherwise lose every page visited.
  py::object key = tw::require_key(tw::param_or(p, "as", py::str("child_pages")), "as");

  py::list targets = visit_targets(ctx, source_key, limit);
  py::object fetcher = tw::getattr_or(ctx, "fetcher", py::none());
  py::list snaps;
  for (py::handle entry : targets) {
    py::object address = entry_address(entry);
    if (address.is_none()) {
      globals.log("warning", "[op_visit_each] Skipping entry without address: " + tw::shown(entry));
      continue;
    }
    // Addresses come from crawled pages: open web pages only, never local files or scripts.
    if (!tw::is_web_address(address)) {
      globals.log("warning", "[op_visit_each] Skipping non-web address: " + tw::loggable_url(address));
      continue;
    }
    py::object snap, error;
    if (tw::try_ordinary([&] { snap = visit_one(ctx, fetcher, address, wait, need_html, need_dom); }, &error)) {
      snaps.append(snap);
    } else {
      globals.log("warning",
                  "[op_visit_each] Failed to visit " + tw::loggable_url(address) + ": " + tw::error_text(error));
    }
  }

  ctx.attr("scratchpad")[key] = snaps;
  py::dict result;
  result["visited"] = py::len(snaps);
  result["as"] = key;
  return result;
}

// ---------------------------------------------------------------------------------------------------------
// op_click_each

// A text written into a page script as the interpreter's repr writes it (single quotes, or double quotes
// when only those avoid escaping; backslash escapes for the rest), None as the bare word None. repr's
// eight-digit \U escapes become surrogate pairs, the form JavaScript reads.
std::string quoted_literal(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return tw::utf8(py::repr(value));
  // str's own repr, also for subclasses that redefine theirs.
  PyObject* text = PyUnicode_Type.tp_repr(value.ptr());
  if (!text) throw py::error_already_set();
  const std::string repr = tw::utf8(py::reinterpret_steal<py::str>(text));  // ASCII-safe: repr escapes surrogates
  std::string out;
  out.reserve(repr.size());
  for (std::size_t i = 0; i < repr.size(); ++i) {
    // Every backslash of repr's output starts an escape; copy the pair, rewrite \U.
    if (repr[i] != '\\' || i + 1 >= repr.size()) {
      out += repr[i];
      continue;
    }
    if (repr[i + 1] != 'U') {
      out += repr.substr(i, 2);
      ++i;
      continue;
    }
    const unsigned long cp = std::stoul(repr.substr(i + 2, 8), nullptr, 16) - 0x10000;
    char pair[32];
    std::snprintf(pair, sizeof pair, "\\u%04lx\\u%04lx", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    out += pair;
    i += 9;
  }
  return out;
}

constexpr const char* kBackScript = "history.back(); true";

// One call's shared values and the steps that use them.
struct ClickEach {
  py::object browser;
  py::object item_selector;
  long long post_wait_ms = 0;
  bool force_same_tab = true;
  py::object wait_target_selector;
  bool wait_url_change = true;
  py::object back_strategy;
  py::object back_selector;
  py::object click_via;

  py::object eval(const std::string& script) const { return browser.attr("eval_js")(script); }

  // The waits run inside the page, so a navigation (a followed link, history back, the reload) can cut
  // one off with the old document; it is then waited for once more in the page that replaced it.
  py::object eval_wait(const std::string& script) const {
    py::object value;
    if (tw::try_ordinary([&] { value = eval(script); })) return value;
    return eval(script);
  }

  // Long in-page waits are module constants, so callers (and tests) can shorten them.
  static long long setting(const char* name) { return tw::clamp_int(tw::param_int(globals.get(name), name)); }

  void sleep_ms(long long ms) const {
    if (ms <= 0) return;
    eval_wait(tw::sleep_script(ms));
  }

  long long count_items() const {
    return tw::page_count(
        eval("(function(){return document.querySelectorAll(" + quoted_literal(item_selector) + ").length})()"),
        "item count");
  }

  py::object click_index(long long i) const {
    return tw::parse_page_json(
        eval(tw::fill_script(tarnwick::js::click_item, {{"__ITEM_SELECTOR__", quoted_literal(item_selector)},
                                                        {"__INDEX__", num(i)},
                                                        {"__FORCE_SAME_TAB__", force_same_tab ? "true" : "false"}})));
  }

  // Polls the address: until it leaves `url` (arrive false) or reaches it (arrive true).
  bool wait_for_address(const py::object& url, bool arrive) const {
    return tw::truth(
        eval_wait(tw::fill_script(tarnwick::js::wait_url, {{"__URL__", quoted_literal(url)},
                                                           {"__ARRIVE__", arrive ? "true" : "false"},
                                                           {"__TIMEOUT_MS__", num(setting("_PAGE_WAIT_MS"))},
                                                           {"__POLL_MS__", num(setting("_URL_POLL_MS"))}})));
  }

  bool wait_after_click(py::object prev_url) const {
    tw::require_text_or_none(prev_url, "prev_url");
    bool any_ok = false;
    if (PyUnicode_Check(wait_target_selector.ptr()) && tw::truth(wait_target_selector)) {
      tw::try_ordinary([&] {
        any_ok = tw::truth(
            browser.attr("wait_for_selector")(wait_target_selector, py::arg("timeout_ms") = setting("_PAGE_WAIT_MS")));
      });
    }
    if (wait_url_change) {
      tw::try_ordinary([&] {
        if (wait_for_address(prev_url, false)) any_ok = true;
      });
    }
    if (post_wait_ms != 0) sleep_ms(post_wait_ms);
    return any_ok;
  }

  bool go_back_to_list(py::object original_url) const {
    tw::require_text_or_none(original_url, "original_url");
    const bool by_button =
        back_strategy.equal(py::str("selector")) && PyUnicode_Check(back_selector.ptr()) && tw::truth(back_selector);
    // A back button that did nothing must not count as a return, so the list address is awaited either way.
    if (!by_button || !tw::try_ordinary([&] { browser.attr("click")(back_selector); })) eval(kBackScript);
    return wait_for_address(original_url, true);
  }
};

py::object snapshot_url(const py::object& browser, const py::object& fallback) {
  py::object snap = browser.attr("get_saffrel")(py::arg("html") = false, py::arg("dom") = false);
  return snap.attr("get")("url", fallback);
}

py::dict op_click_each(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals, "op_click_each", p);
  ClickEach run;
  // None would reach the page scripts as the bare word None; refuse it here instead.
  run.item_selector = tw::require_text(tw::param_required(p, "item_selector"), "item_selector");
  py::object limit = tw::truncate_to_int_or_none(tw::param_or(p, "limit", py::none()), "limit");
  const long long pre_wait_ms = tw::param_long(p, "pre_wait_ms", 0);
  run.post_wait_ms = tw::param_long(p, "post_wait_ms", 0);
  run.force_same_tab = tw::truth(tw::param_or(p, "force_same_tab", py::bool_(true)));
  run.wait_target_selector = tw::param_text_or_none(p, "wait_target_selector", py::none());
  run.wait_url_change = tw::truth(tw::param_or(p, "wait_url_change", py::bool_(true)));
  run.back_strategy = tw::param_text_or_none(p, "back_strategy", py::str("history"));
  run.back_selector = tw::param_text_or_none(p, "back_selector", py::none());
  const long long retries_per_item = tw::param_long(p, "retries_per_item", 2);
  py::object iframe_selector = tw::param_text_or_none(p, "iframe_selector", py::none());
  // Every click goes through the click script; "adapter" is accepted but changes nothing yet.
  run.click_via = tw::param_text_or_none(p, "click_via", py::str("js"));
  py::object key = tw::param_text_or_none(p, "as", py::str("child_pages"));

  run.browser = ctx.attr("browser");
  py::list snaps;
  try {
    if (PyUnicode_Check(iframe_selector.ptr()) && tw::truth(iframe_selector))
      tw::try_ordinary([&] { run.browser.attr("select_frame")(iframe_selector); });
    py::object list_url = snapshot_url(run.browser, py::str(""));
    long long total = run.count_items();
    if (!limit.is_none()) total = std::min(total, tw::clamp_int(limit));
    // One attempt at least; the huge counts that the parameter read clamps must not overflow here.
    const long long attempts = retries_per_item < 1 ? 1 : std::min(retries_per_item, LLONG_MAX - 1) + 1;
    for (long long i = 0; i < total; ++i) {
      py::object prev_url = snapshot_url(run.browser, list_url);
      run.sleep_ms(pre_wait_ms);
      bool success = false;
      for (long long attempt = 0; attempt < attempts && !success; ++attempt) {
        py::object click_res = run.click_index(i);
        const bool refused = PyDict_Check(click_res.ptr()) && tw::truth(click_res.attr("get")("error"));
        if (!refused) success = run.wait_after_click(prev_url);
        if (!success) run.sleep_ms(300);
      }
      if (!success) continue;  // skipped: the next index is tried on whatever page is shown
      snaps.append(run.browser.attr("get_saffrel")(py::arg("html") = true, py::arg("dom") = false,
                                                   py::arg("screenshot") = false));
      if (!run.go_back_to_list(list_url)) {
        run.eval("location.assign(" + quoted_literal(list_url) + "); true");
        run.sleep_ms(600);
      }
    }
  } catch (...) {
    // The details snapshotted so far are kept for the caller, whatever ended the walk.
    ctx.attr("scratchpad")[key] = snaps;
    throw;
  }
  ctx.attr("scratchpad")[key] = snaps;
  py::dict result;
  result["visited"] = py::len(snaps);
  result["as"] = key;
  return result;
}

}  // namespace

PYBIND11_MODULE(visit, m) {
  m.doc() = "Detail-page operators: op_visit_each (open each address) and op_click_each (click each item).";
  globals.bind(m);
  tw::import_operator_host(m);
  m.attr("_PAGE_WAIT_MS") = 8000;
  m.attr("_URL_POLL_MS") = 200;

  m.def("op_visit_each", &op_visit_each, py::arg("ctx"), py::arg("p"),
        "Open each address of the scratchpad list `from` (through the fetcher when the context has one,\n"
        "else the browser), and store the snapshots under `as`. A failing address is logged and skipped.");
  m.def("op_click_each", &op_click_each, py::arg("ctx"), py::arg("p"),
        "Click each item matching `item_selector`, wait for its detail view, snapshot it and return to the\n"
        "list; the snapshots go under `as`, also when the walk ends with an error.");

  py::list specs;
  specs.append(
      tw::action_spec(m, "op_visit_each",
                      "HEAVY \u2013 Visit each URL and snapshot detail pages.\n"
                      "Use only when detail-page data is required; pair with op_collect_links/op_filter_links.",
                      {{"from?", "str"},
                       {"wait?", "str"},
                       {"limit?", "int"},
                       {"need_html?", "bool"},
                       {"need_dom?", "bool"},
                       {"as?", "str"}},
                      m.attr("op_visit_each")));
  specs.append(tw::action_spec(m, "op_click_each",
                               "HEAVY \u2013 Real clicks to open detail when no href is available (front-end routing).",
                               {{"item_selector", "str"},
                                {"limit?", "int"},
                                {"pre_wait_ms?", "int"},
                                {"post_wait_ms?", "int"},
                                {"force_same_tab?", "bool"},
                                {"wait_target_selector?", "str"},
                                {"wait_url_change?", "bool"},
                                {"back_strategy?", "str"},
                                {"back_selector?", "str"},
                                {"retries_per_item?", "int"},
                                {"iframe_selector?", "str"},
                                {"click_via?", "str"},
                                {"as?", "str"}},
                               m.attr("op_click_each")));
  m.attr("VISIT_SPECS") = specs;
}
