"""The built-in browser actions, each run as a plan step against a real page."""

from __future__ import annotations

from typing import Any

import pytest

from tarnwick.actions import builtin
from tarnwick.actions.base import ExecContext
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.registry import ActionRegistry


@pytest.fixture
def run(dorvane: Any, site_server: Any):
    """Runs one step of a built-in action on the actions page; answers (result, context)."""
    ctx = ExecContext(browser=dorvane)
    executor = ActionExecutor(ActionRegistry(builtin.BUILTINS))
    dorvane.goto(site_server.url("expand/actions.html"))

    def step(name: str, params: dict[str, Any]) -> dict[str, Any]:
        (report,) = executor.execute([{"name": name, "params": params}], ctx)
        return report["result"]

    step.ctx = ctx  # type: ignore[attr-defined]
    return step


def test_navigate_answers_the_address_reached(run, site_server):
    target = site_server.url("expand/links.html#top")
    assert run("navigate", {"url": target}) == {"url": target}
    assert run("eval_js", {"script": "document.title"}) == {"as": "js_result"}
    assert run.ctx.scratchpad["js_result"] == "Product list"


@pytest.mark.parametrize(
    ("params", "clicked", "shown"),
    [
        ({"selector": "#by-selector"}, "#by-selector", "selector"),
        ({"selector": "#by-selector", "xpath": "//button[@id='by-xpath']"}, "#by-selector", "xpath"),
        ({"selector": "", "xpath": "//button[@id='by-xpath']"}, "//button[@id='by-xpath']", "xpath"),
    ],
    ids=["selector", "both-xpath-wins", "empty-selector"],
)
def test_click(run, params, clicked, shown):
    assert run("click", params) == {"clicked": clicked}
    run("eval_js", {"script": "out.textContent", "as": "out"})
    assert run.ctx.scratchpad["out"] == shown


def test_click_without_a_target_is_the_adapters_error(run):
    with pytest.raises(ValueError, match="selector"):
        run("click", {})


@pytest.mark.parametrize(
    ("params", "typed", "value"),
    [
        ({"selector": "#q", "text": "héllo"}, 5, "héllo"),
        ({"selector": "#q"}, 0, ""),
        ({"selector": "#q", "text": "more", "clear": "no"}, 4, "more"),  # any non-empty text is true
    ],
    ids=["text", "selector-only-clears", "clear-as-text"],
)
def test_type(run, params, typed, value):
    assert run("type", params) == {"typed": typed}
    run("eval_js", {"script": "q.value", "as": "value"})
    assert run.ctx.scratchpad["value"] == value


@pytest.mark.parametrize(
    ("params", "scrolled"),
    [({}, 1), ({"repeat": 3}, 3), ({"repeat": "2"}, 2), ({"repeat": 0}, 0), ({"repeat": -2}, -2)],
    ids=["default", "three", "text", "zero", "negative"],
)
def test_scroll_to_the_end(run, params, scrolled):
    assert run("scroll", params) == {"scrolled": scrolled}
    run("eval_js", {"script": "window.scrollY", "as": "y"})
    assert run.ctx.scratchpad["y"] > 2000
    assert run("scroll", {"to": "top"}) == {"scrolled": 1}
    run("eval_js", {"script": "window.scrollY", "as": "y"})
    assert run.ctx.scratchpad["y"] == 0


def test_extract_html_counts_bytes_and_replaces_the_entry(run):
    result = run("extract_html", {})
    html = run.ctx.scratchpad["html"]
    assert "Café" in html and 'id="filler"' in html
    assert result == {"as": "html", "bytes": len(html.encode("utf-8"))}
    assert result["bytes"] > len(html)  # é takes two bytes
    run("eval_js", {"script": "document.getElementById('filler').textContent = 'x'"})
    run("extract_html", {"screenshot": True})
    assert "Café" not in run.ctx.scratchpad["html"]


def test_eval_js_stores_whatever_the_page_answers(run):
    assert run("eval_js", {"script": "undefined"}) == {"as": "js_result"}
    assert run.ctx.scratchpad["js_result"] is None
    run("eval_js", {"script": "({n: 2, list: [1, 'a']})", "as": "value"})
    assert run.ctx.scratchpad["value"] == {"n": 2, "list": [1, "a"]}


def test_wait_for_selector(run):
    assert run("wait_for_selector", {"selector": "#late", "timeout_ms": "5000"}) == {
        "selector": "#late",
        "ok": True,
    }
    assert run("wait_for_selector", {"selector": "#never", "timeout_ms": 200.9}) == {
        "selector": "#never",
        "ok": False,
    }
