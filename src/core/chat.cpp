#include "tarnwick/core.hpp"

#include <vector>

namespace tarnwick {

py::str json_dumps_text(py::handle value, int indent) {
  py::object ind = indent < 0 ? py::object(py::none()) : py::object(py::int_(indent));
  return py::module_::import("json").attr("dumps")(value, py::arg("ensure_ascii") = false, py::arg("indent") = ind);
}

py::object text_chat_config(const ModuleGlobals& globals, long max_tokens) {
  return globals.get("LLMConfig")(py::arg("model_family") = "text", py::arg("temperature") = 0.0,
                                  py::arg("max_tokens") = max_tokens);
}

py::list system_user_messages(py::handle system, py::handle user) {
  py::dict first, second;
  first["role"] = "system";
  first["content"] = system;
  second["role"] = "user";
  second["content"] = user;
  py::list messages;
  messages.append(first);
  messages.append(second);
  return messages;
}

py::object chat_with_settings(py::handle backend, py::handle cfg, py::handle messages) {
  return backend.attr("chat")(messages, py::arg("temperature") = cfg.attr("temperature"),
                              py::arg("max_tokens") = cfg.attr("max_tokens"), py::arg("top_p") = cfg.attr("top_p"),
                              py::arg("presence_penalty") = cfg.attr("presence_penalty"),
                              py::arg("frequency_penalty") = cfg.attr("frequency_penalty"));
}

py::object chat_reply_text(py::handle response) {
  py::object text;
  if (try_ordinary([&] { text = response.attr("choices")[py::int_(0)].attr("message").attr("content"); })) return text;
  return py::str(response);
}

namespace {

// The fence search on code units. For a start at an opening fence the regular expression's backtracking
// comes down to three cases, so each start costs O(1) with the next-fence table:
//  - after the optional "json" and the white space run [ws_begin, ws_end), the body is [ws_end, e) for the
//    first fence e >= ws_end + 1;
//  - else, when a fence sits right at ws_end after some white space, the body is the last white space
//    character alone;
//  - else, with "json" taken, the same without it (the body then starts at "json" itself).
template <typename CharT>
bool find_fence_body(const CharT* s, std::size_t n, std::size_t* body_begin, std::size_t* body_end) {
  if (n < 7) return false;  // ``` + one character + ```
  const std::size_t none = n;
  // next_fence[i]: the first position >= i holding "```", or n.
  std::vector<std::size_t> next_fence(n + 1, none);
  for (std::size_t i = n; i-- > 0;) {
    bool here = i + 3 <= n && s[i] == '`' && s[i + 1] == '`' && s[i + 2] == '`';
    next_fence[i] = here ? i : next_fence[i + 1];
  }
  auto fence_from = [&](std::size_t i) { return i <= n ? next_fence[i] : none; };
  auto is_fence = [&](std::size_t i) { return i < n && next_fence[i] == i; };
  auto space_end = [&](std::size_t i) {
    while (i < n && is_py_space(static_cast<std::uint32_t>(s[i]))) ++i;
    return i;
  };
  // The body for a content start `begin` (after the optional tag), or false.
  auto body_after = [&](std::size_t begin) {
    std::size_t t = space_end(begin);
    std::size_t e = fence_from(t + 1);
    if (e != none) {
      *body_begin = t;
      *body_end = e;
      return true;
    }
    if (t > begin && is_fence(t)) {
      *body_begin = t - 1;
      *body_end = t;
      return true;
    }
    return false;
  };
  for (std::size_t p = next_fence[0]; p != none; p = fence_from(p + 1)) {
    std::size_t q = p + 3;
    bool tagged = q + 4 <= n && s[q] == 'j' && s[q + 1] == 's' && s[q + 2] == 'o' && s[q + 3] == 'n';
    if (tagged && body_after(q + 4)) return true;
    if (body_after(q)) return true;
  }
  return false;
}

}  // namespace

py::str strip_first_fence(py::handle text, const char* arg) {
  py::str s = require_text(text, arg);
  std::size_t begin = 0, end = 0;
  bool found = visit_text(s, [&](const auto* data, std::size_t n) { return find_fence_body(data, n, &begin, &end); });
  return found ? substring(s, begin, end) : s;
}

py::object dedupe_key(py::handle value) {
  if (!PyList_Check(value.ptr()) && !PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  // A private tag keeps the JSON text of a container apart from an equal plain text value.
  static py::handle tag = py::object(py::module_::import("builtins").attr("object")()).release();
  py::str text =
      py::module_::import("json").attr("dumps")(value, py::arg("ensure_ascii") = false, py::arg("sort_keys") = true);
  return py::make_tuple(tag, text);
}

void import_parser_host(py::module_& m) {
  import_names(m, "tarnwick.parser.base", {"Parser", "ParseOptions", "Page"});
  import_names(m, "tarnwick.parser.schema", {"Schema"});
  import_names(m, "tarnwick.llm.base", {"LLMConfig", "build_backend"});
}

}  // namespace tarnwick
