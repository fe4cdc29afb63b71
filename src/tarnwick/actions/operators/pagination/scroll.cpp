// The forced scroll before and after each paging action: one viewport per step until the page reports its
// bottom, so that lazily loaded content is present before the page is paged or read.
#include "shared.hpp"
#include "tarnwick_actions_operators_pagination_js.hpp"

namespace pagination {
namespace {

constexpr const char* kNudgeScript =
    "window.scrollBy({ top: 1, behavior: 'instant' }); window.scrollBy({ top: -1, behavior: 'instant' });";

long long int_arg(py::handle value, const char* arg) {
  return tw::clamp_int(tw::truncate_to_int(value, arg), LLONG_MIN, LLONG_MAX);
}

// One step: scroll, then read the step report. A failing round leaves `bottom` false, and `final_height`
// as it stood when the failure occurred.
void scroll_step(const py::object& ctx, long long& final_height, bool& bottom) {
  tw::try_ordinary([&] {
    py::object answer = ctx.attr("browser").attr("eval_js")(py::str(tarnwick::js::scroll_step));
    py::object report = py::dict();  // text that does not parse counts as an empty object
    tw::try_ordinary(
        [&] { report = py::module_::import("json").attr("loads")(tw::truth(answer) ? answer : py::str("{}")); });
    if (!PyDict_Check(report.ptr())) return;  // a failed round
    py::object height = tw::map_get(report, "scrollHeight");
    final_height = tw::truth(height) ? int_arg(py::int_(height), "scrollHeight") : 0;
    bottom = tw::truth(tw::map_get(report, "isBottom"));
  });
}

py::dict hard_scroll_to_bottom(py::object ctx, py::object repeat_arg, py::object wait_arg, py::object no_growth_arg) {
  const long long repeat = std::max(1LL, int_arg(repeat_arg, "repeat"));
  const long long wait_ms = std::max(0LL, int_arg(wait_arg, "wait_ms"));
  // Accepted for callers that pass it; the loop stops only at the bottom or the round limit.
  int_arg(no_growth_arg, "stop_no_growth");
  globals().log("info", "[_hard_scroll_to_bottom] start(bottom-detect): max_repeat=" + std::to_string(repeat) +
                            ", wait_ms=" + std::to_string(wait_ms));

  long long scrolled = 0, final_height = 0;
  for (long long round = 0; round < repeat; ++round) {
    bool bottom = false;
    scroll_step(ctx, final_height, bottom);
    ++scrolled;
    if (wait_ms > 0) tw::sleep_ms(globals(), static_cast<double>(wait_ms));
    tw::try_ordinary([&] { ctx.attr("browser").attr("eval_js")(kNudgeScript); });
    if (bottom) {
      globals().log("info", "[_hard_scroll_to_bottom] reached bottom after " + std::to_string(scrolled) +
                                " scrolls, final_height=" + std::to_string(final_height));
      break;
    }
  }
  globals().log("info", "[_hard_scroll_to_bottom] finished: scrolled=" + std::to_string(scrolled) +
                            ", final_height=" + std::to_string(final_height));
  py::dict result;
  result["scrolled"] = scrolled;
  result["final_height"] = final_height;
  return result;
}

}  // namespace

void register_scroll(py::module_& m) {
  m.def("_hard_scroll_to_bottom", &hard_scroll_to_bottom, py::arg("ctx"), py::kw_only(), py::arg("repeat") = 50,
        py::arg("wait_ms") = 800, py::arg("stop_no_growth") = 5,
        "Scrolls one viewport per step until the page reports its bottom or `repeat` steps ran;\n"
        "returns {\"scrolled\", \"final_height\"}. Page failures are absorbed.");
}

}  // namespace pagination
