// The older link and item extractors and the list selector probe. Each call evaluates one generated page
// script: a fixed body after one `const` line per parameter, every value a JSON literal.
#include "tarnwick/core.hpp"
#include "tarnwick/links.hpp"
#include "tarnwick_actions_operators_extraction_js.hpp"

#include <string>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

bool flag(const py::dict& p, const char* key, bool fallback) {
  return tw::truth(tw::param_or(p, key, py::bool_(fallback)));
}

// The alternatives of a required selector text ("a || b").
py::list required_alternatives(const py::dict& p, const char* key) {
  return tw::selector_alternatives(tw::require_text(tw::param_required(p, key), key));
}

std::string trimmed_end(const char* text) {
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The script as the page receives it: a newline and four spaces, the filled template, a newline and four spaces.
std::string page_script(const char* script_template, std::initializer_list<tw::ScriptSlot> constants) {
  const std::string filled = trimmed_end(tw::fill_script(script_template, constants).c_str());
  return "\n    " + tw::fill_script(filled.c_str(), {{"/*__FRAME__*/", trimmed_end(tw::js::extraction_frame)}}) +
         "\n    ";
}

const char* js_bool(bool value) {
  return value ? "true" : "false";
}

py::dict op_extract_links(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals, "op_extract_links", p);
  py::object list_selector = tw::param_text_or_none(p, "list_selector", py::none());
  py::object link_selector = tw::param_text_or_none(p, "link_selector", py::none());
  py::object attr = tw::param_text_or_none(p, "attr", py::str("href"));
  py::object iframe_selector = tw::param_text_or_none(p, "iframe_selector", py::none());
  const bool same_host_only = flag(p, "same_host_only", true);
  py::object host_mode = tw::param_or(p, "host_mode", py::str("registrable"));
  py::object require_substring = tw::param_or(p, "require_substring", py::none());
  tw::EntryLimit limit(tw::param_or(p, "max_items", py::none()));
  const bool dedupe = flag(p, "dedupe", true);
  const bool allow_root_fallback = flag(p, "allow_root_fallback", true);
  py::object key = tw::param_or(p, "as", py::str("links"));

  const tw::LinkFilter filter = tw::prepare_link_filter(globals, ctx, require_substring, same_host_only, host_mode);
  py::list alternatives = tw::truth(list_selector) ? tw::selector_alternatives(list_selector) : py::list();
  const std::string script =
      page_script(tw::js::extract_links, {{"/*__LIST_SELECTORS__*/[]", tw::json_literal(alternatives)},
                                          {"/*__LINK_SEL__*/null", tw::json_literal(link_selector)},
                                          {"/*__ATTR__*/\"href\"", tw::json_literal(attr)},
                                          {"/*__IFRAME_SEL__*/null", tw::json_literal(iframe_selector)},
                                          {"/*__ALLOW_ROOT_FALLBACK__*/true", js_bool(allow_root_fallback)}});
  py::list raw = tw::as_list(ctx.attr("browser").attr("eval_js")(script));
  py::list urls = tw::filter_links(tw::link_candidates(raw, true), filter, dedupe, limit);

  ctx.attr("scratchpad")[key] = urls;
  py::dict result;
  result["count"] = urls.size();
  result["as"] = key;
  return result;
}

py::dict op_extract_items(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals, "op_extract_items", p);
  py::list item_selectors = required_alternatives(p, "item_selector");
  py::object link_selector = tw::param_text_or_none(p, "link_selector", py::none());
  py::list attrs = tw::clean_text_list(tw::param_or(p, "attrs", py::list()));
  py::list text_selectors = tw::clean_text_list(tw::param_or(p, "text_selectors", py::list()));
  py::object iframe_selector = tw::param_text_or_none(p, "iframe_selector", py::none());
  tw::EntryLimit limit(tw::param_or(p, "max_items", py::none()));
  const bool allow_root_fallback = flag(p, "allow_root_fallback", true);
  py::object items_key = tw::param_or(p, "as", py::str("items"));
  py::object links_key = tw::param_or(p, "links_as", py::str("links"));

  const std::string script =
      page_script(tw::js::extract_items, {{"/*__ITEM_SELECTORS__*/[]", tw::json_literal(item_selectors)},
                                          {"/*__LINK_SEL__*/null", tw::json_literal(link_selector)},
                                          {"/*__ATTR_NAMES__*/[]", tw::json_literal(attrs)},
                                          {"/*__TEXT_SELECTORS__*/[]", tw::json_literal(text_selectors)},
                                          {"/*__IFRAME_SEL__*/null", tw::json_literal(iframe_selector)},
                                          {"/*__ALLOW_ROOT_FALLBACK__*/true", js_bool(allow_root_fallback)},
                                          {"/*__ITEM_READER__*/", tw::js::item_reader}});
  py::list raw = tw::as_list(ctx.attr("browser").attr("eval_js")(script));
  // Items keep every link, resolved but unfiltered and with repeats.
  const tw::ItemRecords found = tw::item_records(raw, tw::page_base_url(globals, ctx), nullptr, false, limit);

  py::object scratchpad = ctx.attr("scratchpad");
  scratchpad[items_key] = found.items;
  scratchpad[links_key] = found.links;
  py::dict result;
  result["count"] = found.items.size();
  result["as"] = items_key;
  result["links"] = found.links.size();
  result["links_as"] = links_key;
  return result;
}

py::dict op_select_items(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  tw::log_operator_start(globals, "op_select_items", p);
  py::list item_selectors = required_alternatives(p, "item_selector");
  py::object iframe_selector = tw::param_text_or_none(p, "iframe_selector", py::none());
  py::int_ max_samples = tw::param_int(tw::param_or(p, "max_items", py::int_(20)), "max_items");
  py::object key = tw::param_or(p, "as", py::str("selected_items"));

  const std::string script =
      page_script(tw::js::select_items, {{"/*__ITEM_SELECTORS__*/[]", tw::json_literal(item_selectors)},
                                         {"/*__IFRAME_SEL__*/null", tw::json_literal(iframe_selector)},
                                         {"/*__MAX_SAMPLES__*/20", tw::utf8(max_samples)}});
  py::object answer = ctx.attr("browser").attr("eval_js")(script);
  py::dict probe;
  if (PyDict_Check(answer.ptr()) && tw::truth(answer)) {
    probe = py::reinterpret_borrow<py::dict>(answer);
  } else {
    probe["total"] = 0;
    probe["samples"] = py::list();
  }
  ctx.attr("scratchpad")[key] = probe;
  py::dict result;
  result["total"] = tw::param_or(probe, "total", py::int_(0));
  result["samples"] = py::len(tw::param_or(probe, "samples", py::list()));
  result["as"] = key;
  return result;
}

}  // namespace

PYBIND11_MODULE(extraction, m) {
  m.doc() =
      "The older link and item extractors (op_extract_links, op_extract_items) and the list selector probe "
      "(op_select_items).";
  globals.bind(m);
  tw::import_operator_host(m);
  tw::import_url_filter_host(m);

  m.def("op_select_items", &op_select_items, py::arg("ctx"), py::arg("p"),
        "Count the elements an item selector (\"a || b\") matches on the current page and store {\"total\",\n"
        "\"samples\"} under \"as\" (default \"selected_items\"), each sample with a short selector label and a\n"
        "text preview; returns {\"total\", \"samples\": their number, \"as\"}.");
  m.def("op_extract_links", &op_extract_links, py::arg("ctx"), py::arg("p"),
        "Read one attribute (default \"href\") of the link elements in list containers or the whole page, as\n"
        "absolute, filtered, de-duplicated and limited links stored under \"as\" (default \"links\").");
  m.def("op_extract_items", &op_extract_items, py::arg("ctx"), py::arg("p"),
        "Turn every item container into a record {\"link\", \"attrs\", \"texts\", \"rawText\"} and store the\n"
        "records under \"as\" (default \"items\") and their non-empty links under \"links_as\" (default \"links\").");

  py::list specs;
  specs.append(
      tw::action_spec(m, "op_select_items", "[LEGACY] List preview helper; prefer selector_diagnose + op_list_shallow.",
                      {{"item_selector", "str"}, {"iframe_selector?", "str"}, {"max_items?", "int"}, {"as?", "str"}},
                      m.attr("op_select_items")));
  specs.append(tw::action_spec(m, "op_extract_links", "[LEGACY] Equivalent to op_collect_links(mode='links').",
                               {{"list_selector?", "str"},
                                {"link_selector?", "str"},
                                {"attr?", "str"},
                                {"iframe_selector?", "str"},
                                {"same_host_only?", "bool"},
                                {"host_mode?", "str"},
                                {"require_substring?", "str"},
                                {"max_items?", "int"},
                                {"dedupe?", "bool"},
                                {"allow_root_fallback?", "bool"},
                                {"as?", "str"}},
                               m.attr("op_extract_links")));
  specs.append(tw::action_spec(m, "op_extract_items", "[LEGACY] Equivalent to op_collect_links(mode='items').",
                               {{"item_selector", "str"},
                                {"link_selector?", "str"},
                                {"attrs?", "list[str]"},
                                {"text_selectors?", "list[str]"},
                                {"iframe_selector?", "str"},
                                {"max_items?", "int"},
                                {"allow_root_fallback?", "bool"},
                                {"as?", "str"},
                                {"links_as?", "str"}},
                               m.attr("op_extract_items")));
  for (py::handle spec : specs) spec.attr("expose_to_llm") = false;
  m.attr("EXTRACTION_SPECS") = specs;
}
