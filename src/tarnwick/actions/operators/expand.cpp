// Page expansion: clicking a "load more" control while it pays off, scrolling one viewport at a time
// while the page grows, and the older composite of a render wait, load-more and scrolling. The three
// are kept from the planner, which pages through op_paginate instead.
#include "tarnwick/core.hpp"

#include <algorithm>
#include <climits>
#include <string>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

// List-like elements; an element matching several members counts once.
constexpr const char* kCountScript =
    "document.querySelectorAll('a, [data-item], [data-sku], article, li, section, .item, [class*=\"feed\"], "
    "[class*=\"note\"], [class*=\"aweme\"]').length";
constexpr const char* kScrollStepScript =
    "(function(){ const vh = window.innerHeight || 800; window.scrollBy({ top: vh, behavior: 'instant' }); })()";
constexpr const char* kNudgeScript =
    "window.scrollBy({ top: 1, behavior: 'instant' }); window.scrollBy({ top: -1, behavior: 'instant' });";

std::string num(long long v) {
  return std::to_string(v);
}

// ---------------------------------------------------------------------------------------------------------
// op_click_load_more

long long count_nodes(const py::object& browser) {
  return tw::page_count(browser.attr("eval_js")(kCountScript), "node count");
}

py::dict op_click_load_more(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals, "op_click_load_more", p);
  py::object selector = tw::require_text_or_none(tw::param_required(p, "selector"), "selector");
  const long long max_try = tw::param_long(p, "max_try", 15);
  const long long wait_after_click = tw::param_long(p, "wait_after_click", 800);
  const long long growth_threshold = tw::param_long(p, "growth_threshold", 1);
  const bool stop_on_no_growth = tw::truth(tw::param_or(p, "stop_on_no_growth", py::bool_(true)));

  py::object browser = ctx.attr("browser");
  long long clicked = 0;
  long long last_nodes = count_nodes(browser);
  for (long long n = 1; n <= max_try; ++n) {
    const long long before = count_nodes(browser);
    py::object error;
    if (!tw::try_ordinary([&] { browser.attr("click")(selector); }, &error)) {
      globals.log("debug", "[op_click_load_more] click failed at try " + num(n) + ": " + tw::error_text(error));
      break;
    }
    tw::sleep_in_page(browser, wait_after_click);
    const long long after = count_nodes(browser);
    const long long growth = after - before;
    last_nodes = after;
    const std::string attempt = "[op_click_load_more] try " + num(n) + "/" + num(max_try) + ": ";
    if (growth < growth_threshold) {
      globals.log("debug", attempt + "no growth (before=" + num(before) + ", after=" + num(after) + ")");
      if (stop_on_no_growth) break;
      continue;
    }
    ++clicked;
    globals.log("debug", attempt + "+" + num(growth) + " nodes (total " + num(after) + ")");
  }
  globals.log("info", "[op_click_load_more] selector=" + tw::shown(selector) + " clicked=" + num(clicked) +
                          " last_nodes=" + num(last_nodes));
  py::dict result;
  result["clicked"] = clicked;
  result["last_nodes"] = last_nodes;
  return result;
}

// ---------------------------------------------------------------------------------------------------------
// op_scroll_smart

long long page_height(const py::object& browser) {
  py::object snap = browser.attr("get_saffrel")(py::arg("html") = false, py::arg("dom") = false);
  if (!tw::truth(snap)) return 0;
  return tw::page_count(snap.attr("get")("scroll_height"), "scroll_height");
}

py::dict scroll_result(long long scrolled, bool stopped_early, long long total_nodes) {
  py::dict result;
  result["scrolled"] = scrolled;
  result["stopped_early"] = stopped_early;
  result["total_nodes"] = total_nodes;
  return result;
}

py::dict op_scroll_smart(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals, "op_scroll_smart", p);
  const long long scroll_repeat = std::max(0LL, tw::param_long(p, "scroll_repeat", 0));
  if (scroll_repeat == 0) return scroll_result(0, false, 0);
  const long long wait_after_scroll = std::max(0LL, tw::param_long(p, "wait_after_scroll", 1500));
  const long long no_growth_stop = std::max(1LL, tw::param_long(p, "no_growth_stop", 5));
  const long long initial_wait = std::max(0LL, tw::param_long(p, "initial_wait", 1000));

  py::object browser = ctx.attr("browser");
  if (initial_wait > 0) {
    globals.log("info", "[op_scroll_smart] Initial wait " + num(initial_wait) + "ms before scroll");
    tw::sleep_ms(globals, static_cast<double>(initial_wait));
  }
  long long last_height = -1;  // no page has it, so the first step always counts as a change
  long long no_growth = 0;
  long long scrolled = 0;
  bool stopped_early = false;
  globals.log("info", "[op_scroll_smart] start: target_scrolls=" + num(scroll_repeat) + ", wait_after_scroll=" +
                          num(wait_after_scroll) + "ms, no_growth_stop=" + num(no_growth_stop));
  for (long long n = 1; n <= scroll_repeat; ++n) {
    py::object error;
    if (!tw::try_ordinary([&] { browser.attr("eval_js")(kScrollStepScript); }, &error))
      globals.log("debug", "[op_scroll_smart] Scroll " + num(n) + " failed: " + tw::error_text(error));
    tw::sleep_ms(globals, static_cast<double>(wait_after_scroll));
    // A one-pixel nudge wakes lazy loaders that listen for scroll events only.
    tw::try_ordinary([&] { browser.attr("eval_js")(kNudgeScript); });
    const long long h = page_height(browser);
    if (h == last_height) {
      ++no_growth;
      globals.log("debug", "[op_scroll_smart] Scroll " + num(n) + ": no growth (height=" + num(h) +
                               ", no_growth_count=" + num(no_growth) + ")");
      if (no_growth >= no_growth_stop) {
        globals.log("info", "[op_scroll_smart] Stopped early after " + num(n) + " scrolls (no growth for " +
                                num(no_growth) + " consecutive scrolls, height=" + num(h) + ")");
        stopped_early = true;
        scrolled = n;
        break;
      }
    } else {
      no_growth = 0;
      globals.log("debug", "[op_scroll_smart] Scroll " + num(n) + ": growth detected (height: " + num(last_height) +
                               " \u2192 " + num(h) + ")");
      last_height = h;
    }
    scrolled = n;
  }
  const long long total_nodes = page_height(browser);
  globals.log("info", "[op_scroll_smart] finished: scrolled=" + num(scrolled) +
                          ", stopped_early=" + tw::bool_word(stopped_early) + ", final_height=" + num(total_nodes));
  return scroll_result(scrolled, stopped_early, total_nodes);
}

// ---------------------------------------------------------------------------------------------------------
// op_expand

py::dict op_expand(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals, "op_expand", p);
  py::int_ pre_wait_ms = tw::param_int(tw::param_or(p, "pre_wait_ms", py::int_(5000)), "pre_wait_ms");
  py::object load_more_selector = tw::param_or(p, "load_more_selector", py::none());
  py::int_ scroll_repeat = tw::param_int(tw::param_or(p, "scroll_repeat", py::int_(0)), "scroll_repeat");

  py::dict render_wait;
  render_wait["wait_ms"] = pre_wait_ms;
  globals.get("op_drossel")(ctx, render_wait);

  py::object clicked = py::int_(0);
  py::object last_nodes = py::int_(0);
  if (tw::truth(load_more_selector)) {
    py::dict click_params;
    click_params["selector"] = load_more_selector;
    click_params["max_try"] = tw::param_or(p, "max_try", py::int_(15));
    click_params["wait_after_click"] = tw::param_or(p, "wait_after_click", py::int_(800));
    click_params["growth_threshold"] = tw::param_or(p, "growth_threshold", py::int_(1));
    click_params["stop_on_no_growth"] = true;
    py::object click_res = globals.get("op_click_load_more")(ctx, click_params);
    clicked = click_res["clicked"];
    last_nodes = click_res["last_nodes"];
  }

  py::object scrolled = py::int_(0);
  py::object stopped_early = py::bool_(false);
  py::object total_nodes = last_nodes;
  if (tw::clamp_int(scroll_repeat, LLONG_MIN, LLONG_MAX) > 0) {
    py::dict scroll_params;
    scroll_params["scroll_repeat"] = scroll_repeat;
    scroll_params["initial_wait"] = tw::param_or(p, "initial_wait", py::int_(2000));
    scroll_params["wait_after_scroll"] = tw::param_or(p, "wait_after_scroll", py::int_(1000));
    scroll_params["no_growth_stop"] = tw::param_or(p, "no_growth_stop", py::int_(5));
    scroll_params["growth_threshold"] = tw::param_or(p, "growth_threshold", py::int_(1));
    py::object scroll_res = globals.get("op_scroll_smart")(ctx, scroll_params);
    scrolled = scroll_res["scrolled"];
    stopped_early = scroll_res["stopped_early"];
    total_nodes = scroll_res["total_nodes"];
  }

  py::dict result;
  result["clicked"] = clicked;
  result["scrolled"] = scrolled;
  result["stopped_early"] = stopped_early;
  result["total_nodes"] = total_nodes;
  return result;
}

// The expand operators are kept from the planner, which pages through op_paginate instead.
py::object hidden_spec(const py::module_& m, const char* name, const char* description,
                       std::initializer_list<std::pair<const char*, const char*>> params_schema, py::handle handler) {
  py::object spec = tw::action_spec(m, name, description, params_schema, handler);
  spec.attr("expose_to_llm") = false;
  return spec;
}

}  // namespace

PYBIND11_MODULE(expand, m) {
  m.doc() = "Page expansion operators: load-more clicking, smart scrolling and the composite op_expand.";
  globals.bind(m);
  tw::import_operator_host(m);
  m.attr("op_drossel") = py::module_::import("tarnwick.actions.operators.drossel").attr("op_drossel");
  m.attr("time") = py::module_::import("time");

  m.def("op_click_load_more", &op_click_load_more, py::arg("ctx"), py::arg("p"),
        "Click the load-more control `selector` until a click brings fewer than `growth_threshold` new\n"
        "list-like elements (or always `max_try` times when `stop_on_no_growth` is false).");
  m.def("op_scroll_smart", &op_scroll_smart, py::arg("ctx"), py::arg("p"),
        "Scroll one viewport at a time, up to `scroll_repeat` steps, stopping early once the page height\n"
        "has not changed for `no_growth_stop` steps.");
  m.def("op_expand", &op_expand, py::arg("ctx"), py::arg("p"),
        "A render wait, then load-more clicking when `load_more_selector` is set, then smart scrolling when\n"
        "`scroll_repeat` is positive; answers both phases' summaries in one map.");

  py::list specs;
  specs.append(hidden_spec(m, "op_click_load_more", "[INTERNAL] Low-level load-more click; prefer op_paginate.",
                           {{"selector", "str"},
                            {"max_try?", "int"},
                            {"wait_after_click?", "int"},
                            {"growth_threshold?", "int"},
                            {"stop_on_no_growth?", "bool"}},
                           m.attr("op_click_load_more")));
  specs.append(hidden_spec(m, "op_scroll_smart", "[INTERNAL] Low-level infinite scroll; prefer op_paginate.",
                           {{"scroll_repeat?", "int"},
                            {"initial_wait?", "int"},
                            {"wait_after_scroll?", "int"},
                            {"no_growth_stop?", "int"},
                            {"growth_threshold?", "int"},
                            {"human_scroll?", "bool"},
                            {"human_step_min?", "int"},
                            {"human_step_max?", "int"},
                            {"jitter_ms?", "int"}},
                           m.attr("op_scroll_smart")));
  specs.append(hidden_spec(m, "op_expand", "[LEGACY] Composite wait/load-more/scroll; prefer op_paginate.",
                           {{"pre_wait_ms?", "int"},
                            {"load_more_selector?", "str"},
                            {"scroll_repeat?", "int"},
                            {"max_try?", "int"},
                            {"wait_after_click?", "int"},
                            {"wait_after_scroll?", "int"},
                            {"no_growth_stop?", "int"},
                            {"growth_threshold?", "int"},
                            {"initial_wait?", "int"}},
                           m.attr("op_expand")));
  m.attr("EXPAND_SPECS") = specs;
}
