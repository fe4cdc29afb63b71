// The paginate operator: make more list content appear on the current page. Every call scrolls the page
// to its bottom, waits for rendering, runs one loading strategy (URL parameter, next-page click or
// load-more rounds), waits and scrolls again, and judges success from the page before and after.
#include "shared.hpp"
#include "tarnwick_actions_operators_pagination_js.hpp"

#include <algorithm>
#include <utility>

namespace pagination {

namespace {
// One binding serves all strategies of the module. It is filled by bind() during module
// initialisation, so globals() must not be used for lookups before that.
tw::ModuleGlobals module_globals;
}  // namespace

const tw::ModuleGlobals& globals() {
  return module_globals;
}

py::object param(const py::dict& p, const char* key) {
  return tw::param_or(p, key, py::none());
}

// The test is for a true value, not for presence, so an empty string falls through:
// {"next_selector": "", "click_next_selector": "a.next"} yields "a.next". Callers rely on None as
// the single sign that neither key is set.
py::object first_set(const py::dict& p, const char* key, const char* fallback_key) {
  py::object value = param(p, key);
  if (tw::truth(value)) return value;
  value = param(p, fallback_key);
  return tw::truth(value) ? value : py::none();
}

std::string click_script(const char* script) {
  return tw::fill_script(script, {{"/*__CLICK_HELPERS__*/", tarnwick::js::click_helpers}});
}

// The selector is inserted as a JSON literal, so quotes inside it, as in a[rel="next"], stay part
// of the string and do not end it. The placeholder covers the marker and the null after it, so a
// script must contain that exact text.
std::string click_script(const char* script, py::handle selector) {
  return tw::fill_script(script, {{"/*__CLICK_HELPERS__*/", tarnwick::js::click_helpers},
                                  {"/*__SELECTOR__*/ null", tw::json_literal(selector)}});
}

namespace {
// clicks is a pointer so that null can mean "leave the key out", which differs from reporting 0
// clicks.
py::dict build_result(const char* strategy, bool attempted, const long long* clicks, const char* reason,
                      const std::string& diagnostic) {
  py::dict r;
  r["strategy"] = strategy;
  r["attempted"] = attempted;
  if (clicks) r["clicks"] = *clicks;
  r["stopped_reason"] = reason;
  r["diagnostic"] = diagnostic;
  return r;
}
}  // namespace

// Passing the address of the by-value parameter is sound because build_result copies the number
// into the dict before it returns.
py::dict strategy_result(const char* strategy, bool attempted, long long clicks, const char* reason,
                         const std::string& diagnostic) {
  return build_result(strategy, attempted, &clicks, reason, diagnostic);
}

// For strategies that have no clicks to count; the result then has no clicks key at all.
py::dict strategy_result(const char* strategy, bool attempted, const char* reason, const std::string& diagnostic) {
  return build_result(strategy, attempted, nullptr, reason, diagnostic);
}

namespace {

// "mode" when set, else "strategy", else "auto"; trimmed and lower-cased.
std::string read_mode(const py::dict& p) {
  // An empty mode counts as unset, so strategy is tried next. The value " Click_Next " is read as
  // "click_next", the exact spelling run_strategy compares with.
  for (const char* key : {"mode", "strategy"}) {
    py::object value = param(p, key);
    if (tw::truth(value)) return tw::shown(tw::strip(tw::require_text(value, key)).attr("lower")());
  }
  return "auto";
}

// The limits are read and bounded once per call, then used for both the scroll before the strategy
// and the one after it.
struct ScrollControls {
  long long repeat, wait_ms, stop_no_growth;
};

// The keyword names are part of the call, so they must match the parameter names under which
// _hard_scroll_to_bottom is registered.
py::object hard_scroll(const py::object& ctx, const ScrollControls& s) {
  return globals().call("_hard_scroll_to_bottom", ctx, py::arg("repeat") = s.repeat, py::arg("wait_ms") = s.wait_ms,
                        py::arg("stop_no_growth") = s.stop_no_growth);
}

// One render wait; its failure is logged and the run goes on.
void render_wait(const py::object& ctx, const py::object& drossel_params, const char* when) {
  // Two separate switches skip the wait: drossel_params is None when the caller turned waits off,
  // and op_drossel is None when its module could not be imported.
  if (drossel_params.is_none()) return;
  py::object op_drossel = globals().get_or("op_drossel", py::none());
  if (op_drossel.is_none()) return;
  py::object error;
  if (!tw::try_ordinary([&] { op_drossel(ctx, drossel_params); }, &error))
    globals().log("warning",
                  std::string("[op_paginate] op_drossel after ") + when + " failed: " + tw::error_text(error));
}

// An explicit mode runs exactly one strategy and returns its result as it is. Only auto chooses
// between them, in the order URL parameter, next control, load-more.
py::object run_strategy(const py::object& ctx, const py::dict& p, const std::string& mode, const py::str& url_before,
                        long long nodes_before) {
  if (mode == "url_param") return globals().call("_do_url_param_paginate", ctx, p, url_before);
  if (mode == "click_next") return globals().call("_do_click_next", ctx, p);
  if (mode == "click_load_more") return globals().call("_do_click_load_more", ctx, p, nodes_before);
  if (mode == "auto") {
    // Either URL setting commits auto mode to the URL strategy; its result is returned without
    // trying a click, whatever it reports.
    if (tw::truth(param(p, "url_param")) || tw::truth(param(p, "url_next_template")))
      return globals().call("_do_url_param_paginate", ctx, p, url_before);
    // Without a next selector this still runs the keyword search. A caller in auto mode who gives
    // just a load-more selector may therefore have a next-page control clicked first; mode
    // "click_load_more" avoids that.
    py::object res = globals().call("_do_click_next", ctx, p);
    // Only a next control that was never tried (absent or disabled) hands over to load-more.
    if (!tw::truth(tw::map_get(res, "attempted")) &&
        !first_set(p, "load_more_selector", "click_load_more_selector").is_none())
      return globals().call("_do_click_load_more", ctx, p, nodes_before);
    return res;
  }
  // An unknown mode is reported as a result and does not raise. It is noticed here, after the
  // pre-scroll has already run.
  return strategy_result(mode.c_str(), false, 0, "invalid_strategy", "未知策略: " + mode);
}

// Missing, null and empty entries all become an empty string, so callers can test for emptiness
// alone; other values are converted with str().
py::str text_entry(const py::object& mapping, const char* key) {
  py::object v = tw::map_get(mapping, key);
  return tw::truth(v) ? py::str(v) : py::str("");
}

long long count_entry(const py::object& mapping, const char* key) {
  return tw::page_count(tw::map_get(mapping, key), key);
}

py::dict op_paginate(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals(), "op_paginate", p);
  const std::string mode = read_mode(p);

  py::object snap_initial = globals().call("_get_snapshot", ctx);
  py::str url_initial = text_entry(snap_initial, "url");
  // Out-of-range values are raised to the lowest usable one: a scroll_repeat of 0 becomes 1, a
  // wait of -5 becomes 0 and a no_growth_stop of 0 becomes 1.
  const ScrollControls scroll{std::max(1LL, tw::param_long(p, "scroll_repeat", 30)),
                              std::max(0LL, tw::param_long(p, "wait_after_scroll", 1200)),
                              std::max(1LL, tw::param_long(p, "no_growth_stop", 5))};
  // The render waits get {"timeout", "idle_secs"}; converted up front so a bad value fails the call
  // instead of being swallowed by the guarded wait.
  py::object drossel_params = py::none();
  // Waits are on by default. A false drossel value leaves drossel_params as None, which
  // render_wait takes as the sign to do nothing.
  if (tw::truth(tw::param_or(p, "drossel", py::bool_(true)))) {
    py::dict d;
    d["timeout"] = py::int_(tw::param_long(p, "drossel_timeout", 8000));
    d["idle_secs"] = py::float_(tw::param_or(p, "drossel_idle", py::float_(1.0)));
    drossel_params = std::move(d);
  }

  // The pre-scroll must come before the baseline snapshot, so that items loaded lazily by
  // scrolling are not credited to the strategy. If scrolling takes the page from 20 to 50 nodes
  // and the strategy brings it to 70, the reported delta is 20, not 50.
  py::object pre_scroll = hard_scroll(ctx, scroll);
  render_wait(ctx, drossel_params, "pre-scroll");

  py::object snap_before = globals().call("_get_snapshot", ctx);
  const long long nodes_before = count_entry(snap_before, "nodes");
  py::str url_before = text_entry(snap_before, "url");
  if (!tw::truth(url_before)) url_before = url_initial;
  globals().log("info", "[op_paginate] after pre-scroll: nodes_before=" + std::to_string(nodes_before) +
                            ", url_before=" + tw::loggable_url(url_before) +
                            ", scrolled=" + tw::shown(tw::map_get(pre_scroll, "scrolled")));

  py::object res = run_strategy(ctx, p, mode, url_before, nodes_before);

  // The wait gives the strategy's content time to render, and the second scroll triggers the lazy
  // loading of what has just arrived. Both have to precede the final snapshot, or that content
  // would be missing from the counts.
  render_wait(ctx, drossel_params, "action");
  py::object post_scroll = hard_scroll(ctx, scroll);
  py::object snap_after = globals().call("_get_snapshot", ctx);
  const long long nodes_after = count_entry(snap_after, "nodes");
  py::str url_after = text_entry(snap_after, "url");
  // A snapshot without an address takes over the earlier one; otherwise the empty string would
  // differ from url_before and count as a URL change.
  if (!tw::truth(url_after)) url_after = url_before;

  // The delta keeps its sign while nodes_added stops at zero: going from 50 to 30 nodes gives a
  // delta of -20 and 0 added.
  const long long nodes_delta = nodes_after - nodes_before;
  const long long nodes_added = std::max(0LL, nodes_delta);
  const bool url_changed = !url_after.equal(url_before);
  const bool scroll_changed =
      !tw::map_get(snap_after, "scroll_height").equal(tw::map_get(snap_before, "scroll_height"));
  // Any difference counts as a change, including fewer nodes. The height is compared as well
  // because a page may swap its items for others and end with the same node count.
  const bool content_changed = nodes_delta != 0 || scroll_changed;
  // Success is judged from the page alone; what the strategy said about itself affects the reason
  // and the diagnostic but not this flag.
  const bool success = url_changed || content_changed;

  std::string reason = tw::shown(text_entry(res, "stopped_reason"));
  std::string diagnostic = tw::shown(text_entry(res, "diagnostic"));
  // A moved page replaces the strategy's own reason, so "no_growth" or "max_rounds" is returned as
  // "success". The strategy's diagnostic is kept and still tells how it ended.
  if (success) {
    reason = "success";
  } else if (reason == "success") {
    // The strategy did its part, yet nothing on the page moved: most likely the wrong element.
    reason = "no_change";
    diagnostic = diagnostic.empty() ? "操作成功执行，但 URL 未变化且节点数无增长（可能点击了无效或错误的元素）"
                                    : diagnostic + "（操作成功执行，但 URL 未变化且节点数无增长）";
  } else if (reason.empty()) {
    // A failure reason such as "not_found" or "disabled" passes through unchanged; this branch
    // fills in a reason when the strategy gave none.
    reason = "no_change";
  }
  std::string strategy = tw::shown(text_entry(res, "strategy"));
  if (strategy.empty()) strategy = mode.empty() ? "auto" : mode;
  const long long clicks = count_entry(res, "clicks");
  // The total covers the scrolls before and after the strategy, while the log line after the
  // pre-scroll shows the first part alone.
  const long long scrolled = count_entry(pre_scroll, "scrolled") + count_entry(post_scroll, "scrolled");

  py::dict result;
  result["success"] = success;
  result["strategy"] = strategy;
  result["url_changed"] = url_changed;
  result["content_changed"] = content_changed;
  result["clicks"] = clicks;
  result["scrolled"] = scrolled;
  result["nodes_before"] = nodes_before;
  result["nodes_after"] = nodes_after;
  result["nodes_delta"] = nodes_delta;
  result["nodes_added"] = nodes_added;
  result["stopped_reason"] = reason;
  result["diagnostic"] = diagnostic;

  const std::string summary =
      strategy + " | nodes: " + std::to_string(nodes_before) + "→" + std::to_string(nodes_after) + "(+" +
      std::to_string(nodes_added) + ") | url_changed=" + tw::bool_word(url_changed) +
      " content_changed=" + tw::bool_word(content_changed) + " | reason=" + reason + " diag=" + diagnostic;
  if (success)
    globals().log("info", "[op_paginate] ✓ Success | strategy=" + summary);
  else
    globals().log("warning", "[op_paginate] ✗ Failed | strategy=" + summary);
  return result;
}

const char* const kDescription =
    "CORE – Load more content based on the current page (加载更多信息算子).\n"
    "\n"
    "What it does: first an aggressive scroll of the current page to the bottom, to trigger lazy loading;\n"
    "then one mechanism loads the next batch: URL parameter pagination with mode 'url_param' (changing\n"
    "?page= or ?p=), a 'next page' button with mode 'click_next' (by CSS selector or text matching), or a\n"
    "'load more' button clicked several times with mode 'click_load_more'. It returns the node counts before\n"
    "and after, a URL-change flag and a success flag.\n"
    "\n"
    "When to use it: call it after extracting the current page's items, when more items are needed. Never use\n"
    "it as a pure scrolling operator: scrolling is an internal pre-step that runs automatically before any\n"
    "click or URL operation. Choose 'url_param' for clear page parameters such as ?page=2, 'click_next' for a\n"
    "distinct Next or 下一页 button, 'click_load_more' for a Load more or 加载更多 button, and 'auto' (the\n"
    "default) to let the operator decide from url_param and the selectors.\n"
    "\n"
    "Key parameters:\n"
    "- mode (or strategy): 'auto' | 'url_param' | 'click_next' | 'click_load_more'.\n"
    "- next_selector / click_next_selector: CSS selector of the next-page button.\n"
    "- load_more_selector / click_load_more_selector: CSS selector of the load-more button.\n"
    "- url_param: page parameter name(s), a string such as 'page|p' or a list.\n"
    "- url_next_template: an address template containing '{page}'.\n"
    "- url_increment: page step (default 1).\n"
    "- wait_after_click: milliseconds to wait after a click or URL jump (default 2000).\n"
    "- scroll_repeat, wait_after_scroll, no_growth_stop: control the pre-scroll to the bottom.\n"
    "- drossel, drossel_timeout, drossel_idle: the render waits, forwarded to op_drossel.\n"
    "\n"
    "Returns: success (the URL changed or the node count increased), strategy, url_changed, content_changed,\n"
    "clicks, scrolled, nodes_before, nodes_after, nodes_added, stopped_reason and diagnostic.";

// The schema texts are what the planner reads; where their defaults differ from the strategies' own, the
// strategies' defaults apply.
py::object paginate_spec(const py::module_& m) {
  // The last argument reads op_paginate from the module, so the function has to be defined there
  // before this runs.
  return tw::action_spec(m, "op_paginate", kDescription,
                         {
                             {"mode?", "str  # 'auto' | 'url_param' | 'click_next' | 'click_load_more'（同 strategy）"},
                             {"strategy?", "str  # 同 mode，向后兼容"},
                             {"next_selector?", "str  # CSS 选择器，指向“下一页”按钮"},
                             {"click_next_selector?", "str  # 同 next_selector，优先级略低"},
                             {"load_more_selector?", "str  # CSS 选择器，指向“加载更多”按钮"},
                             {"click_load_more_selector?", "str  # 同 load_more_selector，优先级略低"},
                             {"max_try?", "int  # click_load_more 最大点击次数，默认 15"},
                             {"wait_after_click?", "int  # 每次点击/URL 跳转后等待的毫秒数，默认 2000"},
                             {"scroll_repeat?", "int  # 预滚动到页面底部的最大次数，默认 30"},
                             {"wait_after_scroll?", "int  # 每次预滚动后等待的毫秒数，默认 1200"},
                             {"no_growth_stop?", "int  # 预滚动时连续 N 次高度无增长则停止，默认 5"},
                             {"initial_wait?", "int  # （预留）首次滚动前等待 ms，可不填"},
                             {"growth_threshold?", "int  # click_load_more 时判定“有增长”的最小节点增量，默认 1"},
                             {"url_param?", "str | List[str]  # URL page 参数名候选，如 'page|p' 或 ['page','p']"},
                             {"url_next_template?", "str  # 自定义 URL 模板，包含 '{page}' 占位符"},
                             {"url_increment?", "int  # page 自增步长，默认 1"},
                             {"url_step?", "int  # （兼容占位）可视为 url_increment 的别名"},
                             {"item_selector?", "str  # （保留字段，目前未使用）"},
                             {"detect_change?", "bool  # （保留字段，目前未使用）"},
                             {"drossel?", "bool  # 是否在操作前后调用 op_drossel，默认 True"},
                             {"drossel_timeout?", "int  # op_drossel timeout ms，默认 8000"},
                             {"drossel_idle?", "float  # op_drossel idle 秒，默认 1.0"},
                         },
                         m.attr("op_paginate"));
}

// The result is stored as a module attribute, where render_wait looks it up by name at each wait.
py::object optional_drossel() {
  try {
    return py::module_::import("tarnwick.actions.operators.drossel").attr("op_drossel");
  } catch (py::error_already_set& e) {
    // Only an import failure makes the dependency optional. Other errors, including a module that
    // loads but lacks op_drossel, are thrown again and stop this module from loading.
    if (!e.matches(PyExc_ImportError)) throw;
    return py::none();  // without it the render waits are skipped
  }
}

}  // namespace
}  // namespace pagination

// The order here matters: the globals are bound first, the helpers and strategies are then
// registered under the Python names by which op_paginate calls them, and the spec is built last.
PYBIND11_MODULE(pagination, m) {
  m.doc() = "The paginate operator op_paginate: URL-parameter, click-next and load-more paging.";
  pagination::module_globals.bind(m);
  m.attr("time") = py::module_::import("time");
  tarnwick::import_operator_host(m);
  m.attr("op_drossel") = pagination::optional_drossel();

  pagination::register_page_state(m);
  pagination::register_scroll(m);
  pagination::register_url_param(m);
  pagination::register_click_next(m);
  pagination::register_load_more(m);
  m.def("op_paginate", &pagination::op_paginate, py::arg("ctx"), py::arg("p"),
        "Load the next batch of list content on the current page and report whether it arrived:\n"
        "{success, strategy, url_changed, content_changed, clicks, scrolled, nodes_before, nodes_after,\n"
        "nodes_delta, nodes_added, stopped_reason, diagnostic}.");

  // Must stay after the definition of op_paginate, because paginate_spec reads that attribute and
  // would raise without it.
  m.attr("PAGINATE_SPEC") = pagination::paginate_spec(m);
}
