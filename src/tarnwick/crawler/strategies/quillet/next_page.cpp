// The next-page and load-more clicks of the site lists: one fixed page script finds the site's control,
// brings it into view and clicks it; the operator waits a settle time after a click and says whether one
// happened. The report stays inside; callers get {"clicks"} (and "stopped_reason" for JD/Taobao and Amazon).
#include "quillet.hpp"
#include "tarnwick_crawler_strategies_quillet_js.hpp"

#include <algorithm>

namespace quillet {
// This file's own names: the module is compiled as one unit, and its files name their tables alike.
namespace next_page_parts {
namespace {

enum class Style {
  paged,   // JD/Taobao and Amazon: a stop reason, messages, no pause after a click when the wait is 0
  silent,  // JYSK, XXXLutz, VIG: clicks only, no messages
};

struct Control {
  const char* op;
  const char* script;
  long long default_wait_ms;
  Style style;
};

const Control kJDTB{"op_click_next_page_jd_tb", tw::js::next_page_jd_tb, 4000, Style::paged};
const Control kAmazon{"op_click_next_page_amazon", tw::js::next_page_amazon, 3500, Style::paged};
const Control kJYSK{"op_click_next_page_jysk", tw::js::next_page_jysk, 3000, Style::silent};
const Control kXXXLutz{"op_click_next_page_xxxlutz", tw::js::next_page_xxxlutz, 3000, Style::silent};
const Control kVig{"op_click_next_page_vig", tw::js::next_page_vig, 3000, Style::silent};

bool is_jd_tb(const Control& c) {
  return &c == &kJDTB;
}

py::dict no_success() {
  py::dict report;
  report["success"] = false;
  return report;
}

// The script's report. No value, or anything that is not a map, counts as no click; so does a failed
// evaluation, which the paged members log and report as "js_error".
py::dict click_report(const Control& c, const py::object& ctx) {
  py::dict report;
  py::object error;
  const bool ok = tw::try_ordinary(
      [&] {
        py::object value = ctx.attr("browser").attr("eval_js")(c.script);
        report = tw::truth(value) && PyDict_Check(value.ptr()) ? py::reinterpret_borrow<py::dict>(value) : no_success();
      },
      &error);
  if (ok) return report;
  report = no_success();
  if (c.style == Style::paged) {
    globals.log("error", "[", c.op, "] JS exec failed: ", tw::error_text(error));
    report["reason"] = "js_error";
  }
  return report;
}

py::dict result(long long clicks, py::handle reason) {
  py::dict out;
  out["clicks"] = clicks;
  if (reason) out["stopped_reason"] = reason;
  return out;
}

py::dict click_next(const Control& c, py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params, "p");
  py::object wait_value = tw::param_or(p, "wait_after_click", py::int_(c.default_wait_ms));
  // A negative pause counts as none.
  const long long wait_ms =
      std::max(0LL, tw::clamp_int(tw::param_int(wait_value, "wait_after_click"), -kWaitLimitMs, kWaitLimitMs));

  py::dict report = click_report(c, ctx);
  const bool paged = c.style == Style::paged;
  if (tw::truth(report.attr("get")("success"))) {
    if (is_jd_tb(c)) globals.log("info", "[", c.op, "] Clicked next page (", report.attr("get")("platform"), ")");
    if (!paged || wait_ms > 0) tw::sleep_ms(globals, static_cast<double>(wait_ms));
    if (paged && !is_jd_tb(c)) globals.log("info", "[", c.op, "] Clicked next page");
    if (!paged) return result(1, py::handle());
    return result(1, py::str("success"));
  }
  if (!paged) return result(0, py::handle());
  py::object reason = report.attr("get")("reason");
  if (!tw::truth(reason)) reason = py::str("not_found");
  if (is_jd_tb(c))
    globals.log("warning", "[", c.op, "] Failed: ", reason);
  else
    globals.log("info", "[", c.op, "] No next page: ", reason);
  return result(0, reason);
}

template <const Control& C>
py::dict operator_of(py::object ctx, py::object p) {
  return click_next(C, ctx, p);
}

}  // namespace
}  // namespace next_page_parts

void register_next_page(py::module_& m) {
  using namespace next_page_parts;
  m.def(kJDTB.op, &operator_of<kJDTB>, py::arg("ctx"), py::arg("p"),
        "Click the JD next-page div, else the Taobao next button; {\"clicks\", \"stopped_reason\"}.");
  m.def(kAmazon.op, &operator_of<kAmazon>, py::arg("ctx"), py::arg("p"),
        "Click Amazon's pagination \"next\" link unless it is disabled; {\"clicks\", \"stopped_reason\"}.");
  m.def(kJYSK.op, &operator_of<kJYSK>, py::arg("ctx"), py::arg("p"),
        "Click JYSK's rel=\"next\" page link unless it carries aria-disabled; {\"clicks\"}.");
  m.def(kXXXLutz.op, &operator_of<kXXXLutz>, py::arg("ctx"), py::arg("p"),
        "Click the XXXLutz load-more link; {\"clicks\"}.");
  m.def(kVig.op, &operator_of<kVig>, py::arg("ctx"), py::arg("p"),
        "Click VIG Furniture's show-more button; {\"clicks\"}.");
}

}  // namespace quillet
