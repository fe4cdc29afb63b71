"""The one table of web addresses with a password in them, run against every place that logs an address.

The host layer's `redact` and the operators' log lines (through the native toolkit) must show each address
the same way: the password of the user information replaced by "***", everything else as it was.
"""

from __future__ import annotations

import pytest

ADDRESS_PASSWORDS = [
    pytest.param("https://user:secret@shop.test/p?q=1", "https://user:***@shop.test/p?q=1", id="password"),
    pytest.param(
        "http://user:p:w@shop.test:8080/", "http://user:***@shop.test:8080/", id="colon-in-password"
    ),
    pytest.param("http://a:b@c@shop.test/x@y", "http://a:***@shop.test/x@y", id="at-in-userinfo"),
    pytest.param("https://user@shop.test/p", "https://user@shop.test/p", id="user-only"),
    pytest.param("https://shop.test/p?mail=a:b@c", "https://shop.test/p?mail=a:b@c", id="at-in-query"),
    pytest.param("HTTP://u:pw@shop.test", "HTTP://u:***@shop.test", id="upper-scheme"),
    # One whole address: a blank does not end it, as it ends an address inside running text.
    pytest.param("http://u:pa ss@h/", "http://u:***@h/", id="blank-in-password"),
]


def masked_addresses(*extra: object) -> pytest.MarkDecorator:
    """Parametrises ("address", "shown") over the table, plus the caller's own rows."""
    return pytest.mark.parametrize(("address", "shown"), [*ADDRESS_PASSWORDS, *extra])
