// Bing web search hits through a search-results provider's JSON API.
#include "provider.hpp"

namespace {
tarnwick::ModuleGlobals globals;
}  // namespace

PYBIND11_MODULE(bing, m) {
  m.doc() = "Bing search hits through a search-results provider.";
  globals.bind(m);
  serp::import_frame(m);
  serp::register_provider_client(m, globals,
                                 {"BingSearchClient",
                                  "Bing web search hits from a search-results provider's JSON API.",
                                  "bing",
                                  {"web_results", "searchResults", "results"},
                                  "Bing",
                                  false,
                                  "offset"});
}
