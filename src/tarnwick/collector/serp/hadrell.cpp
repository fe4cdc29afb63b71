// The internal search service: JSON requests, a fixed JSON envelope read strictly.
#include "common.hpp"

namespace tw = tarnwick;

namespace {

tw::ModuleGlobals globals;

py::object search_path(py::object self) {
  py::object extra = self.attr("config").attr("extra");
  if (!serp::has(extra, "search_path")) return py::str("/api/search");
  return tw::require_text_or_none(extra[py::str("search_path")], "search_path");
}

py::dict request_params(py::object self, py::object query, py::object page, py::object size, py::kwargs kw) {
  py::str q = tw::require_text(query, "query");
  py::int_ page_no = tw::truncate_to_int(page, "page");
  py::int_ page_size = tw::truncate_to_int(size, "size");
  py::object extra = self.attr("config").attr("extra");
  py::dict params;
  params["query"] = q;
  params["offset"] = (page_no - py::int_(1)) * page_size;
  params["limit"] = page_size;
  if (serp::has(extra, "extra_params")) {
    for (auto item : py::object(extra[py::str("extra_params")]).attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      params[kv[0]] = kv[1];
    }
  }
  for (const char* key : {"filter", "sort"})
    if (kw.contains(key)) params[key] = kw[key];
  globals.log("debug", "内部搜索请求参数: " + serp::masked_text(params));
  return params;
}

py::dict request_headers(py::object self) {
  py::object credential = self.attr("config").attr("credential");
  py::object token = credential.attr("token");
  py::object api_key = credential.attr("api_key");
  py::dict headers;
  headers["Content-Type"] = "application/json";
  if (tw::truth(token)) headers["Authorization"] = py::str("Bearer ") + py::str(token);
  if (tw::truth(api_key)) headers["X-API-Key"] = api_key;
  return headers;
}

py::list parse(const py::dict& data) {
  py::list results;
  py::object error;
  const bool read = tw::try_ordinary(
      [&] {
        py::object code = tw::map_get(data, "code");
        if (!code.equal(py::int_(0))) {
          globals.log("warning", "内部搜索服务返回错误: code=" + tw::shown(code) +
                                     ", message=" + tw::shown(tw::map_get(data, "message")));
          return;
        }
        py::object node = tw::map_get(data, "data", py::dict());
        py::object items = tw::map_get(node, "items", py::list());
        serp::collect_hits(globals, items, results,
                           "解析内部搜索结果失败: ", [](py::handle entry, std::size_t position) {
                             py::dict fields;
                             fields["title"] = tw::map_get(entry, "title", py::str(""));
                             fields["url"] = tw::map_get(entry, "url", py::str(""));
                             fields["snippet"] = tw::map_get(entry, "snippet", py::str(""));
                             fields["source"] = "internal";
                             fields["rank"] = py::int_(position);
                             fields["raw"] = entry;
                             return fields;
                           });
        globals.log("debug", "解析内部搜索响应: 得到 " + std::to_string(py::len(results)) + " 条结果");
      },
      &error);
  if (!read) globals.log(tw::LogLevel("error").exception(error), "解析内部搜索响应异常: error=", tw::error_text(error));
  return results;
}

py::object parse_response(py::object self, py::object data) {
  py::dict answer = tw::require_dict(data, "data");
  return serp::finished_coroutine([answer] { return parse(answer); }, "HadrellClient._parse_response");
}

}  // namespace

PYBIND11_MODULE(hadrell, m) {
  m.doc() = "The internal search service client.";
  globals.bind(m);
  serp::import_frame(m);

  tw::ClassBuilder client(m, "HadrellClient", py::make_tuple(m.attr("BaseSearchClient")),
                          "Searches the self-hosted internal search service over JSON.");
  client.def("_get_search_path", &search_path)
      .def("_build_request_params", &request_params, py::arg("query"), py::arg("page") = 1, py::arg("size") = 10)
      .def("_build_request_headers", &request_headers);
  serp::coroutine_method(client, m, "HadrellClient", "_parse_response",
                         py::cpp_function(&parse_response, py::arg("self"), py::arg("data")),
                         {{"self", "data"}, py::tuple()},
                         "The hits of one decoded answer; malformed hits are skipped, a broken answer gives the "
                         "hits so far.");
  client.finish();
}
