// The class both chat clients (zantor, varnix) are built on: request assembly, the thinking setting, the usage
// total. Compiled once into tarnwick_chat_client and linked by both modules.
#include "chat_client.hpp"

namespace chat_client {

namespace {

using namespace pybind11::literals;

// A usage counter by name: a map's key, another object's attribute (default 0). A value that tests false
// is 0; an int stays, a float is cut toward zero, a text of a whole number is parsed; any error is 0.
py::int_ read_counter(const py::object& usage, bool is_map, const char* name) {
  py::int_ value(0);
  tw::try_ordinary([&] {
    py::object raw = is_map ? usage.attr("get")(name, 0) : tw::getattr_or(usage, name, py::int_(0));
    if (tw::truth(raw)) value = tw::param_int(raw, name);
  });
  return value;
}

py::int_ read_usage_total(py::object usage) {
  bool present = false;
  bool mapping = false;
  if (!tw::try_ordinary([&] {
        present = tw::truth(usage);
        mapping = present && tw::is_mapping(usage);
      }))
    return py::int_(0);
  if (!present) return py::int_(0);
  py::int_ total = read_counter(usage, mapping, "total_tokens");
  if (!total.equal(py::int_(0))) return total;
  return read_counter(usage, mapping, "prompt_tokens") + read_counter(usage, mapping, "completion_tokens");
}

py::int_ get_usage(py::object self, py::object response) {
  py::object usage = py::none();
  tw::try_ordinary([&] { usage = tw::getattr_or(response, "usage", py::none()); });
  py::object total = self.attr("_read_usage_total")(usage);
  return tw::truncate_to_int(total, "usage total");
}

py::object pop_option(py::dict& kwargs, const char* name, py::object fallback) {
  if (!kwargs.contains(name)) return fallback;
  return kwargs.attr("pop")(name);
}

}  // namespace

void init_client(const tw::ModuleGlobals& globals, py::object self, py::object api_key, py::object api_base) {
  tw::require_text(api_key, "api_key");
  tw::require_text(api_base, "api_base");
  globals.get("BaseLLM").attr("__init__")(self, api_key, api_base);
  self.attr("client") = globals.get("OpenAI")("api_key"_a = self.attr("api_key"), "base_url"_a = self.attr("api_base"));
}

void log_request(const tw::ModuleGlobals& globals, const char* tag, const py::object& self, const py::object& messages,
                 const py::dict& kwargs) {
  py::object logger = globals.get("logger");
  if (!tw::truth(logger)) return;
  tw::log_to(logger, "debug", tag, " model=", self.attr("model"), ", base=", tw::loggable_url(self.attr("api_base")));
  tw::log_to(logger, "debug", "messages:\n ", messages);
  tw::log_to(logger, "debug", "kwargs:\n ", tw::redact_secrets(kwargs));
}

py::object send_request(const py::object& self, const py::object& messages, const py::dict& kwargs) {
  py::dict options = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
  py::object tools = pop_option(options, "tools", py::none());
  py::object tool_choice = pop_option(options, "tool_choice", py::none());
  py::object json_mode = pop_option(options, "json_mode", py::bool_(false));
  py::object thinking_mode = pop_option(options, "thinking_mode", py::none());

  py::dict request;
  request["messages"] = messages;
  request["model"] = self.attr("model");
  for (auto item : options) {
    if (PyDict_Contains(request.ptr(), item.first.ptr()) == 1)
      tw::raise_error(PyExc_TypeError, tw::join_text({py::str("create() got multiple values for keyword argument "),
                                                      py::repr(item.first)}));
    request[item.first] = item.second;
  }
  if (tw::truth(tools)) {
    request["tools"] = tools;
    if (tw::truth(tool_choice)) request["tool_choice"] = tool_choice;
  }
  if (tw::truth(json_mode)) {
    py::dict format;
    format["type"] = "json_object";
    request["response_format"] = format;
  }
  // The client library has no `thinking` keyword: the setting travels in the request body's extra fields,
  // over what the caller put there, so the service receives the same request.
  const bool caller_thinking = request.contains("thinking");
  if (caller_thinking || tw::truth(thinking_mode)) {
    py::object thinking = caller_thinking ? request.attr("pop")("thinking") : py::object(py::none());
    if (tw::truth(thinking_mode)) thinking = thinking_mode;
    // A copy: the caller's own extra-body map stays as it was passed.
    py::dict extra;
    if (request.contains("extra_body") && !py::object(request["extra_body"]).is_none())
      extra = py::reinterpret_borrow<py::dict>(
          py::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(py::object(request["extra_body"])));
    extra["thinking"] = thinking;
    request["extra_body"] = extra;
  }
  py::object create = self.attr("client").attr("chat").attr("completions").attr("create");
  PyObject* response = PyObject_Call(create.ptr(), py::tuple().ptr(), request.ptr());
  if (!response) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(response);
}

py::object serialized_response(const py::object& response, bool text_only) {
  py::object result;
  const bool dumped = tw::try_ordinary([&] {
    py::object dump;
    if (!tw::lookup_attr(response, py::str("model_dump_json"), &dump)) return;
    result = dump("exclude_none"_a = true);
  });
  if (dumped && result && (!text_only || result.is_none() || PyUnicode_Check(result.ptr()))) return result;
  return py::str(response);
}

py::object build_client_class(py::module_& m, const tw::ModuleGlobals& globals, const char* name, const char* doc,
                              py::object (*chat)(py::object, py::object, py::kwargs)) {
  py::object base = py::module_::import("tarnwick.llm.unified.base").attr("BaseLLM");
  m.attr("BaseLLM") = base;
  m.attr("OpenAI") = py::module_::import("openai").attr("OpenAI");
  tw::bind_module_logger(m);
  return tw::ClassBuilder(m, name, py::make_tuple(base), doc)
      .def_init([&globals](py::object self, py::object api_key,
                           py::object api_base) { init_client(globals, self, api_key, api_base); },
                py::arg("api_key"), py::arg("api_base"))
      .def("chat", chat, py::arg("messages"),
           "Send one chat-completion request. Keyword options: tools, tool_choice (only with tools),\n"
           "json_mode (response_format json_object), thinking_mode (sent as the body's \"thinking\");\n"
           "every other keyword goes to the request unchanged.")
      .def("get_usage", &get_usage, py::arg("response"), "The token count of a response (0 when unreadable).")
      .def_static("_read_usage_total", &read_usage_total, py::arg("usage"),
                  "total_tokens when it is not 0, else prompt_tokens + completion_tokens; unreadable counters are 0.")
      .finish();
}

}  // namespace chat_client
