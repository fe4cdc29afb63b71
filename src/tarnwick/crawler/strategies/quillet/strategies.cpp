// The nine site strategies and the frame every one of them runs: open the start page through the fetcher,
// wait for it to render, run the site's own body on one execution context, and close the fetcher however
// the body ended. The bodies of JD and Taobao (paged cards) and Xiaohongshu and Douyin (one expanded page)
// live here too.
#include "quillet.hpp"

#include <climits>
#include <functional>
#include <string>

namespace quillet {
namespace {

struct Run {
  py::int_ page_limit;
  py::int_ item_limit;
  py::object ctx;
  py::object exec_ctx;
};

// What a body hands back to the frame.
struct Outcome {
  py::object pages;
  py::dict plan;
  py::dict report;
  py::dict extras;
};

struct Strategy;
using Body = Outcome (*)(const Strategy&, const Run&);

struct Strategy {
  const char* cls;
  const char* name;
  const char* start;  // what follows the bracketed class name in the start line
  Body body;          // nullptr: declared, not built yet
  const char* extractor = nullptr;
  const char* save_as = nullptr;
  const char* label = nullptr;  // site word of the single-page extraction line
  const char* note = nullptr;
};

std::string prefix(const Strategy& s) {
  return std::string("[") + s.cls + "] ";
}

void info(const Strategy& s, py::handle text) {
  log("info", line(prefix(s), text));
}

py::dict map_of(std::initializer_list<std::pair<const char*, py::object>> entries) {
  py::dict out;
  for (const auto& [key, value] : entries) out[key] = value;
  return out;
}

py::dict base_plan(const Strategy& s, const Run& run) {
  return map_of({{"strategy", py::str(s.name)}, {"page_limit", run.page_limit}, {"item_limit", run.item_limit}});
}

py::dict site_extras(const Strategy& s, std::size_t total) {
  return map_of({{"strategy", py::str(s.name)}, {"total_items", py::int_(total)}, {"note", py::str(s.note)}});
}

py::object call_extractor(const Strategy& s, const Run& run) {
  return globals.get(s.extractor)(run.exec_ctx, py::arg("item_limit") = run.item_limit, py::arg("save_as") = s.save_as);
}

py::object expand(const Run& run, const py::object& steps) {
  return run.ctx.attr("executor").attr("execute")(steps, run.exec_ctx);
}

py::object expand_steps(py::handle page_limit) {
  return globals.get("_build_expand_steps")(page_limit)[py::str("steps")];
}

// --- JD and Taobao: expand, read and merge each result page by cover, then click on -----------------------

Outcome paged_cards(const Strategy& s, const Run& run) {
  const long long item_limit = tw::clamp_int(run.item_limit, LLONG_MIN, LLONG_MAX);
  const long long page_limit = tw::clamp_int(run.page_limit, LLONG_MIN, LLONG_MAX);
  py::list all_items;
  long long page_count = 0;
  auto total = [&] { return static_cast<long long>(py::len(all_items)); };
  while (total() < item_limit && page_count < page_limit) {
    ++page_count;
    info(s, line("Processing page ", page_count));
    expand(run, expand_steps(py::int_(1)));
    const long long prev_count = total();
    py::object new_items = call_extractor(s, run);
    py::set covers;
    for (py::handle record : all_items) covers.add(record.attr("get")("cover"));
    for (py::handle record : new_items) {
      py::object cover = record.attr("get")("cover");
      if (!tw::truth(cover) || covers.contains(cover)) continue;
      all_items.append(record);
      covers.add(cover);
      if (total() >= item_limit) break;
    }
    info(s, line("Page ", page_count, ": found ", py::len(new_items), " items, added ", total() - prev_count,
                 " new, total unique: ", total()));
    if (total() >= item_limit) break;
    info(s, py::str("Trying next page..."));
    py::dict params = map_of({{"wait_after_click", py::int_(3000)}});
    py::object clicked = globals.get("op_click_next_page_jd_tb")(run.exec_ctx, params);
    py::object clicks = clicked[py::str("clicks")];
    if (clicks.equal(py::int_(0))) {
      info(s, py::str("No more pages"));
      break;
    }
  }
  info(s, line("Finished: ", total(), " items from ", page_count, " pages"));
  return Outcome{all_items, base_plan(s, run),
                 map_of({{"pages_crawled", py::int_(page_count)}, {"extracted_items", py::int_(total())}}),
                 site_extras(s, py::len(all_items))};
}

// --- Xiaohongshu and Douyin: one page, scrolled by op_expand, read once ------------------------------------

Outcome single_page(const Strategy& s, const Run& run) {
  py::object steps = expand_steps(run.page_limit);
  py::object expand_report = expand(run, steps);
  info(s, py::str("Expand (op_expand) finished"));
  py::object items = call_extractor(s, run);
  const std::size_t count = py::len(items);
  info(s, line("Extracted ", count, " ", s.label, " items from list page"));
  py::dict plan = base_plan(s, run);
  plan["expand_steps"] = steps;
  return Outcome{items, plan, map_of({{"expand", expand_report}, {"extracted_items", py::int_(count)}}),
                 site_extras(s, count)};
}

const Strategy kStrategies[] = {
    {"JDQuilletCrawler", "jd_quillet", "Starting JD quillet: ", &paged_cards, "extract_jd_list_items", "jd_items",
     nullptr, "pages 字段为京东商品结构化数据，无需后续 parser"},
    {"TBQuilletCrawler", "tb_quillet", "Starting TB quillet: ", &paged_cards, "extract_tb_list_items", "tb_items",
     nullptr, "pages 字段为淘宝商品结构化数据，无需后续 parser"},
    {"XHSQuilletCrawler", "xhs_quillet", "Starting XHS quillet: ", &single_page, "extract_xhs_list_items", "xhs_items",
     "XHS", "pages 字段为小红书笔记结构化数据，无需后续 parser"},
    {"DYQuilletCrawler", "dy_quillet", "Starting DY quillet: ", &single_page, "extract_dy_list_items", "dy_items", "DY",
     "pages 字段为抖音视频结构化数据，无需后续 parser"},
    {"AmazonQuilletCrawler", "amazon_quillet", "Starting: ", nullptr},
    {"JYSKQuilletCrawler", "jysk_quillet", "Starting: ", nullptr},
    {"XXXLutzATQuilletCrawler", "xxxlutz_at_quillet", "Starting: ", nullptr},
    {"VigFurnitureQuilletCrawler", "vigfurniture_quillet", "Starting: ", nullptr},
    {"VentureDesignQuilletCrawler", "venturedesign_quillet", "Starting: ", nullptr},
};

// --- the common frame ---------------------------------------------------------------------------------------

// A failing close is reported and swallowed; an interrupt in it still goes through.
void close_fetcher(const Strategy& s, const py::object& ctx) {
  py::object error;
  if (!tw::try_ordinary(
          [&] {
            ctx.attr("fetcher").attr("close")();
            info(s, py::str("Fetcher closed"));
          },
          &error))
    log("warning", line(prefix(s), "Error closing fetcher: ", tw::error_text(error)));
}

py::object open_and_run(const Strategy& s, Run& run, const py::object& task) {
  py::object fetcher = run.ctx.attr("fetcher");
  py::object first = fetcher.attr("open")(task.attr("url"), task.attr("options"));
  py::object html = first.attr("get")("html");
  const std::size_t html_chars = tw::truth(html) ? py::len(html) : 0;
  info(s, line("Opened page: ", tw::loggable_url(first.attr("get")("url", "")), " (html ", html_chars, " bytes)"));
  globals.get("_wait_after_open")(run.ctx, py::arg("seconds") = 10);
  run.exec_ctx = globals.get("ExecContext")(py::arg("browser") = fetcher.attr("browser"), py::arg("fetcher") = fetcher);
  const Outcome out = s.body(s, run);
  return globals.get("CrawlerResult")(py::arg("first") = first, py::arg("pages") = out.pages,
                                      py::arg("plan") = out.plan, py::arg("report") = out.report,
                                      py::arg("extras") = out.extras);
}

py::object run_strategy(const Strategy& s, py::object task_arg, py::object page_limit, py::object item_limit,
                        py::object ctx) {
  Run run{tw::int_argument(page_limit, "page_limit"), tw::int_argument(item_limit, "item_limit"), ctx, py::none()};
  if (!s.body)
    tw::raise_from(PyExc_NotImplementedError,
                   std::string(s.cls) + " (\"" + s.name + "\") is declared but not built yet", py::object());
  py::object task = globals.get("_await_if_coroutine")(task_arg);
  info(s, line(s.start, tw::loggable_url(task.attr("url"))));
  info(s, line("Target: ", task.attr("what")));
  info(s, line("Limits: page_limit=", run.page_limit, ", item_limit=", run.item_limit));
  py::object result;
  try {
    result = open_and_run(s, run, task);
  } catch (...) {
    // The run's failure is what the caller sees, after the fetcher is closed.
    close_fetcher(s, ctx);
    throw;
  }
  close_fetcher(s, ctx);
  return result;
}

}  // namespace

void register_strategies(py::module_& m) {
  for (const Strategy& s : kStrategies) {
    const Strategy* site = &s;
    tw::ClassBuilder(m, s.cls, py::make_tuple(m.attr("CrawlerStrategy")),
                     s.body ? "Site list strategy: the site's item records as `pages`."
                            : "Site list strategy, declared under its name; its run is not built yet.")
        .attr("name", py::str(s.name))
        .def(
            "run",
            [site](py::object self, py::object task, py::object page_limit, py::object item_limit, py::object ctx) {
              return run_strategy(*site, task, page_limit, item_limit, ctx);
            },
            py::arg("task"), py::kw_only(), py::arg("page_limit"), py::arg("item_limit"), py::arg("ctx"),
            "Open the task's page, walk the site's list and return its records; the fetcher is closed at the end.")
        .finish();
  }
}

}  // namespace quillet
