// The JD union goods query: one signed form request per search, the goods of the answer as search hits.
#include "common.hpp"

namespace tw = tarnwick;

namespace {

tw::ModuleGlobals globals;

const char* const kMethod = "jd.union.open.goods.query";
const char* const kVersion = "1.0";
const char* const kProductHost = "item.jd.com";
constexpr int kDefaultSize = 20;

// ---- construction and request ----------------------------------------------------------------------------

void init(py::object self, py::object config) {
  serp::init_gateway_client(globals, self, config);
  self.attr("access_token") = config.attr("default_params").attr("get")("access_token");
  globals.log("info", "初始化 JDSearchClient: base_url=" + tw::loggable_url(config.attr("base_url")));
}

py::dict request_headers(py::object) {
  return serp::gateway_headers();
}

// The platform request signature: MD5 over secret + k1 + v1 + ... + secret (keys in code point order, values
// as str() writes them), upper-case hex.
py::str sign(py::object params, py::object app_secret) {
  tw::require_dict(params, "params");
  tw::require_text(app_secret, "app_secret");
  py::list pieces;
  pieces.append(app_secret);
  py::list keys = py::module_::import("builtins").attr("sorted")(params);
  for (py::handle key : keys) {
    pieces.append(py::str(key));
    pieces.append(py::str(params[key]));
  }
  pieces.append(app_secret);
  py::str text = py::str("").attr("join")(pieces);
  py::bytes data = text.attr("encode")("utf-8");
  return py::module_::import("hashlib").attr("md5")(data).attr("hexdigest")().attr("upper")();
}

py::dict biz_params(py::object self, py::object query, py::object page, py::object size, py::kwargs kw) {
  py::dict request;
  request["keyword"] = tw::require_text(query, "query");
  request["pageIndex"] = tw::truncate_to_int(page, "page");
  request["pageSize"] = tw::truncate_to_int(size, "size");
  const std::pair<const char*, const char*> kept[] = {{"price_from", "priceFrom"}, {"price_to", "priceTo"}};
  for (const auto& [option, key] : kept) {
    py::object value = tw::map_get(kw, option);
    if (!value.is_none()) request[key] = value;
  }
  const std::pair<const char*, const char*> flags[] = {{"has_coupon", "isCoupon"}, {"is_self", "isJD"}};
  for (const auto& [option, key] : flags) {
    py::object value = tw::map_get(kw, option);
    if (!value.is_none()) request[key] = py::int_(tw::truth(value) ? 1 : 0);
  }
  py::dict biz;
  biz["goodsReqDTO"] = request;
  return biz;
}

py::dict request_params(py::object self, py::object query, py::object page, py::object size, py::kwargs kw) {
  py::dict biz = self.attr("_build_biz_params")(query, page, size, **kw);
  py::dict params;
  params["method"] = kMethod;
  params["app_key"] = self.attr("app_key");
  params["timestamp"] = serp::gateway_timestamp(globals);
  params["v"] = kVersion;
  params["format"] = "json";
  params["sign_method"] = "md5";
  params["param_json"] = py::str(tw::json_compact(biz));
  py::object token = self.attr("access_token");
  if (tw::truth(token)) params["access_token"] = token;
  // A configured entry never replaces one the client built.
  for (auto item : py::reinterpret_borrow<py::object>(self.attr("config").attr("default_params")).attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (!params.contains(kv[0])) params[kv[0]] = kv[1];
  }
  return params;
}

// ---- search --------------------------------------------------------------------------------------------

py::dict signed_params(const tw::ModuleGlobals&, const py::object& self, const py::object& query,
                       const py::object& page, const py::object& size, const py::kwargs& kw) {
  py::dict params = self.attr("_build_request_params")(query, py::arg("page") = page, py::arg("size") = size, **kw);
  params["sign"] = self.attr("_sign")(params, self.attr("app_secret"));
  // Shown without the business map; every secret-named value, the access token included, as "***".
  py::dict shown = py::reinterpret_steal<py::dict>(PyDict_Copy(params.ptr()));
  if (shown.contains("param_json")) PyDict_DelItemString(shown.ptr(), "param_json");
  globals.log("debug", "JD 请求参数: " + serp::masked_json(shown));
  return params;
}

const serp::GatewaySearch kSearch{&globals, "JD", "JDSearchClient.search", &signed_params};

// ---- answer ------------------------------------------------------------------------------------------------

py::str product_url(py::object sku_id) {
  // A numeric id is written in decimal; anything but text, a whole number or nothing is refused.
  if (PyLong_Check(sku_id.ptr()) && !PyBool_Check(sku_id.ptr())) sku_id = py::str(sku_id);
  if (sku_id.is_none()) return py::str("");
  tw::require_text(sku_id, "sku_id");
  if (PyUnicode_GET_LENGTH(sku_id.ptr()) == 0) return py::str("");
  static py::handle prefix = py::str("https://" + std::string(kProductHost) + "/").release();
  return tw::join_text({prefix, sku_id, serp::key_text(".html")});
}

py::object picture(py::handle record) {
  py::dict empty;
  py::object info = serp::get_or(record, "imageInfo", empty);
  py::object images = serp::get_or(info, "imageList", empty);
  if (PyDict_Check(images.ptr())) {
    py::object urls = serp::get_or(images, "urlInfo", empty);
    py::object url = tw::map_get(urls, "url");
    return tw::truth(url) ? url : tw::map_get(info, "whiteImage", py::str(""));
  }
  if (PyList_Check(images.ptr()) && PyList_GET_SIZE(images.ptr()) > 0) {
    py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(images.ptr(), 0));
    if (!tw::truth(first)) first = empty;
    if (PyDict_Check(first.ptr())) return tw::map_get(serp::get_or(first, "urlInfo", first), "url", py::str(""));
  }
  return py::str("");
}

// "https://" in front of an address without a scheme, its leading slashes dropped ("//host/p", "host/p").
py::object with_scheme(py::object material) {
  if (!PyUnicode_Check(material.ptr())) {  // as Python would treat it (a number: AttributeError)
    if (tw::truth(material.attr("startswith")("http"))) return material;
    return py::str("https://") + material.attr("lstrip")("/");
  }
  if (PyUnicode_Tailmatch(material.ptr(), serp::key_text("http").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) return material;
  const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(material.ptr()));
  std::size_t start = 0;
  while (start < n && PyUnicode_READ_CHAR(material.ptr(), start) == '/') ++start;
  py::str rest = tw::substring(material, start, n);
  return tw::join_text({serp::key_text("https://"), rest});
}

py::object hit_url(py::handle record) {
  py::object material = serp::get_or(record, "materialUrl", py::str(""));
  if (tw::truth(material)) material = with_scheme(material);
  py::object fallback = product_url(tw::map_get(record, "skuId"));
  return tw::truth(material) ? material : fallback;
}

py::object result_of(py::handle cls, py::handle record, std::size_t rank) {
  py::dict empty;
  py::object prices = serp::get_or(record, "priceInfo", empty);
  py::object coupon = serp::get_or(record, "couponInfo", py::dict());
  py::dict extra;
  extra["sku_id"] = tw::map_get(record, "skuId");
  extra["price"] = tw::map_get(prices, "price");
  extra["lowest_price"] = tw::map_get(prices, "lowestPrice");
  extra["lowest_coupon_price"] = tw::map_get(prices, "lowestCouponPrice");
  extra["coupon_info"] = coupon;
  extra["shop_name"] = tw::map_get(serp::get_or(record, "shopInfo", empty), "shopName");
  extra["brand_name"] = tw::map_get(record, "brandName");
  py::dict fields;
  fields["title"] = tw::map_get(record, "skuName", py::str(""));
  fields["url"] = hit_url(record);
  fields["snippet"] = serp::get_or(serp::get_or(record, "documentInfo", empty), "document", py::str(""));
  fields["image"] = picture(record);
  fields["source"] = "jd";
  fields["rank"] = py::int_(rank);
  fields["extra"] = extra;
  fields["raw"] = record;
  return serp::search_result(globals, fields);
}

py::list parse(py::object self, py::dict data) {
  py::list results;
  globals.log("debug", "JD API 原始响应: " + serp::json_shown(data, 800));
  if (serp::has(data, "error_response")) {
    py::object error = data["error_response"];
    py::object message = tw::map_get(error, "zh_desc");
    if (!tw::truth(message)) message = tw::map_get(error, "sub_msg");
    globals.log("error",
                "JD API error_response: code=" + tw::shown(tw::map_get(error, "code")) + " msg=" + tw::shown(message));
    return results;
  }
  py::dict empty;
  py::object root = serp::get_or(data, "jd_union_open_goods_query_responce", py::none());
  if (!tw::truth(root)) root = serp::get_or(data, "jd_union_open_goods_query_response", empty);
  py::object result = serp::get_or(root, "queryResult", py::none());
  if (!tw::truth(result)) result = tw::map_get(root, "result");
  if (result.is_none()) {
    globals.log("warning", "JD API: 没有 queryResult/result 字段，resp_root=" + serp::json_shown(root));
    return results;
  }
  if (PyUnicode_Check(result.ptr())) {
    py::object decoded;
    if (!tw::try_ordinary([&] { decoded = py::module_::import("json").attr("loads")(result); }, &decoded)) {
      globals.log("error", "JD queryResult JSON 解析失败: " + tw::error_text(decoded));
      return results;
    }
    result = decoded;
  }
  if (!PyDict_Check(result.ptr())) {
    globals.log("error", "JD queryResult 类型异常: " + tw::type_name(result));
    return results;
  }
  std::string code = tw::shown(tw::map_get(result, "code"));
  if (code != "200") {
    globals.log("error", "JD 业务错误: code=" + code + ", message=" + tw::shown(tw::map_get(result, "message")));
    return results;
  }
  py::object node = serp::get_or(result, "data", empty);
  py::object goods = tw::map_get(node, "goodsResp");
  if (PyList_Check(goods.ptr())) {
  } else if (PyDict_Check(goods.ptr())) {
    py::list one;
    one.append(goods);
    goods = one;
  } else if (PyList_Check(tw::map_get(node, "goodsList").ptr())) {
    goods = tw::map_get(node, "goodsList");
  } else {
    globals.log("warning", "JD API: data 中未找到 goodsResp/goodsList，data=" + serp::json_shown(node, 400));
    return results;
  }
  py::object cls = self.attr("__class__");
  std::size_t rank = 0;
  for (py::handle record : goods) results.append(result_of(cls, record, ++rank));
  globals.log("debug", "解析 JD 响应: 得到 " + std::to_string(py::len(results)) + " 条结果");
  return results;
}

py::object parse_response(py::object self, py::object data) {
  py::dict answer = tw::require_dict(data, "data");
  return serp::finished_coroutine([self, answer] { return parse(self, answer); }, "JDSearchClient._parse_response");
}

}  // namespace

PYBIND11_MODULE(jd, m) {
  m.doc() = "The JD union goods query client.";
  globals.bind(m);
  serp::import_frame(m);
  m.attr("time") = py::module_::import("time");

  tw::ClassBuilder client(m, "JDSearchClient", py::make_tuple(m.attr("BaseSearchClient")),
                          "Searches the JD union goods query with signed form requests.");
  client.attr("METHOD", py::str(kMethod))
      .attr("VERSION", py::str(kVersion))
      .def_init(&init, py::arg("config"))
      .def("_get_search_path", [](py::object) { return py::str("/routerjson"); })
      .def("_build_request_headers", &request_headers)
      .def_static("_sign", &sign, py::arg("params"), py::arg("app_secret"),
                  "The platform request signature of `params` under `app_secret`: 32 upper-case hex digits.")
      .def("_build_biz_params", &biz_params, py::arg("query"), py::arg("page"), py::arg("size"))
      .def("_build_request_params", &request_params, py::arg("query"), py::arg("page") = 1,
           py::arg("size") = kDefaultSize);
  serp::def_gateway_search(client, m, "JDSearchClient", &kSearch,
                           "One page of goods for `query` (options: price_from, price_to, has_coupon, is_self).");
  serp::coroutine_method(client, m, "JDSearchClient", "_parse_response",
                         py::cpp_function(&parse_response, py::arg("self"), py::arg("data")),
                         {{"self", "data"}, py::tuple()}, "The goods of one decoded answer as search hits.");
  client
      .def_static("_build_product_url", &product_url, py::arg("sku_id"),
                  "The product page of a SKU id (text or a whole number); \"\" for none or \"\".")
      .finish();
}
