// Masking secrets in what logs show: the values of keys named like passwords, API keys, tokens, cookies and
// sessions become "***", in maps at every depth.
//
// A key names a secret when, lower-cased and with "-" read as "_", it equals one of the words, starts with
// "<word>_", ends with "_<word>" or contains "_<word>_". So "access_token", "client_secret" and
// "X-Auth-Token" are masked, "max_tokens" and "author" are not. The host layer's `redact`
// (tarnwick.actions.operators.utils) applies the same rule to the same words.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace py = pybind11;

// What stands in a log in place of a masked value.
inline constexpr const char* kMask = "***";

class SecretKeys {
 public:
  // The built-in words: password, passwd, secret, token, api_key, apikey, access_key, cookie, cookies,
  // authorization, auth, session, sessionid.
  SecretKeys();
  // The built-in words and every text in `words` (any iterable; entries that are not text and empty texts
  // are ignored), lower-cased, with "-" read as "_".
  explicit SecretKeys(py::handle words);

  // Whether `key` names a secret: a text key as it is, any other key by its str().
  bool matches(py::handle key) const;

  // A copy of `value` with the values of secret-named keys replaced by "***": maps (any Mapping) become
  // dicts with the same keys, lists and tuples are copied, at every depth; anything else is returned as
  // the same object. A map that contains itself is a RecursionError, as in Python.
  py::object redact(py::handle value) const;

 private:
  std::vector<std::u32string> words_;
};

// The built-in rule (one shared instance).
const SecretKeys& default_secret_keys();

// default_secret_keys().redact(value).
py::object redact_secrets(py::handle value);

}  // namespace tarnwick
