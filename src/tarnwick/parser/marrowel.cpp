// The structured-data parser: records that already have fields (item records of the list crawls) are
// narrowed to the fields a chat model picks for the user's request, then de-duplicated on one field.
//
// Everything that can go wrong with the model (settings, back end, the call, its reply) ends in one
// guarded block that falls back to keeping every candidate field, with a warning saying why.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

// The first limit goes to the model settings and the second to the prompt. An html text counts as
// long only above 5000 characters, so exactly 5000 doesn't. The 200 cuts only the debug line; the
// full reply is parsed.
constexpr long kMaxTokens = 3000;
constexpr Py_ssize_t kSampleRecords = 3;
constexpr Py_ssize_t kLongHtml = 5000;
constexpr Py_ssize_t kReplyShown = 200;

// These names aren't offered to the model, so rows projected from a selection lack them. A record
// with only such fields leaves no candidates, and `parse` then returns the records unprojected.
const char* const kSelectionMetadata[] = {"url", "html", "dom", "screenshot", "index", "platform"};
// None of these names is in kStructuredFields or has a selector's form, so leaving them out shapes
// the logged field list, not the verdict.
const char* const kDetectionMetadata[] = {"url", "html", "dom", "screenshot", "index", "href"};
// Matched whole and case-sensitively; a single hit in the first record is enough.
const char* const kStructuredFields[] = {
    "title",    "cover",   "price",   "author", "desc",      "likes",      "link",    "sku",       "shop",      "tags",
    "comments", "views",   "img",     "image",  "image_url", "image_link", "picture", "thumbnail", "cover_url", "sales",
    "platform", "jd_tags", "tb_tags", "rating", "followers", ".title",     ".cover",  ".price",    "[data-sku]"};

const char* const kPromptHead =
    "你是一个数据字段筛选专家。用户从列表页采集了一批结构化数据，现在需要根据他的需求筛选出最相关的字段。\n\n"
    "**用户需求**：\n";
const char* const kPromptFields = "\n\n**可用字段列表**：\n";
// The text tells the model it sees the first 3 records, so it has to change together with
// kSampleRecords.
const char* const kPromptSamples = "\n\n**数据样本**（前3条）：\n";
const char* const kPromptTask =
    "\n\n**任务**：\n请分析用户需求和数据样本，从可用字段列表中筛选出最相关的字段。\n\n**输出要求**：\n"
    "1. 只输出一个 JSON 数组，包含筛选后的字段名\n2. 保留与用户需求直接相关的字段\n"
    "3. 如果用户需求提到\"全部\"或\"所有\"，则保留所有字段\n4. 格式：[\"field1\", \"field2\", ...]\n"
    "5. 不要添加任何解释，直接输出 JSON 数组\n\n**示例**：\n用户需求：商品名称、价格、店铺\n"
    "输出：[\"title\", \"price\", \"shop\"]\n\n用户需求：视频标题、作者、点赞数\n"
    "输出：[\"title\", \"author\", \"likes\"]\n\n现在请输出筛选后的字段列表（只输出 JSON 数组）：";

// N comes from the array itself, so a name added to a list needs no count changed elsewhere.
template <std::size_t N>
py::frozenset name_set(const char* const (&names)[N]) {
  py::set set;
  for (const char* name : names) set.add(py::str(name));
  return py::frozenset(set);
}

// Built on the first call, when the interpreter is running, and never freed: a static object's
// destructor could run at process exit, after the interpreter has gone, and drop a reference then.
// The two sets below follow the same rule.
const py::frozenset& selection_metadata() {
  static const py::frozenset* set = new py::frozenset(name_set(kSelectionMetadata));
  return *set;
}
const py::frozenset& detection_metadata() {
  static const py::frozenset* set = new py::frozenset(name_set(kDetectionMetadata));
  return *set;
}
const py::frozenset& structured_fields() {
  static const py::frozenset* set = new py::frozenset(name_set(kStructuredFields));
  return *set;
}

// Gives the field sets a stable order for the prompt and the log. The names must be comparable
// with each other: text mixed with numbers raises TypeError.
py::list sorted_names(py::handle names) {
  return py::module_::import("builtins").attr("sorted")(names);
}

// Whether a text key looks like a field named after a selector, for the adaptation test.
bool selector_like_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  return tw::visit_text(key, [](const auto* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (s[i] == '[' || s[i] == ']' || s[i] == '>' || s[i] == '#') return true;
    // A lone "." is no selector here, while ".title" is. "#" counts at any position in this test,
    // so "a#b" passes.
    return n > 1 && s[0] == '.';
  });
}

// Whether a text key looks like a selector for the detection test: "[" or ">" inside, or a leading "." or "#".
bool detection_selector_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  return tw::visit_text(key, [](const auto* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (s[i] == '[' || s[i] == '>') return true;
    // Looser on the dot and stricter on the hash than the adaptation test: "." alone counts, "a#b"
    // does not.
    return n > 0 && (s[0] == '.' || s[0] == '#');
  });
}

// ---- the class ---------------------------------------------------------------------------------------

void init(py::object self, py::object options) {
  // Any false value, not just None, is replaced by default options.
  self.attr("options") = tw::truth(options) ? options : globals.get("ParseOptions")();
}

bool needs_field_adaptation(py::object self, py::object pages) {
  if (!tw::truth(pages)) return false;
  // The first record speaks for the whole list, so it must have `keys`; selector names that appear
  // only in later records go unnoticed.
  py::object first = pages[py::int_(0)];
  for (py::handle key : first.attr("keys")())
    if (selector_like_key(key)) return true;
  return false;
}

// Records may differ in their fields, so the union over all of them is taken. The set loses their
// order, which is why users of it sort.
py::set collect_all_fields(py::object self, py::object pages) {
  py::set fields;
  for (py::handle record : pages)
    if (tw::is_mapping(record))
      for (py::handle key : record.attr("keys")()) fields.add(key);
  return fields;
}

// The candidates when the model gives no usable answer, with the warning that says why.
py::list keep_all(py::handle candidates, py::handle warning) {
  globals.log("warning", warning);
  // Hands back the same list object, not a copy.
  return py::reinterpret_borrow<py::list>(candidates);
}

// Offers the model the sorted candidates with a few samples and returns its choice. Each `return`
// inside the guarded lambda leaves only that block, with `chosen` already set; a raised error is
// turned into the full candidate list after it.
py::list filter_fields_by_llm(py::object self, py::object pages, py::object all_fields, py::object what) {
  py::list unsorted;
  for (py::handle name : all_fields)
    if (!selection_metadata().contains(name)) unsorted.append(name);
  py::list candidates = sorted_names(unsorted);
  if (candidates.empty()) {
    globals.log("warning", "[StructuredDataParser] 没有候选字段可筛选");
    return py::list();
  }
  // At most three samples, whatever the number of records.
  py::list samples;
  Py_ssize_t taken = 0;
  for (py::handle record : pages) {
    // The counter is compared before it grows: records one to three see 0, 1 and 2, and the fourth
    // sees 3 and stops.
    if (taken++ == kSampleRecords) break;
    // A record that is no map still takes one of the three places, as an empty sample.
    py::dict sample;
    if (tw::is_mapping(record))
      for (py::handle name : candidates)
        if (record.contains(name)) sample[name] = record[name];
    samples.append(sample);
  }
  // Assembled outside the guarded block, so an error raised here reaches the caller instead of the
  // fallback.
  py::object prompt = py::str(kPromptHead) + what + py::str(kPromptFields) + tw::json_dumps_text(candidates, 2) +
                      py::str(kPromptSamples) + tw::json_dumps_text(samples, 2) + py::str(kPromptTask);

  py::list chosen;
  py::object error;
  bool guarded_ok = tw::try_ordinary(
      [&] {
        py::object cfg = tw::text_chat_config(globals, kMaxTokens);
        py::object backend = globals.get("build_backend")(cfg);
        globals.log("info", "[StructuredDataParser] 调用 LLM 筛选字段...");
        py::dict message;
        message["role"] = "user";
        message["content"] = prompt;
        py::list messages;
        messages.append(message);
        py::object response = tw::chat_with_settings(backend, cfg, messages);
        py::object text = tw::chat_reply_text(response);

        bool empty = text.is_none() || !tw::truth(text);
        py::object shown = empty ? py::object(py::str("(空)")) : text[py::slice(0, kReplyShown, 1)];
        globals.log("debug", py::str("[StructuredDataParser] LLM 原始响应: {}").format(shown));
        // A reply of white space only is not `empty` above, but strips to "" and is caught by the
        // next test.
        py::object trimmed = text.is_none() ? py::object(py::str("")) : text.attr("strip")();
        if (!tw::truth(trimmed)) {
          chosen =
              keep_all(candidates, py::str("[StructuredDataParser] LLM 返回空响应。原始响应对象: {}").format(response));
          return;
        }
        py::str body = trimmed;
        // The longer mark is tested first because "```json" also starts with "```". A reply
        // "```json\n["title"]\n```" loses 7 characters in front and 3 at the end, and stripping
        // leaves ["title"]. A reply of "```" alone ends up empty.
        if (tw::truth(body.attr("startswith")("```json")))
          body = body[py::slice(7, PY_SSIZE_T_MAX, 1)];
        else if (tw::truth(body.attr("startswith")("```")))
          body = body[py::slice(3, PY_SSIZE_T_MAX, 1)];
        if (tw::truth(body.attr("endswith")("```"))) body = body[py::slice(0, py::len(body) - 3, 1)];
        body = tw::strip(body);
        if (py::len(body) == 0) {
          chosen = keep_all(candidates, py::str("[StructuredDataParser] 清理后响应为空"));
          return;
        }
        // Prose around the array makes `loads` raise, which ends in the fallback after the block.
        py::object parsed = py::module_::import("json").attr("loads")(body);
        // Valid JSON of another shape, such as {"fields": ["title"]}, is not searched for a list;
        // all candidates are kept.
        if (!PyList_Check(parsed.ptr())) {
          chosen =
              keep_all(candidates,
                       py::str("[StructuredDataParser] LLM 返回格式错误，使用所有候选字段。返回值：{}").format(parsed));
          return;
        }
        // Names the model made up are dropped. The model's order stays, and it becomes the key
        // order of the projected rows.
        py::list valid;
        for (py::handle name : parsed)
          if (candidates.contains(name)) valid.append(name);
        if (valid.empty()) {
          chosen = keep_all(candidates, py::str("[StructuredDataParser] LLM 未返回有效字段，使用所有候选字段"));
          return;
        }
        globals.log("info", py::str("[StructuredDataParser] LLM 筛选结果：{}").format(valid));
        chosen = valid;
      },
      &error);
  // On an error `chosen` may still be the empty list it began as, which `parse` would read as "no
  // fields", so the candidates are returned instead.
  if (!guarded_ok)
    return keep_all(candidates, py::str("[StructuredDataParser] LLM 字段筛选失败: {}，保留所有候选字段").format(error));
  return chosen;
}

// With values "A", "B", "A" and None under the key, the first two records stay and the log says 4
// -> 2. Missing, empty and zero values count as no value.
py::list deduplicate(py::object self, py::object items, py::object dedupe_key) {
  py::set seen;
  py::list kept;
  Py_ssize_t before = 0;
  for (py::handle item : items) {
    ++before;
    py::object value = item.attr("get")(dedupe_key);
    if (!tw::truth(value)) continue;
    // Records are compared by the key derived from the value, not by the value itself.
    py::object key = tw::dedupe_key(value);
    if (seen.contains(key)) continue;
    seen.add(key);
    kept.append(item);
  }
  if (py::len(kept) < static_cast<std::size_t>(before))
    globals.log("info", py::str("[StructuredDataParser] 去重完成：{} -> {} 条").format(before, py::len(kept)));
  return kept;
}

// The steps go through `self`, so a subclass can replace any of them. Adaptation must come before
// the fields are collected, or the model would be offered the selector names instead of the
// adapted ones.
py::list parse(py::object self, py::object pages, py::object what, py::object schema, py::kwargs kwargs) {
  tw::require_text_or_none(what, "what");
  // A list passes through as the same object, so the early returns below can hand the caller's own
  // list back; another iterable is read into a new list here.
  py::list pages_list(pages);
  if (pages_list.empty()) {
    globals.log("warning", "[StructuredDataParser] 输入数据为空");
    return py::list();
  }
  if (!tw::truth(what)) {
    globals.log("warning", "[StructuredDataParser] 未提供 what 描述，返回原始数据");
    return pages_list;
  }
  globals.log("info", "[StructuredDataParser] 开始解析结构化数据...");
  if (tw::truth(self.attr("_needs_field_adaptation")(pages_list))) {
    globals.log("info", "[StructuredDataParser] 检测到 list_only 字段，应用适配器...");
    py::object adapter = py::module_::import("tarnwick.parser.mopsel").attr("ListFieldAdapter");
    pages_list = py::list(adapter.attr("adapt")(pages_list));
  }
  py::object all_fields = self.attr("_collect_all_fields")(pages_list);
  globals.log("info", py::str("[StructuredDataParser] 数据包含字段：{}").format(sorted_names(all_fields)));
  py::list selected(self.attr("_filter_fields_by_llm")(pages_list, all_fields, what));
  // Reached when there are no candidates. The records returned are the adapted ones if the adapter
  // ran.
  if (selected.empty()) {
    globals.log("warning", "[StructuredDataParser] 未筛选出任何字段，返回原始数据");
    return pages_list;
  }
  py::list projected;
  for (py::handle record : pages_list) {
    if (!tw::is_mapping(record)) continue;  // holds none of the fields
    py::dict row;
    for (py::handle name : selected)
      if (record.contains(name)) row[name] = record[name];
    // With title and price selected, {title: "A", url: "u"} becomes {title: "A"}, and a record
    // with only a url leaves no row. The result can therefore be shorter than the input even
    // without de-duplication.
    if (PyDict_GET_SIZE(row.ptr()) > 0) projected.append(row);
  }
  globals.log("info", py::str("[StructuredDataParser] 字段筛选完成：保留 {} 个字段，{} 条数据")
                          .format(py::len(selected), py::len(projected)));
  // De-duplication drops rows without the key, so it runs only if the model kept that field;
  // otherwise every projected row would lack it and the result would be empty.
  py::object dedupe_on = self.attr("options").attr("dedupe_on");
  if (tw::truth(dedupe_on) && selected.contains(dedupe_on))
    projected = py::list(self.attr("_deduplicate")(projected, dedupe_on));
  return projected;
}

// Judges the list by its first record alone; an empty list is not structured.
bool is_structured_data(py::object pages) {
  tw::require_list(pages, "pages");
  if (PyList_GET_SIZE(pages.ptr()) == 0) return false;
  py::object first = pages[py::int_(0)];
  py::set page_fields;
  for (py::handle key : first.attr("keys")())
    if (!detection_metadata().contains(key)) page_fields.add(key);
  bool has_structured = false, has_selector = false;
  for (py::handle key : page_fields) {
    has_structured = has_structured || structured_fields().contains(key);
    has_selector = has_selector || detection_selector_key(key);
  }
  bool has_long_html = false;
  if (first.contains("html")) {
    py::object html = first[py::str("html")];
    // The `truth` test comes first because html may be None, which has no length.
    has_long_html = tw::truth(html) && static_cast<Py_ssize_t>(py::len(html)) > kLongHtml;
  }
  // A long html text outweighs the field names: {title, price} is structured, but the same record
  // with 6000 characters of html is a page snapshot.
  bool structured = (has_structured || has_selector) && !has_long_html;
  const char* head = structured ? "[StructuredDataParser] 检测到结构化数据，字段：{}"
                                : "[StructuredDataParser] 检测到 HTML 快照，字段：{}";
  globals.log("info", py::str(head).format(sorted_names(page_fields)));
  return structured;
}

}  // namespace

PYBIND11_MODULE(marrowel, m) {
  m.doc() = "Structured records narrowed to the fields a chat model picks for the user's request.";
  globals.bind(m);
  tw::bind_module_logger(m);
  // Must run before the class is built, since the builder reads `Parser` from the module as the
  // base class.
  tw::import_parser_host(m);

  tw::ClassBuilder(m, "StructuredDataParser", py::make_tuple(m.attr("Parser")),
                   "Keeps the fields of already structured records that a chat model picks for `what`.\n\n"
                   "Records named after CSS selectors (list-only crawls) are first renamed by the list-field\n"
                   "adapter. Whatever goes wrong with the model keeps every candidate field. Only\n"
                   "`options.dedupe_on` is read of the options.")
      .def_init(&init, py::arg("options") = py::none())
      .def("parse", &parse, py::arg("pages"), py::arg("what") = py::none(), py::arg("schema") = py::none(),
           "The records narrowed to the selected fields, in the order of the selection; `schema` and further\n"
           "keywords are accepted and ignored.")
      .def("_needs_field_adaptation", &needs_field_adaptation, py::arg("pages"),
           "Whether the first record's keys look like CSS selectors ([, ], >, # or a leading dot).")
      .def("_collect_all_fields", &collect_all_fields, py::arg("pages"), "Every key of every map record.")
      .def("_filter_fields_by_llm", &filter_fields_by_llm, py::arg("pages"), py::arg("all_fields"), py::arg("what"),
           "The fields the model selects for `what`, else every candidate field.")
      .def("_deduplicate", &deduplicate, py::arg("items"), py::arg("dedupe_key"),
           "The first record of each true value under `dedupe_key`; records without one are dropped.")
      .def_static("is_structured_data", &is_structured_data, py::arg("pages"),
                  "Whether `pages` holds structured records rather than HTML page snapshots.")
      .finish();
}
