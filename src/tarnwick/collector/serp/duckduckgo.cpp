// DuckDuckGo web search hits through a search-results provider's JSON API.
#include "provider.hpp"

namespace {
tarnwick::ModuleGlobals globals;
}  // namespace

PYBIND11_MODULE(duckduckgo, m) {
  m.doc() = "DuckDuckGo search hits through a search-results provider.";
  globals.bind(m);
  serp::import_frame(m);
  serp::register_provider_client(m, globals,
                                 {"DuckDuckGoSearchClient",
                                  "DuckDuckGo web search hits from a search-results provider's JSON API.",
                                  "duckduckgo",
                                  {"organic_results", "search_results", "results"},
                                  "DuckDuckGo",
                                  true,
                                  "start"});
}
