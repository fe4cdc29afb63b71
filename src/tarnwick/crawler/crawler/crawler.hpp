// Shared by the files of the crawl-service module.
#pragma once

#include "tarnwick/core.hpp"

#include <string>

namespace crawler {

namespace tw = tarnwick;

// The module's globals (logger, the sibling classes and functions), read at call time.
extern tw::ModuleGlobals globals;

// value.get(key, "") rendered as text: the snapshot fields shown in log lines.
inline std::string field_text(const py::object& record, const char* key) {
  return tw::shown(record.attr("get")(key, ""));
}

// The list rounds of a plan (rounds.cpp), bound as CODDetailCrawler's _execute_list_only and
// _execute_list_detail.
py::list execute_list_only(py::object self, py::object plan_config, py::object page_limit, py::object item_limit,
                           py::object ctx, py::object exec_ctx);
py::list execute_list_detail(py::object self, py::object plan_config, py::object page_limit, py::object item_limit,
                             py::object ctx, py::object exec_ctx);

void register_service(py::module_& m);
void register_cod_detail(py::module_& m);
void register_rounds(py::module_& m);

}  // namespace crawler
