// Around the opening of a list page: the blocking pause that lets a heavy site render its first cards,
// and the one-step plan that asks op_expand to scroll the page.
#include "quillet.hpp"

#include <string>

namespace quillet {
// This file's own names: the module is compiled as one unit, and its files name their tables alike.
namespace open_wait_parts {
namespace {

// A plain sleep of the caller's thread. Ctrl-C ends the wait early and the crawl goes on as if it had run
// out; every other failure of the sleep reaches the caller.
void wait_after_open(py::object ctx, py::object seconds) {
  // A negative wait counts as none.
  const long long secs = tw::clamp_int(tw::truncate_to_int(seconds, "seconds"), 0, 1LL << 40);
  globals.log("info", "[Quillet] Sleep ", secs, "s after open for full rendering...");
  try {
    tw::sleep_seconds(globals, static_cast<double>(secs));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    globals.log("warning", "[Quillet] Sleep interrupted by user");
  }
}

// Scrolls 3 per page (at least one), 5 s apart, stopping after 10 scrolls without growth; no load-more
// control, and op_expand's own 5 s render wait first.
py::dict build_expand_steps(py::object page_limit) {
  py::object t = tw::truncate_to_int(page_limit, "page_limit") * py::int_(3);
  py::dict params;
  params["scroll_repeat"] = t > py::int_(1) ? t : py::int_(1);
  params["max_try"] = t;
  params["load_more_selector"] = py::none();
  params["wait_after_scroll"] = 5000;
  params["initial_wait"] = 10;
  params["no_growth_stop"] = 10;
  params["growth_threshold"] = 1;
  py::dict step;
  step["name"] = "op_expand";
  step["params"] = params;
  py::list steps;
  steps.append(step);
  py::dict plan;
  plan["steps"] = steps;
  return plan;
}

}  // namespace
}  // namespace open_wait_parts

void register_open_wait(py::module_& m) {
  using namespace open_wait_parts;
  m.def("_wait_after_open", &wait_after_open, py::arg("ctx"), py::arg("seconds") = 10,
        "Block the calling thread `seconds` seconds (default 10) after a list page opens, so it can render its\n"
        "first cards. A fraction is truncated, a negative wait is none; Ctrl-C ends the wait and is consumed.");
  m.def("_build_expand_steps", &build_expand_steps, py::arg("page_limit"),
        "The plan {\"steps\": [{\"name\": \"op_expand\", \"params\": ...}]} that scrolls max(1, 3 * page_limit)\n"
        "times; a new map on every call.");
}

}  // namespace quillet
