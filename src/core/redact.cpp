#include "tarnwick/core.hpp"

namespace tarnwick {

namespace {

const char* const kBuiltinWords[] = {"password", "passwd",     "secret",   "token",   "api_key",
                                     "apikey",   "access_key", "cookie",   "cookies", "authorization",
                                     "auth",     "session",    "sessionid"};

// The key's code unit as the rule reads it: ASCII letters lower-cased, "-" as "_". Text that is not ASCII
// was lower-cased by the interpreter before it gets here.
template <typename CharT>
std::uint32_t rule_unit(CharT c) {
  const std::uint32_t u = static_cast<std::uint32_t>(c);
  if (u >= 'A' && u <= 'Z') return u + ('a' - 'A');
  return u == '-' ? static_cast<std::uint32_t>('_') : u;
}

// `word` occurs in `key` between "_" separators or the ends of the key.
template <typename CharT>
bool has_word(const CharT* key, std::size_t n, const std::u32string& word) {
  const std::size_t m = word.size();
  if (m == 0 || m > n) return false;
  for (std::size_t i = 0; i + m <= n; ++i) {
    if (i > 0 && rule_unit(key[i - 1]) != '_') continue;
    if (i + m < n && rule_unit(key[i + m]) != '_') continue;
    std::size_t j = 0;
    while (j < m && rule_unit(key[i + j]) == word[j]) ++j;
    if (j == m) return true;
  }
  return false;
}

std::u32string rule_word(py::handle text) {
  py::str lowered = py::reinterpret_borrow<py::object>(text).attr("lower")();
  return visit_text(lowered, [](const auto* data, std::size_t n) {
    std::u32string word;
    word.reserve(n);
    for (std::size_t i = 0; i < n; ++i) word.push_back(rule_unit(data[i]));
    return word;
  });
}

// Deep copies recurse in C++: their RecursionError says where it arose.
constexpr const char* kMaskingWalk = " while masking secrets";

}  // namespace

SecretKeys::SecretKeys() {
  for (const char* word : kBuiltinWords) words_.emplace_back(word, word + std::char_traits<char>::length(word));
}

SecretKeys::SecretKeys(py::handle words) : SecretKeys() {
  for (py::handle entry : py::iter(words)) {
    if (!PyUnicode_Check(entry.ptr())) continue;
    std::u32string word = rule_word(entry);
    if (!word.empty()) words_.push_back(std::move(word));
  }
}

bool SecretKeys::matches(py::handle key) const {
  py::str text = PyUnicode_CheckExact(key.ptr()) ? py::reinterpret_borrow<py::str>(key) : py::str(key);
  // Python's own lower-casing for text beyond ASCII (the words may match after it, e.g. a Kelvin sign).
  if (!PyUnicode_IS_ASCII(text.ptr())) text = text.attr("lower")();
  return visit_text(text, [&](const auto* data, std::size_t n) {
    for (const std::u32string& word : words_)
      if (has_word(data, n, word)) return true;
    return false;
  });
}

py::object SecretKeys::redact(py::handle value) const {
  PyObject* obj = value.ptr();
  if (PyList_Check(obj)) {
    RecursionGuard guard(kMaskingWalk);
    py::list copy;
    // Index by index, holding each item: an element's Mapping check may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i)
      copy.append(redact(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj, i))));
    return std::move(copy);
  }
  if (PyTuple_Check(obj)) {
    RecursionGuard guard(kMaskingWalk);
    const Py_ssize_t n = PyTuple_GET_SIZE(obj);
    py::tuple copy(n);
    for (Py_ssize_t i = 0; i < n; ++i) copy[i] = redact(PyTuple_GET_ITEM(obj, i));
    return std::move(copy);
  }
  if (PyUnicode_Check(obj) || PyLong_Check(obj) || PyFloat_Check(obj) || obj == Py_None || !is_mapping(value))
    return py::reinterpret_borrow<py::object>(value);
  RecursionGuard guard(kMaskingWalk);
  py::dict copy;
  // Through the items view, as the host does: a map that changes meanwhile raises rather than misreads.
  py::object items = py::reinterpret_borrow<py::object>(value).attr("items")();
  for (py::handle pair : py::iter(items)) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
    copy[kv[0]] = matches(kv[0]) ? py::object(py::str(kMask)) : redact(kv[1]);
  }
  return std::move(copy);
}

const SecretKeys& default_secret_keys() {
  static const SecretKeys* rule = new SecretKeys();  // never destroyed: used until the interpreter ends
  return *rule;
}

py::object redact_secrets(py::handle value) {
  return default_secret_keys().redact(value);
}

}  // namespace tarnwick
