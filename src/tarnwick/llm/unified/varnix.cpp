// The multimodal chat client: remote images in the messages go inline as PNG data URLs before the
// request; the answer is always text.
#include "chat_client.hpp"

namespace {

namespace tw = tarnwick;
using namespace pybind11::literals;

tw::ModuleGlobals globals;

// An answer without text content, such as None beside tool calls, or without choices at all,
// doesn't raise here. It falls through to the next reading, so the caller still gets text.
py::object read_answer(const py::object& response) {
  py::object content;
  if (tw::try_ordinary([&] { content = response.attr("choices")[py::int_(0)].attr("message").attr("content"); }) &&
      PyUnicode_Check(content.ptr()))
    return content;
  if (PyUnicode_Check(response.ptr())) return response;
  return chat_client::serialized_response(response, true);
}

py::object chat(py::object self, py::object messages, py::kwargs kwargs) {
  py::list given = tw::require_list(messages, "messages");
  // The rewrite runs before the log call, so the debug lines and the request are given the same
  // message list.
  py::object rewritten = globals.get("_normalize_images_in_messages")(given, "logger"_a = globals.get("logger"));
  // None passes this check too and goes on as it is; other types stop the call before a request is
  // made.
  tw::require_list_or_none(rewritten, "the rewritten message list");
  chat_client::log_request(globals, "[muti_llm]", self, rewritten, kwargs);
  return read_answer(chat_client::send_request(self, rewritten, kwargs));
}

}  // namespace

PYBIND11_MODULE(varnix, m) {
  m.doc() = "The multimodal chat client: images go to the chat service inline, as PNG data URLs.";
  globals.bind(m);
  // `chat` looks the rewriter up through globals by name, so it must be bound on the module before
  // the first call.
  tw::import_names(m, "tarnwick.utils.image", {"_maybe_convert_to_data_url", "_normalize_images_in_messages"});
  chat_client::build_client_class(
      m, globals, "Varnix",
      "Chat client for messages with images: remote images are fetched and sent as PNG data\n"
      "URLs; `chat` returns the answer's text, or the whole response as JSON text.",
      &chat);
}
