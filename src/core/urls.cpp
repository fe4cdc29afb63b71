#include "tarnwick/core.hpp"

#include <cctype>
#include <cstring>

namespace tarnwick {

bool is_web_address(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) {  // lone surrogates: no page address
    PyErr_Clear();
    return false;
  }
  std::string text(data, static_cast<std::size_t>(size));
  // Browsers drop leading control characters and blanks before reading the scheme.
  std::size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
  const std::size_t colon = text.find(':', start);
  if (colon == std::string::npos) return false;
  std::string scheme = text.substr(start, colon - start);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

std::string loggable_url(py::handle value) {
  std::string text = shown(value);
  const std::size_t mark = text.find("://");
  if (mark == std::string::npos) return text;
  const std::size_t host_start = mark + 3;
  const std::size_t authority_end = text.find_first_of("/?#\\", host_start);
  const std::size_t end = authority_end == std::string::npos ? text.size() : authority_end;
  const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < host_start) return text;
  const std::size_t colon = text.find(':', host_start);
  if (colon == std::string::npos || colon > at) return text;  // a user name without password
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

std::string mask_address_passwords(const std::string& text) {
  static const char kAuthorityEnd[] = "/?#\\\"'<>` ";
  if (text.find('@') == std::string::npos) return text;  // the usual line: nothing to look for
  std::string out;
  std::size_t copied = 0;
  for (std::size_t mark = text.find("://"); mark != std::string::npos; mark = text.find("://", mark + 3)) {
    const std::size_t host_start = mark + 3;
    std::size_t end = host_start;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x20 && text[end] != 0x7F &&
           std::strchr(kAuthorityEnd, text[end]) == nullptr)
      ++end;
    const std::size_t at = end == host_start ? std::string::npos : text.rfind('@', end - 1);
    if (at == std::string::npos || at < host_start) continue;
    const std::size_t colon = text.find(':', host_start);
    if (colon > at) continue;  // a user name without password
    out.append(text, copied, colon + 1 - copied).append("***");
    copied = at;
    mark = at;
  }
  if (copied == 0) return text;
  return out.append(text, copied, std::string::npos);
}

}  // namespace tarnwick

#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

// urlparse's schemes that take relative references, a network location and ";params" (http and https are
// all three; the native path only serves those two).
bool is_http_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https";
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// urllib.parse._splitparams: ";params" of the last path segment.
void split_params(std::string& path, std::string& params) {
  std::size_t i;
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    i = path.find(';', slash);
    if (i == std::string::npos) return;
  } else {
    i = path.find(';');
  }
  params = path.substr(i + 1);
  path.erase(i);
}

// urlparse(url, default_scheme) for printable ASCII without brackets: nothing to strip, nothing to validate.
UrlParts parse_plain(std::string_view url, const std::string& default_scheme) {
  UrlParts parts;
  parts.scheme = default_scheme;
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool scheme_ok = true;
    for (std::size_t k = 0; k < colon && scheme_ok; ++k) scheme_ok = is_scheme_char(url[k]);
    if (scheme_ok) {
      parts.scheme.assign(url.data(), colon);
      for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      url.remove_prefix(colon + 1);
    }
  }
  if (url.substr(0, 2) == "//") {
    std::size_t end = url.find_first_of("/?#", 2);
    if (end == std::string_view::npos) end = url.size();
    parts.netloc.assign(url.data() + 2, end - 2);
    url.remove_prefix(end);
  }
  const std::size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment.assign(url.data() + hash + 1, url.size() - hash - 1);
    url = url.substr(0, hash);
  }
  const std::size_t question = url.find('?');
  if (question != std::string_view::npos) {
    parts.query.assign(url.data() + question + 1, url.size() - question - 1);
    url = url.substr(0, question);
  }
  parts.path.assign(url.data(), url.size());
  if (is_http_scheme(parts.scheme) && parts.path.find(';') != std::string::npos) split_params(parts.path, parts.params);
  return parts;
}

// urlunparse for an http(s) scheme (which takes a network location).
std::string unparse(const std::string& scheme, const std::string& netloc, std::string path, const std::string& params,
                    const std::string& query, const std::string& fragment) {
  if (!params.empty()) path += ";" + params;
  if (!netloc.empty() || path.compare(0, 2, "//") != 0) {
    if (!path.empty() && path[0] != '/') path.insert(0, "/");
    path.insert(0, "//" + netloc);
  }
  std::string url = scheme + ":" + path;
  if (!query.empty()) url += "?" + query;
  if (!fragment.empty()) url += "#" + fragment;
  return url;
}

std::vector<std::string> split_on_slash(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// urljoin's merge of a relative path with the base path, and its removal of "." and ".." segments.
std::string merge_path(const std::string& base_path, const std::string& path) {
  std::vector<std::string> segments;
  if (!path.empty() && path[0] == '/') {
    segments = split_on_slash(path);
  } else {
    segments = split_on_slash(base_path);
    if (!segments.back().empty()) segments.pop_back();  // the base's last segment is not a directory
    std::vector<std::string> rel = split_on_slash(path);
    segments.insert(segments.end(), rel.begin(), rel.end());
    // Empty inner segments would double the slashes when joined again.
    if (segments.size() > 2) {
      std::vector<std::string> kept;
      kept.push_back(segments.front());
      for (std::size_t k = 1; k + 1 < segments.size(); ++k)
        if (!segments[k].empty()) kept.push_back(segments[k]);
      kept.push_back(segments.back());
      segments.swap(kept);
    }
  }
  std::vector<std::string> resolved;
  for (const std::string& seg : segments) {
    if (seg == "..") {
      if (!resolved.empty()) resolved.pop_back();
    } else if (seg != ".") {
      resolved.push_back(seg);
    }
  }
  if (segments.back() == "." || segments.back() == "..") resolved.push_back("");
  std::string joined;
  for (std::size_t k = 0; k < resolved.size(); ++k) {
    if (k) joined += '/';
    joined += resolved[k];
  }
  return joined.empty() ? "/" : joined;
}

// Printable ASCII without brackets: urlsplit strips, removes and validates nothing in such a reference.
bool is_plain_reference(const char* data, std::size_t size) {
  for (std::size_t k = 0; k < size; ++k) {
    const unsigned char c = static_cast<unsigned char>(data[k]);
    if (c <= 0x20 || c >= 0x7F || c == '[' || c == ']') return false;
  }
  return true;
}

py::str ascii_text(const std::string& text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace

UrlResolver::UrlResolver(py::handle base) : base_(py::reinterpret_borrow<py::object>(base)) {
  py::module_ parse = py::module_::import("urllib.parse");
  urljoin_ = parse.attr("urljoin");
  if (!PyUnicode_CheckExact(base.ptr()) || !PyUnicode_IS_ASCII(base.ptr()) || PyUnicode_GET_LENGTH(base.ptr()) == 0)
    return;
  py::object parsed;
  // A base urlparse refuses leaves every reference to urljoin, which reports it.
  if (!try_ordinary([&] { parsed = parse.attr("urlparse")(base); })) return;
  py::tuple parts = parsed;
  base_parts_ = {parts[0].cast<std::string>(), parts[1].cast<std::string>(), parts[2].cast<std::string>(),
                 parts[3].cast<std::string>(), parts[4].cast<std::string>(), parts[5].cast<std::string>()};
  native_ = is_http_scheme(base_parts_.scheme);
}

py::object UrlResolver::resolve_native(const char* ref, std::size_t size, py::handle ref_obj) const {
  const UrlParts& b = base_parts_;
  UrlParts r = parse_plain(std::string_view(ref, size), b.scheme);
  if (r.scheme != b.scheme) return py::reinterpret_borrow<py::object>(ref_obj);  // another scheme: as given
  if (!r.netloc.empty()) return ascii_text(unparse(r.scheme, r.netloc, r.path, r.params, r.query, r.fragment));
  if (r.path.empty() && r.params.empty()) {
    const std::string& query = r.query.empty() ? b.query : r.query;
    return ascii_text(unparse(r.scheme, b.netloc, b.path, b.params, query, r.fragment));
  }
  return ascii_text(unparse(r.scheme, b.netloc, merge_path(b.path, r.path), r.params, r.query, r.fragment));
}

bool UrlResolver::resolve(py::handle ref, py::object* out) const {
  if (native_ && PyUnicode_CheckExact(ref.ptr()) && PyUnicode_IS_COMPACT_ASCII(ref.ptr())) {
    const char* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(ref.ptr()));
    const std::size_t size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(ref.ptr()));
    if (size == 0) {
      *out = base_;
      return true;
    }
    if (is_plain_reference(data, size)) {
      *out = resolve_native(data, size, ref);
      return true;
    }
  }
  try {
    *out = urljoin_(base_, ref);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
}

}  // namespace tarnwick
