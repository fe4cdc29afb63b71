// Extraction rules derived by a chat model: one request per call asks for a rule set (CSS selector,
// XPath or regular expression per field) that a rule-driven parser can apply without the model. A reply
// that is not such a rule set gives the empty rule set; the module writes no log.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

constexpr long kMaxTokens = 1200;
constexpr Py_ssize_t kHtmlChars = 20000;
constexpr long long kDefaultMaxNodes = 80;

const char* const kSystem =
    R"TXT(你是一名“网页解析规则生成器”。给定“需求描述（要抽取的字段）”和“网页HTML片段/结构化页面摘要”，
请输出一份严格JSON，描述如何通过 CSS/XPath/正则 抽取这些字段，供解析器执行。
要求：
1) 仅输出JSON，不要任何解释/注释/Markdown围栏。
2) JSON结构：
{
  "fields": {
    "<字段名>": {
      "css": "<选择器>" | null,
      "xpath": "<表达式>" | null,
      "attr": "text" | "href" | "src" | "<任意属性名>",
      "multi": false | true
    },
    ...
  },
  "fallback": [
    {"regex": {"pattern":"...", "flags":"im", "group":1, "field":"<字段名>"}}
  ]
}
3) 如字段有多张图片可用 multi=true 返回列表；否则返回单值。
4) 尽量选择稳定、语义明确的选择器；当无法稳定定位时，可给出 XPath。
)TXT";

const char* const kUserTemplate =
    R"TXT(需求：
{what}

页面摘要（结构化简版）：
{dom_excerpt}

HTML 片段（截断）：
{html_snippet}

可选提示：
- 列表项选择器：{hint_selector}
- URL 需要包含：{require_substring}

请只输出上面规定的 JSON 结构。)TXT";

const char* const kNoDomExcerpt = "(未提供紧凑DOM，仅HTML截断)";
const char* const kNone = "无";

py::dict empty_rule_set() {
  py::dict rules;
  rules["fields"] = py::dict();
  rules["fallback"] = py::list();
  return rules;
}

// A record entry for the excerpt's first line: its text form, with a missing or null entry as "".
py::object shown_entry(py::handle record, const char* key) {
  py::object value = record.attr("get")(key);
  return value.is_none() ? py::str("") : py::str(value);
}

// ---- module functions --------------------------------------------------------------------------------

py::str dom_excerpt_from_state(py::object dom_state, py::object max_nodes) {
  long long limit = tw::clamp_int(tw::truncate_to_int(max_nodes, "max_nodes"), LLONG_MIN, LLONG_MAX);
  if (!tw::truth(dom_state)) return py::str("");
  py::list lines;
  bool readable = true;
  // A record that cannot be read in any way gives no excerpt at all.
  bool ok = tw::try_ordinary([&] {
    lines.append(
        py::str("[DOM摘要] title={} url={}").format(shown_entry(dom_state, "title"), shown_entry(dom_state, "url")));
    py::object nodes = dom_state.attr("get")("nodes");
    if (nodes.is_none()) return;
    long long written = 0;
    for (py::handle node : nodes) {
      if (written >= limit) break;
      py::object text = node.attr("get")("text");
      if (!tw::truth(text)) continue;
      if (!PyUnicode_Check(text.ptr())) {
        readable = false;
        return;
      }
      py::str stripped = tw::strip(text);
      if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) continue;
      py::object label = node.attr("get")("selector");
      if (!tw::truth(label)) label = node.attr("get")("tag");
      if (!tw::truth(label)) label = py::str("");
      lines.append(py::str("{}: {}").format(label, stripped));
      ++written;
    }
  });
  if (!ok || !readable) return py::str("");
  return py::str("\n").attr("join")(lines);
}

py::str strip_fence(py::object s) {
  return tw::strip_first_fence(s, "s");
}

// ---- the class ---------------------------------------------------------------------------------------

void init(py::object self, py::object cfg) {
  py::object settings = cfg.is_none() ? tw::text_chat_config(globals, kMaxTokens) : cfg;
  self.attr("cfg") = settings;
  self.attr("backend") = globals.get("build_backend")(settings);
}

py::object generate(py::object self, py::object html, py::object what, py::object hint_selector,
                    py::object require_substring, py::object dom_for_planning) {
  py::str page = tw::require_text(html, "html");
  tw::require_text(what, "what");
  py::str snippet = tw::substring(page, 0, std::min<std::size_t>(PyUnicode_GET_LENGTH(page.ptr()), kHtmlChars));
  py::object excerpt = py::str("");
  if (tw::is_mapping(dom_for_planning) && tw::truth(dom_for_planning))
    excerpt = globals.get("_dom_excerpt_from_state")(dom_for_planning);
  py::object prompt =
      globals.get("USER_TMPL_ZH")
          .attr("format")(
              py::arg("what") = what, py::arg("dom_excerpt") = tw::truth(excerpt) ? excerpt : py::str(kNoDomExcerpt),
              py::arg("html_snippet") = snippet,
              py::arg("hint_selector") = tw::truth(hint_selector) ? hint_selector : py::str(kNone),
              py::arg("require_substring") = tw::truth(require_substring) ? require_substring : py::str(kNone));
  py::list messages = tw::system_user_messages(globals.get("SYSTEM_ZH"), prompt);
  py::object cfg = self.attr("cfg");
  py::object reply = tw::chat_reply_text(tw::chat_with_settings(self.attr("backend"), cfg, messages));
  if (reply.is_none()) reply = py::str("");  // a null content: no rules
  py::str text = tw::strip(tw::require_text(globals.get("_strip_fence")(reply), "reply text"));
  py::object rules;
  if (!tw::try_ordinary([&] { rules = py::module_::import("json").attr("loads")(text); })) return empty_rule_set();
  // Anything but an object with "fields" is rejected as "bad rules json".
  if (!PyDict_Check(rules.ptr()) || !rules.contains("fields")) return empty_rule_set();
  return rules;
}

}  // namespace

PYBIND11_MODULE(sondrel, m) {
  m.doc() = "Reusable extraction rules (CSS, XPath, regular expressions) derived by a chat model.";
  globals.bind(m);
  tw::import_names(m, "tarnwick.llm.base", {"LLMConfig", "build_backend", "ChatModel"});
  m.attr("SYSTEM_ZH") = py::str(kSystem);
  m.attr("USER_TMPL_ZH") = py::str(kUserTemplate);

  m.def("_dom_excerpt_from_state", &dom_excerpt_from_state, py::arg("dom_state"),
        py::arg("max_nodes") = kDefaultMaxNodes,
        "The planning-state DOM record as text: a title and url line, then up to `max_nodes` lines\n"
        "\"selector: text\" of the nodes with text; \"\" when the record cannot be read.");
  m.def("_strip_fence", &strip_fence, py::arg("s"),
        "The body of the first fenced block (an optional json tag dropped), else `s` unchanged.");

  tw::ClassBuilder(m, "LlmRuleGenerator", py::tuple(),
                   "Asks a chat model once per `generate` for a rule set that extracts the wanted fields.\n\n"
                   "The back end is built once from `cfg`; its errors reach the caller unchanged, while a reply\n"
                   "that is not a rule set gives the empty one, {\"fields\": {}, \"fallback\": []}.")
      .def_init(&init, py::arg("cfg") = py::none())
      .def("generate", &generate, py::arg("html"), py::arg("what"), py::kw_only(), py::arg("hint_selector") = "",
           py::arg("require_substring") = "", py::arg("dom_for_planning") = py::none(),
           "The rule set the model gives for `what` on this page: a map with \"fields\" (and usually\n"
           "\"fallback\"), or a new empty rule set.")
      .finish();
}
