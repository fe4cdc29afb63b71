// Page state shared by the paging strategies: the light snapshot summary, the compact log form, and the
// logical page counter kept in the page itself (window.__op_paginate_page). The counter is ours, not the
// address's, so a site that rewrites its address back to page 1 does not send every call to page 2 again.
#include "shared.hpp"
#include "tarnwick_actions_operators_pagination_js.hpp"

namespace pagination {
namespace {

py::str truncate_log_value(py::object value, py::object limit_arg) {
  const long long limit = tw::clamp_int(tw::truncate_to_int(limit_arg, "limit"), PY_SSIZE_T_MIN, PY_SSIZE_T_MAX);
  py::object text;
  const bool dumped = tw::try_ordinary([&] {
    text = py::module_::import("json").attr("dumps")(value, py::arg("ensure_ascii") = false,
                                                     py::arg("default") = py::module_::import("builtins").attr("str"));
  });
  if (!dumped) text = py::str(value);
  if (static_cast<long long>(py::len(text)) <= limit) return text;
  // text[:limit], with the interpreter's slicing (a negative limit counts from the end).
  PyObject* head = PySequence_GetSlice(text.ptr(), 0, static_cast<Py_ssize_t>(limit));
  if (!head) throw py::error_already_set();
  return py::str(py::reinterpret_steal<py::object>(head)) + py::str("...");
}

// int(value) of the first true-valued entry among `keys`, else 0.
py::object first_count(py::handle record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    py::object v = tw::map_get(record, key);
    if (tw::truth(v)) return py::int_(v);
  }
  return py::int_(0);
}

py::dict get_snapshot(py::object ctx) {
  py::object raw = py::dict();
  tw::try_ordinary([&] {
    py::object record = ctx.attr("browser").attr("get_saffrel")(py::arg("html") = false, py::arg("dom") = false);
    if (tw::truth(record) && tw::has_attr(record, "get")) raw = record;
  });
  py::dict summary;
  summary["raw"] = raw;
  // The page height stands in for the node count only when both counts are missing or zero.
  summary["nodes"] = first_count(raw, {"total_nodes", "nodes", "scroll_height"});
  py::object url = tw::map_get(raw, "url");
  summary["url"] = tw::truth(url) ? url : py::str("");
  summary["scroll_height"] = first_count(raw, {"scroll_height"});
  return summary;
}

// Page numbers stay Python integers: an address may carry a page number of any size.
void write_page_index(const py::object& ctx, const py::int_& page) {
  tw::try_ordinary([&] { ctx.attr("browser").attr("eval_js")("window.__op_paginate_page = " + tw::utf8(page) + ";"); });
}

py::int_ at_least_one(const py::int_& page) {
  return page < py::int_(1) ? py::int_(1) : page;
}

py::int_ get_or_init_page_index(py::object ctx, py::object default_arg) {
  const py::int_ fallback = tw::truncate_to_int(default_arg, "default");
  py::object stored = py::none();
  tw::try_ordinary([&] {
    py::object answer = ctx.attr("browser").attr("eval_js")(py::str(tarnwick::js::page_index_read));
    py::object page = tw::parse_page_json(tw::truth(answer) ? answer : py::str("{}")).attr("get")("page");
    if (PyLong_Check(page.ptr()) || PyFloat_Check(page.ptr())) stored = tw::truncate_to_int(page, "page");
  });
  if (!stored.is_none() && stored >= py::int_(1)) return stored;
  const py::int_ page = at_least_one(fallback);
  write_page_index(ctx, page);
  return page;
}

void set_page_index(py::object ctx, py::object page) {
  write_page_index(ctx, at_least_one(tw::truncate_to_int(page, "page")));
}

}  // namespace

void register_page_state(py::module_& m) {
  m.def("_truncate_log_value", &truncate_log_value, py::arg("value"), py::arg("limit") = 200,
        "Compact representation for verbose log payloads.");
  m.def("_get_snapshot", &get_snapshot, py::arg("ctx"), "获取轻量 DOM 快照，封装常用字段。");
  m.def("_get_or_init_page_index", &get_or_init_page_index, py::arg("ctx"), py::arg("default") = 1,
        "The page counter of the current document; an absent or unusable one is set to max(1, default).");
  m.def("_set_page_index", &set_page_index, py::arg("ctx"), py::arg("page"),
        "Stores max(1, page) as the page counter of the current document; failures are ignored.");
}

}  // namespace pagination
