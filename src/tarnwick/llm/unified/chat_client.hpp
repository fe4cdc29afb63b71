// What the two chat clients share: the constructor, the debug lines, the request assembly and the usage
// reading. Each client module keeps its own log tag and its own reading of the answer.
#pragma once

#include "tarnwick/core.hpp"

namespace chat_client {

namespace tw = tarnwick;

// BaseLLM.__init__(self, api_key, api_base) after checking both are text, then self.client = OpenAI(...)
// built from the members the base constructor left. `OpenAI` and `BaseLLM` are module attributes.
void init_client(const tw::ModuleGlobals& globals, py::object self, py::object api_key, py::object api_base);

// The three debug lines ("<tag> model=..., base=...", "messages:", "kwargs:" masked) when the module's
// logger tests true.
void log_request(const tw::ModuleGlobals& globals, const char* tag, const py::object& self, const py::object& messages,
                 const py::dict& kwargs);

// Takes the options out of `kwargs`, assembles the request keywords and calls
// self.client.chat.completions.create; its errors reach the caller.
py::object send_request(const py::object& self, const py::object& messages, const py::dict& kwargs);

// response.model_dump_json(exclude_none=True), or str(response) when it has none or it fails. With
// `text_only`, a result that is neither text nor None is replaced by str(response) too.
py::object serialized_response(const py::object& response, bool text_only);

// Binds the module's OpenAI, BaseLLM and logger, and builds the client class on BaseLLM with __init__,
// get_usage and _read_usage_total shared and `chat` the client's own: (self, messages, **kwargs).
py::object build_client_class(py::module_& m, const tw::ModuleGlobals& globals, const char* name, const char* doc,
                              py::object (*chat)(py::object, py::object, py::kwargs));

}  // namespace chat_client
