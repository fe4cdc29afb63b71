// The two search-results providers (bing, duckduckgo) as one client over a ProviderSpec per provider. Compiled
// once into tarnwick_serp_provider and linked by both modules.
#include "provider.hpp"

namespace serp {

namespace {

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/91.0.4472.124 "
    "Safari/537.36";

// Entries of `extra` merged into `params` in its order: a present name keeps its place.
void merge_extra_params(py::dict& params, py::handle extra) {
  if (!has(extra, "extra_params")) return;
  py::object more = py::reinterpret_borrow<py::object>(extra)[py::str("extra_params")];
  for (auto item : more.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    params[kv[0]] = kv[1];
  }
}

}  // namespace

void register_provider_client(py::module_& m, tw::ModuleGlobals& globals, const ProviderSpec& spec) {
  const tw::ModuleGlobals* g = &globals;  // the module's globals outlive every call
  tw::ClassBuilder client(m, spec.class_name, py::make_tuple(m.attr("BaseSearchClient")), spec.doc);

  client.def("_get_search_path", [](py::object self) -> py::object {
    py::object extra = self.attr("config").attr("extra");
    return has(extra, "search_path") ? py::object(extra[py::str("search_path")]) : py::object(py::str("/search"));
  });

  client.def(
      "_build_request_params",
      [spec, g](py::object self, py::object query, py::object page, py::object size, py::kwargs) {
        py::str q = tw::require_text(query, "query");
        py::int_ page_no = tw::truncate_to_int(page, "page");
        py::int_ page_size = tw::truncate_to_int(size, "size");
        py::object extra = self.attr("config").attr("extra");
        py::dict params;
        params["q"] = q;
        if (!spec.pages_on_request || has(extra, "support_pagination")) {
          params[spec.offset_key] = (page_no - py::int_(1)) * page_size;
          params["count"] = page_size;
        }
        merge_extra_params(params, extra);
        // Secret-named parameters (an API key among the extra ones) are masked in the log.
        g->log("debug", std::string(spec.label) + " 请求参数: " + masked_text(params));
        return params;
      },
      py::arg("query"), py::arg("page") = 1, py::arg("size") = 10);

  client.def("_build_request_headers", [](py::object) {
    py::dict headers;
    headers["User-Agent"] = kUserAgent;
    return headers;
  });

  const std::string qualname = std::string(spec.class_name) + "._parse_response";
  auto parse = [spec, g](py::dict data) {
    py::object hits = py::list();
    for (const char* key : spec.hit_keys) {
      py::object candidate = tw::map_get(data, key);
      if (tw::truth(candidate)) {
        hits = candidate;
        break;
      }
    }
    py::list results;
    collect_hits(*g, hits, results,
                 "解析 " + std::string(spec.label) + " 搜索结果失败: ", [&](py::handle entry, std::size_t position) {
                   py::dict fields;
                   fields["title"] = tw::map_get(entry, "title", py::str(""));
                   py::object link = tw::map_get(entry, "link");
                   fields["url"] = tw::truth(link) ? link : tw::map_get(entry, "url", py::str(""));
                   fields["snippet"] = tw::map_get(entry, "snippet", py::str(""));
                   fields["source"] = spec.source;
                   fields["rank"] =
                       has(entry, "position") ? tw::map_get(entry, "position") : py::object(py::int_(position));
                   fields["raw"] = entry;
                   return fields;
                 });
    g->log("debug", "解析 " + std::string(spec.label) + " 响应: 得到 " + std::to_string(py::len(results)) + " 条结果");
    return results;
  };
  coroutine_method(client, m, spec.class_name, "_parse_response",
                   py::cpp_function(
                       [parse, qualname](py::object self, py::object data) {
                         py::dict answer = tw::require_dict(data, "data");
                         return finished_coroutine([parse, answer] { return parse(answer); }, qualname);
                       },
                       py::arg("self"), py::arg("data")),
                   {{"self", "data"}, py::tuple()}, "The hits of one decoded answer; a malformed hit is skipped.");
  client.finish();
}

}  // namespace serp
