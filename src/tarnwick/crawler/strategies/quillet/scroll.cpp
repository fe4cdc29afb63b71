// Scrolling a list one viewport at a time until its height stops changing, and the Venture Design
// scroll-load built on it.
#include "quillet.hpp"

#include <algorithm>
#include <climits>

namespace quillet {
// This file's own names: the module is compiled as one unit, and its files name their tables alike.
namespace scroll_parts {
namespace {

constexpr const char* kScrollStep =
    "(function(){ const vh = window.innerHeight || 800; window.scrollBy({ top: vh, behavior: 'instant' }); })()";
// One pixel down and up again: lazy loaders that listen for scroll events see two more movements.
constexpr const char* kNudge =
    "window.scrollBy({ top: 1, behavior: 'instant' }); window.scrollBy({ top: -1, behavior: 'instant' });";

// The page height the snapshot reports; adapters that do not measure it give 0.
long long page_height(const py::object& browser) {
  py::object snap = browser.attr("get_saffrel")(py::arg("html") = false, py::arg("dom") = false);
  if (!tw::truth(snap)) return 0;
  return tw::page_count(snap.attr("get")("scroll_height"), "scroll_height");
}

void smart_scroll(py::object exec_ctx, py::object repeat_arg, py::object wait_arg, py::object stop_arg) {
  const long long repeat = std::max(1LL, tw::clamp_int(tw::truncate_to_int(repeat_arg, "repeat"), 1, LLONG_MAX));
  // A negative pause is none.
  const long long wait_ms = tw::clamp_int(tw::truncate_to_int(wait_arg, "wait_ms"), 0, kWaitLimitMs);
  const long long stop_no_growth = tw::clamp_int(tw::truncate_to_int(stop_arg, "stop_no_growth"), 1, LLONG_MAX);
  py::object browser = exec_ctx.attr("browser");
  long long last_height = -1;  // no page has it: the first cycle always counts as a change
  long long no_growth = 0;
  for (long long cycle = 0; cycle < repeat; ++cycle) {
    tw::try_ordinary([&] { browser.attr("eval_js")(kScrollStep); });
    tw::sleep_ms(globals, static_cast<double>(wait_ms));
    tw::try_ordinary([&] { browser.attr("eval_js")(kNudge); });
    const long long height = page_height(browser);
    if (height == last_height) {
      if (++no_growth >= stop_no_growth) return;
    } else {
      no_growth = 0;
      last_height = height;
    }
  }
}

py::dict scroll_load_venture(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params, "p");
  auto setting = [&](const char* key, long long fallback) {
    return tw::param_int(tw::param_or(p, key, py::int_(fallback)), key);
  };
  py::int_ repeat = setting("repeat", 20);
  py::int_ wait_ms = setting("wait_ms", 1500);
  py::int_ stop_no_growth = setting("stop_no_growth", 6);
  globals.get("_do_smart_scroll")(ctx, py::arg("repeat") = repeat, py::arg("wait_ms") = wait_ms,
                                  py::arg("stop_no_growth") = stop_no_growth);
  py::dict result;
  result["scrolled"] = true;
  return result;
}

}  // namespace
}  // namespace scroll_parts

void register_scroll(py::module_& m) {
  using namespace scroll_parts;
  m.def("_do_smart_scroll", &smart_scroll, py::arg("exec_ctx"), py::arg("repeat"), py::arg("wait_ms"),
        py::arg("stop_no_growth"),
        "Scroll one viewport per cycle, pausing `wait_ms` after each, for at most max(1, repeat) cycles or until\n"
        "the page height stayed the same `stop_no_growth` cycles in a row.");
  m.def("op_scroll_load_venture", &scroll_load_venture, py::arg("ctx"), py::arg("p"),
        "Smart-scroll the Venture Design list with p's repeat (20), wait_ms (1500) and stop_no_growth (6).");
}

}  // namespace quillet
