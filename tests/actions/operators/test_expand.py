"""Page expansion on real pages: load-more clicking, smart scrolling, op_expand as site strategies run it."""

from __future__ import annotations

import time
from typing import Any

import pytest

from support.sleeps import patch_sleep
from tarnwick.actions.base import ExecContext
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.operators import drossel, expand
from tarnwick.actions.registry import ActionRegistry
from tarnwick.crawler.strategies import quillet

REAL_SLEEP = time.sleep


def _messages(records: list[dict[str, Any]], level: str) -> list[str]:
    return [r["message"] for r in records if r["level"].name == level]


@pytest.fixture
def page(dorvane: Any, site_server: Any):
    """Opens a fixture page of the expand site and answers the operators' context."""

    def open_page(path: str) -> ExecContext:
        dorvane.goto(site_server.url("expand/" + path))
        return ExecContext(browser=dorvane)

    return open_page


@pytest.fixture
def waits(monkeypatch: pytest.MonkeyPatch):
    """The waits of the expand and render-wait operators, recorded; each lasts 150 ms at most, so the
    page's scroll handlers still get to run."""
    recorders = {
        name: patch_sleep(monkeypatch, module) for name, module in (("expand", expand), ("drossel", drossel))
    }
    for recorder in recorders.values():
        recorder.on_sleep = lambda seconds: REAL_SLEEP(min(seconds, 0.15))
    return recorders


def _cards(ctx: ExecContext, selector: str) -> int:
    return ctx.browser.eval_js(f"document.querySelectorAll({selector!r}).length")


# ------------------------------------------------------------------------------------------------------
# op_click_load_more


def test_load_more_until_the_control_is_gone(page, log_records):
    ctx = page("load_more.html")
    result = expand.op_click_load_more(ctx, {"selector": "#more", "wait_after_click": 20})
    # 3 cards, then +3 per click up to 12; the fourth click finds no control and brings nothing.
    assert result == {"clicked": 3, "last_nodes": 12}
    assert _cards(ctx, "li.card") == 12
    assert _messages(log_records, "DEBUG") == [
        "[op_click_load_more] try 1/15: +3 nodes (total 6)",
        "[op_click_load_more] try 2/15: +3 nodes (total 9)",
        "[op_click_load_more] try 3/15: +3 nodes (total 12)",
        "[op_click_load_more] try 4/15: no growth (before=12, after=12)",
    ]
    assert _messages(log_records, "INFO")[-1] == "[op_click_load_more] selector=#more clicked=3 last_nodes=12"


@pytest.mark.parametrize(
    ("params", "expected", "tries"),
    [
        ({"max_try": 0}, {"clicked": 0, "last_nodes": 3}, 0),
        ({"max_try": "2"}, {"clicked": 2, "last_nodes": 9}, 2),
        ({"max_try": 6, "stop_on_no_growth": 0}, {"clicked": 3, "last_nodes": 12}, 6),
        ({"growth_threshold": 4}, {"clicked": 0, "last_nodes": 6}, 1),
        ({"growth_threshold": 0, "max_try": 5}, {"clicked": 5, "last_nodes": 12}, 5),
    ],
    ids=["no-tries", "max-try-text", "go-on-without-growth", "threshold-not-met", "threshold-zero"],
)
def test_load_more_limits(page, log_records, params, expected, tries):
    ctx = page("load_more.html")
    assert expand.op_click_load_more(ctx, {"selector": "#more", "wait_after_click": 20, **params}) == expected
    assert (
        len([m for m in _messages(log_records, "DEBUG") if m.startswith("[op_click_load_more] try ")])
        == tries
    )


def test_load_more_click_failure_ends_the_loop(page, log_records):
    # The adapter refuses a click without a target: the loop ends, the summary still comes.
    ctx = page("load_more.html")
    assert expand.op_click_load_more(ctx, {"selector": None}) == {"clicked": 0, "last_nodes": 3}
    (failure,) = _messages(log_records, "DEBUG")
    assert failure.startswith("[op_click_load_more] click failed at try 1: ")
    assert _messages(log_records, "INFO")[-1] == "[op_click_load_more] selector=None clicked=0 last_nodes=3"


# ------------------------------------------------------------------------------------------------------
# op_scroll_smart


def test_scroll_follows_a_growing_list_until_it_stops(page, waits, log_records):
    ctx = page("scroll.html?batches=2")
    start_height = ctx.browser.get_saffrel(html=False, dom=False)["scroll_height"]
    params = {"scroll_repeat": 20, "wait_after_scroll": 300, "no_growth_stop": 4, "initial_wait": 0}
    result = expand.op_scroll_smart(ctx, params)
    assert _cards(ctx, ".card") == 6 + 2 * 4
    final_height = ctx.browser.get_saffrel(html=False, dom=False)["scroll_height"]
    assert final_height > start_height
    assert result["stopped_early"] is True and result["total_nodes"] == final_height
    assert result["scrolled"] < 20
    assert waits["expand"].calls == [0.3] * result["scrolled"]
    growth = [m for m in _messages(log_records, "DEBUG") if "growth detected" in m]
    assert growth[0] == f"[op_scroll_smart] Scroll 1: growth detected (height: -1 \u2192 {start_height})"
    assert len(growth) == 3  # the first step, then one per batch
    finished = f"scrolled={result['scrolled']}, stopped_early=True, final_height={final_height}"
    assert _messages(log_records, "INFO")[-1] == "[op_scroll_smart] finished: " + finished


def test_scroll_on_a_list_that_never_grows(page, waits, log_records):
    ctx = page("scroll.html")
    params = {"scroll_repeat": 10, "no_growth_stop": 3, "wait_after_scroll": -5, "initial_wait": "40"}
    result = expand.op_scroll_smart(ctx, params)
    # The first step counts as growth (from -1); steps 2, 3 and 4 see none.
    assert result["scrolled"] == 4 and result["stopped_early"] is True
    assert waits["expand"].calls == [0.04, 0.0, 0.0, 0.0, 0.0]
    assert "[op_scroll_smart] Initial wait 40ms before scroll" in _messages(log_records, "INFO")
    assert _cards(ctx, ".card") == 6


def test_scroll_that_keeps_growing_uses_every_step(page, waits):
    ctx = page("scroll.html?batches=50")
    result = expand.op_scroll_smart(ctx, {"scroll_repeat": 4, "wait_after_scroll": 300, "initial_wait": 0})
    assert result["scrolled"] == 4 and result["stopped_early"] is False


@pytest.mark.parametrize(
    "params", [{}, {"scroll_repeat": -3, "wait_after_scroll": "bad"}], ids=["empty", "negative"]
)
def test_no_scrolling_touches_nothing(waits, log_records, params):
    # No browser at all: with nothing to scroll the page is never touched and later keys are not read.
    assert expand.op_scroll_smart(ExecContext(), params) == {
        "scrolled": 0,
        "stopped_early": False,
        "total_nodes": 0,
    }
    assert waits["expand"].calls == []
    assert [m.split(" ", 1)[0] for m in _messages(log_records, "INFO")] == ["[op_scroll_smart]"]


# ------------------------------------------------------------------------------------------------------
# op_expand


def test_expand_as_the_site_strategies_run_it(page, waits):
    ctx = page("scroll.html?batches=50")
    steps = quillet._build_expand_steps(1)["steps"]
    (report,) = ActionExecutor(ActionRegistry.default()).execute(steps, ctx)
    # 5 s render wait, no load-more control, three scroll steps 5 s apart after a 10 ms start.
    assert report["result"] == {
        "clicked": 0,
        "scrolled": 3,
        "stopped_early": False,
        "total_nodes": ctx.browser.get_saffrel(html=False, dom=False)["scroll_height"],
    }
    assert waits["drossel"].calls == [5.0]
    assert waits["expand"].calls == [0.01, 5.0, 5.0, 5.0]


def test_expand_load_more_then_scroll(page, waits):
    ctx = page("load_more.html")
    params = {"pre_wait_ms": 0, "load_more_selector": "#more", "wait_after_click": 20, "scroll_repeat": 2}
    result = expand.op_expand(
        ctx, {**params, "initial_wait": 0, "wait_after_scroll": 0, "stop_on_no_growth": False}
    )
    height = ctx.browser.get_saffrel(html=False, dom=False)["scroll_height"]
    # stop_on_no_growth is not passed on: the load-more phase stops at its first try without growth.
    assert result == {"clicked": 3, "scrolled": 2, "stopped_early": False, "total_nodes": height}
    assert waits["drossel"].calls == []  # a zero render wait sleeps nothing


def test_expand_load_more_only_reports_the_element_count(page, waits):
    ctx = page("load_more.html")
    result = expand.op_expand(
        ctx, {"load_more_selector": "#more", "wait_after_click": 20, "scroll_repeat": -1}
    )
    assert result == {"clicked": 3, "scrolled": 0, "stopped_early": False, "total_nodes": 12}
    assert waits["drossel"].calls == [5.0]


def test_expand_with_nothing_to_do_waits_once(waits, log_records):
    # max_try and wait_after_click are not read when there is no load-more control.
    params = {"load_more_selector": "", "max_try": "bad", "wait_after_click": None}
    result = expand.op_expand(ExecContext(), params)
    assert result == {"clicked": 0, "scrolled": 0, "stopped_early": False, "total_nodes": 0}
    assert waits["drossel"].calls == [5.0] and waits["expand"].calls == []
    assert [m.split(" ", 1)[0] for m in _messages(log_records, "INFO")][:2] == ["[op_expand]", "[op_drossel]"]


def test_expand_passes_bad_values_to_the_operator_that_reads_them(waits):
    with pytest.raises(TypeError, match="selector must be str or None"):
        expand.op_expand(ExecContext(), {"pre_wait_ms": 0, "load_more_selector": 5})
