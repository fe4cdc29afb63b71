// CODDetailCrawler: open the start page, get one plan (cache, planner or fallback), re-open and carry the
// plan out through the action executor, then read the records back from the run's scratchpad.
#include "crawler.hpp"

#include <vector>

namespace crawler {

namespace {

// The Python-visible `run` drives everything here and passes its state along in three objects: the
// first page snapshot, the plan and an execution context. Planning reads the snapshot and yields
// the plan plus two schema maps. The list rounds then write records into the context's scratchpad
// and hand back step reports, so records and reports reach the result by separate routes. The
// scratchpad key has to be worked out the same way where records are written and where they are
// read. Page opens all go through the context's fetcher, which must stay open until the last of
// them is done.
constexpr std::size_t kSampleHtmlChars = 10000;

// Entries are set in order, so a repeated key would keep its last value.
py::dict record(std::initializer_list<std::pair<const char*, py::object>> entries) {
  py::dict out;
  for (const auto& entry : entries) out[entry.first] = entry.second;
  return out;
}

// What the planner sees of a page without a light DOM.
py::dict fallback_planning_record(const py::object& snapshot, py::object default_url) {
  // The default address applies when the snapshot has no "url" key at all; a key that is present
  // but empty stays empty, and plan_from_html later replaces such a value with the task's address.
  return record({{"url", snapshot.attr("get")("url", default_url)},
                 {"title", snapshot.attr("get")("title", "")},
                 {"nodes", py::list()}});
}

// An empty or missing "dom_serialized" counts as no DOM, so callers get something with `get` for
// url and title in that case too.
py::object planning_dom(const py::object& snapshot, py::object default_url) {
  py::object dom = snapshot.attr("get")("dom_serialized");
  return tw::truth(dom) ? dom : py::object(fallback_planning_record(snapshot, std::move(default_url)));
}

void wait_after_open(const py::object& ctx) {
  py::module_::import("tarnwick.crawler.strategies.quillet").attr("_wait_after_open")(ctx, py::arg("seconds") = 3);
}

// The task's options go along with every open, so the planning pass, the execution pass and the
// first detail page load under the same settings.
py::object open_page(const py::object& ctx, py::handle url, const py::object& task) {
  return ctx.attr("fetcher").attr("open")(url, task.attr("options"));
}

// --- plan acquisition ------------------------------------------------------------------------------

py::object orchestrator_type(const char* name) {
  // The plan types are looked up when a fallback plan is built, not while this module loads.
  return py::module_::import("tarnwick.llm.orchestrator").attr(name);
}

// This plan needs no planner at all: it takes every `a` element and asks for its title and link.
// The field list is built anew per call, so plans do not share it.
py::object full_fallback_plan(const py::int_& item_limit) {
  py::object list = orchestrator_type("ListConfig")(
      py::arg("operator") = "op_list_shallow", py::arg("as_key") = "list_items", py::arg("item_selector") = "a",
      py::arg("fields") = py::list(py::make_tuple("title", "link")), py::arg("item_limit") = item_limit);
  return orchestrator_type("PlanConfig")(py::arg("strategy_type") = "list_only", py::arg("list") = list);
}

// Used when the planner was asked but gave no plan. Selector and fields are left to ListConfig's
// own defaults, unlike in full_fallback_plan.
py::object minimal_fallback_plan(const py::int_& item_limit) {
  py::object list = orchestrator_type("ListConfig")(
      py::arg("operator") = "op_list_shallow", py::arg("as_key") = "list_items", py::arg("item_limit") = item_limit);
  return orchestrator_type("PlanConfig")(py::arg("strategy_type") = "list_only", py::arg("list") = list);
}

// Produces the triple that `run` unpacks: the plan, the list schema and a detail schema whose
// fields are an empty map. For the full fallback plan the list schema has selector "a" and the
// fields title and link. The two schemas end up in the result's extras and do not steer the
// execution.
py::tuple with_schemas(const py::object& plan) {
  py::object list = tw::getattr_or(plan, "list", py::none());
  py::object selector = py::str("a");
  py::object fields = py::list();
  if (tw::truth(list)) {
    selector = tw::getattr_or(list, "item_selector", py::str("a"));
    fields = tw::getattr_or(list, "fields", py::list());
  }
  py::dict list_schema = record({{"item_selector", selector}, {"fields", tw::truth(fields) ? fields : py::list()}});
  return py::make_tuple(plan, list_schema, record({{"fields", py::dict()}}));
}

py::tuple plan_from_html(py::object self, py::object html, py::object task, py::object ctx, py::object page_limit,
                         py::object item_limit, py::object planning_state) {
  // Arguments are checked before the cache or the planner is touched, so a bad call leaves the
  // stored plans as they were. `html` must be text, which is why `run` passes an empty string when
  // the snapshot has none.
  tw::require_text(html, "html");
  py::int_ pages = tw::truncate_to_int(page_limit, "page_limit");
  py::int_ items = tw::truncate_to_int(item_limit, "item_limit");
  tw::require_dict_or_none(planning_state, "planning_state");

  // `kestrum` is used here as the plan store, with load, save and remove keyed by the task's
  // address. Without one, each call makes its plan afresh.
  py::object cache = tw::getattr_or(ctx, "kestrum", py::none());
  const bool force_refresh = tw::truth(tw::getattr_or(ctx, "force_plan_refresh", py::bool_(false)));
  const bool context_allows = tw::truth(tw::getattr_or(ctx, "use_llm_planner", py::bool_(true)));
  py::object options = tw::getattr_or(task, "options", py::none());
  const bool task_allows = tw::truth(tw::getattr_or(options, "use_llm_planner", py::bool_(true)));
  // Either side can veto the planner, and a missing setting counts as consent: context true with
  // task false gives the fallback plan, while no setting on either side leaves the planner on.
  const bool enabled = context_allows && task_allows;
  py::object context_orchestrator = ctx.attr("orchestrator");
  py::object orchestrator = enabled ? context_orchestrator : py::none();
  // The message appears just when there was an orchestrator to switch off; a context without one
  // takes the fallback plan silently.
  if (!enabled && tw::truth(context_orchestrator))
    globals.log("info", "[Crawler] LLM planning disabled by context/task, using fallback plan");

  py::object url = task.attr("url");
  const bool has_cache = tw::truth(cache);
  // The store is asked before the planner is considered, so a stored plan is used even when LLM
  // planning is disabled.
  if (has_cache && !force_refresh) {
    py::object cached = cache.attr("load")(url);
    if (tw::truth(cached)) {
      globals.log("info", "[Crawler] Loaded plan_config from cache");
      return with_schemas(cached);
    }
  }
  // The old entry goes before planning starts. If the planner then raises, the next run finds no
  // outdated plan under this address.
  if (force_refresh && has_cache) cache.attr("remove")(url);

  if (!tw::truth(orchestrator)) {
    py::object plan = full_fallback_plan(items);
    if (has_cache) cache.attr("save")(url, plan);
    return with_schemas(plan);
  }

  py::object state = tw::truth(planning_state)
                         ? planning_state
                         : py::object(record({{"url", url}, {"title", py::str("")}, {"nodes", py::list()}}));
  py::object title = state.attr("get")("title");
  py::object state_url = state.attr("get")("url");
  // The sample is a Python slice and so counts characters, not bytes: a page of 25000 characters
  // is cut to its first 10000, and one of 400 goes in whole. An empty state address gives way to
  // the task's.
  py::dict summary = record({
      {"title", tw::truth(title) ? title : py::str("")},
      {"dom_for_planning", state},
      {"sample_html", html[py::slice(0, static_cast<Py_ssize_t>(kSampleHtmlChars), 1)]},
      {"url", tw::truth(state_url) ? state_url : url},
      {"limits", record({{"page_limit", pages}, {"item_limit", items}})},
  });
  py::object answer = orchestrator.attr("run_agent_with_tool_calls")(
      py::arg("goal") = task.attr("what"), py::arg("ctx") = ctx, py::arg("page_summary") = summary,
      py::arg("planning_mode") = true);
  py::object plan = answer.attr("get")("plan_config");
  // An answer without a usable plan is not an error. The minimal plan takes its place and is
  // stored below like a planned one.
  if (!tw::truth(plan)) plan = minimal_fallback_plan(items);
  if (has_cache && tw::truth(plan)) cache.attr("save")(url, plan);
  return with_schemas(plan);
}

// --- the run ---------------------------------------------------------------------------------------

py::dict scratch_keys(const py::object& plan) {
  py::object keys = tw::getattr_or(plan, "scratch_keys", py::none());
  return PyDict_Check(keys.ptr()) ? py::reinterpret_borrow<py::dict>(keys) : py::dict();
}

py::object scratch_entry(const py::object& exec_ctx, py::handle key) {
  // The default covers a key that was never written; the check below covers one stored as None.
  // Callers can therefore take the length without a test.
  py::object entry = exec_ctx.attr("scratchpad").attr("get")(key, py::list());
  return entry.is_none() ? py::object(py::list()) : entry;
}

// The first record's page gives the planner a detail-page DOM for later runs; only web pages are opened.
py::object first_detail_dom(const py::object& pages, const py::object& ctx, const py::object& task) {
  // No records means no page to open, and the run still finishes normally.
  if (!tw::truth(pages)) return py::none();
  py::object first = pages[py::int_(0)];
  py::object address = py::none();
  // The order sets the preference, and empty values are passed over: a record with an empty "url",
  // no "href" and a filled "link" is opened by its link.
  for (const char* key : {"url", "href", "link"}) {
    address = first.attr("get")(key);
    if (tw::truth(address)) break;
  }
  if (!tw::truth(address)) return py::none();
  py::object dom = py::none();
  py::object error;
  // This DOM is an extra. By now the records are collected, so a page that fails to load costs a
  // warning and a None here, not the whole run.
  const bool ok = tw::try_ordinary(
      [&] {
        if (!tw::is_web_address(address)) {
          globals.log("warning", "[Crawler] Skipping planning DOM for an address that is not a web page: " +
                                     tw::loggable_url(address));
          return;
        }
        globals.log("info", "[Crawler] Building planning DOM for first child: " + tw::loggable_url(address));
        dom = planning_dom(open_page(ctx, address, task), address);
      },
      &error);
  if (!ok) {
    globals.log("warning", "[Crawler] Failed to build planning DOM: " + tw::error_text(error));
    return py::none();
  }
  return dom;
}

// Runs in a fixed order: load, plan, load again, execute, collect, close. Both limits are
// converted first, so an unusable one fails before any page is opened.
py::object run(py::object self, py::object task_arg, py::object page_limit, py::object item_limit, py::object ctx) {
  py::int_ pages_limit = tw::truncate_to_int(page_limit, "page_limit");
  py::int_ items_limit = tw::truncate_to_int(item_limit, "item_limit");
  // The task may arrive as a coroutine and has to be resolved before its attributes are read.
  py::object task = globals.get("_await_if_coroutine")(task_arg);
  py::object url = task.attr("url");
  globals.log("info", "[CODDetailCrawler] Starting crawl for URL: " + tw::loggable_url(url));
  globals.log("info", "[CODDetailCrawler] What to crawl: " + tw::shown(task.attr("what")));
  globals.log("info",
              "[CODDetailCrawler] Page limit: " + tw::shown(pages_limit) + ", Item limit: " + tw::shown(items_limit));

  // This snapshot feeds the planner and is also returned as the result's `first`; the second open
  // does not replace it.
  py::object first = open_page(ctx, url, task);
  globals.log("info", "[Crawler] Opened first page: " + tw::loggable_url(first.attr("get")("url", "")));
  wait_after_open(ctx);

  py::object state = planning_dom(first, py::str(""));
  globals.log("info", "[Crawler] Generating plan from HTML... " + tw::loggable_url(state.attr("get")("url", "")) + " " +
                          field_text(state, "title"));
  py::object html = first.attr("get")("html");
  std::vector<py::object> answer;
  // Calling through `self` lets a Python subclass override the planning. Its return value can then
  // be anything iterable, hence the count check below before the three values are indexed.
  for (py::handle value : self.attr("_plan_from_html")(
           tw::truth(html) ? html : py::str(""), task, ctx,
           py::arg("page_limit") = pages_limit, py::arg("item_limit") = items_limit, py::arg("planning_state") = state))
    answer.push_back(py::reinterpret_borrow<py::object>(value));
  if (answer.size() != 3)
    tw::raise_error(PyExc_ValueError, "_plan_from_html must return 3 values (plan, list schema, detail schema), got " +
                                          std::to_string(answer.size()));
  const py::object& plan = answer[0];
  py::object strategy_type = plan.attr("strategy_type");
  globals.log("info", "[Crawler] Generated plan_config: strategy_type=" + tw::shown(strategy_type));

  globals.log("info", "[CODDetailCrawler] Re-opening start URL for execution...");
  // The steps act on the fetcher's browser, not on a snapshot, so the start page is loaded there
  // again before they run. The returned snapshot is used for the log line alone.
  py::object second = open_page(ctx, url, task);
  globals.log("info", "[CODDetailCrawler] Re-opened: " + tw::loggable_url(second.attr("get")("url", "")));
  wait_after_open(ctx);

  py::object fetcher = ctx.attr("fetcher");
  // The rounds and this method share this one context: records written to its scratchpad during
  // execution are read from it further down.
  py::object exec_ctx =
      globals.get("ExecContext")(py::arg("browser") = fetcher.attr("browser"), py::arg("fetcher") = fetcher);
  py::list reports;
  // A strategy type that is neither of the two runs no steps: the reports stay empty, and the
  // record lookup below falls to the "child_pages" branch.
  const bool list_only = strategy_type.equal(py::str("list_only"));
  const bool list_detail = !list_only && strategy_type.equal(py::str("list_detail"));
  if (list_only || list_detail) {
    py::object steps, error;
    if (!tw::try_ordinary(
            [&] {
              steps = self.attr(list_only ? "_execute_list_only" : "_execute_list_detail")(plan, pages_limit,
                                                                                           items_limit, ctx, exec_ctx);
            },
            &error)) {
      // A lost browser's error carries the records so far; they belong to this run's first page.
      py::object partial = tw::getattr_or(error, "partial_result", py::none());
      // Attaching the page is wrapped on its own so that a failure to set it cannot hide the
      // original error, which is rethrown next.
      if (!partial.is_none()) tw::try_ordinary([&] { partial.attr("first") = first; });
      tw::rethrow(error);
    }
    reports.attr("extend")(steps);
  }

  py::dict keys = scratch_keys(plan);
  py::object pages;
  if (list_only) {
    // A "list_items" entry in the plan's scratch keys wins over the list's `as_key`. The default
    // is evaluated in either case, so a list-only plan must have a list section.
    pages = scratch_entry(exec_ctx, keys.attr("get")("list_items", plan.attr("list").attr("as_key")));
    globals.log("info", "[Crawler] Collected " + std::to_string(py::len(pages)) + " items (list_only mode).");
  } else {
    // execute_list_detail picks its target key by this same lookup; change both together, or the
    // detail pages will not be found.
    pages = scratch_entry(exec_ctx, keys.attr("get")("child_pages", "child_pages"));
    globals.log("info", "[Crawler] Collected " + std::to_string(py::len(pages)) +
                            (list_detail ? " detail pages (list_detail mode)." : " items (unknown strategy type)."));
  }

  // Must come before the close, because it may open one more page through the same fetcher.
  py::object detail_dom = first_detail_dom(pages, ctx, task);
  fetcher.attr("close")();

  py::dict extras = record({{"schemas", record({{"list", answer[1]}, {"detail", answer[2]}})},
                            {"first_detail_dom_for_planning", detail_dom}});
  return globals.get("CrawlerResult")(py::arg("first") = first, py::arg("pages") = pages,
                                      py::arg("plan") = plan.attr("to_dict")(), py::arg("report") = reports,
                                      py::arg("extras") = extras);
}

}  // namespace

// The base class is read from the module, so register_contract has to run first. The planning and
// execution functions are bound as methods because `run` reaches them through `self`, which keeps
// each one open to overriding.
void register_cod_detail(py::module_& m) {
  tw::ClassBuilder(m, "CODDetailCrawler", py::make_tuple(m.attr("CrawlerStrategy")),
                   "Default Controller–Operator–Driver strategy for detail aggregation pages.")
      .attr("name", py::str("cod_detail"))
      .def("run", &run, py::arg("task"), py::kw_only(), py::arg("page_limit"), py::arg("item_limit"), py::arg("ctx"),
           "Plan the start page once, carry the plan out, and return the collected records.")
      .def("_plan_from_html", &plan_from_html, py::arg("html"), py::arg("task"), py::arg("ctx"), py::kw_only(),
           py::arg("page_limit"), py::arg("item_limit"), py::arg("planning_state") = py::none(),
           "Generate PlanConfig using Orchestrator.run_agent_with_tool_calls in planning mode.")
      .def("_execute_list_only", &execute_list_only, py::arg("plan_config"), py::arg("page_limit"),
           py::arg("item_limit"), py::arg("ctx"), py::arg("exec_ctx"),
           "List-only mode executes repeated caspen followed by pagination.")
      .def("_execute_list_detail", &execute_list_detail, py::arg("plan_config"), py::arg("page_limit"),
           py::arg("item_limit"), py::arg("ctx"), py::arg("exec_ctx"),
           "List-to-detail mode collects list items first, then visits detail pages.")
      .finish();
}

}  // namespace crawler
