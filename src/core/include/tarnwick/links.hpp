// What the link and item operators share: the host's URL filter, reading a page's link list, resolving,
// filtering, de-duplicating and limiting links, and storing lists in the scratchpad.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "tarnwick/runtime.hpp"
#include "tarnwick/urls.hpp"

namespace tarnwick {
namespace py = pybind11;

// Imports parse_require_substring, get_base_url_and_host and accept_url (tarnwick.actions.operators.utils)
// into `m`; the operators read them from the module at call time.
void import_url_filter_host(py::module_& m);

// A page result or a stored entry read as a list: a falsy value is a new empty list, a list is itself, any
// other value a one-element list holding it.
py::list as_list(py::handle value);

// A new list: the entries of `earlier` (read by as_list) followed by `added`.
py::list appended(py::handle earlier, const py::list& added);

// Attribute names or selectors: each element of the iterable that is truthy text, trimmed (spaces alone
// become the empty text), in order. Anything that cannot be iterated is Python's TypeError.
py::list clean_text_list(py::handle value);

// "a || b": the alternatives of a selector text, each trimmed, empty pieces dropped, in order.
py::list selector_alternatives(const py::str& text);

// `a, b = value`: ValueError unless it holds exactly two values.
std::pair<py::object, py::object> unpack_pair(py::handle value);

// The link texts of a list: each text trimmed and kept when non-empty; with `read_maps`, a map's "href"
// value when truthy, else its "url" value, kept when it is text that is non-empty once trimmed.
py::list link_candidates(const py::list& raw, bool read_maps);

// The "max_items" limit: a falsy value means none; otherwise the integer value (numbers truncated, integer
// text read) bounds the count, read when the first entry has been added. A negative limit keeps one entry.
class EntryLimit {
 public:
  explicit EntryLimit(py::object max_items) : value_(std::move(max_items)) {}
  bool reached(std::size_t count);

 private:
  py::object value_;
  bool read_ = false;
  bool unlimited_ = false;
  long long limit_ = 0;
};

// The page's base address and the host's URL filter with the step's settings:
// accept_url(url, base_host, same_host_only, host_mode, req_list, req_regex).
struct LinkFilter {
  py::object base_url;
  py::object base_host;
  py::object accept_url;
  bool same_host_only = false;
  py::object host_mode;
  py::object req_list;
  py::object req_regex;

  bool accepts(py::handle url) const;
};

// parse_require_substring(require_substring), then get_base_url_and_host(ctx), through the module's globals.
LinkFilter prepare_link_filter(const ModuleGlobals& globals, py::handle ctx, py::handle require_substring,
                               bool same_host_only, py::handle host_mode);

// The base address of the current page: get_base_url_and_host(ctx)'s first value.
py::object page_base_url(const ModuleGlobals& globals, py::handle ctx);

// Resolves each candidate against the filter's base address, drops unresolvable and refused links and, with
// `dedupe`, repeats (exact text), and stops once `limit` is reached. The GIL stays held: every link meets the
// host's accept_url.
py::list filter_links(const py::list& candidates, const LinkFilter& filter, bool dedupe, EntryLimit& limit);

// Collected item records {"link", "attrs", "texts", "rawText"} and the list of their non-empty links.
struct ItemRecords {
  py::list items;
  py::list links;
};

// Item records from the maps of a page result (other elements are skipped): the link resolved against
// `base_url` (empty when it cannot be resolved). With a `filter`, an item whose link it refuses is dropped,
// and with `dedupe` one whose link was seen before; items without a link always stay.
ItemRecords item_records(const py::list& raw, py::handle base_url, const LinkFilter* filter, bool dedupe,
                         EntryLimit& limit);

}  // namespace tarnwick
