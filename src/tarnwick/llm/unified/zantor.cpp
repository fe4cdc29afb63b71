// The text chat client: one chat-completion request per `chat`, answered with the simplest value the
// response offers (its text, a map of text and tool calls, or the response serialised).
#include "chat_client.hpp"

namespace {

namespace tw = tarnwick;

tw::ModuleGlobals globals;

py::object member(const py::object& obj, const char* name) {
  return tw::getattr_or(obj, name, py::none());
}

// {"id", "type", "function": {"name", "arguments"}} of one tool call; missing members are None.
py::dict tool_call_record(const py::object& call) {
  py::object type = member(call, "type");
  py::object function = member(call, "function");
  py::dict named;
  named["name"] = function.is_none() ? py::none() : member(function, "name");
  named["arguments"] = function.is_none() ? py::none() : member(function, "arguments");
  py::dict record;
  record["id"] = member(call, "id");
  record["type"] = tw::truth(type) ? type : py::str("function");
  record["function"] = named;
  return record;
}

// The typed answer: the tool-call map when the message calls tools, else its text; nothing otherwise.
bool typed_answer(const py::object& response, py::object* out) {
  py::object message = response.attr("choices")[py::int_(0)].attr("message");
  py::object tool_calls = member(message, "tool_calls");
  py::object content = member(message, "content");
  if (tw::truth(tool_calls)) {
    py::list records;
    for (py::handle call : tool_calls) {
      py::object item = py::reinterpret_borrow<py::object>(call);
      py::dict record;
      if (tw::try_ordinary([&] { record = tool_call_record(item); }))
        records.append(record);
      else
        records.append(py::str(item));
    }
    py::dict result;
    result["content"] = content;
    result["tool_calls"] = records;
    *out = result;
    return true;
  }
  if (!PyUnicode_Check(content.ptr())) return false;
  *out = content;
  return true;
}

// An answer given as plain maps: response.choices[0]["message"]["content"] when it is text.
bool plain_map_answer(const py::object& response, py::object* out) {
  py::object choices;
  if (!tw::lookup_attr(response, py::str("choices"), &choices) || !PyList_Check(choices.ptr())) return false;
  py::object first = choices[py::int_(0)];
  if (!tw::is_mapping(first)) return false;
  py::object message = first.attr("get")("message");
  if (!tw::truth(message)) message = py::dict();
  py::object content = message.attr("get")("content");
  if (!PyUnicode_Check(content.ptr())) return false;
  *out = content;
  return true;
}

py::object read_answer(const py::object& response) {
  py::object answer;
  bool found = false;
  if (tw::try_ordinary([&] { found = typed_answer(response, &answer); }) && found) return answer;
  if (tw::try_ordinary([&] { found = plain_map_answer(response, &answer); }) && found) return answer;
  if (PyUnicode_Check(response.ptr())) return response;
  return chat_client::serialized_response(response, false);
}

py::object chat(py::object self, py::object messages, py::kwargs kwargs) {
  py::list list = tw::require_list(messages, "messages");
  chat_client::log_request(globals, "[txt_llm]", self, list, kwargs);
  return read_answer(chat_client::send_request(self, list, kwargs));
}

}  // namespace

PYBIND11_MODULE(zantor, m) {
  m.doc() = "The text chat client of an OpenAI-compatible chat-completion service.";
  globals.bind(m);
  chat_client::build_client_class(
      m, globals, "Zantor",
      "Chat client for text: `chat` returns the answer's text, a map of its text and tool calls\n"
      "when the model calls tools, or the whole response as JSON text.",
      &chat);
}
