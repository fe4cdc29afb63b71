// The agent strategy "ulmaro": open the start page once, hand the goal and a short page summary to the
// orchestrator's tool-calling agent, and return what the agent kept in its scratchpad. The strategy plans
// nothing and enforces no limit itself: the limits reach the agent only as words in the goal and numbers
// in the summary. It writes no log.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

constexpr Py_ssize_t kSampleHtmlChars = 10000;
constexpr Py_ssize_t kFallbackHtmlChars = 8000;

tw::ModuleGlobals globals;

py::object first_chars(const py::object& html, Py_ssize_t n) {
  return tw::truth(html) ? html[py::slice(0, n, 1)] : py::object(py::str(""));
}

// `value`, else `fallback` (a value that is not truthy gives the fallback).
py::object or_else(py::object value, py::object fallback) {
  return tw::truth(value) ? value : fallback;
}

py::str goal_text(const py::object& task, const py::int_& pages, const py::int_& items) {
  py::str what = tw::require_text(task.attr("what"), "task.what");
  py::list parts;
  parts.append(what);
  parts.append(py::str("（请在不超过 "));
  parts.append(py::str(pages));
  parts.append(py::str(" 页、约 "));
  parts.append(py::str(items));
  parts.append(py::str(" 条数据的前提下完成采集） crawl: "));
  parts.append(py::str(task.attr("url")));
  return py::str("").attr("join")(parts);
}

py::dict limits_map(const py::int_& pages, const py::int_& items) {
  py::dict limits;
  limits["page_limit"] = pages;
  limits["item_limit"] = items;
  return limits;
}

// The light DOM the agent plans with: the snapshot's own, else its address and title with no nodes.
py::object planning_state(const py::object& snapshot) {
  py::object dom = snapshot.attr("get")("dom_serialized");
  if (tw::truth(dom)) return dom;
  py::dict state;
  state["url"] = snapshot.attr("get")("url", "");
  state["title"] = snapshot.attr("get")("title", "");
  state["nodes"] = py::list();
  return state;
}

py::dict page_summary(const py::object& state, const py::object& snapshot, const py::object& task,
                      const py::int_& pages, const py::int_& items) {
  py::dict summary;
  summary["title"] = or_else(state.attr("get")("title"), py::str(""));
  summary["dom_for_planning"] = state;
  summary["sample_html"] = first_chars(snapshot.attr("get")("html"), kSampleHtmlChars);
  summary["url"] = or_else(state.attr("get")("url"), task.attr("url"));
  summary["limits"] = limits_map(pages, items);
  return summary;
}

py::dict fallback_page(const py::object& snapshot) {
  py::dict page;
  page["url"] = snapshot.attr("get")("url");
  page["title"] = snapshot.attr("get")("title");
  page["html"] = first_chars(snapshot.attr("get")("html"), kFallbackHtmlChars);
  return page;
}

struct AgentPages {
  py::object child_key;
  py::object pages;
};

// The records the agent stored under its child key, else under "child_pages"; the key reported stays the
// one the agent named.
AgentPages agent_pages(const py::object& agent) {
  py::object scratchpad = or_else(agent.attr("get")("scratchpad"), py::dict());
  py::object child_key = or_else(scratchpad.attr("get")("child_key"), py::str("child_pages"));
  py::object pages =
      or_else(scratchpad.attr("get")(child_key), or_else(scratchpad.attr("get")("child_pages"), py::list()));
  return {child_key, pages};
}

py::dict extras_map(const py::object& agent, const py::object& child_key, const py::int_& pages,
                    const py::int_& items) {
  py::dict extras;
  extras["agent_final"] = agent.attr("get")("final");
  extras["agent_observations"] = agent.attr("get")("observations", py::list());
  extras["agent_timeout"] = agent.attr("get")("timeout", false);
  extras["agent_child_key"] = child_key;
  extras["agent_pages_visited"] = 1;
  extras["limits"] = limits_map(pages, items);
  return extras;
}

py::object run(py::object self, py::object task, py::object page_limit, py::object item_limit, py::object ctx) {
  const py::int_ pages_limit = tw::truncate_to_int(page_limit, "page_limit");
  const py::int_ items_limit = tw::truncate_to_int(item_limit, "item_limit");
  py::str goal = goal_text(task, pages_limit, items_limit);

  py::object fetcher = ctx.attr("fetcher");
  py::object snapshot;
  py::object agent;
  AgentPages found;
  try {
    snapshot = fetcher.attr("open")(task.attr("url"), task.attr("options"));
    py::object state = planning_state(snapshot);
    py::dict summary = page_summary(state, snapshot, task, pages_limit, items_limit);
    agent = ctx.attr("orchestrator")
                .attr("run_agent_with_tool_calls")(py::arg("goal") = goal, py::arg("ctx") = ctx,
                                                   py::arg("page_summary") = summary);
    found = agent_pages(agent);
    if (!tw::truth(found.pages)) {
      py::list only;
      only.append(fallback_page(snapshot));
      found.pages = only;
    }
  } catch (...) {
    // The browser is released on every path; a failing close must not hide why the run failed.
    tw::try_ordinary([&] { fetcher.attr("close")(); });
    throw;
  }
  fetcher.attr("close")();

  return globals.get("CrawlerResult")(py::arg("first") = snapshot, py::arg("pages") = found.pages,
                                      py::arg("plan") = py::none(), py::arg("report") = py::none(),
                                      py::arg("extras") = extras_map(agent, found.child_key, pages_limit, items_limit));
}

}  // namespace

PYBIND11_MODULE(ulmaro, m) {
  m.doc() = "The agent plan-and-execute crawl strategy \"ulmaro\".";
  globals.bind(m);
  tw::import_names(m, "tarnwick.crawler.crawler", {"CrawlerStrategy", "CrawlerContext", "CrawlerResult"});
  tw::bind_module_logger(m);

  tw::ClassBuilder(m, "UlmaroCrawler", py::make_tuple(m.attr("CrawlerStrategy")),
                   "Hands a crawl task to the orchestrator's tool-calling agent and returns what it stored.")
      .attr("name", py::str("ulmaro"))
      .def("run", &run, py::arg("task"), py::kw_only(), py::arg("page_limit"), py::arg("item_limit"), py::arg("ctx"),
           "Open the start page, let the agent crawl, and return its stored pages (or the start page).")
      .finish();
}
