#include "tarnwick/core.hpp"

#include <cctype>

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

}  // namespace tarnwick
