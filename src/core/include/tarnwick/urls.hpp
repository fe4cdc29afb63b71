// Addresses as the operators open and log them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tarnwick {
namespace py = pybind11;

// True when `value` is a str whose scheme (before the first ":", case-insensitive) is http or https.
bool is_web_address(py::handle value);

// str(value) for a log line; a password in the address's user information is shown as "***"
// ("https://user:***@host/..."). Everything else, the query included, is kept.
std::string loggable_url(py::handle value);

// `text` with the password of every "scheme://user:password@" address inside it shown as "***", for whole
// log lines, which may quote an address anywhere (error texts of libraries that quote the address they
// failed on). An address's authority ends at "/", "?", "#", "\\", a blank, a control character, a quote,
// "<", ">" or "`". tarnwick.types.mask_address_passwords is the same rule in Python.
std::string mask_address_passwords(const std::string& text);

}  // namespace tarnwick

namespace tarnwick {

// The six parts urllib.parse.urlparse gives an address.
struct UrlParts {
  std::string scheme, netloc, path, params, query, fragment;
};

// Resolves link references against one base address exactly as CPython 3.11's urllib.parse.urljoin(base, ref)
// does. The base is parsed once; an ordinary reference (printable ASCII without brackets, against an ASCII
// http(s) base) is resolved in C++, anything else is handed to urljoin itself.
class UrlResolver {
 public:
  explicit UrlResolver(py::handle base);
  // urljoin(base, ref) in `*out`; false when urljoin reports a malformed URL (its ValueError). Other errors
  // of urljoin (a reference that is not text against a text base, for example) propagate.
  bool resolve(py::handle ref, py::object* out) const;

 private:
  py::object resolve_native(const char* ref, std::size_t size, py::handle ref_obj) const;

  py::object base_;
  py::object urljoin_;
  bool native_ = false;
  UrlParts base_parts_;
};

}  // namespace tarnwick
