// Load-more paging: rounds of batch clicks. Each round clicks every enabled match of the selector in one
// page evaluation, waits, and measures the node growth; it stops when the control is gone, nothing could be
// clicked, growth falls below the threshold, or the round limit is used up.
#include "shared.hpp"
#include "tarnwick_actions_operators_pagination_js.hpp"

namespace pagination {
namespace {

// This name goes into each result of the strategy and is the same text that run_strategy compares
// the mode with, so the two must stay equal.
constexpr const char* kStrategy = "click_load_more";

// The round's click report {found, clicked}; any failure (the adapter, an invalid selector, text that is
// not JSON) reads as a round that found nothing.
py::dict click_round(const py::object& ctx, const std::string& script) {
  py::dict data;
  // data is assigned only after both the evaluation and the parsing have succeeded, so a failure
  // in either leaves the empty dict from above.
  tw::try_ordinary([&] {
    py::object answer = ctx.attr("browser").attr("eval_js")(script);
    data = tw::parse_page_json(tw::truth(answer) ? answer : py::str("{}"));
  });
  return data;
}

py::dict do_click_load_more(py::object ctx, py::object params, py::object nodes_before_arg) {
  py::dict p = tw::require_param_map(params);
  // The argument may be a Python integer of any size; clamping makes one beyond the long long
  // range saturate at the limit.
  const long long nodes_before =
      tw::clamp_int(tw::truncate_to_int(nodes_before_arg, "nodes_before"), LLONG_MIN, LLONG_MAX);
  py::object selector = first_set(p, "load_more_selector", "click_load_more_selector");
  // Unlike click-next, this strategy has no keyword search to fall back on, so a missing selector
  // ends it before the page is touched.
  if (selector.is_none())
    return strategy_result(kStrategy, false, 0, "no_selector", "未提供 load_more_selector / click_load_more_selector");

  // The limit counts rounds, not clicks: a round that clicks three matching elements uses up one
  // try and adds 3 to total_clicks.
  const long long max_try = tw::param_long(p, "max_try", 5);
  const long long wait_ms = tw::param_long(p, "wait_after_click", 800);
  const long long threshold = tw::param_long(p, "growth_threshold", 1);
  globals().log("info", "[_do_click_load_more] selector=" + tw::shown(selector) +
                            ", max_rounds=" + std::to_string(max_try) + ", wait_after=" + std::to_string(wait_ms) +
                            ", threshold=" + std::to_string(threshold));

  long long total_clicks = 0;
  long long last_nodes = nodes_before;
  for (long long round = 0; round < max_try; ++round) {
    const std::string round_no = std::to_string(round + 1);
    py::dict data = click_round(ctx, click_script(tarnwick::js::load_more_click, selector));
    const long long found = tw::page_count(tw::map_get(data, "found"), "found");
    const long long clicked = tw::page_count(tw::map_get(data, "clicked"), "clicked");
    globals().log("info", "[_do_click_load_more] round " + round_no + ": found=" + std::to_string(found) +
                              ", clicked=" + std::to_string(clicked));
    // Taken before this round's clicks are added, so it says whether an earlier round clicked
    // something. If round 1 clicks 2 elements and round 2 finds none, the result is button_gone
    // with 2 clicks; if round 1 finds none, it is not_found with 0.
    const bool attempted = total_clicks > 0;
    if (found == 0) {
      if (attempted)
        return strategy_result(kStrategy, true, total_clicks, "button_gone", "加载更多按钮消失（可能已无更多内容）");
      return strategy_result(kStrategy, false, total_clicks, "not_found", "未找到加载更多按钮: " + tw::shown(selector));
    }
    if (clicked == 0)
      return strategy_result(kStrategy, attempted, total_clicks, "click_failed",
                             "存在加载更多元素，但本轮未成功点击任何一个");
    total_clicks += clicked;
    if (wait_ms > 0) tw::sleep_ms(globals(), static_cast<double>(wait_ms));

    // _get_snapshot falls back to the page height when it has no node count, and the growth and
    // its threshold are then measured in height rather than nodes.
    const long long curr_nodes = tw::page_count(tw::map_get(globals().call("_get_snapshot", ctx), "nodes"), "nodes");
    const long long growth = curr_nodes - last_nodes;
    globals().log("info", "[_do_click_load_more] round " + round_no + " after wait: nodes " +
                              std::to_string(last_nodes) + "→" + std::to_string(curr_nodes) +
                              ", growth=" + std::to_string(growth));
    // Growth is measured against the previous round, not against nodes_before. With threshold 1,
    // counts of 40, 60 and 60 give growth 20 and then 0, so the second round stops the loop. A
    // shrinking page gives a negative growth and stops it too.
    if (growth < threshold)
      return strategy_result(kStrategy, true, total_clicks, "no_growth",
                             "点击 " + std::to_string(total_clicks) +
                                 " 次后无明显新增内容（最后一轮增长=" + std::to_string(growth) + "）");
    last_nodes = curr_nodes;
  }

  // Reached when the loop ends at its round limit; the returns inside the loop leave the page
  // counter as it was. The whole run advances the counter by one, however many rounds it took.
  py::object page = globals().call("_get_or_init_page_index", ctx, py::arg("default") = 1);
  globals().call("_set_page_index", ctx, page + py::int_(1));
  return strategy_result(
      kStrategy, true, total_clicks, "max_rounds",
      "完成 " + std::to_string(max_try) + " 轮批量点击，共点击 " + std::to_string(total_clicks) + " 次");
}

}  // namespace

void register_load_more(py::module_& m) {
  m.def("_do_click_load_more", &do_click_load_more, py::arg("ctx"), py::arg("p"), py::arg("nodes_before"),
        "Load-more paging: rounds of batch clicks on every enabled match of the load-more selector until the\n"
        "control is gone, nothing grows or the round limit is reached. Returns\n"
        "{strategy, attempted, clicks, stopped_reason, diagnostic}.");
}

}  // namespace pagination
