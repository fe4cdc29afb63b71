// The Taobao affiliate material search: one signed form request per search, signed as JD's gateway signs.
#include "common.hpp"

namespace tw = tarnwick;

namespace {

tw::ModuleGlobals globals;

const char* const kMethod = "taobao.tbk.dg.material.optional";
const char* const kVersion = "2.0";
constexpr int kDefaultSize = 20;

void init(py::object self, py::object config) {
  serp::init_gateway_client(globals, self, config);
  self.attr("adzone_id") = config.attr("default_params").attr("get")("adzone_id");
  if (!tw::truth(self.attr("adzone_id"))) tw::raise_error(PyExc_ValueError, "adzone_id is required for TBSearchClient");
}

py::dict request_params(py::object self, py::object query, py::object page, py::object size, py::kwargs kw) {
  py::str q = tw::require_text(query, "query");
  py::int_ page_no = tw::truncate_to_int(page, "page");
  py::int_ page_size = tw::truncate_to_int(size, "size");
  py::dict params;
  params["method"] = kMethod;
  params["app_key"] = self.attr("app_key");
  params["sign_method"] = "md5";
  params["timestamp"] = serp::gateway_timestamp(globals);
  params["v"] = kVersion;
  params["format"] = "json";
  params["q"] = q;
  params["page_no"] = page_no;
  params["page_size"] = page_size;
  params["adzone_id"] = self.attr("adzone_id");
  const std::pair<const char*, const char*> options[] = {{"price_from", "start_price"},
                                                         {"price_to", "end_price"},
                                                         {"has_coupon", "has_coupon"},
                                                         {"is_tmall", "is_tmall"},
                                                         {"sort", "sort"}};
  for (const auto& [option, key] : options) {
    // An option given as nothing is left out: the gateway would read "None" as a value.
    py::object value = tw::map_get(kw, option);
    if (!value.is_none()) params[key] = value;
  }
  return params;
}

py::dict request_headers(py::object) {
  return serp::gateway_headers();
}

// ---- search --------------------------------------------------------------------------------------------

py::dict signed_params(const tw::ModuleGlobals&, const py::object& self, const py::object& query,
                       const py::object& page, const py::object& size, const py::kwargs& kw) {
  py::dict params = self.attr("_build_request_params")(query, py::arg("page") = page, py::arg("size") = size, **kw);
  // Configured entries replace built ones in place; new keys are appended.
  for (auto item : py::reinterpret_borrow<py::object>(self.attr("config").attr("default_params")).attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    params[kv[0]] = kv[1];
  }
  params["sign"] = self.attr("_sign")(params, self.attr("app_secret"));
  return params;
}

const serp::GatewaySearch kSearch{&globals, "TB", "TBSearchClient.search", &signed_params};

// ---- answer ------------------------------------------------------------------------------------------------

const char* const kExtraKeys[] = {"item_id",     "category",  "price",    "volume",     "shop_title",     "coupon",
                                  "coupon_rate", "seller_id", "is_tmall", "commission", "commission_type"};

py::object result_of(py::handle item, std::size_t rank) {
  py::dict extra;
  for (const char* key : kExtraKeys)
    extra[key] = tw::map_get(item, key, std::string(key) == "is_tmall" ? py::handle(Py_False) : py::handle(Py_None));
  py::dict fields;
  fields["title"] = tw::map_get(item, "title", py::str(""));
  py::object click = tw::map_get(item, "click_url");
  fields["url"] = tw::truth(click) ? click : tw::map_get(item, "item_url", py::str(""));
  fields["snippet"] = tw::map_get(item, "white_image", py::str(""));
  fields["image"] = tw::map_get(item, "pict_url", py::str(""));
  fields["source"] = "taobao";
  fields["rank"] = py::int_(rank);
  fields["extra"] = extra;
  fields["raw"] = item;
  return serp::search_result(globals, fields);
}

py::list parse_items(const py::dict& data) {
  py::dict empty;
  py::object root = serp::get_or(data, "tbk_dg_material_optional_response", empty);
  py::object node = tw::map_get(root, "result_list", empty);
  py::object items = tw::map_get(node, "map_data", py::list());
  py::list results;
  if (!tw::truth(items)) {
    globals.log("debug", "TB API 原始响应: " + serp::json_shown(data, 800));
    if (serp::has(data, "error_response")) {
      py::object error = data["error_response"];
      py::object code = tw::map_get(error, "code");
      py::object message = serp::get_or(error, "msg", py::str("Unknown error"));
      globals.log("error", "TB API 错误 (code=" + tw::shown(code) + "): " + tw::shown(message));
      return results;
    }
    globals.log("warning",
                "TB API: 没有结果，total_results=" + tw::shown(tw::map_get(root, "total_results", py::int_(0))));
    return results;
  }
  std::size_t rank = 0;
  for (py::handle item : items) results.append(result_of(item, ++rank));
  globals.log("debug", "解析 TB 响应: 得到 " + std::to_string(py::len(results)) + " 条结果");
  return results;
}

py::list parse(const py::dict& data) {
  try {
    return parse_items(data);
  } catch (...) {
    py::error_already_set error = tw::python_error();
    if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_TypeError)) throw error;
    globals.log("error", "TB 解析出错: " + tw::error_text(error.value()));
    return py::list();
  }
}

py::object parse_response(py::object self, py::object data) {
  py::dict answer = tw::require_dict(data, "data");
  return serp::finished_coroutine([answer] { return parse(answer); }, "TBSearchClient._parse_response");
}

}  // namespace

PYBIND11_MODULE(taobao, m) {
  m.doc() = "The Taobao affiliate material search client.";
  globals.bind(m);
  serp::import_frame(m);
  m.attr("time") = py::module_::import("time");
  // The one platform request signature, JD's: both gateways sign the same way.
  py::object sign = py::module_::import("tarnwick.collector.serp.jd").attr("JDSearchClient").attr("__dict__")["_sign"];

  tw::ClassBuilder client(m, "TBSearchClient", py::make_tuple(m.attr("BaseSearchClient")),
                          "Searches the Taobao affiliate material search with signed form requests.");
  client.attr("METHOD", py::str(kMethod))
      .attr("VERSION", py::str(kVersion))
      .def_init(&init, py::arg("config"))
      .def("_get_search_path", [](py::object) { return py::str("/router/rest"); })
      .def("_build_request_params", &request_params, py::arg("query"), py::arg("page") = 1,
           py::arg("size") = kDefaultSize)
      .def("_build_request_headers", &request_headers)
      .attr("_sign", sign);
  serp::def_gateway_search(
      client, m, "TBSearchClient", &kSearch,
      "One page of items for `query` (options: price_from, price_to, has_coupon, is_tmall, sort).");
  serp::coroutine_method(client, m, "TBSearchClient", "_parse_response",
                         py::cpp_function(&parse_response, py::arg("self"), py::arg("data")),
                         {{"self", "data"}, py::tuple()}, "The items of one decoded answer as search hits.");
  client.finish();
}
