// Link and item collection: op_collect_links reads one list page through the host's "collect_links"
// template into absolute links or item records; op_filter_links post-processes a stored link list. Both
// resolve links as urljoin does and keep only what the host's accept_url accepts.
#include "tarnwick/core.hpp"
#include "tarnwick/links.hpp"

#include <string>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

// The parameters of op_collect_links, in the order they are read.
struct CollectRequest {
  py::object item_selector;
  py::object link_selector;
  py::object attr;
  py::list attrs;
  py::list text_selectors;
  std::string mode;  // "links" or "items"
  py::object iframe_selector;
  bool same_host_only = false;
  py::object host_mode;
  py::object require_substring;
  py::object max_items;
  bool dedupe = true;
  bool allow_root_fallback = true;
  bool verify_only = false;
  bool append = false;
};

bool flag(const py::dict& p, const char* key, bool fallback) {
  return tw::truth(tw::param_or(p, key, py::bool_(fallback)));
}

// The item selector, falling back to the older "list_selector" and then to every anchor.
py::object item_selector(const py::dict& p) {
  py::object selector = tw::param_or(p, "item_selector", py::none());
  const char* key = "item_selector";
  if (!tw::truth(selector)) {
    selector = tw::param_or(p, "list_selector", py::none());
    key = "list_selector";
  }
  if (!tw::truth(selector)) return py::str("a");
  return tw::require_text(selector, key);
}

// "links" or "items"; "auto" (also any other value) asks for items when attributes or texts are wanted.
std::string settle_mode(py::handle mode, const py::list& attrs, const py::list& text_selectors) {
  tw::require_text_or_none(mode, "mode");
  if (PyUnicode_Check(mode.ptr())) {
    const py::str text = py::reinterpret_borrow<py::str>(mode);
    if (text.equal(py::str("links"))) return "links";
    if (text.equal(py::str("items"))) return "items";
  }
  return attrs.empty() && text_selectors.empty() ? "links" : "items";
}

CollectRequest read_collect_request(const py::dict& p) {
  CollectRequest r;
  r.item_selector = item_selector(p);
  r.link_selector = tw::param_or(p, "link_selector", py::none());
  r.attr = tw::param_text_or_none(p, "attr", py::str("href"));
  r.attrs = tw::clean_text_list(tw::param_or(p, "attrs", py::list()));
  r.text_selectors = tw::clean_text_list(tw::param_or(p, "text_selectors", py::list()));
  r.mode = settle_mode(tw::param_or(p, "mode", py::str("auto")), r.attrs, r.text_selectors);
  r.iframe_selector = tw::param_or(p, "iframe_selector", py::none());
  r.same_host_only = flag(p, "same_host_only", r.mode == "links");
  r.host_mode = tw::param_or(p, "host_mode", py::str("registrable"));
  r.require_substring = tw::param_or(p, "require_substring", py::none());
  r.max_items = tw::param_or(p, "max_items", py::none());
  r.dedupe = flag(p, "dedupe", true);
  r.allow_root_fallback = flag(p, "allow_root_fallback", true);
  r.verify_only = flag(p, "verify_only", false);
  r.append = flag(p, "append", false);
  return r;
}

py::dict template_params(const CollectRequest& r) {
  py::dict js;
  js["item_selector"] = r.item_selector;
  js["link_selector"] = r.link_selector;
  js["attr"] = r.attr;
  js["attrs"] = r.attrs;
  js["text_selectors"] = r.text_selectors;
  js["iframe_selector"] = r.iframe_selector;
  js["allow_root_fallback"] = py::bool_(r.allow_root_fallback);
  js["max_items"] = r.max_items;
  js["mode"] = py::str(r.mode);
  return js;
}

// Stores `added` under `key`: in place of what it held, or after it (a new list) in append mode.
void store(const py::object& scratchpad, const py::object& key, const py::list& added, bool append) {
  scratchpad[key] = append ? tw::appended(scratchpad.attr("get")(key), added) : added;
}

py::object first_five(const py::list& entries) {
  return entries[py::slice(0, 5, 1)];
}

py::dict store_links(const py::object& ctx, const py::dict& p, const CollectRequest& r, const py::list& urls) {
  py::object key = tw::param_or(p, "as", py::str("links"));
  py::dict result;
  result["mode"] = "links";
  result["count"] = urls.size();
  result["as"] = key;
  if (r.verify_only) {
    result["samples"] = first_five(urls);
    result["verify_only"] = true;
    return result;
  }
  store(ctx.attr("scratchpad"), key, urls, r.append);
  return result;
}

py::dict store_items(const py::object& ctx, const py::dict& p, const CollectRequest& r, const tw::ItemRecords& found) {
  py::object items_key = tw::param_or(p, "as", py::str("items"));
  py::object links_key = tw::param_or(p, "links_as", py::str("links"));
  py::dict result;
  result["mode"] = "items";
  result["count"] = found.items.size();
  result["as"] = items_key;
  result["links"] = found.links.size();
  result["links_as"] = links_key;
  if (r.verify_only) {
    result["samples"] = first_five(found.items);
    result["verify_only"] = true;
    return result;
  }
  py::object scratchpad = ctx.attr("scratchpad");
  if (r.append) {
    // Both earlier values are read before either key is written, so one key named twice ends as the links.
    py::object earlier_items = scratchpad.attr("get")(items_key);
    py::object earlier_links = scratchpad.attr("get")(links_key);
    scratchpad[items_key] = tw::appended(earlier_items, found.items);
    scratchpad[links_key] = tw::appended(earlier_links, found.links);
  } else {
    scratchpad[items_key] = found.items;
    scratchpad[links_key] = found.links;
  }
  return result;
}

py::dict op_collect_links(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals, "op_collect_links", p);
  const CollectRequest r = read_collect_request(p);
  const tw::LinkFilter filter =
      tw::prepare_link_filter(globals, ctx, r.require_substring, r.same_host_only, r.host_mode);
  py::list raw = tw::as_list(ctx.attr("run_js_template")("collect_links", template_params(r)));

  tw::EntryLimit limit(r.max_items);
  // The form of the answer decides the path, whatever mode was asked for.
  if (!raw.empty() && !PyDict_Check(py::object(raw[0]).ptr())) {
    py::list urls = tw::filter_links(tw::link_candidates(raw, true), filter, r.dedupe, limit);
    return store_links(ctx, p, r, urls);
  }
  const tw::ItemRecords found = tw::item_records(raw, filter.base_url, &filter, r.dedupe, limit);
  return store_items(ctx, p, r, found);
}

py::dict op_filter_links(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals, "op_filter_links", p);
  py::object source_key = tw::param_text_or_none(p, "from", py::str("links"));
  const bool same_host_only = flag(p, "same_host_only", false);
  py::object host_mode = tw::param_or(p, "host_mode", py::str("registrable"));
  py::object require_substring = tw::param_or(p, "require_substring", py::none());
  const bool dedupe = flag(p, "dedupe", true);
  tw::EntryLimit limit(tw::param_or(p, "max_items", py::none()));
  py::object key = tw::param_or(p, "as", py::str("filtered_links"));

  py::object scratchpad = ctx.attr("scratchpad");
  py::list source = tw::as_list(scratchpad.attr("get")(source_key));
  const tw::LinkFilter filter = tw::prepare_link_filter(globals, ctx, require_substring, same_host_only, host_mode);
  py::list urls = tw::filter_links(tw::link_candidates(source, false), filter, dedupe, limit);

  scratchpad[key] = urls;
  py::dict result;
  result["count"] = urls.size();
  result["as"] = key;
  return result;
}

// urljoin(base, ref) as the operators resolve links (None when the URL is malformed), for inspection.
py::object resolve_url(py::object base, py::object ref) {
  py::object out;
  if (!tw::UrlResolver(base).resolve(ref, &out)) return py::none();
  return out;
}

}  // namespace

PYBIND11_MODULE(collect, m) {
  m.doc() = "Link and item collection (op_collect_links) and link filtering (op_filter_links).";
  globals.bind(m);
  tw::import_operator_host(m);
  tw::import_url_filter_host(m);

  m.def("_resolve_url", &resolve_url, py::arg("base"), py::arg("ref"),
        "urllib.parse.urljoin(base, ref) as the operators resolve links; None where urljoin reports a\n"
        "malformed URL (ValueError).");
  m.def("op_filter_links", &op_filter_links, py::arg("ctx"), py::arg("p"),
        "Resolve, filter, de-duplicate and limit the link list stored under \"from\" (default \"links\") and\n"
        "store the absolute links under \"as\" (default \"filtered_links\"); returns {\"count\", \"as\"}.");
  m.def("op_collect_links", &op_collect_links, py::arg("ctx"), py::arg("p"),
        "Collect the links (links mode) or item records (items mode) of the current list page through the\n"
        "\"collect_links\" template, resolved, filtered, de-duplicated and limited, and store them in the\n"
        "scratchpad (appended with \"append\", not at all with \"verify_only\").");

  py::list specs;
  specs.append(tw::action_spec(m, "op_collect_links",
                               "ADVANCED \u2013 Collect links (links mode) or structured items (items mode) from list "
                               "pages.\nPrefer op_list_shallow first; use this when finer fields/filters are required.",
                               {{"item_selector?", "str"},
                                {"list_selector?", "str"},
                                {"mode?", "str"},
                                {"link_selector?", "str"},
                                {"attr?", "str"},
                                {"attrs?", "list[str]"},
                                {"text_selectors?", "list[str]"},
                                {"iframe_selector?", "str"},
                                {"same_host_only?", "bool"},
                                {"host_mode?", "str"},
                                {"require_substring?", "str"},
                                {"max_items?", "int"},
                                {"dedupe?", "bool"},
                                {"allow_root_fallback?", "bool"},
                                {"as?", "str"},
                                {"links_as?", "str"},
                                {"verify_only?", "bool"},
                                {"append?", "bool"}},
                               m.attr("op_collect_links")));
  specs.append(tw::action_spec(m, "op_filter_links",
                               "ADVANCED \u2013 Filter/dedupe/limit an existing link list (post-processing).",
                               {{"from", "str"},
                                {"same_host_only?", "bool"},
                                {"host_mode?", "str"},
                                {"require_substring?", "str"},
                                {"dedupe?", "bool"},
                                {"max_items?", "int"},
                                {"as?", "str"}},
                               m.attr("op_filter_links")));
  m.attr("COLLECT_SPECS") = specs;
}
