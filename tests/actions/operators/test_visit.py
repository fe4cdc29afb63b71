"""Visiting and clicking each collected item: op_visit_each and op_click_each."""

from __future__ import annotations

from typing import Any

import pytest

from tarnwick.actions.base import ExecContext
from tarnwick.actions.operators import visit


def _warnings(records: list[dict[str, Any]]) -> list[str]:
    return [r["message"] for r in records if r["level"].name == "WARNING"]


@pytest.mark.parametrize(
    ("address", "shown"),
    [
        ("https://user:secret@shop.test/p?q=1", "https://user:***@shop.test/p?q=1"),
        ("http://user:p:w@shop.test:8080/", "http://user:***@shop.test:8080/"),
        ("http://a:b@c@shop.test/x@y", "http://a:***@shop.test/x@y"),
        ("https://user@shop.test/p", "https://user@shop.test/p"),
        ("https://shop.test/p?mail=a:b@c", "https://shop.test/p?mail=a:b@c"),
        ("HTTP://u:pw@shop.test", "HTTP://u:***@shop.test"),
    ],
    ids=["password", "colon-in-password", "at-in-userinfo", "user-only", "at-in-query", "upper-scheme"],
)
def test_logged_addresses_hide_passwords(address, shown, log_records):
    # No browser: the visit fails at once, and the failure line names the address.
    ctx = ExecContext(scratchpad={"links": [address]})
    assert visit.op_visit_each(ctx, {}) == {"visited": 0, "as": "child_pages"}
    (warning,) = _warnings(log_records)
    assert warning.startswith("[op_visit_each] Failed to visit " + shown + ": ")
    assert "secret" not in warning and ":pw@" not in warning


def test_entries_without_a_web_address_are_skipped(log_records):
    entries = [
        {"title": "no address"},
        {"url": "", "href": None, "link": 42},
        17,
        "file:///etc/passwd",
        {"link": "javascript:alert(1)"},
        " data:text/html,<b>x</b>",
        "chrome://settings",
        "ftp://user:pw@files.test/a",
    ]
    ctx = ExecContext(scratchpad={"links": entries})
    assert visit.op_visit_each(ctx, {"as": "pages"}) == {"visited": 0, "as": "pages"}
    assert ctx.scratchpad["pages"] == []
    assert _warnings(log_records) == [
        "[op_visit_each] Skipping entry without address: {'title': 'no address'}",
        "[op_visit_each] Skipping entry without address: {'url': '', 'href': None, 'link': 42}",
        "[op_visit_each] Skipping entry without address: 17",
        "[op_visit_each] Skipping non-web address: file:///etc/passwd",
        "[op_visit_each] Skipping non-web address: javascript:alert(1)",
        "[op_visit_each] Skipping non-web address:  data:text/html,<b>x</b>",
        "[op_visit_each] Skipping non-web address: chrome://settings",
        "[op_visit_each] Skipping non-web address: ftp://user:***@files.test/a",
    ]


@pytest.mark.parametrize("source", [None, [], "", 0], ids=["none", "empty-list", "empty-text", "zero"])
def test_nothing_to_visit(source):
    ctx = ExecContext(scratchpad={"links": source, "child_pages": ["old"]})
    assert visit.op_visit_each(ctx, {}) == {"visited": 0, "as": "child_pages"}
    assert ctx.scratchpad["child_pages"] == []
