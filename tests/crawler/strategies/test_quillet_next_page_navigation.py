"""The Amazon and JYSK next links load the next page at once: the click's report still reaches the
operator, so the click is counted and the browser is on the next page."""

from __future__ import annotations

import pytest

from support.paging import mark_document, wait_new_document
from support.sleeps import patch_sleep
from tarnwick.actions.base import ExecContext
from tarnwick.crawler.strategies import quillet


@pytest.mark.parametrize(
    ("op", "case", "result"),
    [
        pytest.param(
            quillet.op_click_next_page_amazon,
            "amazon",
            {"clicks": 1, "stopped_reason": "success"},
            id="amazon",
        ),
        pytest.param(quillet.op_click_next_page_jysk, "jysk", {"clicks": 1}, id="jysk"),
    ],
)
def test_a_navigating_next_link_is_a_counted_click(monkeypatch, dorvane, site_server, op, case, result):
    sleeps = patch_sleep(monkeypatch, quillet)
    ctx = ExecContext(browser=dorvane, fetcher=None)
    start = site_server.url(f"/quillet/navigate/?case={case}")
    for _ in range(3):  # the old page's context goes away a moment after the click, at a varying point
        dorvane.goto(start)
        mark_document(dorvane)

        assert op(ctx, {"wait_after_click": 1000}) == result

        wait_new_document(dorvane)
        assert dorvane.current_url() == site_server.url("/quillet/navigate/page-2.html")
    assert sleeps.calls == [1.0] * 3
