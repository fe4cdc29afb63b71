#include "tarnwick/links.hpp"

#include "tarnwick/core.hpp"

#include <climits>

namespace tarnwick {

void import_url_filter_host(py::module_& m) {
  import_names(m, "tarnwick.actions.operators.utils",
               {"parse_require_substring", "get_base_url_and_host", "accept_url"});
}

py::list as_list(py::handle value) {
  if (PyList_Check(value.ptr())) return py::reinterpret_borrow<py::list>(value);
  py::list out;
  if (truth(value)) out.append(value);
  return out;
}

py::list appended(py::handle earlier, const py::list& added) {
  py::list out;
  for (py::handle entry : as_list(earlier)) out.append(entry);
  for (py::handle entry : added) out.append(entry);
  return out;
}

py::list clean_text_list(py::handle value) {
  py::list out;
  for (py::handle entry : py::iter(value))
    if (PyUnicode_Check(entry.ptr()) && PyUnicode_GET_LENGTH(entry.ptr()) > 0) out.append(strip(entry));
  return out;
}

py::list selector_alternatives(const py::str& text) {
  py::list out;
  for (py::handle piece : text.attr("split")("||")) {
    py::str trimmed = strip(piece);
    if (PyUnicode_GET_LENGTH(trimmed.ptr()) > 0) out.append(trimmed);
  }
  return out;
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
  // As the interpreter unpacks `a, b = value`, with its messages.
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (!iterator) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error("cannot unpack non-iterable " + type_name(value) + " object");
  }
  py::object owner = py::reinterpret_steal<py::object>(iterator);
  py::object values[3];
  int count = 0;
  while (count < 3) {
    PyObject* next = PyIter_Next(iterator);
    if (!next) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    values[count++] = py::reinterpret_steal<py::object>(next);
  }
  if (count < 2) throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
  if (count > 2) throw py::value_error("too many values to unpack (expected 2)");
  return {values[0], values[1]};
}

namespace {

// A trimmed link text, or nothing when `value` is not text or only blanks.
bool trimmed_link(py::handle value, py::list& out) {
  if (!PyUnicode_Check(value.ptr())) return false;
  py::str text = strip(value);
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return false;
  out.append(text);
  return true;
}

}  // namespace

py::list link_candidates(const py::list& raw, bool read_maps) {
  py::list out;
  for (py::handle entry : raw) {
    if (PyUnicode_Check(entry.ptr())) {
      trimmed_link(entry, out);
    } else if (read_maps && PyDict_Check(entry.ptr())) {
      py::dict map = py::reinterpret_borrow<py::dict>(entry);
      py::object href = param_or(map, "href", py::none());
      trimmed_link(truth(href) ? href : param_or(map, "url", py::none()), out);
    }
  }
  return out;
}

bool EntryLimit::reached(std::size_t count) {
  if (!read_) {
    unlimited_ = !truth(value_);
    if (!unlimited_) limit_ = clamp_int(param_int(value_, "max_items"), LLONG_MIN, LLONG_MAX);
    read_ = true;
  }
  return !unlimited_ && static_cast<long long>(count) >= limit_;
}

bool LinkFilter::accepts(py::handle url) const {
  return truth(accept_url(url, base_host, py::bool_(same_host_only), host_mode, req_list, req_regex));
}

LinkFilter prepare_link_filter(const ModuleGlobals& globals, py::handle ctx, py::handle require_substring,
                               bool same_host_only, py::handle host_mode) {
  LinkFilter filter;
  std::tie(filter.req_list, filter.req_regex) = unpack_pair(globals.get("parse_require_substring")(require_substring));
  std::tie(filter.base_url, filter.base_host) = unpack_pair(globals.get("get_base_url_and_host")(ctx));
  filter.accept_url = globals.get("accept_url");
  filter.same_host_only = same_host_only;
  filter.host_mode = py::reinterpret_borrow<py::object>(host_mode);
  return filter;
}

py::object page_base_url(const ModuleGlobals& globals, py::handle ctx) {
  return unpack_pair(globals.get("get_base_url_and_host")(ctx)).first;
}

py::list filter_links(const py::list& candidates, const LinkFilter& filter, bool dedupe, EntryLimit& limit) {
  const UrlResolver resolver(filter.base_url);
  py::list urls;
  py::set seen;
  for (py::handle candidate : candidates) {
    py::object url;
    if (!resolver.resolve(candidate, &url)) continue;  // a malformed URL
    if (!filter.accepts(url)) continue;
    if (dedupe) {
      if (seen.contains(url)) continue;
      seen.add(url);
    }
    urls.append(url);
    if (limit.reached(urls.size())) break;
  }
  return urls;
}

namespace {

py::object entry_or(const py::dict& map, const char* key, py::object fallback) {
  py::object value = param_or(map, key, py::none());
  return truth(value) ? value : fallback;
}

}  // namespace

ItemRecords item_records(const py::list& raw, py::handle base_url, const LinkFilter* filter, bool dedupe,
                         EntryLimit& limit) {
  const UrlResolver resolver(base_url);
  ItemRecords out;
  py::set seen_links;
  for (py::handle entry : raw) {
    if (!PyDict_Check(entry.ptr())) continue;
    py::dict element = py::reinterpret_borrow<py::dict>(entry);
    py::object link = entry_or(element, "link", py::str(""));
    if (truth(link) && !resolver.resolve(link, &link)) link = py::str("");
    const bool has_link = truth(link);
    if (has_link && filter && !filter->accepts(link)) continue;
    if (has_link && dedupe) {
      if (seen_links.contains(link)) continue;
      seen_links.add(link);
    }
    py::dict record;
    record["link"] = link;
    record["attrs"] = entry_or(element, "attrs", py::dict());
    record["texts"] = entry_or(element, "texts", py::dict());
    record["rawText"] = entry_or(element, "rawText", py::str(""));
    out.items.append(record);
    if (has_link) out.links.append(link);
    if (limit.reached(out.items.size())) break;
  }
  return out;
}

}  // namespace tarnwick
