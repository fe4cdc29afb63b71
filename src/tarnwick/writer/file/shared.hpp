// What the parts of the file downloader share: the module's late-bound names, log lines as Python text with
// addresses masked, and the argument checks of the download steps.
#pragma once

#include "tarnwick/core.hpp"

#include <functional>
#include <optional>
#include <string>

namespace file {

namespace tw = tarnwick;

extern tw::ModuleGlobals globals;

using tw::join_text;
// An address as log lines show it: a password in its user part as "***", a lone surrogate as its escape.
py::str shown_url(py::handle url);

// The suffix of the sibling a file is written to before it is moved into place; a run (download) sweeps
// the folder's old ones once, so each save skips its own sweep.
inline constexpr const char* kPartSuffix = ".part";

// The arguments every single-download step takes: url, index, filename_pattern, file_type, referer_override.
struct DownloadArgs {
  py::str url;
  py::int_ index;
  py::str pattern;
  py::str file_type;
  py::object referer_override;
};
DownloadArgs download_args(py::handle url, py::handle index, py::handle pattern, py::handle file_type,
                           py::handle referer_override);

// save_path / name, written through a unique exclusive ".part" sibling and moved into place; the path text.
// `write` fills the open file; an error from it removes the sibling and propagates.
py::str save_streamed(const py::object& self, const py::str& name, const std::function<void(py::handle)>& write);
py::str save_bytes(const py::object& self, const py::str& name, py::handle data);

// The most bytes one file may have (MAX_FILE_BYTES as the module holds it now), or none when it is None.
// Read on every download, so a caller changes it by setting the module attribute.
std::optional<long long> max_file_bytes();
// "<what> larger than MAX_FILE_BYTES = <cap> bytes": the refusal of a body above the cap.
std::string over_cap_text(long long cap, const std::string& what = "body");

// time.<which>() of the module's `time`, late bound so tests can move the clock.
double clock_now(const char* which);

void register_extraction(tw::ClassBuilder& cls);
void register_http(tw::ClassBuilder& cls);
void register_browser(tw::ClassBuilder& cls);

// Addresses gathered for a run, with the position of the record each first appeared in (-1 for a single
// record): the referer of an address comes from that record.
struct Gathered {
  py::list urls;
  std::vector<Py_ssize_t> origins;
};
Gathered gather_urls(py::handle result, py::handle target);

}  // namespace file
