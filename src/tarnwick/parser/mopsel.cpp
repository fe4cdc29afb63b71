// The list-field adapter: item records of the list-only crawl mode, whose keys are semantic names or CSS
// selectors, renamed to the nine standard field names the structured-data parser works with.
//
// Every operation is a classmethod, and `adapt` reaches the table and the three rules through the class
// it was called on, so a subclass can replace any one of them.
#include "tarnwick/core.hpp"

#include <initializer_list>

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

const char* const kImage = "图片链接";
const char* const kTitle = "标题";
const char* const kDetailLink = "详情链接";
const char* const kPrice = "价格";
const char* const kShop = "店铺";
const char* const kSku = "SKU";
const char* const kDescription = "描述";
const char* const kAuthor = "作者";
const char* const kLikes = "点赞数";

// FIELD_MAPPING, in its order: lower-case source name, standard name.
const char* const kFieldMapping[][2] = {
    {"cover", kImage},
    {"image", kImage},
    {"image_link", kImage},
    {"image_url", kImage},
    {"img", kImage},
    {"pic", kImage},
    {"picture", kImage},
    {"thumbnail", kImage},
    {"title", kTitle},
    {"name", kTitle},
    {"title_text", kTitle},
    {"link", kDetailLink},
    {"url", kDetailLink},
    {"href", kDetailLink},
    {"price", kPrice},
    {"amount", kPrice},
    {"shop", kShop},
    {"store", kShop},
    {"shop_name", kShop},
    {"sku", kSku},
    {"product_id", kSku},
    {"desc", kDescription},
    {"description", kDescription},
    {"summary", kDescription},
    {"author", kAuthor},
    {"user", kAuthor},
    {"likes", kLikes},
    {"like_count", kLikes},
};

// Substring tests on the code units of a text against ASCII words.
template <typename CharT>
bool contains(const CharT* s, std::size_t n, const char* word) {
  std::size_t m = std::char_traits<char>::length(word);
  if (m > n) return false;
  for (std::size_t i = 0; i + m <= n; ++i) {
    std::size_t j = 0;
    while (j < m && s[i + j] == static_cast<unsigned char>(word[j])) ++j;
    if (j == m) return true;
  }
  return false;
}

template <typename CharT>
bool contains_any(const CharT* s, std::size_t n, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (contains(s, n, w)) return true;
  return false;
}

struct Rule {
  std::initializer_list<const char*> words;
  const char* standard;
};

// The first rule whose words occur in the lower-cased text, as a name; None when none does.
template <typename CharT>
py::object first_rule(const CharT* s, std::size_t n, std::initializer_list<Rule> rules) {
  for (const Rule& rule : rules)
    if (contains_any(s, n, rule.words)) return py::str(rule.standard);
  return py::none();
}

py::str lowered(py::handle text) {
  return text.attr("lower")();
}

bool is_css_selector(py::object cls, py::object s) {
  py::str text = tw::require_text(s, "s");
  return tw::visit_text(text, [](const auto* data, std::size_t n) {
    std::size_t dots = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto c = data[i];
      if (c == '[' || c == ']' || c == '>' || c == '#') return true;
      if (c == '.') ++dots;
    }
    return dots >= 2 || (n > 1 && data[0] == '.');
  });
}

py::object map_css_to_standard(py::object cls, py::object selector) {
  py::str lower = lowered(tw::require_text(selector, "selector"));
  return tw::visit_text(lower, [](const auto* s, std::size_t n) -> py::object {
    if (contains_any(s, n, {"img", "[src]", "image"})) return py::str(kImage);
    bool anchor = n >= 2 && s[0] == 'a' && s[1] == '[';
    if (anchor || contains_any(s, n, {"link", "href"}))
      return py::str(contains_any(s, n, {"product", "detail", "url"}) ? kDetailLink : kTitle);
    return first_rule(s, n,
                      {{{"price", "amount", "money"}, kPrice},
                       {{"title", "name", "h1", "h2"}, kTitle},
                       {{"shop", "store", "merchant"}, kShop},
                       {{"sku", "product-id"}, kSku},
                       {{"desc", "summary", "intro"}, kDescription}});
  });
}

py::object fuzzy_match(py::object cls, py::object field_name) {
  py::str lower = lowered(tw::require_text(field_name, "field_name"));
  return tw::visit_text(lower, [](const auto* s, std::size_t n) {
    return first_rule(s, n,
                      {{{"image", "img", "pic"}, kImage},
                       {{"title", "name"}, kTitle},
                       {{"link", "url", "href"}, kDetailLink},
                       {{"price", "amount"}, kPrice},
                       {{"shop", "store"}, kShop},
                       {{"sku"}, kSku},
                       {{"desc"}, kDescription}});
  });
}

py::list adapt(py::object cls, py::object items) {
  tw::require_list(items, "items");
  py::list result;
  Py_ssize_t count = PyList_GET_SIZE(items.ptr());
  if (count == 0) return result;
  py::object mapping = cls.attr("FIELD_MAPPING");
  py::object is_selector = cls.attr("_is_css_selector");
  py::object map_selector = cls.attr("_map_css_to_standard");
  py::object fuzzy = cls.attr("_fuzzy_match");
  py::str index_key("index");
  // A copy of the list: the records are read as they stand when adapt was called.
  for (py::handle record : py::list(items)) {
    py::dict adapted;
    for (py::handle entry : record.attr("items")()) {
      py::object key = entry[py::int_(0)];
      py::object value = entry[py::int_(1)];
      if (PyUnicode_Check(key.ptr()) && key.equal(index_key)) continue;
      if (!tw::truth(value)) continue;
      py::object lower = key.attr("lower")();
      if (mapping.contains(lower)) {
        adapted[mapping[lower]] = value;
        continue;
      }
      if (tw::truth(is_selector(key))) {
        py::object standard = map_selector(key);
        if (tw::truth(standard)) {
          adapted[standard] = value;
          continue;
        }
      }
      py::object standard = fuzzy(key);
      adapted[tw::truth(standard) ? standard : key] = value;
    }
    if (PyDict_GET_SIZE(adapted.ptr()) > 0) result.append(adapted);
  }
  globals.log("info", py::str("[ListFieldAdapter] Adapted {} items → {} records").format(count, py::len(result)));
  if (!result.empty())
    globals.log("info", py::str("[ListFieldAdapter] Sample fields: {}").format(py::list(result[0].attr("keys")())));
  return result;
}

py::dict field_mapping() {
  py::dict table;
  for (const auto& entry : kFieldMapping) table[py::str(entry[0])] = py::str(entry[1]);
  return table;
}

}  // namespace

PYBIND11_MODULE(mopsel, m) {
  m.doc() = "Item records of list crawls renamed to the standard field names.";
  globals.bind(m);
  tw::bind_module_logger(m);
  tw::ClassBuilder(m, "ListFieldAdapter", py::tuple(),
                   "Renames the keys of list-crawl item records (semantic names or CSS selectors) to the\n"
                   "standard field names; entries that carry nothing are dropped, values pass unchanged.\n\n"
                   "Every operation is a classmethod and `adapt` reaches the others through its class, so a\n"
                   "subclass may replace FIELD_MAPPING or any single rule.")
      .attr("FIELD_MAPPING", field_mapping())
      .def_classmethod("adapt", &adapt, py::arg("cls"), py::arg("items"),
                       "The adapted records: a new list of new maps, records left empty dropped.")
      .def_classmethod("_is_css_selector", &is_css_selector, py::arg("cls"), py::arg("s"),
                       "Whether a key looks like a CSS selector ([, ], >, #; two dots; a leading dot).")
      .def_classmethod("_map_css_to_standard", &map_css_to_standard, py::arg("cls"), py::arg("selector"),
                       "The standard name for a selector key, or None.")
      .def_classmethod("_fuzzy_match", &fuzzy_match, py::arg("cls"), py::arg("field_name"),
                       "The standard name a plain key resembles, or None.")
      .finish();
}
