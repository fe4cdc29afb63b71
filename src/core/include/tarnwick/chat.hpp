// What the model-backed modules share: the one way they ask a chat back end (settings record, the call
// with its five sampling keywords, reading the reply back), the fence stripping of replies, JSON text
// that stays Python text, and the keys by which rows are told apart when de-duplicating.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnwick {
namespace py = pybind11;

class ModuleGlobals;

// json.dumps(value, ensure_ascii=False, indent=indent) as Python text (indent < 0: none); text the
// encoder keeps (a lone surrogate) stays as it is until it reaches a file or the wire.
py::str json_dumps_text(py::handle value, int indent = -1);

// The module's `LLMConfig` (late bound) built with model_family "text", temperature 0.0 and `max_tokens`.
py::object text_chat_config(const ModuleGlobals& globals, long max_tokens);

// [{"role": "system", "content": system}, {"role": "user", "content": user}].
py::list system_user_messages(py::handle system, py::handle user);

// backend.chat(messages, temperature=…, max_tokens=…, top_p=…, presence_penalty=…, frequency_penalty=…),
// each setting read from `cfg` at this call. Errors of the back end propagate.
py::object chat_with_settings(py::handle backend, py::handle cfg, py::handle messages);

// The reply text of a chat result: choices[0].message.content (possibly None); when that path cannot be
// read (an ordinary error on the way), the text form of the whole result.
py::object chat_reply_text(py::handle response);

// The body of the first fenced block of `text`: three backticks, an optional lower-case "json", white
// space, then the shortest non-empty run up to the next three backticks (the regular expression
// ```(?:json)?\s*(.+?)``` with "." matching line breaks, as Python's re finds it). Without such a block
// the text comes back unchanged. Runs in linear time. Not text: TypeError naming `arg`.
py::str strip_first_fence(py::handle text, const char* arg = "s");

// The key under which a row's field value is remembered when de-duplicating: the value itself, except a
// list or a map (unhashable), which is keyed by its JSON text (sorted keys, non-ASCII kept) in a form no
// scalar value can equal.
py::object dedupe_key(py::handle value);

// Imports what a model-driven parser module is built on into `m`: Parser, ParseOptions and Page
// (tarnwick.parser.base), Schema (tarnwick.parser.schema), LLMConfig and build_backend (tarnwick.llm.base).
void import_parser_host(py::module_& m);

}  // namespace tarnwick
