// Paging moves over any browser adapter: one next-page click, load-more clicks until the control gives
// out, and scrolling to the bottom. Only the adapter's click, eval_js and scroll are used.
#include "tarnwick/core.hpp"

#include <climits>
#include <string>

namespace {

namespace tw = tarnwick;

// The pause after each load-more click, as a promise the adapter awaits in the page.
constexpr const char* kClickPause = "new Promise(r=>setTimeout(r,300)).then(()=>true)";
// An adapter whose click ignores a missing target never ends an unlimited loop by failing, so the loop
// checks that the control is still there and stops after this many clicks at the latest.
constexpr long long kUnlimitedClicks = 500;

void init(py::object self, py::object browser) {
  self.attr("browser") = browser;
}

bool click_next(py::object self, py::object selector, py::object wait) {
  tw::require_exact_text(selector, "selector");
  tw::require_exact_text(wait, "wait");  // accepted for the caller's sake; the click does not wait
  return tw::try_ordinary([&] { self.attr("browser").attr("click")(selector); });
}

// False only when the page says for certain that nothing matches; a failed check lets the click go ahead.
bool control_present(const py::object& browser, const std::string& probe) {
  py::object found = py::none();
  if (!tw::try_ordinary([&] { found = browser.attr("eval_js")(probe); })) return true;
  return found.ptr() != Py_False;
}

py::int_ load_more_until_exhausted(py::object self, py::object selector, py::object limit_arg) {
  tw::require_exact_text(selector, "selector");
  py::object limit = tw::truncate_to_int_or_none(limit_arg, "limit");
  const bool unlimited = limit.is_none();
  const long long most = unlimited ? kUnlimitedClicks : tw::clamp_int(limit, LLONG_MIN, LLONG_MAX);
  const std::string probe = unlimited ? "!!document.querySelector(" + tw::json_literal(selector) + ")" : "";

  py::object browser = self.attr("browser");
  long long count = 0;
  while (count < most) {
    if (unlimited && !control_present(browser, probe)) break;
    // A click that raised is not counted; one whose pause raised afterwards is.
    bool went_on = tw::try_ordinary([&] {
      browser.attr("click")(selector);
      ++count;
      browser.attr("eval_js")(kClickPause);
    });
    if (!went_on) break;
  }
  return py::int_(count);
}

py::int_ infinite_scroll(py::object self, py::object steps_arg, py::object wait_ms_arg) {
  py::int_ steps = tw::truncate_to_int(steps_arg, "steps");
  py::int_ wait_ms = tw::truncate_to_int(wait_ms_arg, "wait_ms");
  const std::string pause = "new Promise(r=>setTimeout(r," + tw::utf8(wait_ms) + ")).then(()=>true)";

  py::object browser = self.attr("browser");
  for (long long i = 0, n = tw::clamp_int(steps, 0, LLONG_MAX); i < n; ++i) {
    browser.attr("scroll")("end");
    browser.attr("eval_js")(pause);
  }
  return steps;  // what was asked for: an error ends the moves by propagating
}

}  // namespace

PYBIND11_MODULE(navigator, m) {
  m.doc() = "Paging moves over a browser adapter.";
  py::object adapter = py::module_::import("tarnwick.browser.base").attr("BrowserAdapter");
  m.attr("BrowserAdapter") = adapter;  // the declared type of the navigator's browser

  py::dict annotations;
  annotations["browser"] = adapter;
  tw::ClassBuilder(m, "BrowserNavigator", py::tuple(),
                   "Paging moves on top of a browser adapter: a next-page click, load-more clicks and scrolling.\n\n"
                   "It only moves; whether and how often to page is decided by the layers above it. The adapter\n"
                   "is read from `browser` at every call and must already be started by its owner.")
      .attr("__annotations__", annotations)
      .def_init(&init, py::arg("browser"))
      .def("click_next", &click_next, py::arg("selector"), py::arg("wait") = "networkidle",
           "Clicks `selector` once. True when the adapter's click returned (whether or not anything matched),\n"
           "false when it raised. `wait` is accepted but does not wait.")
      .def("load_more_until_exhausted", &load_more_until_exhausted, py::arg("selector"), py::arg("limit") = py::none(),
           "Clicks `selector` with a 300 ms pause in the page after each click, until `limit` clicks or the first\n"
           "failing click or pause; returns the clicks made. Without a limit it also stops once nothing matches\n"
           "`selector` any more, and after 500 clicks at the latest.")
      .def("infinite_scroll", &infinite_scroll, py::arg("steps") = 20, py::arg("wait_ms") = 300,
           "Scrolls to the end `steps` times with a pause of `wait_ms` in the page after each scroll; returns\n"
           "`steps`. Errors of the adapter propagate.")
      .finish();
}
