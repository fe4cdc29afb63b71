// The built-in browser actions: thin steps through which a plan drives the browser directly. Each makes
// one adapter call (two for "navigate") and answers a small summary map; none of them logs.
#include "tarnwick/core.hpp"

#include <algorithm>
#include <climits>

namespace {

namespace tw = tarnwick;

py::object browser_of(const py::object& ctx) {
  return ctx.attr("browser");
}

void store(const py::object& ctx, const py::object& key, const py::object& value) {
  ctx.attr("scratchpad")[key] = value;
}

py::dict act_navigate(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  py::object url = tw::param_required(p, "url");
  py::object wait = tw::param_or(p, "wait", py::str("networkidle"));
  py::object browser = browser_of(ctx);
  browser.attr("goto")(url, wait);
  py::dict result;
  result["url"] = browser.attr("current_url")();  // where the adapter landed, not what was asked for
  return result;
}

py::dict act_click(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  py::object selector = tw::param_or(p, "selector", py::none());
  py::object xpath = tw::param_or(p, "xpath", py::none());
  browser_of(ctx).attr("click")(py::arg("selector") = selector, py::arg("xpath") = xpath);
  py::dict result;
  result["clicked"] = tw::truth(selector) ? selector : xpath;
  return result;
}

py::dict act_type(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  py::object selector = tw::param_required(p, "selector");
  py::object text = tw::param_or(p, "text", py::str(""));
  const bool clear = tw::truth(tw::param_or(p, "clear", py::bool_(true)));
  browser_of(ctx).attr("input")(selector, text, py::arg("clear") = clear);
  py::dict result;
  result["typed"] = py::len(text);  // what was asked to be typed, not what the page took
  return result;
}

py::dict act_scroll(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  py::int_ repeat = tw::param_int(tw::param_or(p, "repeat", py::int_(1)), "repeat");
  const long long times = std::max(1LL, tw::clamp_int(repeat));
  py::object browser = browser_of(ctx);
  for (long long i = 0; i < times; ++i) browser.attr("scroll")(tw::param_or(p, "to", py::str("end")));
  py::dict result;
  result["scrolled"] = repeat;
  return result;
}

py::dict act_extract_html(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  const bool screenshot = tw::truth(tw::param_or(p, "screenshot", py::bool_(false)));
  py::object key = tw::require_key(tw::param_or(p, "as", py::str("html")), "as");
  py::object snap = browser_of(ctx).attr("get_saffrel")(py::arg("html") = true, py::arg("dom") = false,
                                                        py::arg("screenshot") = screenshot);
  py::object html = snap.attr("get")("html");
  store(ctx, key, html);
  py::dict result;
  result["as"] = key;
  result["bytes"] = tw::utf8_size(html);
  return result;
}

py::dict act_eval_js(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  py::object script = tw::param_required(p, "script");
  py::object key = tw::require_key(tw::param_or(p, "as", py::str("js_result")), "as");
  store(ctx, key, browser_of(ctx).attr("eval_js")(script));
  py::dict result;
  result["as"] = key;
  return result;
}

py::dict act_wait_for_selector(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  py::object selector = tw::param_required(p, "selector");
  py::int_ timeout = tw::param_int(tw::param_or(p, "timeout_ms", py::int_(8000)), "timeout_ms");
  py::object found = browser_of(ctx).attr("wait_for_selector")(selector, py::arg("timeout_ms") = timeout);
  py::dict result;
  result["selector"] = selector;
  result["ok"] = tw::truth(found);
  return result;
}

}  // namespace

PYBIND11_MODULE(builtin, m) {
  m.doc() = "Built-in browser actions: navigate, click, type, scroll, extract_html, eval_js, wait_for_selector.";
  tw::import_names(m, "tarnwick.actions.base", {"ActionSpec", "ExecContext"});

  m.def("act_navigate", &act_navigate, py::arg("ctx"), py::arg("p"), "goto(url, wait); answers the address reached.");
  m.def("act_click", &act_click, py::arg("ctx"), py::arg("p"), "click(selector=, xpath=).");
  m.def("act_type", &act_type, py::arg("ctx"), py::arg("p"), "input(selector, text, clear=).");
  m.def("act_scroll", &act_scroll, py::arg("ctx"), py::arg("p"), "scroll(to), `repeat` times back to back.");
  m.def("act_extract_html", &act_extract_html, py::arg("ctx"), py::arg("p"),
        "The page HTML into the scratchpad under `as`.");
  m.def("act_eval_js", &act_eval_js, py::arg("ctx"), py::arg("p"), "A script's value into the scratchpad under `as`.");
  m.def("act_wait_for_selector", &act_wait_for_selector, py::arg("ctx"), py::arg("p"),
        "wait_for_selector(selector, timeout_ms=); `ok` tells whether it appeared.");

  py::list specs;
  specs.append(tw::action_spec(m, "navigate", "Open URL", {{"url", "str"}, {"wait?", "str"}}, m.attr("act_navigate")));
  specs.append(
      tw::action_spec(m, "click", "Click element", {{"selector?", "str"}, {"xpath?", "str"}}, m.attr("act_click")));
  specs.append(tw::action_spec(m, "type", "Type text into element",
                               {{"selector", "str"}, {"text?", "str"}, {"clear?", "bool"}}, m.attr("act_type")));
  specs.append(tw::action_spec(m, "scroll", "Scroll page", {{"to?", "str"}, {"repeat?", "int"}}, m.attr("act_scroll")));
  specs.append(tw::action_spec(m, "extract_html", "Extract page HTML to scratchpad",
                               {{"as?", "str"}, {"screenshot?", "bool"}}, m.attr("act_extract_html")));
  specs.append(tw::action_spec(m, "eval_js", "Evaluate JavaScript in page", {{"script", "str"}, {"as?", "str"}},
                               m.attr("act_eval_js")));
  specs.append(tw::action_spec(m, "wait_for_selector", "Wait for a selector to appear",
                               {{"selector", "str"}, {"timeout_ms?", "int"}}, m.attr("act_wait_for_selector")));
  m.attr("BUILTINS") = specs;
}
