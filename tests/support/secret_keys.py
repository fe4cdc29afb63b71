"""The one table of secret-named keys, run against every masking in the project.

The host layer's `redact` and the native toolkit's masking (through the modules that log with it) must
agree on every row: a key is masked when, lower-cased with "-" read as "_", it is one of the secret words
or holds one between "_" separators.
"""

from __future__ import annotations

import pytest

MASKED_KEYS = [
    "password",
    "Password",
    "db_password",
    "user_password",
    "passwd",
    "client_secret",
    "secret_key",
    "access_token",
    "X-Auth-Token",
    "token",
    "api_key",
    "api-key",
    "apiKey",
    "X-Api-Key",
    "aws_access_key",
    "Cookie",
    "Set-Cookie",
    "cookies",
    "Authorization",
    "Proxy-Authorization",
    "auth",
    "basic_auth_header",
    "session",
    "SessionId",
    "x_session_token",
    "\u212aey_token",  # KELVIN SIGN lower-cases to an ASCII "k"; the key still holds "_token"
    "密码_token",
]
SHOWN_KEYS = [
    "max_tokens",
    "author",
    "authority",
    "tokenizer",
    "passage",
    "secretary",
    "username",
    "url",
    "sessions",
    "tokens_used",
    "",
    "密码",
]


def _key_id(key: str) -> str:
    return key.encode("unicode_escape").decode() or "empty"


masked_keys = pytest.mark.parametrize("key", MASKED_KEYS, ids=_key_id)
shown_keys = pytest.mark.parametrize("key", SHOWN_KEYS, ids=_key_id)

# A nested value and what every masking makes of it: maps and lists at any depth, a tuple kept a tuple.
NESTED = {
    "headers": {"Authorization": "Bearer abc", "Accept": "text/html", "X-Auth-Token": "t0k"},
    "steps": [{"name": "login", "params": {"password": "pw", "user": "me"}}],
    "pair": ({"session_token": "t"}, "plain"),
    "cookies": [{"name": "sid", "value": "v"}],
    "limits": {"max_tokens": 5, "author": "ann"},
}
NESTED_MASKED = {
    "headers": {"Authorization": "***", "Accept": "text/html", "X-Auth-Token": "***"},
    "steps": [{"name": "login", "params": {"password": "***", "user": "me"}}],
    "pair": ({"session_token": "***"}, "plain"),
    "cookies": "***",
    "limits": {"max_tokens": 5, "author": "ann"},
}
