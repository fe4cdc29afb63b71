// The site strategy module: the site list extractors, page operators and strategies, one file each,
// registered here.
#include "quillet.hpp"

namespace quillet {
tw::ModuleGlobals globals;
}  // namespace quillet

PYBIND11_MODULE(quillet, m) {
  m.doc() = "Site list strategies and the page helpers they share.";
  quillet::globals.bind(m);
  tarnwick::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
  tarnwick::import_names(m, "urllib.parse", {"urljoin"});
  m.attr("time") = py::module_::import("time");
  tarnwick::import_names(m, "tarnwick.types", {"CrawlTask"});
  tarnwick::import_names(m, "tarnwick.crawler.crawler",
                         {"CrawlerStrategy", "CrawlerContext", "CrawlerResult", "_await_if_coroutine"});
  tarnwick::import_names(m, "tarnwick.actions.base", {"ExecContext"});
  tarnwick::bind_module_logger(m);
  quillet::register_open_wait(m);
  quillet::register_extractors(m);
  quillet::register_next_page(m);
  quillet::register_scroll(m);
  quillet::register_load_more(m);
  quillet::register_strategies(m);
}
