// The agent's own tools: keep a value in the run's scratchpad, read it back, and fetch a page through the
// context's fetcher for a compact answer. They hold no state and write no log; a missing fetcher is the
// one failure answered as a result, every other one propagates to the executor or agent that called them.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

// A fetched body is cut to this many characters (text) or bytes (bytes) before it reaches the model.
constexpr Py_ssize_t kBodyExcerpt = 64000;

py::dict tool_store_kv(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params, "params");
  py::object key = tw::param_required(p, "key");
  py::object value = tw::param_or(p, "value", py::none());
  ctx.attr("scratchpad")[key] = value;
  py::dict stored;
  stored[key] = value;
  py::dict result;
  result["ok"] = true;
  result["stored"] = stored;
  return result;
}

py::dict tool_get_kv(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params, "params");
  py::object key = tw::param_required(p, "key");
  py::dict result;
  result["key"] = key;
  result["value"] = ctx.attr("scratchpad").attr("get")(key);
  return result;
}

// Text and bytes are cut; any other body (None, a parsed object) is shown whole as its str().
py::object body_excerpt(const py::object& body) {
  if (PyUnicode_Check(body.ptr()) || PyBytes_Check(body.ptr())) return body[py::slice(0, kBodyExcerpt, 1)];
  return py::str(body);
}

py::dict tool_fetch_page(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params, "params");
  py::object fetcher = ctx.attr("fetcher");
  if (!tw::truth(fetcher)) {
    py::dict error;
    error["error"] = "fetcher_not_available";
    return error;
  }
  py::object url = tw::param_required(p, "url");
  py::object method = tw::param_or(p, "method", py::str("GET"));
  py::object response = fetcher.attr("fetch")(py::arg("url") = url, py::arg("method") = method);
  py::dict result;
  result["status"] = response.attr("status");
  result["headers"] = response.attr("headers");
  result["url"] = url;  // what was asked for, even when the response landed elsewhere
  result["body_excerpt"] = body_excerpt(response.attr("body"));
  return result;
}

}  // namespace

PYBIND11_MODULE(quorvel, m) {
  m.doc() = "Agent tool actions: tool_store_kv, tool_get_kv and tool_fetch_page.";
  tw::import_names(m, "tarnwick.actions.base", {"ActionSpec", "ExecContext"});
  tw::bind_module_logger(m);

  m.def("_tool_store_kv", &tool_store_kv, py::arg("ctx"), py::arg("params"),
        "Store params['value'] (None when absent) under params['key'] in the scratchpad.");
  m.def("_tool_get_kv", &tool_get_kv, py::arg("ctx"), py::arg("params"),
        "Read params['key'] from the scratchpad (None when absent).");
  m.def("_tool_fetch_page", &tool_fetch_page, py::arg("ctx"), py::arg("params"),
        "Fetch params['url'] through ctx.fetcher and answer its status, headers and a body excerpt.");

  py::list specs;
  specs.append(tw::action_spec_by_keyword(m, "tool_store_kv", "在智能体会话中存储一个键值到 scratchpad",
                                          {{"key", "str"}, {"value?", "any"}}, m.attr("_tool_store_kv")));
  specs.append(
      tw::action_spec_by_keyword(m, "tool_get_kv", "从 scratchpad 读取键值", {{"key", "str"}}, m.attr("_tool_get_kv")));
  specs.append(tw::action_spec_by_keyword(m, "tool_fetch_page", "使用注入的 Wendle 抓取页面并返回摘要",
                                          {{"url", "str"}, {"method?", "str"}}, m.attr("_tool_fetch_page")));
  m.attr("actions_agent_tools") = specs;
}
