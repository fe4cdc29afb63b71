// What the search clients share: the host frame they build on, reading answers the way the Python
// frame's own code would (dict.get, truth tests), argument checks, log lines and coroutine hooks.
// Compiled once, into the tarnwick_serp_common library that each client module links.
#pragma once

#include "tarnwick/core.hpp"

#include <string>

namespace serp {
namespace tw = tarnwick;

// Imports BaseSearchClient and SearchResult (tarnwick.collector.base) and loguru's `logger` into `m`.
void import_frame(py::module_& m);

// The interned str of a key literal.
py::handle key_text(const char* key);

// `map.get(key) or fallback` (tw::map_get reads the key).
py::object get_or(py::handle map, const char* key, py::handle fallback);
// `key in map`.
bool has(py::handle map, const char* key);

// json.dumps(value, ensure_ascii=False) with its default ", " and ": ", cut to `limit` code points, for a log.
std::string json_shown(py::handle value, Py_ssize_t limit = -1);
// str() of the map with secret-named keys masked, at every depth, for a log.
std::string masked_text(py::handle params);
// json_shown of the map with secret-named keys masked.
std::string masked_json(py::handle params);

// The current time in UTC+8, "%Y-%m-%d %H:%M:%S", from the module's late-bound `time.time()`: the platforms'
// gateways expect China time whatever the host's zone.
py::str gateway_timestamp(const tw::ModuleGlobals& globals);

// SearchResult(**fields) through the module's late-bound record class.
py::object search_result(const tw::ModuleGlobals& globals, const py::dict& fields);

// Attaches the coroutine method `name` of class `cls_name`: calling it calls `call` (argument checks there,
// so they fail at call time), which returns a native coroutine.
void coroutine_method(tw::ClassBuilder& builder, py::module_& m, const char* cls_name, const char* name,
                      py::cpp_function call, const tw::CoroutineSignature& signature, const char* doc);

// A coroutine that finishes at once with what `run` gives (a hook that never suspends).
py::object finished_coroutine(std::function<py::object()> run, const std::string& qualname);

// ---- the signed gateway searches (JD, Taobao) ------------------------------------------------------------

// The headers both gateways take: a browser's User-Agent and a form body.
py::dict gateway_headers();

// What tells the two gateway searches apart.
struct GatewaySearch {
  const tw::ModuleGlobals* globals;
  const char* label;     // in the log lines: "JD", "TB"
  const char* qualname;  // of the coroutine
  // The signed request map of one search (every step before the post; may log).
  py::dict (*signed_params)(const tw::ModuleGlobals& globals, const py::object& self, const py::object& query,
                            const py::object& page, const py::object& size, const py::kwargs& kw);
};

// The base constructor, then `app_key` and `app_secret` from config.credential.
void init_gateway_client(const tw::ModuleGlobals& globals, py::object self, py::object config);

// Attaches the coroutine method search(self, query, page=1, size=20, **kw). Its coroutine signs the request,
// posts it, logs the answer and parses it; any ordinary error on the way is logged with its traceback
// ("<label> 搜索出错: ...") and raised again, a cancellation passes unlogged. The arguments are checked when
// it is called, before the coroutine exists. `spec` must live as long as the module.
void def_gateway_search(tw::ClassBuilder& builder, py::module_& m, const char* cls_name, const GatewaySearch* spec,
                        const char* doc);

// ---- the provider and internal clients' hit lists ----------------------------------------------------------

// Appends to `results` one SearchResult per entry of `hits`, from fields_of(entry, position counted from 1);
// an entry whose fields or record fail is logged at warning ("<warning_prefix>item=<entry>, error=<error>")
// and skipped. A failure of the walk itself propagates, with the hits so far in `results`.
void collect_hits(const tw::ModuleGlobals& globals, py::handle hits, py::list& results,
                  const std::string& warning_prefix,
                  const std::function<py::dict(py::handle entry, std::size_t position)>& fields_of);

}  // namespace serp
