"""The one table of secret-named keys, run against every masking in the project, and the table of texts
that quote addresses with passwords.

The host layer's `redact` and the native toolkit's masking (through the modules that log with it) must
agree on every row: a key is masked when, lower-cased with "-" read as "_", it is one of the secret words
or holds one between "_" separators. Likewise the host layer's `mask_address_passwords` and the toolkit's
masking of error texts agree on every row of `ADDRESS_TEXTS`.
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


# Texts that quote addresses anywhere (error texts of HTTP libraries, tracebacks) and what every in-text
# masking makes of them: the password of each "scheme://user:password@" address becomes "***".
ADDRESS_TEXTS = [
    pytest.param(
        "500 Server Error: Internal Server Error for url: http://me:hunter2@127.0.0.1:8080/routerjson",
        "500 Server Error: Internal Server Error for url: http://me:***@127.0.0.1:8080/routerjson",
        id="requests-http-error",
    ),
    pytest.param(
        "from https://a:pw1@one.test/x to 'ftp://b:pw2@two.test' and <http://c:pw3@three.test>",
        "from https://a:***@one.test/x to 'ftp://b:***@two.test' and <http://c:***@three.test>",
        id="several-quoted",
    ),
    pytest.param("http://u:p:w@h:1/", "http://u:***@h:1/", id="colon-in-password"),
    pytest.param("http://u:p@ss@h/x@y", "http://u:***@h/x@y", id="at-in-password"),
    pytest.param("http://u:@h", "http://u:***@h", id="empty-password"),
    pytest.param("http://ü:pässwört@例え.jp/", "http://ü:***@例え.jp/", id="non-ascii"),
    pytest.param("x://a://u:p@h", "x://a://u:***@h", id="address-after-a-bare-scheme"),
    pytest.param(
        "http://user@h/p and http://h/p?m=a:b@c", "http://user@h/p and http://h/p?m=a:b@c", id="no-password"
    ),
    pytest.param("see http://h:80 then mail a:b@c", "see http://h:80 then mail a:b@c", id="at-after-a-blank"),
    pytest.param(
        "http://a:b\t@c and http://a:b\\@c", "http://a:b\t@c and http://a:b\\@c", id="control-and-backslash"
    ),
    pytest.param("user:pw@host, no scheme", "user:pw@host, no scheme", id="no-address"),
    pytest.param("", "", id="empty"),
]
address_texts = pytest.mark.parametrize(("text", "masked"), ADDRESS_TEXTS)
