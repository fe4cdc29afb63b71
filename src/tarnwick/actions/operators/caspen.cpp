// The shallow list extractor: one generated page script picks the repeated cards of a list page and reads
// a few light fields from each, without visiting any detail page.
//
// Field names become field specs here (canonical fields, aliases, other words, raw CSS selectors); each
// spec becomes one small extractor function in the script, calling the reader of its kind that the
// embedded caspen_list.js defines. Every value put into the script is a JSON literal.
#include "tarnwick/core.hpp"
#include "tarnwick_actions_operators_caspen_js.hpp"

#include <string>
#include <vector>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

// ---------------------------------------------------------------------------------------------------------
// Tables

const std::vector<const char*> kAutoItemSelectors = {
    "article[data-testid='productTile']",
    "article.productTileGrid",
    "article[data-purpose*='productTileGrid']",
    "div.plugin_goodsCardWrapper[data-sku]",
    "a.doubleCardWrapperAdapt--mEcC7olq",
    "article",
    "section.note-item",
    "div[class*='item-card']",
    "div[class*='product-item']",
    "div[class*='product-card']",
    "li",
    "div[data-item]",
    "div[class*='grid-item']",
};

struct Alias {
  const char* alias;
  const char* canonical;
};

const std::vector<Alias> kFieldAliases = {
    {"image_link", "cover"}, {"image", "cover"},      {"img", "cover"},       {"pic", "cover"},
    {"picture", "cover"},    {"thumb", "cover"},      {"thumbnail", "cover"}, {"cover_url", "cover"},
    {"image_url", "cover"},  {"url", "link"},         {"href", "link"},       {"title_text", "title"},
    {"name", "title"},       {"description", "desc"}, {"summary", "desc"},    {"store", "shop"},
    {"shop_name", "shop"},
};

struct CanonicalField {
  const char* name;
  const char* kind;
  std::vector<const char*> selectors;  // empty: the kind has a fixed rule
};

const std::vector<CanonicalField> kFieldSelectors = {
    {"title", "text", {".title", "[class*='title']", "[class*='name']", "h1", "h2", "h3", "span", "p"}},
    {"cover", "cover", {"img[class*='cover']", "[class*='cover'] img", "picture img", "img", "video"}},
    {"link", "link", {}},
    {"author", "text", {".author", "[class*='author']", "[class*='user']", "[class*='nickname']", "[class*='shop']"}},
    {"likes", "text", {"[class*='like']", "[class*='favor']", "[class*='vote']", "[class*='count']"}},
    {"desc", "text", {".desc", "[class*='desc']", ".description", "[class*='intro']", "p"}},
    {"price", "text", {"[class*='price']", "[class*='amount']", "[class*='money']", "[class*='value']"}},
    {"shop", "text", {"[class*='shop']", "[class*='store']", "[class*='merchant']", "[class*='seller']"}},
    {"sku", "sku", {}},
};

// Every other field name reads like a title or a description; note "p" before "span", unlike titles.
const std::vector<const char*> kDefaultTextSelectors = {
    "[class*='title']", "[class*='name']", "[class*='desc']", "h1", "h2", "h3", "p", "span"};

const std::vector<const char*> kDefaultFields = {"title", "cover", "link"};

py::list text_list(const std::vector<const char*>& items) {
  py::list out;
  for (const char* item : items) out.append(py::str(item));
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Field names

// Names are matched on their shown() text: a lone surrogate, which JSON can carry into a plan, shows as its
// escape, matches no mark or table word and does not fail the step.
bool contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Brackets, child combinators, ids, two dots or a leading class make a selector; a single inner dot
// ("div.price") or a blank alone does not.
bool is_css_selector(const std::string& s) {
  if (s.find_first_of("[]>#") != std::string::npos) return true;
  std::size_t dots = 0;
  for (char c : s) dots += c == '.';
  if (dots >= 2) return true;
  return s.size() >= 2 && s[0] == '.';
}

// What to read from the element a raw selector finds: an image address, a link, or its text.
std::string infer_css_extract_type(py::str selector) {
  const std::string s = tw::shown(selector.attr("lower")());
  if (contains(s, "img") || ends_with(s, "image]") || contains(s, "[src]")) return "src";
  if (s.rfind("a[", 0) == 0 || s.rfind("a ", 0) == 0 || contains(s, "link")) return "href";
  return "text";
}

struct FieldSpec {
  std::size_t idx;
  py::str key;
  py::object canonical;  // None for a raw selector
  py::list selectors;
  std::string kind;
};

FieldSpec normalize_field(std::size_t idx, py::str raw) {
  const std::string name = tw::shown(raw);
  if (is_css_selector(name)) {
    py::list only;
    only.append(raw);
    return {idx, raw, py::none(), only, "css_" + infer_css_extract_type(raw)};
  }
  py::str lower = raw.attr("lower")();
  std::string canonical = tw::shown(lower);
  for (const Alias& a : kFieldAliases)
    if (canonical == a.alias) canonical = a.canonical;
  for (const CanonicalField& f : kFieldSelectors)
    if (canonical == f.name) return {idx, raw, py::str(f.name), text_list(f.selectors), f.kind};
  // No alias matched (every alias names a table field), so the canonical name is the lower-cased one.
  return {idx, raw, lower, text_list(kDefaultTextSelectors), "text"};
}

std::vector<FieldSpec> normalize_fields(const py::list& names) {
  std::vector<FieldSpec> specs;
  for (std::size_t i = 0; i < names.size(); ++i) specs.push_back(normalize_field(i, names[i]));
  return specs;
}

// The requested names, trimmed, without blanks and non-texts; the three light fields when none remain.
// A text is refused: iterating it would ask for one field per character.
py::list clean_fields(py::handle value) {
  tw::require_not_text(value, "fields", "a list of str");
  py::list names;
  for (py::handle entry : py::iter(value)) {
    if (!PyUnicode_Check(entry.ptr())) continue;
    py::str name = tw::strip(entry);
    if (PyUnicode_GET_LENGTH(name.ptr()) > 0) names.append(name);
  }
  return names.empty() ? text_list(kDefaultFields) : names;
}

// ---------------------------------------------------------------------------------------------------------
// The page script

std::string extractor_function(const FieldSpec& spec) {
  const std::string name = "_extract_f" + std::to_string(spec.idx);
  const std::string selectors = tw::json_literal(spec.selectors);
  const std::string args = spec.kind.rfind("css_", 0) == 0 ? "root, " + selectors + "[0]" : "root, " + selectors;
  return "  function " + name + "(root) { return kinds." + spec.kind + "(" + args + "); }\n";
}

std::string assignment_line(const FieldSpec& spec) {
  return "    put(rec, " + tw::json_literal(spec.key) + ", _extract_f" + std::to_string(spec.idx) + "(root));\n";
}

std::string build_script(const std::vector<FieldSpec>& specs, py::handle item_selector, const py::int_& item_limit) {
  py::list selectors;
  if (item_selector.is_none()) {
    selectors = text_list(kAutoItemSelectors);
  } else {
    selectors.append(item_selector);
  }
  std::string extractors, assignments;
  for (const FieldSpec& spec : specs) {
    extractors += extractor_function(spec);
    assignments += assignment_line(spec);
  }
  return tw::fill_script(tw::js::caspen_list, {{"/*__ITEM_LIMIT__*/0", tw::utf8(item_limit)},
                                               {"/*__ITEM_SELECTORS__*/[]", tw::json_literal(selectors)},
                                               {"/*__EXTRACTORS__*/", extractors},
                                               {"/*__ASSIGNMENTS__*/", assignments}});
}

// ---------------------------------------------------------------------------------------------------------
// The operator

struct ListRequest {
  std::vector<FieldSpec> fields;
  py::object item_selector;  // None: the automatic card selectors
  py::int_ item_limit;
  py::object key;
  bool append;
  bool verify_only;
};

ListRequest read_request(const py::dict& p) {
  ListRequest r;
  py::object fields = tw::param_or(p, "fields", py::none());
  r.fields = normalize_fields(p.contains("fields") ? clean_fields(fields) : text_list(kDefaultFields));
  py::object selector = tw::param_or(p, "item_selector", py::none());
  r.item_selector = tw::truth(selector) ? py::object(tw::require_text(selector, "item_selector")) : py::none();
  r.item_limit = tw::param_int(tw::param_or(p, "item_limit", py::int_(50)), "item_limit");
  r.key = tw::require_key(tw::param_or(p, "as", py::str("child_pages")), "as");
  r.append = tw::truth(tw::param_or(p, "append", py::bool_(false)));
  r.verify_only = tw::truth(tw::param_or(p, "verify_only", py::bool_(false)));
  return r;
}

// In append mode the new records follow what the key already holds (a lone value becomes a one-item
// list); otherwise they replace it. Always a new list.
void store(py::object ctx, const py::object& key, const py::list& records, bool append) {
  py::object scratchpad = ctx.attr("scratchpad");
  py::list stored;
  if (append) {
    py::object existing = scratchpad.attr("get")(key);
    if (PyList_Check(existing.ptr())) {
      for (py::handle item : existing) stored.append(item);
    } else if (tw::truth(existing)) {
      stored.append(existing);
    }
  }
  for (py::handle record : records) stored.append(record);
  scratchpad[key] = stored;
}

py::dict extract(py::object ctx, const py::dict& p, const ListRequest& r, const std::string& script) {
  tw::log_operator_start(globals, "op_list_shallow", p);
  py::dict answer = tw::parse_page_json(ctx.attr("browser").attr("eval_js")(script));
  py::object items = answer.attr("get")("items");
  py::list records = tw::truth(items) ? py::list(items) : py::list();
  py::object matched = answer.attr("get")("matched_selector");
  const std::string count = std::to_string(records.size());

  py::dict result;
  result["ok"] = true;
  result["extracted"] = records.size();
  result["as"] = r.key;
  result["matched_selector"] = matched;
  if (r.verify_only) {
    globals.log("info", "[op_list_shallow] verify_only extracted=" + count + " matched=" + tw::error_text(matched));
    result["samples"] = records[py::slice(0, 5, 1)];
    result["verify_only"] = true;
    return result;
  }
  store(ctx, r.key, records, r.append);
  globals.log("info", "[op_list_shallow] extracted=" + count + " matched=" + tw::error_text(matched));
  return result;
}

py::dict op_list_shallow(py::object ctx, py::object params) {
  py::dict p = tw::require_param_map(params);
  const ListRequest r = read_request(p);
  const std::string script = build_script(r.fields, r.item_selector, r.item_limit);

  py::dict result;
  py::object error;
  if (tw::try_ordinary([&] { result = extract(ctx, p, r, script); }, &error)) return result;

  const std::string message = tw::error_text(error);
  globals.log("error", "[op_list_shallow] failed: " + message);
  // A failed round adds nothing: in append mode the records of earlier rounds stay.
  if (!r.verify_only) store(ctx, r.key, py::list(), r.append);
  py::dict failed;
  failed["ok"] = false;
  failed["error"] = message;
  failed["extracted"] = 0;
  failed["as"] = r.key;
  return failed;
}

// ---------------------------------------------------------------------------------------------------------
// Module-private helpers, exposed for inspection

py::dict spec_dict(const FieldSpec& spec) {
  py::dict d;
  d["idx"] = spec.idx;
  d["key"] = spec.key;
  d["canonical"] = spec.canonical;
  d["selectors"] = spec.selectors;
  d["kind"] = spec.kind;
  return d;
}

py::list normalize_fields_py(py::object names) {
  py::list out;
  py::list checked;
  for (py::handle name : py::iter(names)) checked.append(tw::require_text(name, "field name"));
  for (const FieldSpec& spec : normalize_fields(checked)) out.append(spec_dict(spec));
  return out;
}

py::dict field_selectors_table() {
  py::dict table;
  for (const CanonicalField& f : kFieldSelectors) table[f.name] = text_list(f.selectors);
  return table;
}

py::dict field_aliases_table() {
  py::dict table;
  for (const Alias& a : kFieldAliases) table[a.alias] = a.canonical;
  return table;
}

}  // namespace

PYBIND11_MODULE(caspen, m) {
  m.doc() = "The shallow list extractor op_list_shallow: list cards read into light records by one page script.";
  globals.bind(m);
  tw::import_operator_host(m);

  m.attr("AUTO_ITEM_SELECTORS") = text_list(kAutoItemSelectors);
  m.attr("FIELD_ALIASES") = field_aliases_table();
  m.attr("FIELD_SELECTORS") = field_selectors_table();
  m.attr("DEFAULT_TEXT_SELECTORS") = text_list(kDefaultTextSelectors);

  m.def(
      "_is_css_selector", [](py::object s) { return is_css_selector(tw::shown(tw::require_text(s, "s"))); },
      py::arg("s"), "Whether a field name is a raw CSS selector rather than a field name.");
  m.def(
      "_infer_css_extract_type", [](py::object s) { return infer_css_extract_type(tw::require_text(s, "selector")); },
      py::arg("selector"), "What a raw selector's element gives: \"src\", \"href\" or \"text\".");
  m.def("_normalize_fields", &normalize_fields_py, py::arg("fields"),
        "The field specs {idx, key, canonical, selectors, kind} of a list of (trimmed) field names.");

  m.def("op_list_shallow", &op_list_shallow, py::arg("ctx"), py::arg("p"),
        "Read the list cards of the current page into records {\"index\", <field>...} with one page script and\n"
        "store them in the scratchpad under \"as\" (appended with \"append\", not at all with \"verify_only\").\n"
        "Parameter errors raise; page and storing failures come back as {\"ok\": False, \"error\", ...}.");

  py::list specs;
  specs.append(tw::action_spec(m, "op_list_shallow",
                               "CORE \u2013 Shallow caspen (no detail visit).\n"
                               "Use for product/article/video cards when list-page fields are enough.",
                               {{"fields?", "list[str]"},
                                {"item_selector?", "str"},
                                {"item_limit?", "int"},
                                {"as?", "str"},
                                {"append?", "bool"},
                                {"verify_only?", "bool"}},
                               m.attr("op_list_shallow")));
  m.attr("CASPEN_SPECS") = specs;
}
