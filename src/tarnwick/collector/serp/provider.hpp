// The two search-results provider clients (Bing, DuckDuckGo) are twins: one implementation, told apart by
// what ProviderSpec names.
#pragma once

#include "common.hpp"

namespace serp {

struct ProviderSpec {
  const char* class_name;
  const char* doc;
  const char* source;       // of every hit
  const char* hit_keys[3];  // where the hit list may stand, in the order tried
  const char* label;        // in the log lines: "Bing", "DuckDuckGo"
  bool pages_on_request;    // paging parameters only when config.extra holds "support_pagination"
  const char* offset_key;   // "offset" or "start"
};

// Builds the client class of `spec` in `m` (its BaseSearchClient, SearchResult and logger already imported).
void register_provider_client(py::module_& m, tw::ModuleGlobals& globals, const ProviderSpec& spec);

}  // namespace serp
