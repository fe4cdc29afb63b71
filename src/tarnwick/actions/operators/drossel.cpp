// Render waiting: a fixed pause, then optionally rounds that watch the page's element count settle.
#include "tarnwick/core.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

constexpr const char* kCountScript = "document.querySelectorAll('*').length";
// Waits far beyond any real use are clamped so the millisecond sums stay exact in a long long.
constexpr long long kIntLimit = 1LL << 53;

long long int_param(const py::dict& p, const char* key, long long fallback) {
  return std::clamp(tw::param_long(p, key, fallback), -kIntLimit, kIntLimit);
}

// The element count as the page reports it; nothing (None, 0, "", false) counts as 0.
long long count_nodes(py::object ctx) {
  py::object answer = ctx.attr("browser").attr("eval_js")(kCountScript);
  return std::clamp(tw::page_count(answer, "node count"), -kIntLimit, kIntLimit);
}

// Counts the elements once, then once after each pause; any jump above the threshold marks the page as
// still rendering, and a later calm round does not undo that.
bool stability_rounds(py::object ctx, long long rounds, long long interval_ms, long long threshold,
                      long long& total_wait) {
  long long prev_count = count_nodes(ctx);
  globals.log("debug", "[op_drossel] start dom stable check, initial nodes=" + std::to_string(prev_count));
  bool stable = true;
  for (long long round = 1; round <= rounds; ++round) {
    tw::sleep_ms(globals, static_cast<double>(interval_ms));
    total_wait += interval_ms;
    const long long current_count = count_nodes(ctx);
    const long long delta = std::llabs(current_count - prev_count);
    globals.log("debug", "[op_drossel] round " + std::to_string(round) + "/" + std::to_string(rounds) +
                             ": nodes=" + std::to_string(current_count) + " delta=" + std::to_string(delta));
    if (delta > threshold) {
      stable = false;
      globals.log("debug", "[op_drossel] DOM not stable (delta=" + std::to_string(delta) + " > " +
                               std::to_string(threshold) + ")");
    }
    prev_count = current_count;
  }
  return stable;
}

py::dict op_drossel(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals, "op_drossel", p);

  const long long wait_ms = int_param(p, "wait_ms", 5000);
  const bool check_dom_stable = tw::truth(tw::param_or(p, "check_dom_stable", py::bool_(false)));
  const long long stable_rounds = int_param(p, "stable_rounds", 3);
  // A negative interval waits nothing and adds nothing, like every other negative wait.
  const long long stable_interval_ms = std::max(0LL, int_param(p, "stable_interval_ms", 4000));
  const long long stable_threshold = int_param(p, "stable_threshold", 5);

  long long total_wait = 0;
  if (wait_ms > 0) {
    tw::sleep_ms(globals, static_cast<double>(wait_ms));
    total_wait += wait_ms;
    globals.log("debug", "[op_drossel] fixed wait " + std::to_string(wait_ms) + "ms done");
  }

  bool stable = true;
  if (check_dom_stable && stable_rounds > 0)
    stable = stability_rounds(ctx, stable_rounds, stable_interval_ms, stable_threshold, total_wait);

  globals.log("info", "[op_drossel] waited=" + std::to_string(total_wait) + "ms stable=" + tw::bool_word(stable) +
                          " (check_dom_stable=" + tw::bool_word(check_dom_stable) + ")");
  py::dict result;
  result["waited_ms"] = py::int_(total_wait);
  result["stable"] = py::bool_(stable);
  return result;
}

}  // namespace

PYBIND11_MODULE(drossel, m) {
  m.doc() = "Render waiting: a fixed pause and an optional check that the page's element count has settled.";
  globals.bind(m);
  m.attr("time") = py::module_::import("time");
  tw::import_operator_host(m);

  m.def("op_drossel", &op_drossel, py::arg("ctx"), py::arg("p"),
        "Wait for rendering: pause `wait_ms` (default 5000), then, with `check_dom_stable`, count the page's\n"
        "elements `stable_rounds` times, `stable_interval_ms` apart; the page is stable when no two\n"
        "consecutive counts differ by more than `stable_threshold`. Returns {\"waited_ms\", \"stable\"}.\n"
        "Browser and parameter errors propagate.");
  m.attr("DROSSEL_SPEC") =
      tw::action_spec(m, "op_drossel",
                      "CORE \u2013 Wait for page rendering and optionally check DOM stability.\n"
                      "Use only at the first step or before heavy pagination when list content is not visible.",
                      {{"wait_ms?", "int"},
                       {"check_dom_stable?", "bool"},
                       {"stable_rounds?", "int"},
                       {"stable_interval_ms?", "int"},
                       {"stable_threshold?", "int"}},
                      m.attr("op_drossel"));
}
