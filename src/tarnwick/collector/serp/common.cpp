// What every search client shares: the host imports, the request and result helpers, the error lines and the
// signed-gateway frame. Compiled once into tarnwick_serp_common and linked by the jd, taobao, hadrell, bing and
// duckduckgo modules.
#include "common.hpp"

#include <unordered_map>

namespace serp {

void import_frame(py::module_& m) {
  tw::import_names(m, "tarnwick.collector.base", {"BaseSearchClient", "SearchResult"});
  tw::import_names(m, "loguru", {"logger"});
}

py::handle key_text(const char* key) {
  // Keys are string literals: one interned str (with its hash) per literal, for the life of the module.
  static std::unordered_map<const char*, PyObject*> keys;
  auto found = keys.find(key);
  if (found != keys.end()) return found->second;
  PyObject* text = PyUnicode_InternFromString(key);
  if (!text) throw py::error_already_set();
  keys.emplace(key, text);
  return text;
}

py::object get_or(py::handle map, const char* key, py::handle fallback) {
  py::object value = tw::map_get(map, key);
  return tw::truth(value) ? value : py::reinterpret_borrow<py::object>(fallback);
}

bool has(py::handle map, const char* key) {
  const int found = PySequence_Contains(map.ptr(), key_text(key).ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

std::string json_shown(py::handle value, Py_ssize_t limit) {
  py::module_ json = py::module_::import("json");
  if (limit < 0) return tw::shown(json.attr("dumps")(value, py::arg("ensure_ascii") = false));
  // The encoder's lazy form writes the same text as json.dumps piece by piece, so only the head of a large
  // answer is ever written.
  py::object pieces = json.attr("JSONEncoder")(py::arg("ensure_ascii") = false).attr("iterencode")(value);
  py::list head;
  Py_ssize_t length = 0;
  for (py::handle piece : pieces) {
    head.append(piece);
    length += PyUnicode_GET_LENGTH(piece.ptr());
    if (length >= limit) break;
  }
  py::str text = py::str("").attr("join")(head);
  if (length > limit) text = tw::substring(text, 0, static_cast<std::size_t>(limit));
  return tw::shown(text);
}

std::string masked_text(py::handle params) {
  return tw::shown(tw::redact_secrets(params));
}

std::string masked_json(py::handle params) {
  return json_shown(tw::redact_secrets(params));
}

py::str gateway_timestamp(const tw::ModuleGlobals& globals) {
  py::module_ dt = py::module_::import("datetime");
  py::object china = dt.attr("timezone")(dt.attr("timedelta")(py::arg("hours") = 8));
  py::object now = globals.get("time").attr("time")();
  return dt.attr("datetime").attr("fromtimestamp")(now, china).attr("strftime")("%Y-%m-%d %H:%M:%S");
}

py::object search_result(const tw::ModuleGlobals& globals, const py::dict& fields) {
  return globals.get("SearchResult")(**fields);
}

void coroutine_method(tw::ClassBuilder& builder, py::module_& m, const char* cls_name, const char* name,
                      py::cpp_function call, const tw::CoroutineSignature& signature, const char* doc) {
  builder.attr(name,
               tw::coroutine_function(m, name, std::string(cls_name) + "." + name, std::move(call), signature, doc));
}

py::object finished_coroutine(std::function<py::object()> run, const std::string& qualname) {
  const std::size_t dot = qualname.rfind('.');
  const std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
  return tw::make_coroutine([run = std::move(run)] { return tw::Step::done(run()); }, name, qualname);
}

// ---- gateway searches --------------------------------------------------------------------------------------

py::dict gateway_headers() {
  py::dict headers;
  headers["User-Agent"] =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36";
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  return headers;
}

namespace {

struct Search {
  GatewaySearch spec;
  py::object self;
  py::object query;
};

// Runs one step of a search: an ordinary error is logged with its traceback and raised again.
template <typename F>
tw::Step logged(const Search& s, F&& step) {
  return tw::log_and_rethrow(std::forward<F>(step), [&](py::handle error) {
    s.spec.globals->log(tw::LogLevel("error").exception(error), s.spec.label, " 搜索出错: query=", s.query,
                        ", error=", tw::error_text(error));
  });
}

tw::Step parsed(const Search& s, const tw::Awaited& outcome) {
  return logged(s, [&] {
    py::object results = outcome.get();
    s.spec.globals->log("info", s.spec.label, " 搜索完成: query=", s.query, ", 返回 ", py::len(results), " 条结果");
    return tw::Step::done(results);
  });
}

tw::Step answered(const Search& s, const tw::Awaited& outcome) {
  return logged(s, [&] {
    py::object response = outcome.get();
    s.spec.globals->log("debug", s.spec.label, " 原始响应: ", json_shown(response, 800));
    return tw::Step::await_then(s.self.attr("_parse_response")(response),
                                [s](const tw::Awaited& result) { return parsed(s, result); });
  });
}

tw::Step posted(const Search& s, const py::object& page, const py::object& size, const py::kwargs& kw) {
  return logged(s, [&] {
    py::dict params = s.spec.signed_params(*s.spec.globals, s.self, s.query, page, size, kw);
    py::object post = s.self.attr("http_client")
                          .attr("post")(s.self.attr("_get_search_path")(), py::arg("data") = params,
                                        py::arg("headers") = s.self.attr("_build_request_headers")());
    return tw::Step::await_then(post, [s](const tw::Awaited& outcome) { return answered(s, outcome); });
  });
}

}  // namespace

void init_gateway_client(const tw::ModuleGlobals& globals, py::object self, py::object config) {
  globals.get("BaseSearchClient").attr("__init__")(self, config);
  py::object credential = config.attr("credential");
  self.attr("app_key") = credential.attr("api_key");
  self.attr("app_secret") = credential.attr("secret_key");
}

void def_gateway_search(tw::ClassBuilder& builder, py::module_& m, const char* cls_name, const GatewaySearch* spec,
                        const char* doc) {
  constexpr int kDefaultSize = 20;
  auto search = [spec](py::object self, py::object query, py::object page, py::object size, py::kwargs kw) {
    tw::require_text(query, "query");
    py::int_ page_no = tw::truncate_to_int(page, "page");
    py::int_ page_size = tw::truncate_to_int(size, "size");
    Search s{*spec, std::move(self), std::move(query)};
    return tw::make_coroutine([s, page_no, page_size, kw] { return posted(s, page_no, page_size, kw); }, "search",
                              spec->qualname);
  };
  coroutine_method(
      builder, m, cls_name, "search",
      py::cpp_function(search, py::arg("self"), py::arg("query"), py::arg("page") = 1, py::arg("size") = kDefaultSize),
      {{"self", "query", "page", "size"}, py::make_tuple(1, kDefaultSize), "kw"}, doc);
}

// ---- hit lists -------------------------------------------------------------------------------------------------

void collect_hits(const tw::ModuleGlobals& globals, py::handle hits, py::list& results,
                  const std::string& warning_prefix,
                  const std::function<py::dict(py::handle entry, std::size_t position)>& fields_of) {
  std::size_t position = 0;
  for (py::handle entry : hits) {
    ++position;
    py::object hit;
    py::object error;
    if (tw::try_ordinary([&] { hit = search_result(globals, fields_of(entry, position)); }, &error))
      results.append(hit);
    else
      globals.log("warning", warning_prefix + "item=" + tw::shown(entry) + ", error=" + tw::error_text(error));
  }
}

}  // namespace serp
