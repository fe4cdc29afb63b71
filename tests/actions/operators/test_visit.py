"""Visiting and clicking each collected item: op_visit_each and op_click_each."""

from __future__ import annotations

from typing import Any

import pytest

from support.address_passwords import masked_addresses
from tarnwick.actions.base import ExecContext
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.operators import visit
from tarnwick.actions.registry import ActionRegistry


def _warnings(records: list[dict[str, Any]]) -> list[str]:
    return [r["message"] for r in records if r["level"].name == "WARNING" and r["message"].startswith("[op_")]


@masked_addresses()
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


# ------------------------------------------------------------------------------------------------------
# op_visit_each on real pages

COLLECT_LINKS = "Array.from(document.querySelectorAll('#products a')).map(a => a.href)"


@pytest.fixture
def list_page(dorvane: Any, site_server: Any):
    """The product list opened in the browser; answers its context with the links collected by a step."""
    dorvane.goto(site_server.url("expand/links.html"))
    ctx = ExecContext(browser=dorvane)
    registry = ActionRegistry.default()
    ActionExecutor(registry).execute(
        [{"name": "eval_js", "params": {"script": COLLECT_LINKS, "as": "links"}}], ctx
    )
    return ctx


def _titles(snaps: list[dict[str, Any]]) -> list[str]:
    return [snap["title"] for snap in snaps]


def test_visit_each_through_the_browser_keeps_going_past_failures(list_page, site_server, log_records):
    (report,) = ActionExecutor(ActionRegistry.default()).execute(
        [{"name": "op_visit_each", "params": {"wait": "load"}}], list_page
    )
    assert report["result"] == {"visited": 3, "as": "child_pages"}
    snaps = list_page.scratchpad["child_pages"]
    assert _titles(snaps) == ["Lamp", "Chair", "Table"]
    assert snaps[0]["url"] == site_server.url("expand/detail/1.html")
    assert '<h1 id="name">Lamp</h1>' in snaps[0]["html"]
    warnings = _warnings(log_records)
    assert len(warnings) == 2
    assert warnings[0].startswith("[op_visit_each] Failed to visit http://127.0.0.1:1/gone.html: ")
    assert warnings[1] == "[op_visit_each] Skipping non-web address: file:///etc/hostname"
    # The browser route logs no line per address.
    assert not [r for r in log_records if r["message"].startswith("[op_visit_each] Visiting")]


def test_visit_each_takes_records_by_their_address(list_page):
    links = list_page.scratchpad["links"]
    list_page.scratchpad["items"] = [
        {"title": "Lamp", "url": "", "link": links[0]},
        {"title": "Chair", "href": links[1]},
    ]
    result = visit.op_visit_each(list_page, {"from": "items", "as": "details", "need_html": ""})
    assert result == {"visited": 2, "as": "details"}
    snaps = list_page.scratchpad["details"]
    assert _titles(snaps) == ["Lamp", "Chair"]
    assert snaps[0]["html"] is None  # need_html taken by truth value


@pytest.mark.parametrize(
    ("limit", "titles"),
    [
        (2, ["Lamp", "Chair"]),
        (10, ["Lamp", "Chair", "Table"]),
        (0, ["Lamp", "Chair", "Table"]),
        (None, ["Lamp", "Chair", "Table"]),
        (-1, ["Lamp", "Chair"]),
        ("1", ["Lamp"]),
        (True, ["Lamp"]),
        (2.9, ["Lamp", "Chair"]),
    ],
    ids=["two", "more-than-there-are", "zero", "none", "minus-one", "text", "true", "fraction"],
)
def test_visit_each_limit(list_page, limit, titles):
    details = [link for link in list_page.scratchpad["links"] if "/detail/" in link]
    list_page.scratchpad["links"] = details
    assert visit.op_visit_each(list_page, {"limit": limit})["visited"] == len(titles)
    assert _titles(list_page.scratchpad["child_pages"]) == titles


# ------------------------------------------------------------------------------------------------------
# op_click_each on a single-page shop

SPA_TITLES = ["Lamp", "Chair", "Table", "Shelf"]


@pytest.fixture
def spa_shop(dorvane: Any, site_server: Any, monkeypatch: pytest.MonkeyPatch):
    """Opens a page of the single-page shop, with shorter in-page waits for the detail view and the list."""
    monkeypatch.setattr(visit, "_PAGE_WAIT_MS", 1000)

    def open_shop(page: str = "spa.html") -> ExecContext:
        dorvane.goto(site_server.url("expand/" + page))
        return ExecContext(browser=dorvane)

    return open_shop


@pytest.mark.parametrize(
    "params",
    [
        {"wait_target_selector": "#detail"},
        {"back_strategy": "selector", "back_selector": "#back"},
        {"back_strategy": "selector"},  # no back selector: history
    ],
    ids=["history", "back-button", "selector-strategy-without-selector"],
)
def test_click_each_opens_every_detail_and_returns(spa_shop, site_server, params):
    ctx = spa_shop()
    result = visit.op_click_each(ctx, {"item_selector": ".item", **params})
    assert result == {"visited": 4, "as": "child_pages"}
    snaps = ctx.scratchpad["child_pages"]
    assert _titles(snaps) == SPA_TITLES
    assert [snap["url"] for snap in snaps] == [
        site_server.url(f"expand/spa.html?item={i}") for i in range(1, 5)
    ]
    assert all('<div id="detail">' in snap["html"] for snap in snaps)
    assert ctx.browser.current_url() == site_server.url("expand/spa.html")


@pytest.mark.parametrize(
    ("limit", "visited"), [(2, 2), (20, 4), (0, 0), (-3, 0), (1.7, 1), (True, 1)], ids=str
)
def test_click_each_limit(spa_shop, limit, visited):
    ctx = spa_shop()
    assert visit.op_click_each(ctx, {"item_selector": ".item", "limit": limit, "as": "d"}) == {
        "visited": visited,
        "as": "d",
    }
    assert _titles(ctx.scratchpad["d"]) == SPA_TITLES[:visited]


@pytest.mark.parametrize(
    "selector",
    [".item:not([data-x='y'])", '.item:not([data-x="it\'s"])', '.item:not([data-x="\U000e0001\t"])'],
    ids=["single-quote", "both-quotes", "astral-non-printable"],
)
def test_click_each_writes_selectors_as_quoted_literals(spa_shop, selector):
    ctx = spa_shop()
    assert visit.op_click_each(ctx, {"item_selector": selector, "limit": 1})["visited"] == 1


def test_click_each_selector_cannot_escape_its_literal(spa_shop):
    ctx = spa_shop()
    with pytest.raises(RuntimeError, match="JS exception"):
        visit.op_click_each(ctx, {"item_selector": ".item'); window.__pwned = 1; ('"})
    assert ctx.browser.eval_js("window.__pwned") is None
    assert ctx.scratchpad["child_pages"] == []


def test_click_each_back_button_that_does_nothing_reloads_the_list(spa_shop, site_server):
    ctx = spa_shop("spa_dead_back.html")
    params = {"item_selector": ".item", "back_strategy": "selector", "back_selector": "#back", "limit": 2}
    assert visit.op_click_each(ctx, params) == {"visited": 2, "as": "child_pages"}
    assert _titles(ctx.scratchpad["child_pages"]) == SPA_TITLES[:2]
    assert ctx.browser.current_url() == site_server.url("expand/spa_dead_back.html")


def test_click_each_follows_real_links_and_comes_back(dorvane, site_server, monkeypatch):
    # Items that are cards around a link: the link is clicked, the detail page loads, history returns.
    monkeypatch.setattr(visit, "_PAGE_WAIT_MS", 3000)
    dorvane.goto(site_server.url("expand/links.html"))
    ctx = ExecContext(browser=dorvane)
    assert visit.op_click_each(ctx, {"item_selector": "li.product", "limit": 2}) == {
        "visited": 2,
        "as": "child_pages",
    }
    assert _titles(ctx.scratchpad["child_pages"]) == ["Lamp", "Chair"]
    assert dorvane.current_url() == site_server.url("expand/links.html")


def test_click_each_failure_keeps_the_details_gathered(spa_shop):
    # The third detail view breaks history.back: the walk ends there with the page's error.
    ctx = spa_shop("spa_broken.html")
    ctx.scratchpad["child_pages"] = ["from an earlier run"]
    with pytest.raises(RuntimeError, match="history is broken"):
        visit.op_click_each(ctx, {"item_selector": ".item"})
    assert _titles(ctx.scratchpad["child_pages"]) == SPA_TITLES[:3]


def test_click_each_without_any_wait_sees_nothing(spa_shop):
    ctx = spa_shop()
    params = {"item_selector": ".item", "wait_url_change": False, "retries_per_item": 0, "limit": 1}
    assert visit.op_click_each(ctx, params) == {"visited": 0, "as": "child_pages"}


def test_click_each_on_an_empty_list(spa_shop):
    ctx = spa_shop()
    ctx.scratchpad["child_pages"] = ["old"]
    assert visit.op_click_each(ctx, {"item_selector": ".nothing", "iframe_selector": "iframe"}) == {
        "visited": 0,
        "as": "child_pages",
    }
    assert ctx.scratchpad["child_pages"] == []


@pytest.mark.parametrize("key", ["from", "as"])
def test_visit_each_keys_that_cannot_name_an_entry_are_refused_by_name(key):
    ctx = ExecContext(scratchpad={"links": ["http://ok.test/1"]})
    with pytest.raises(TypeError, match=rf"^{key} must be a hashable key, not list$") as caught:
        visit.op_visit_each(ctx, {key: ["links"]})
    assert isinstance(caught.value.__cause__, TypeError)
    assert "child_pages" not in ctx.scratchpad
