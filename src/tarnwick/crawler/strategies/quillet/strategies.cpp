// The nine site strategies and the frame every one of them runs: open the start page through the fetcher,
// wait for it to render, run the site's own body on one execution context, and close the fetcher however
// the body ended. The bodies of JD and Taobao (paged cards) and Xiaohongshu and Douyin (one expanded page)
// live here too.
#include "quillet.hpp"

#include <climits>
#include <functional>
#include <string>

namespace quillet {
// This file's own names: the module is compiled as one unit, and its files name their tables alike.
namespace strategies_parts {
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
  Body body;
  const char* extractor = nullptr;
  const char* save_as = nullptr;      // the first (or only) page's scratchpad key
  const char* label = nullptr;        // site word of the single-page extraction line
  const char* note = nullptr;         // extras "note"; the furniture shops have none
  const char* more_key = nullptr;     // scratchpad key of later pages
  const char* next_op = nullptr;      // next-page or load-more click
  const char* fallback_op = nullptr;  // tried when the click made none
};

std::string prefix(const Strategy& s) {
  return std::string("[") + s.cls + "] ";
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

py::object call_extractor(const Strategy& s, const Run& run, const char* save_as = nullptr) {
  return globals.get(s.extractor)(run.exec_ctx, py::arg("item_limit") = run.item_limit,
                                  py::arg("save_as") = save_as ? save_as : s.save_as);
}

py::object expand(const Run& run, const py::object& steps) {
  return run.ctx.attr("executor").attr("execute")(steps, run.exec_ctx);
}

py::object expand_steps(py::handle page_limit) {
  return globals.get("_build_expand_steps")(page_limit)[py::str("steps")];
}

// Appends the records of `more` whose cover is set and not yet in `pages`, in order, until `pages` holds
// `limit` records; returns how many it took.
long long merge_by_cover(py::list& pages, const py::object& more, long long limit) {
  py::set covers;
  for (py::handle record : pages) covers.add(record.attr("get")("cover"));
  long long added = 0;
  for (py::handle record : more) {
    if (static_cast<long long>(py::len(pages)) >= limit) break;
    py::object cover = record.attr("get")("cover");
    if (!tw::truth(cover) || covers.contains(cover)) continue;
    pages.append(record);
    covers.add(cover);
    ++added;
  }
  return added;
}

// --- JD and Taobao: expand, read and merge each result page by cover, then click on -----------------------

Outcome paged_cards(const Strategy& s, const Run& run) {
  const long long item_limit = tw::clamp_int(run.item_limit);
  const long long page_limit = tw::clamp_int(run.page_limit);
  py::list all_items;
  long long page_count = 0;
  auto total = [&] { return static_cast<long long>(py::len(all_items)); };
  while (total() < item_limit && page_count < page_limit) {
    ++page_count;
    globals.log("info", prefix(s), "Processing page ", page_count);
    expand(run, expand_steps(py::int_(1)));
    const long long prev_count = total();
    py::object new_items = call_extractor(s, run);
    merge_by_cover(all_items, new_items, item_limit);
    globals.log("info", prefix(s), "Page ", page_count, ": found ", py::len(new_items), " items, added ",
                total() - prev_count, " new, total unique: ", total());
    if (total() >= item_limit) break;
    globals.log("info", prefix(s), "Trying next page...");
    py::dict params = map_of({{"wait_after_click", py::int_(3000)}});
    py::object clicked = globals.get("op_click_next_page_jd_tb")(run.exec_ctx, params);
    py::object clicks = clicked[py::str("clicks")];
    if (clicks.equal(py::int_(0))) {
      globals.log("info", prefix(s), "No more pages");
      break;
    }
  }
  globals.log("info", prefix(s), "Finished: ", total(), " items from ", page_count, " pages");
  return Outcome{all_items, base_plan(s, run),
                 map_of({{"pages_crawled", py::int_(page_count)}, {"extracted_items", py::int_(total())}}),
                 site_extras(s, py::len(all_items))};
}

// --- Xiaohongshu and Douyin: one page, scrolled by op_expand, read once ------------------------------------

Outcome single_page(const Strategy& s, const Run& run) {
  py::object steps = expand_steps(run.page_limit);
  py::object expand_report = expand(run, steps);
  globals.log("info", prefix(s), "Expand (op_expand) finished");
  py::object items = call_extractor(s, run);
  const std::size_t count = py::len(items);
  globals.log("info", prefix(s), "Extracted ", count, " ", s.label, " items from list page");
  py::dict plan = base_plan(s, run);
  plan["expand_steps"] = steps;
  return Outcome{items, plan, map_of({{"expand", expand_report}, {"extracted_items", py::int_(count)}}),
                 site_extras(s, count)};
}

// --- Amazon: scroll, read and merge each result page by ASIN (else link), then click on ------------------

// A record's key: its trimmed "asin", else its trimmed "link"; a missing or null entry is "".
py::object amazon_key(py::handle record) {
  for (const char* field : {"asin", "link"}) {
    py::object value = record.attr("get")(field);
    if (value.is_none()) continue;
    py::object key = value.attr("strip")();
    if (tw::truth(key)) return key;
  }
  return py::str("");
}

void smart_scroll(const Run& run, long long repeat, long long wait_ms, long long stop_no_growth) {
  globals.get("_do_smart_scroll")(run.exec_ctx, py::arg("repeat") = repeat, py::arg("wait_ms") = wait_ms,
                                  py::arg("stop_no_growth") = stop_no_growth);
}

Outcome amazon_pages(const Strategy& s, const Run& run) {
  const long long item_limit = tw::clamp_int(run.item_limit);
  const long long page_limit = tw::clamp_int(run.page_limit);
  py::list pages;
  py::set seen_keys;
  long long page_count = 0;
  auto total = [&] { return static_cast<long long>(py::len(pages)); };
  while (total() < item_limit && page_count < page_limit) {
    ++page_count;
    globals.log("info", prefix(s), "Processing page ", page_count);
    smart_scroll(run, 15, 1200, 5);
    py::object new_items = call_extractor(s, run);
    const long long prev_len = total();
    for (py::handle record : new_items) {
      py::object key = amazon_key(record);
      if (!tw::truth(key) || seen_keys.contains(key)) continue;
      seen_keys.add(key);
      pages.append(record);
      if (total() >= item_limit) break;
    }
    globals.log("info", prefix(s), "Page ", page_count, ": found ", py::len(new_items), " items, added ",
                total() - prev_len, " new, total unique: ", total());
    if (total() >= item_limit) break;
    globals.log("info", prefix(s), "Trying next page...");
    py::object res = globals.get(s.next_op)(run.exec_ctx, map_of({{"wait_after_click", py::int_(3500)}}));
    py::object clicks = res.attr("get")("clicks", 0);
    if (clicks.equal(py::int_(0))) {
      globals.log("info", prefix(s), "Pagination stopped: ", res.attr("get")("stopped_reason", "unknown"));
      break;
    }
  }
  globals.log("info", prefix(s), "Finished: ", total(), " items from ", page_count, " pages");
  return Outcome{pages, base_plan(s, run),
                 map_of({{"pages_crawled", py::int_(page_count)}, {"extracted_items", py::int_(total())}}),
                 site_extras(s, py::len(pages))};
}

// --- JYSK, XXXLutz, VIG: the first page whole, then click (or fall back) for more, merged by cover ---------

py::list first_page(const Strategy& s, const Run& run, long long repeat, long long wait_ms, long long stop) {
  smart_scroll(run, repeat, wait_ms, stop);
  py::object items = call_extractor(s, run);
  // Taken whole and extended in place (every extractor returns a list).
  if (PyList_Check(items.ptr())) return py::reinterpret_borrow<py::list>(items);
  return py::list(items);
}

Outcome furniture_outcome(const Strategy& s, const Run& run, const py::list& pages) {
  return Outcome{pages, base_plan(s, run), map_of({{"extracted_items", py::int_(py::len(pages))}}),
                 map_of({{"strategy", py::str(s.name)}})};
}

Outcome click_for_more(const Strategy& s, const Run& run) {
  const long long item_limit = tw::clamp_int(run.item_limit);
  const long long page_limit = tw::clamp_int(run.page_limit);
  py::list pages = first_page(s, run, 20, 1500, 5);
  long long page_count = 1;
  while (static_cast<long long>(py::len(pages)) < item_limit && page_count < page_limit) {
    py::object res = globals.get(s.next_op)(run.exec_ctx, map_of({{"wait_after_click", py::int_(3000)}}));
    if (res.attr("get")("clicks", 0).equal(py::int_(0))) {
      if (!s.fallback_op) break;
      py::object appended = globals.get(s.fallback_op)(run.exec_ctx, map_of({{"wait_after_click", py::int_(3000)}}));
      if (!tw::truth(appended)) break;
    }
    ++page_count;
    smart_scroll(run, 15, 1200, 5);
    merge_by_cover(pages, call_extractor(s, run, s.more_key), item_limit);
  }
  return furniture_outcome(s, run, pages);
}

// --- Venture Design: scroll-load passes; a pass that brings nothing new moves the address's page on -------

Outcome scroll_for_more(const Strategy& s, const Run& run) {
  const long long item_limit = tw::clamp_int(run.item_limit);
  const long long page_limit = tw::clamp_int(run.page_limit);
  py::list pages = first_page(s, run, 25, 1800, 6);
  long long page_count = 1;
  auto scroll_params = [](long long repeat, long long wait_ms) {
    return map_of({{"repeat", py::int_(repeat)}, {"wait_ms", py::int_(wait_ms)}, {"stop_no_growth", py::int_(6)}});
  };
  while (static_cast<long long>(py::len(pages)) < item_limit && page_count < page_limit) {
    globals.get("op_scroll_load_venture")(run.exec_ctx, scroll_params(20, 1500));
    const long long added = merge_by_cover(pages, call_extractor(s, run, s.more_key), item_limit);
    if (added == 0) {
      py::object appended = globals.get(s.fallback_op)(run.exec_ctx, map_of({{"wait_after", py::int_(2000)}}));
      if (!tw::truth(appended)) break;
      globals.get("op_scroll_load_venture")(run.exec_ctx, scroll_params(15, 1200));
      merge_by_cover(pages, call_extractor(s, run, "venture_items_more2"), item_limit);
    }
    ++page_count;
  }
  return furniture_outcome(s, run, pages);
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
    {"AmazonQuilletCrawler", "amazon_quillet", "Starting: ", &amazon_pages, "extract_amazon_list_items", "amazon_items",
     nullptr, "pages 字段为亚马逊商品结构化数据，无需后续 parser", nullptr, "op_click_next_page_amazon"},
    {"JYSKQuilletCrawler", "jysk_quillet", "Starting: ", &click_for_more, "extract_jysk_list_items", "jysk_items",
     nullptr, nullptr, "jysk_items_more", "op_click_next_page_jysk"},
    {"XXXLutzATQuilletCrawler", "xxxlutz_at_quillet", "Starting: ", &click_for_more, "extract_xxxlutz_list_items",
     "xxxlutz_items", nullptr, nullptr, "xxxlutz_items_more", "op_click_next_page_xxxlutz",
     "op_load_more_via_url_param_xxxlutz"},
    {"VigFurnitureQuilletCrawler", "vigfurniture_quillet", "Starting: ", &click_for_more, "extract_vig_list_items",
     "vig_items", nullptr, nullptr, "vig_items_more", "op_click_next_page_vig", "op_load_more_via_url_param_vig"},
    {"VentureDesignQuilletCrawler", "venturedesign_quillet", "Starting: ", &scroll_for_more,
     "extract_venture_list_items", "venture_items", nullptr, nullptr, "venture_items_more", nullptr,
     "op_load_more_via_url_param_venture"},
};

// --- the common frame ---------------------------------------------------------------------------------------

// A failing close is reported and swallowed; an interrupt in it still goes through.
void close_fetcher(const Strategy& s, const py::object& ctx) {
  py::object error;
  if (!tw::try_ordinary(
          [&] {
            ctx.attr("fetcher").attr("close")();
            globals.log("info", prefix(s), "Fetcher closed");
          },
          &error))
    globals.log("warning", prefix(s), "Error closing fetcher: ", tw::error_text(error));
}

py::object open_and_run(const Strategy& s, Run& run, const py::object& task) {
  py::object fetcher = run.ctx.attr("fetcher");
  py::object first = fetcher.attr("open")(task.attr("url"), task.attr("options"));
  py::object html = first.attr("get")("html");
  const std::size_t html_chars = tw::truth(html) ? py::len(html) : 0;
  globals.log("info", prefix(s), "Opened page: ", tw::loggable_url(first.attr("get")("url", "")), " (html ", html_chars,
              " bytes)");
  globals.get("_wait_after_open")(run.ctx, py::arg("seconds") = 10);
  run.exec_ctx = globals.get("ExecContext")(py::arg("browser") = fetcher.attr("browser"), py::arg("fetcher") = fetcher);
  const Outcome out = s.body(s, run);
  return globals.get("CrawlerResult")(py::arg("first") = first, py::arg("pages") = out.pages,
                                      py::arg("plan") = out.plan, py::arg("report") = out.report,
                                      py::arg("extras") = out.extras);
}

py::object run_strategy(const Strategy& s, py::object task_arg, py::object page_limit, py::object item_limit,
                        py::object ctx) {
  Run run{tw::truncate_to_int(page_limit, "page_limit", "int"), tw::truncate_to_int(item_limit, "item_limit", "int"),
          ctx, py::none()};
  py::object task = globals.get("_await_if_coroutine")(task_arg);
  globals.log("info", prefix(s), s.start, tw::loggable_url(task.attr("url")));
  globals.log("info", prefix(s), "Target: ", task.attr("what"));
  globals.log("info", prefix(s), "Limits: page_limit=", run.page_limit, ", item_limit=", run.item_limit);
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
}  // namespace strategies_parts

void register_strategies(py::module_& m) {
  using namespace strategies_parts;
  for (const Strategy& s : kStrategies) {
    const Strategy* site = &s;
    tw::ClassBuilder(m, s.cls, py::make_tuple(m.attr("CrawlerStrategy")),
                     "Site list strategy: the site's item records as `pages`.")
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
