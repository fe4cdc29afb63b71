// Click-next paging: one click on the page's "next page" control, named by a selector or found by a
// keyword search over the visible elements. The page scripts click and return at once; the wait happens
// here, after the evaluation.
#include "shared.hpp"
#include "tarnwick_actions_operators_pagination_js.hpp"

namespace pagination {
namespace {

// The page's click report as the five-key click info; anything unreadable reads as "nothing found".
py::dict click_info(py::handle answer) {
  // A false answer, such as None or an empty string, is parsed as an empty object, so it takes the
  // same path as a report that carries no keys.
  py::dict data = tw::parse_page_json(tw::truth(answer) ? answer : py::str("{}"));
  py::dict info;
  for (const char* flag : {"found", "clicked", "disabled"}) info[flag] = tw::truth(tw::map_get(data, flag));
  for (const char* field : {"reason", "text"}) {
    // A missing, null or empty value becomes an empty string. A true value keeps whatever type the
    // page sent, which is why do_click_next passes it through tw::shown before joining it to a
    // message.
    py::object v = tw::map_get(data, field);
    info[field] = tw::truth(v) ? v : py::str("");
  }
  return info;
}

py::dict click_element_by_selector(py::object ctx, py::object selector) {
  py::str sel = tw::require_text(selector, "selector");
  // There is no guard here: an exception from eval_js leaves this function, whereas click_round in
  // the load-more strategy turns the same failure into an empty report.
  return click_info(ctx.attr("browser").attr("eval_js")(click_script(tarnwick::js::click_by_selector, sel)));
}

py::dict click_next_auto(py::object ctx) {
  return click_info(ctx.attr("browser").attr("eval_js")(click_script(tarnwick::js::click_next_auto)));
}

py::dict do_click_next(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  const long long wait_ms = tw::param_long(p, "wait_after_click", 2000);
  // next_selector wins over click_next_selector. When neither holds a true value the result is
  // None, which selects the keyword search below.
  py::object selector = first_set(p, "next_selector", "click_next_selector");

  py::object info;
  if (!selector.is_none()) {
    info = globals().call("_click_element_by_selector", ctx, selector);
    globals().log("info", "[_do_click_next] selector=" + tw::shown(selector) +
                              ", info=" + tw::shown(globals().call("_truncate_log_value", info)));
  } else {
    info = globals().call("_click_next_auto", ctx);
    globals().log("info", "[_do_click_next] auto, info=" + tw::shown(globals().call("_truncate_log_value", info)));
  }

  // The order of these checks matters. A disabled control was not clicked either, so testing
  // clicked first would report it as click_failed. The first two outcomes return attempted=false,
  // which lets auto mode move on to load-more; a failed click returns attempted=true and ends auto
  // mode there.
  if (!tw::truth(tw::map_get(info, "found")))
    return strategy_result("click_next", false, 0, "not_found", "未找到下一页按钮");
  if (tw::truth(tw::map_get(info, "disabled")))
    return strategy_result("click_next", false, 0, "disabled",
                           "下一页按钮已禁用: " + tw::shown(tw::map_get(info, "text")));
  if (!tw::truth(tw::map_get(info, "clicked")))
    return strategy_result("click_next", true, 0, "click_failed",
                           "点击下一页失败: " + tw::shown(tw::map_get(info, "reason")));

  tw::sleep_ms(globals(), static_cast<double>(wait_ms));
  // The counter lives in the document, so it is read after the wait, when a click that navigates
  // has had time to replace that document. A stored 3 becomes 4; if no usable counter can be read,
  // 1 is stored first and then becomes 2.
  py::object page = globals().call("_get_or_init_page_index", ctx, py::arg("default") = 1);
  globals().call("_set_page_index", ctx, page + py::int_(1));
  return strategy_result("click_next", true, 1, "success", "点击下一页成功: " + tw::shown(tw::map_get(info, "text")));
}

}  // namespace

void register_click_next(py::module_& m) {
  m.def("_click_element_by_selector", &click_element_by_selector, py::arg("ctx"), py::arg("selector"),
        "Clicks the first element matching `selector` unless it counts as disabled; returns the click info\n"
        "{found, clicked, disabled, reason, text}.");
  m.def("_click_next_auto", &click_next_auto, py::arg("ctx"),
        "Finds the next-page control by its text (exact matches before containment, visible elements only)\n"
        "and clicks it unless it counts as disabled; returns the click info.");
  m.def("_do_click_next", &do_click_next, py::arg("ctx"), py::arg("p"),
        "Click-next paging: one click, then the wait and the page counter. Returns\n"
        "{strategy, attempted, clicks, stopped_reason, diagnostic}.");
}

}  // namespace pagination
