// The parser assisted by a chat model: each page's cleaned HTML, the goal and the target schema go to
// the model, whose reply is read as a JSON array of records, normalised through the schema, passed
// through the post hook and finally de-duplicated on one key. One request per page, in page order.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

constexpr long kMaxTokens = 1200;
constexpr long kSnippetChars = 50000;

const char* const kSystem =
    R"TXT(你是一个结构化抽取器。给定“需求描述”和“网页 HTML 摘要”，
请返回符合字段 Schema 的 JSON 数组，每个元素是一条记录。严格要求：
1) 仅输出 JSON（不含任何解释、注释、Markdown 围栏）。
2) 字段名必须与 Schema 一致，缺失字段可置空字符串或空列表。
3) URL 字段请返回绝对地址；图片字段返回图片直链（若可用）。
)TXT";

const char* const kUserTemplate =
    R"TXT(需求：
{what}

字段 Schema（字段名: 类型）：
{schema_spec}

页面来源：{url}
HTML 摘要（截断）：
{html_snippet}

请仅输出 JSON 数组，例如：
[{{"sku":"...", "title":"...", "img":"..."}}]
)TXT";

const char* const kDefaultGoal = "从页面中抽取关键信息";

py::object json_loads(py::handle text) {
  return py::module_::import("json").attr("loads")(text);
}

// mapping.get(key) when true, else "".
py::object text_entry(py::handle page, const char* key) {
  py::object value = page.attr("get")(key);
  return tw::truth(value) ? value : py::str("");
}

// ---- module functions --------------------------------------------------------------------------------

py::str schema_to_text(py::object schema) {
  py::list lines;
  for (py::handle entry : schema.attr("fields").attr("items")()) {
    py::object name = entry[py::int_(0)];
    py::object spec = entry[py::int_(1)];
    const char* need = tw::truth(spec.attr("required")) ? "必填" : "可选";
    lines.append(py::str("- {}: {}（{}）").format(name, spec.attr("ftype"), need));
  }
  return py::str("\n").attr("join")(lines);
}

py::str strip_code_fence(py::object s) {
  return tw::strip_first_fence(s, "s");
}

// ---- the class ---------------------------------------------------------------------------------------

void init(py::object self, py::object llm_cfg, py::object options) {
  py::object cfg = llm_cfg.is_none() ? tw::text_chat_config(globals, kMaxTokens) : llm_cfg;
  self.attr("cfg") = cfg;
  self.attr("backend") = globals.get("build_backend")(cfg);
  self.attr("options") = options.is_none() ? globals.get("ParseOptions")() : options;
}

py::list fallback_json_array(py::object self, py::object text) {
  py::str s = tw::require_text(text, "text");
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  Py_ssize_t start = PyUnicode_FindChar(s.ptr(), '[', 0, n, 1);
  Py_ssize_t end = PyUnicode_FindChar(s.ptr(), ']', 0, n, -1);
  if (start == -2 || end == -2) throw py::error_already_set();
  if (start < 0 || end < 0 || end <= start) return py::list();
  py::object parsed;
  if (!tw::try_ordinary([&] { parsed = json_loads(tw::substring(s, start, end + 1)); })) return py::list();
  if (!PyList_Check(parsed.ptr())) return py::list();
  return py::reinterpret_borrow<py::list>(parsed);
}

// The raw rows of one reply text: an object is one row, an array its elements, any other JSON nothing;
// text that is not JSON goes to the bracket rescue.
py::list raw_rows(py::handle self, py::handle text) {
  py::object parsed;
  if (!tw::try_ordinary([&] { parsed = json_loads(text); })) return self.attr("_fallback_json_array")(text);
  if (PyDict_Check(parsed.ptr())) {
    py::list rows;
    rows.append(parsed);
    return rows;
  }
  if (PyList_Check(parsed.ptr())) return py::reinterpret_borrow<py::list>(parsed);
  return py::list();
}

py::list dedupe(py::handle records, py::handle key) {
  py::set seen;
  py::list kept;
  for (py::handle record : records) {
    py::object value = tw::dedupe_key(record.attr("get")(key));
    if (seen.contains(value)) continue;
    seen.add(value);
    kept.append(record);
  }
  return kept;
}

py::list parse(py::object self, py::object pages, py::object what, py::object schema, py::kwargs kwargs) {
  if (schema.is_none()) schema = globals.get("Schema")(py::arg("fields") = py::dict());
  py::object cfg = self.attr("cfg");
  py::object backend = self.attr("backend");
  py::object options = self.attr("options");
  py::object post_hook = options.attr("post_hook");
  py::object goal = tw::truth(what) ? what : py::str(kDefaultGoal);
  py::list results;
  for (py::handle item : pages) {
    py::object page = tw::truth(item) ? py::reinterpret_borrow<py::object>(item) : py::dict();
    py::object url = text_entry(page, "url");
    py::object html = text_entry(page, "html");
    py::object snippet = globals.get("_clean_html_for_llm")(html, py::arg("max_len") = kSnippetChars);
    py::object prompt =
        globals.get("USER_TEMPLATE_ZH")
            .attr("format")(py::arg("what") = goal, py::arg("schema_spec") = globals.get("_schema_to_text")(schema),
                            py::arg("url") = url, py::arg("html_snippet") = snippet);
    py::list messages = tw::system_user_messages(globals.get("SYSTEM_ZH"), prompt);
    py::object reply = tw::chat_reply_text(tw::chat_with_settings(backend, cfg, messages));
    if (reply.is_none()) reply = py::str("");  // a null content: this page gives no rows
    py::str text = tw::strip(tw::require_text(globals.get("_strip_code_fence")(reply), "reply text"));
    for (py::handle row : raw_rows(self, text)) {
      if (!PyDict_Check(row.ptr())) continue;
      py::object record = schema.attr("normalize")(row);
      if (tw::truth(post_hook)) {
        py::object hooked;
        if (tw::try_ordinary([&] { hooked = post_hook(record); })) record = hooked;
      }
      results.append(record);
    }
  }
  py::object dedupe_on = options.attr("dedupe_on");
  return tw::truth(dedupe_on) ? dedupe(results, dedupe_on) : results;
}

}  // namespace

PYBIND11_MODULE(orvish, m) {
  m.doc() = "Pages turned into records by a chat model that reads their cleaned HTML.";
  globals.bind(m);
  tw::import_parser_host(m);
  tw::import_names(m, "tarnwick.llm.base", {"ChatModel"});
  tw::import_names(m, "tarnwick.utils.html", {"_clean_html_for_llm"});
  m.attr("SYSTEM_ZH") = py::str(kSystem);
  m.attr("USER_TEMPLATE_ZH") = py::str(kUserTemplate);

  m.def("_schema_to_text", &schema_to_text, py::arg("schema"),
        "One line \"- name: type（必填|可选）\" per schema field, joined by line breaks.");
  m.def("_strip_code_fence", &strip_code_fence, py::arg("s"),
        "The body of the first fenced block (an optional json tag dropped), else `s` unchanged.");

  tw::ClassBuilder(m, "OrvishParser", py::make_tuple(m.attr("Parser")),
                   "Asks a chat model for the records of each page, given a goal and a target schema.\n\n"
                   "The back end is built once from `cfg`; the model's errors reach the caller unchanged, while a\n"
                   "reply that holds no usable JSON simply gives no rows for its page.")
      .def_init(&init, py::arg("llm_cfg") = py::none(), py::kw_only(), py::arg("options") = py::none())
      .def("parse", &parse, py::arg("pages"), py::arg("what") = py::none(), py::arg("schema") = py::none(),
           "The records of every page, normalised through `schema` (an empty one when not given), passed\n"
           "through `options.post_hook` and de-duplicated on `options.dedupe_on`.")
      .def("_fallback_json_array", &fallback_json_array, py::arg("text"),
           "The JSON array between the first \"[\" and the last \"]\" of `text`, else [].")
      .finish();
}
