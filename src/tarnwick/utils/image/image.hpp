// Shared by the files of the image module: its late-bound globals and the pieces two files use.
#pragma once

#include "tarnwick/core.hpp"

#include <cstddef>

namespace image {

namespace tw = tarnwick;

// The module's attributes, read at call time: the libraries (requests, Image, io, hashlib, mimetypes, os,
// urlparse, urlsplit, parse_qs), the constants and the sibling functions, so tests can replace any of them.
extern tw::ModuleGlobals globals;

// A module attribute called with `args` (a sibling function or a library entry point).
template <typename... Args>
py::object call(const char* name, Args&&... args) {
  return globals.get(name)(std::forward<Args>(args)...);
}

// prefix + the standard, padded base64 of `data`, as one ASCII str (no intermediate bytes objects).
py::str base64_text(const char* prefix, std::size_t prefix_length, const py::bytes& data);

// The body of a streamed response read in chunks, or None as soon as it passes `limit` bytes (the rest is
// never read). The caller closes the response.
py::object read_capped_body(const py::object& resp, long long limit);

void register_fetch(py::module_& m);
void register_messages(py::module_& m);
void register_cache(py::module_& m);
void register_sources(py::module_& m);

}  // namespace image
