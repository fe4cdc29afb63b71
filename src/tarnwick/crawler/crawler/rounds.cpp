// The list rounds of a plan: one list step and one pagination step per round through the action
// executor, with global de-duplication and the stop rules, and the list-to-detail variant.
#include "crawler.hpp"

#include <string>

namespace crawler {

namespace {

// Carries out a plan's list part as a loop of list and pagination steps and returns the step
// reports; the records themselves stay in the execution context's scratchpad. Both entry points
// build one Rounds object, which holds the counters and sends every step through a single method,
// so reports and failures are treated alike. After each list step the record count decides whether
// to go on. If the browser is gone, the loop ends with an error that carries the records and
// reports gathered so far.
constexpr int kNoGrowthRounds = 3;
// Pagination attributes that are handed to the step under their own names when the section sets
// them.
constexpr const char* kPassThrough[] = {"url_param",       "url_next_template", "url_increment",  "url_step",
                                        "scroll_repeat",   "wait_after_scroll", "no_growth_stop", "drossel",
                                        "drossel_timeout", "drossel_idle"};

// --- de-duplication --------------------------------------------------------------------------------

// Keys stay Python text: page values may hold characters (lone surrogates) that UTF-8 cannot carry.
py::str record_key(const py::dict& item, const py::object& key_fields) {
  // The first filled field decides, and its name is part of the key. With the default order, an
  // empty url and link "/a" give "link:/a", which does not match a record keyed "url:/a".
  for (py::handle name : key_fields) {
    py::object value = item.attr("get")(name);
    if (tw::truth(value)) return py::str("{}:{}").format(name, value);
  }
  py::str key;
  // Sorted keys make two maps with equal content match whatever their insertion order. Content
  // that JSON cannot express falls back to the map's plain text.
  if (!tw::try_ordinary([&] {
        key = py::module_::import("json").attr("dumps")(item, py::arg("sort_keys") = true,
                                                        py::arg("ensure_ascii") = false);
      }))
    key = py::str(item);
  return key;
}

// Builds a new list and leaves the input alone; first occurrences keep their order. Two equal maps
// followed by "x" and "x" come out as one map and both strings. Empty input is returned as it is,
// so None stays None.
py::object dedupe_items(py::object items, py::object key_fields) {
  if (!tw::truth(items)) return items;
  py::set seen;
  py::list kept;
  for (py::handle item : items) {
    // Only maps take part; anything else is kept every time it occurs.
    if (PyDict_Check(item.ptr())) {
      py::str key = record_key(py::reinterpret_borrow<py::dict>(item), key_fields);
      if (seen.contains(key)) continue;
      seen.add(key);
    }
    kept.append(item);
  }
  return kept;
}

// --- pagination parameters -------------------------------------------------------------------------

py::object section_attr(const py::object& section, const char* name) {
  return tw::getattr_or(section, name, py::none());
}

// A key that is already present wins even if its value is None, because presence is tested and not
// content.
void fill_gap(py::dict& params, const char* key, const py::object& value) {
  if (!params.contains(key)) params[key] = value;
}

// Gives None when the plan has no pagination section. The mode comes from `mode`, then `strategy`,
// then "auto", skipping empty values.
py::object build_paginate_step_params(py::object plan_config) {
  py::object section = tw::getattr_or(plan_config, "pagination", py::none());
  if (!tw::truth(section)) return py::none();
  py::object mode = section_attr(section, "mode");
  if (!tw::truth(mode)) mode = section_attr(section, "strategy");
  if (!tw::truth(mode)) mode = py::str("auto");

  py::object own = section_attr(section, "params");
  // A copy: the plan's own map is never changed.
  py::dict base = tw::truth(own) ? py::dict(own) : py::dict();
  py::object next = section_attr(section, "next_selector");
  // The selector is entered under two parameter names, and either one may already be set in the
  // plan's own params without blocking the other.
  if (tw::truth(next)) {
    fill_gap(base, "next_selector", next);
    fill_gap(base, "click_next_selector", next);
  }
  py::object load_more = section_attr(section, "load_more_selector");
  if (!tw::truth(load_more)) load_more = section_attr(section, "click_load_more_selector");
  if (tw::truth(load_more)) {
    fill_gap(base, "load_more_selector", load_more);
    fill_gap(base, "click_load_more_selector", load_more);
  }
  for (const char* name : kPassThrough) {
    py::object value = section_attr(section, name);
    // Tests for None rather than truth, so a deliberate 0 or False still reaches the step.
    if (!value.is_none()) fill_gap(base, name, value);
  }
  py::dict out;
  out["mode"] = mode;
  // Copied after the mode is set, so a "mode" inside the plan's params overrides the section's:
  // "auto" with params mode "scroll" gives "scroll".
  for (auto entry : base) out[entry.first] = entry.second;
  return out;
}

// --- the rounds ------------------------------------------------------------------------------------

// The values one call of the rounds keeps.
struct Rounds {
  py::object plan, ctx, exec_ctx;
  py::object list;      // the plan's list section
  py::object list_key;  // where the records collect
  // Zero or less means no record target: grown_out is then never true.
  long long target_items = 0;
  long long max_pages = 1;
  // Counts finished pagination steps, so it is 0 throughout the first round; the append flag and
  // the growth check depend on that.
  long long page_count = 0;
  int no_growth = 0;
  // The record count after the preceding list step, against which count_growth compares.
  std::size_t previous = 0;
  py::list reports;
  // Set in list-to-detail mode; it tells partial_pages which scratchpad key to read.
  bool detail = false;

  Rounds(py::object plan_config, py::object page_limit, py::object item_limit, py::object ctx_, py::object exec)
      : plan(std::move(plan_config)), ctx(std::move(ctx_)), exec_ctx(std::move(exec)) {
    // Clamping to plus or minus 2^53 brings Python integers of any size into long long range with
    // room to spare, so `max_pages - 1` cannot overflow.
    const long long pages = tw::clamp_int(tw::truncate_to_int(page_limit, "page_limit"), -(1LL << 53), 1LL << 53);
    target_items = tw::clamp_int(tw::truncate_to_int(item_limit, "item_limit"), -(1LL << 53), 1LL << 53);
    // A page limit of 0 is taken as one page.
    max_pages = pages != 0 ? pages : 1;
    list = plan.attr("list");
    list_key = list.attr("as_key");
  }

  // Sends one step at a time. A failure can show up as a raised error or as a report that says so,
  // and both paths ask whether the browser still answers before the run is given up as lost.
  void run_step(py::object name, py::object params) {
    py::dict step;
    step["name"] = std::move(name);
    step["params"] = std::move(params);
    py::list steps;
    steps.append(step);
    py::object answer, error;
    if (!tw::try_ordinary([&] { answer = ctx.attr("executor").attr("execute")(steps, exec_ctx); }, &error)) {
      if (!browser_answers()) lost_browser(tw::error_text(error), error);
      // The browser is still there, so the original error goes up unchanged and without partial
      // records.
      tw::rethrow(error);
    }
    // The reports are added before the failure check, so the partial result also includes the
    // failing step. With a single step sent, the last report is the one to judge.
    if (tw::truth(answer)) reports.attr("extend")(answer);
    std::string failure;
    if (tw::truth(answer) && step_failed(answer[py::int_(-1)], &failure) && !browser_answers())
      lost_browser(failure, py::none());
  }

  // A failing step whose browser still answers is the page's doing and keeps the rounds going; a browser
  // that is gone (its tab stopped, the DevTools endpoint down, a command timed out) ends them, and the
  // records gathered so far go with the error.
  static bool step_failed(py::handle report, std::string* failure) {
    py::object result = PyDict_Check(report.ptr()) ? report.attr("get")("result") : py::none();
    if (!PyDict_Check(result.ptr())) return false;
    for (const char* flag : {"ok", "success"}) {
      py::object value = result.attr("get")(flag);
      // Just the value False itself marks a failure; a missing flag, None or 0 does not. {"ok":
      // False, "error": "timeout"} yields "timeout", while {"success": False} with no reason
      // yields "success=False".
      if (!value.is(py::bool_(false))) continue;
      for (const char* reason : {"error", "diagnostic", "stopped_reason"}) {
        py::object text = result.attr("get")(reason);
        if (tw::truth(text)) {
          *failure = tw::shown(text);
          return true;
        }
      }
      *failure = std::string(flag) + "=False";
      return true;
    }
    return false;
  }

  bool browser_answers() const {
    py::object browser = tw::getattr_or(exec_ctx, "browser", py::none());
    // Without a browser in the context there is nothing to probe, so a failure is left to the
    // step.
    if (browser.is_none()) return true;
    bool answers = false;
    // An error raised by either probe leaves `answers` false and so counts as a lost browser.
    tw::try_ordinary([&] {
      py::object running;
      if (tw::lookup_attr(browser, py::str("is_running"), &running) && !tw::truth(running())) return;
      py::object eval;
      // Evaluating a trivial script needs a real reply from the page, which the running flag alone
      // does not prove. A browser object without this method passes on the flag check.
      if (tw::lookup_attr(browser, py::str("eval_js"), &eval)) eval("1");
      answers = true;
    });
    return answers;
  }

  [[noreturn]] void lost_browser(const std::string& failure, py::handle cause) const {
    py::object plan_map = py::none();
    // The plan map is optional here: if building it fails, the error still goes out with the
    // records and a None plan.
    tw::try_ordinary([&] { plan_map = plan.attr("to_dict")(); });
    // `first` is an empty placeholder; the strategy's `run` puts the real first page there before
    // it passes the error on.
    py::object partial = globals.get("CrawlerResult")(py::arg("first") = py::dict(), py::arg("pages") = partial_pages(),
                                                      py::arg("plan") = plan_map, py::arg("report") = reports);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py::str("浏览器连接已断开: " + failure));
    error.attr("partial_result") = partial;
    // PyException_SetCause takes over a reference, so a new one is made and released to it;
    // handing over the borrowed handle would upset the reference count.
    if (cause && !cause.is_none())
      PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    tw::rethrow(error);
  }

  // The records a finished run would return: the list's, or in list-to-detail mode the detail pages.
  py::list partial_pages() const {
    py::object key = list_key;
    if (detail) {
      py::object keys = tw::getattr_or(plan, "scratch_keys", py::none());
      key = PyDict_Check(keys.ptr()) ? keys.attr("get")("child_pages", "child_pages") : py::str("child_pages");
    }
    py::object entry = exec_ctx.attr("scratchpad").attr("get")(key, py::list());
    return tw::truth(entry) ? py::list(entry) : py::list();
  }

  // List-to-detail rounds ignore the plan's own item limit and do not even read it.
  void run_list_step(long long default_limit, bool use_plan_limit) {
    py::dict params;
    params["item_selector"] = list.attr("item_selector");
    params["fields"] = list.attr("fields");
    // The limit comes from the plan if allowed and set, then from the caller's target, then from
    // the default. In list-only mode with no plan limit, a target of 30 gives 30 and a target of 0
    // gives 100.
    py::object plan_limit = use_plan_limit ? py::object(list.attr("item_limit")) : py::object(py::none());
    if (tw::truth(plan_limit))
      params["item_limit"] = plan_limit;
    else
      params["item_limit"] = py::int_(target_items != 0 ? target_items : default_limit);
    params["as"] = list_key;
    // False in the first round and true later, so that later pages add to the records instead of
    // starting over.
    params["append"] = py::bool_(page_count > 0);
    params["verify_only"] = py::bool_(false);
    run_step(list.attr("operator"), params);
  }

  // An empty or None entry becomes a new list, so callers can take its length directly.
  py::object records() const {
    py::object entry = exec_ctx.attr("scratchpad").attr("get")(list_key, py::list());
    return tw::truth(entry) ? entry : py::object(py::list());
  }

  // From the second round on, a round that adds nothing counts towards the early stop.
  void count_growth(std::size_t count) {
    // Counts of 10, 25, 25, 25, 25 give 0, 0, 1, 2, 3, so the fifth round reaches kNoGrowthRounds
    // and stops. Any growth resets the counter.
    if (page_count > 0) no_growth = count > previous ? 0 : no_growth + 1;
    previous = count;
  }

  bool grown_out(std::size_t count) const { return target_items > 0 && static_cast<long long>(count) >= target_items; }

  // A missing section and a disabled one both give None, so callers need a single test to stop.
  py::object pagination() const {
    py::object section = tw::getattr_or(plan, "pagination", py::none());
    return tw::truth(section) && tw::truth(section.attr("enabled")) ? section : py::object(py::none());
  }

  std::string round_label() const { return std::to_string(page_count + 1); }
};

// Entries from `extra` replace those already in `first`; `what` serves to name the offending
// params if they are not a map.
py::dict merged(py::dict first, const py::object& extra, const char* what) {
  for (auto entry : tw::require_dict(extra, (std::string(what) + " params").c_str())) first[entry.first] = entry.second;
  return first;
}

}  // namespace

// Lists, removes repeats, checks the stop rules and then moves to the next page. The checks come
// before pagination, so no step is spent on a page that would not be read.
py::list execute_list_only(py::object self, py::object plan_config, py::object page_limit, py::object item_limit,
                           py::object ctx, py::object exec_ctx) {
  Rounds r(plan_config, page_limit, item_limit, ctx, exec_ctx);
  for (;;) {
    r.run_list_step(100, true);
    py::object items = r.records();
    // Going through the module global picks up a replacement set from Python, and the default key
    // fields apply.
    py::object deduped = globals.get("_dedupe_items")(items);
    if (py::len(deduped) < py::len(items)) {
      // The shorter list must go back to the scratchpad: the next round appends to it and the
      // strategy reads its final records there. Since the count below is taken afterwards, a page
      // of repeats counts as no growth.
      r.exec_ctx.attr("scratchpad")[r.list_key] = deduped;
      items = deduped;
    }
    const std::size_t count = py::len(items);
    globals.log("info",
                "[Crawler] list_only round " + r.round_label() + ": " + std::to_string(count) + " items (deduped)");
    r.count_growth(count);
    if (r.no_growth >= kNoGrowthRounds) {
      globals.log("info", "[Crawler] Early stop: no growth detected (list_only)");
      break;
    }
    if (r.grown_out(count)) {
      globals.log("info", "[Crawler] Item limit reached (list_only)");
      break;
    }
    // With a limit of 3, rounds run at page_count 0, 1 and 2; the third stops here, after two
    // pagination steps.
    if (r.page_count >= r.max_pages - 1) {
      globals.log("info", "[Crawler] Page limit reached (list_only)");
      break;
    }
    py::object section = r.pagination();
    if (section.is_none()) {
      globals.log("info", "[Crawler] Pagination disabled, stopping (list_only)");
      break;
    }
    py::object name = tw::getattr_or(section, "operator", py::none());
    r.run_step(tw::truth(name) ? name : py::str("op_paginate"), globals.get("_build_paginate_step_params")(r.plan));
    ++r.page_count;
  }
  return r.reports;
}

// Collects list records first and then runs a single detail step over them. Unlike list-only mode,
// it counts records without removing repeats.
py::list execute_list_detail(py::object self, py::object plan_config, py::object page_limit, py::object item_limit,
                             py::object ctx, py::object exec_ctx) {
  Rounds r(plan_config, page_limit, item_limit, ctx, exec_ctx);
  r.detail = true;
  while (r.page_count < r.max_pages) {
    r.run_list_step(200, false);
    const std::size_t count = py::len(r.records());
    globals.log("info",
                "[Crawler] list_detail list round " + r.round_label() + ": " + std::to_string(count) + " items");
    r.count_growth(count);
    if (r.no_growth >= kNoGrowthRounds || r.grown_out(count)) break;
    py::object section = r.pagination();
    if (section.is_none()) break;
    py::dict params;
    // These attributes are read without a default, so an enabled pagination section must have them
    // all. The section's own params are merged last and win.
    params["mode"] = section.attr("mode");
    params["next_selector"] = section.attr("next_selector");
    r.run_step(section.attr("operator"), merged(params, section.attr("params"), "pagination"));
    ++r.page_count;
  }
  py::object detail = r.plan.attr("detail");
  py::object from_key = detail.attr("from_key");
  py::dict keys;
  py::object plan_keys = tw::getattr_or(r.plan, "scratch_keys", py::none());
  if (PyDict_Check(plan_keys.ptr())) keys = py::reinterpret_borrow<py::dict>(plan_keys);
  py::dict params;
  // The detail step reads its input from the plan's `from_key`, or from the key the rounds just
  // filled if none is given.
  params["from"] = tw::truth(from_key) ? from_key : r.list_key;
  params["limit"] = py::int_(r.target_items != 0 ? r.target_items : 100);
  params["need_html"] = py::bool_(true);
  // The strategy's `run` and partial_pages look the pages up under this key. The plan's detail
  // params are merged over these values, so an "as" in them would move the records away from it.
  params["as"] = keys.attr("get")("child_pages", "child_pages");
  r.run_step(detail.attr("operator"), merged(params, detail.attr("params"), "detail"));
  return r.reports;
}

void register_rounds(py::module_& m) {
  // The order of the default fields matters: record_key uses the first one that is filled, so
  // "url" outranks "link" and "href".
  m.def("_dedupe_items", &dedupe_items, py::arg("items"), py::arg("key_fields") = py::make_tuple("url", "link", "href"),
        "The records without repeats, first occurrence kept: keyed by the first set key field, else by content.");
  m.def("_build_paginate_step_params", &build_paginate_step_params, py::arg("plan_config"),
        "Build op_paginate parameters from the PlanConfig.pagination structure.");
}

}  // namespace crawler
