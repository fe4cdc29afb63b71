// URL-parameter paging: compute the next list page's address (from a template, or by setting the page
// parameter in the current query) and navigate there in the page. The current page number comes from the
// page counter; the address only seeds it when the page holds none.
#include "shared.hpp"

#include <vector>

namespace pagination {
namespace {

const char* const kDefaultNames[] = {"page", "p", "pg", "pn", "pageNo", "pageIndex", "offset", "start"};

py::dict url_result(bool attempted, const char* reason, const std::string& diagnostic) {
  return strategy_result("url_param", attempted, reason, diagnostic);
}

py::str text_or_empty(py::handle value) {
  return PyUnicode_Check(value.ptr()) ? py::str(value) : py::str("");
}

// The address of the page now: the page's own, else the snapshot's, else what the operator saw before.
py::str current_url(const py::object& ctx, const py::str& url_before) {
  py::str url("");
  tw::try_ordinary([&] {
    py::object href = ctx.attr("browser").attr("eval_js")("window.location.href");
    if (tw::truth(href)) url = text_or_empty(href);
  });
  if (tw::truth(url)) return url;
  url = text_or_empty(tw::map_get(globals().call("_get_snapshot", ctx), "url"));
  return tw::truth(url) ? url : url_before;
}

// Candidate page-parameter names: a list, or names separated by "|"; anything that leaves no name gives
// the default names.
std::vector<py::str> candidate_names(py::handle url_param) {
  std::vector<py::str> names;
  auto add = [&](py::handle piece) {
    py::str name = tw::strip(piece);
    if (tw::truth(name)) names.push_back(name);
  };
  if (PyList_Check(url_param.ptr())) {
    for (py::handle e : url_param) add(tw::truth(e) ? py::str(e) : py::str(""));
  } else if (PyUnicode_Check(url_param.ptr())) {
    for (py::handle piece : url_param.attr("split")("|")) add(piece);
  }
  if (names.empty())
    for (const char* name : kDefaultNames) names.emplace_back(name);
  return names;
}

// The first candidate whose first query value is a whole number of at least 1: its index, and the number.
bool page_in_query(const py::dict& query, const std::vector<py::str>& names, std::size_t& which, py::int_& page) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!query.contains(names[i])) continue;
    py::list values = query[names[i]];
    if (values.empty()) continue;
    py::int_ value;
    const bool whole = tw::try_ordinary([&] { value = tw::param_int(values[0], "page"); });
    if (whole && value >= py::int_(1)) {
      which = i;
      page = value;
      return true;
    }
  }
  return false;
}

py::dict do_url_param_paginate(py::object ctx, py::object params, py::object url_before_arg) {
  py::dict p = tw::require_param_map(params);
  py::str url_before = tw::require_text(url_before_arg, "url_before");
  py::object url_param = param(p, "url_param");
  py::object tmpl = param(p, "url_next_template");
  py::object increment_value = param(p, "url_increment");
  const py::int_ increment = tw::truth(increment_value) ? tw::param_int(increment_value, "url_increment") : py::int_(1);
  const long long wait_ms = tw::param_long(p, "wait_after_click", 2000);

  py::str url = current_url(ctx, url_before);
  if (!tw::truth(url)) return url_result(false, "no_url", "无法获取当前 URL，URL 参数翻页未执行");

  py::module_ parse = py::module_::import("urllib.parse");
  py::object parsed = py::none();
  py::dict query;
  py::object parse_error;
  if (!tw::try_ordinary(
          [&] {
            parsed = parse.attr("urlparse")(url);
            query = parse.attr("parse_qs")(parsed.attr("query"), py::arg("keep_blank_values") = true);
          },
          &parse_error)) {
    parsed = py::none();
    query = py::dict();
    globals().log("warning", "[_do_url_param_paginate] urlparse error: " + tw::error_text(parse_error));
  }

  const std::vector<py::str> names = candidate_names(url_param);
  // The name written back is the one whose value gave the page, so "?p=3" moves to "?p=4" rather than
  // gaining a second page parameter.
  std::size_t which = 0;
  py::int_ initial(1);
  if (!parsed.is_none()) page_in_query(query, names, which, initial);
  const py::object current = globals().call("_get_or_init_page_index", ctx, py::arg("default") = initial);
  const py::object next = current + increment;
  const py::str next_text(next);
  const std::string pages = tw::shown(current) + "→" + tw::shown(next_text);

  py::str new_url;
  if (PyUnicode_Check(tmpl.ptr()) && tmpl.contains("{page}")) {
    new_url = tmpl.attr("replace")("{page}", next_text);
  } else if (parsed.is_none()) {
    return url_result(false, "url_parse_error", "URL 解析失败，无法构造下一页 URL");
  } else {
    py::list value;
    value.append(next_text);
    query[names[which]] = value;
    py::object new_query = parse.attr("urlencode")(query, py::arg("doseq") = true);
    new_url = parse.attr("urlunparse")(py::make_tuple(parsed.attr("scheme"), parsed.attr("netloc"), parsed.attr("path"),
                                                      parsed.attr("params"), new_query, parsed.attr("fragment")));
  }
  globals().log("info", "[_do_url_param_paginate] current_url=" + tw::loggable_url(url) + ", page=" + pages +
                            ", new_url=" + tw::loggable_url(new_url));

  if (new_url.equal(url)) return url_result(false, "no_change", "新旧 URL 一致，未执行跳转（可能站点重写了 URL）");

  py::object assign_error;
  if (!tw::try_ordinary(
          [&] { ctx.attr("browser").attr("eval_js")("window.location.assign(" + tw::json_literal(new_url) + ");"); },
          &assign_error)) {
    globals().log(tw::LogLevel("warning").exception(assign_error),
                  "[_do_url_param_paginate] location.assign failed: ", tw::error_text(assign_error));
    return url_result(true, "assign_failed", "location.assign 执行失败: " + tw::error_text(assign_error));
  }
  globals().call("_set_page_index", ctx, next);
  tw::sleep_ms(globals(), static_cast<double>(wait_ms));
  return url_result(true, "success", "URL 翻页已执行: page " + pages);
}

}  // namespace

void register_url_param(py::module_& m) {
  m.def("_do_url_param_paginate", &do_url_param_paginate, py::arg("ctx"), py::arg("p"), py::arg("url_before"),
        "URL-parameter paging: navigate to the next page's address (template or page parameter) and advance\n"
        "the page counter. Returns {strategy, attempted, stopped_reason, diagnostic}.");
}

}  // namespace pagination
