// The site strategy module: the site list extractors, page operators and strategies, one file each,
// registered here.
#include "quillet.hpp"

namespace quillet {
tw::ModuleGlobals globals;
}  // namespace quillet

PYBIND11_MODULE(quillet, m) {
  m.doc() = "Site list strategies and the page helpers they share.";
  quillet::globals.bind(m);
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Any", "Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
  m.attr("urljoin") = py::module_::import("urllib.parse").attr("urljoin");
  m.attr("time") = py::module_::import("time");
  m.attr("CrawlTask") = py::module_::import("tarnwick.types").attr("CrawlTask");
  py::module_ crawler = py::module_::import("tarnwick.crawler.crawler");
  for (const char* name : {"CrawlerStrategy", "CrawlerContext", "CrawlerResult", "_await_if_coroutine"})
    m.attr(name) = crawler.attr(name);
  m.attr("ExecContext") = py::module_::import("tarnwick.actions.base").attr("ExecContext");
  tarnwick::bind_module_logger(m);
  quillet::register_open_wait(m);
  quillet::register_extractors(m);
  quillet::register_next_page(m);
  quillet::register_scroll(m);
  quillet::register_load_more(m);
  quillet::register_strategies(m);
}
