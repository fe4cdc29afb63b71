"""The navigator's paging moves.

The counting rules (which failure ends a loop, what is counted, the cap of an unlimited loop) are shown
with a recording adapter that fails on cue, since a real browser cannot fail on a chosen call.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Callable
from typing import Any

import pytest

from tarnwick.browser.navigator import BrowserNavigator

CLICK_PAUSE = "new Promise(r=>setTimeout(r,300)).then(()=>true)"


class Recorder:
    """An adapter that records its calls; `fail` maps (operation, n) to the error its n-th call raises."""

    def __init__(
        self,
        fail: dict[tuple[str, int], BaseException] | None = None,
        probe: Callable[[int], Any] = lambda n: True,
    ) -> None:
        self.calls: list[tuple[Any, ...]] = []
        self.fail = fail or {}
        self.probe = probe
        self.counts: Counter[str] = Counter()

    def _record(self, operation: str, *args: Any, **kwargs: Any) -> None:
        self.counts[operation] += 1
        self.calls.append((operation, *args, *(f"{k}={v}" for k, v in kwargs.items())))
        error = self.fail.get((operation, self.counts[operation]))
        if error is not None:
            raise error

    def click(self, *args: Any, **kwargs: Any) -> None:
        self._record("click", *args, **kwargs)

    def scroll(self, *args: Any, **kwargs: Any) -> None:
        self._record("scroll", *args, **kwargs)

    def eval_js(self, script: str, **kwargs: Any) -> Any:
        if script.startswith("!!document.querySelector("):
            self._record("probe", script, **kwargs)
            return self.probe(self.counts["probe"])
        self._record("eval_js", script, **kwargs)
        return True

    def moves(self) -> list[str]:
        return [call[0] for call in self.calls]


def test_click_next_is_true_when_the_click_returns_and_false_when_it_raises():
    adapter = Recorder(fail={("click", 2): RuntimeError("Dorvane not started")})
    navigator = BrowserNavigator(adapter)
    assert navigator.click_next("a.next") is True
    assert navigator.click_next("a.next", "load") is False
    assert adapter.calls == [
        ("click", "a.next"),
        ("click", "a.next"),
    ]  # positional: the selector, never xpath


@pytest.mark.parametrize(
    ("limit", "expected"),
    [(0, 0), (-2, 0), (3, 3), (2.9, 2), (True, 1)],
    ids=["zero", "negative", "three", "float-truncated", "bool-is-one"],
)
def test_load_more_with_a_limit_clicks_and_pauses_that_often(limit, expected):
    adapter = Recorder(probe=lambda n: False)  # a limited loop never asks whether the control is there
    assert BrowserNavigator(adapter).load_more_until_exhausted("#more", limit) == expected
    assert adapter.calls == [("click", "#more"), ("eval_js", CLICK_PAUSE)] * expected


@pytest.mark.parametrize(
    ("fail", "expected", "moves"),
    [
        ({("click", 3): RuntimeError("gone")}, 2, ["click", "eval_js"] * 2 + ["click"]),
        ({("eval_js", 2): ValueError("page closed")}, 2, ["click", "eval_js"] * 2),
    ],
    ids=["third-click-raises", "second-pause-raises"],
)
def test_load_more_stops_at_the_first_error(fail, expected, moves):
    adapter = Recorder(fail=fail)
    assert BrowserNavigator(adapter).load_more_until_exhausted("#more", limit=5) == expected
    assert adapter.moves() == moves


def test_unlimited_load_more_stops_when_the_control_is_gone():
    adapter = Recorder(probe=lambda n: n < 3)
    assert BrowserNavigator(adapter).load_more_until_exhausted('button[data-x="a b"]') == 2
    probe = '!!document.querySelector("button[data-x=\\"a b\\"]")'
    assert adapter.calls == [
        ("probe", probe),
        ("click", 'button[data-x="a b"]'),
        ("eval_js", CLICK_PAUSE),
        ("probe", probe),
        ("click", 'button[data-x="a b"]'),
        ("eval_js", CLICK_PAUSE),
        ("probe", probe),
    ]


def _failing_probe(n: int) -> Any:
    if n == 1:
        raise RuntimeError("eval_js 失败: JS exception: SyntaxError")
    return [None, 0, "", False][n - 2] if n <= 5 else False


def test_unlimited_load_more_clicks_on_unclear_answers_and_failed_checks():
    # Only an answer of exactly false ends the loop: an error, None, 0 and "" let the click go ahead.
    adapter = Recorder(probe=_failing_probe)
    assert BrowserNavigator(adapter).load_more_until_exhausted("#more", None) == 4
    assert adapter.counts == {"probe": 5, "click": 4, "eval_js": 4}


def test_unlimited_load_more_ends_after_500_clicks():
    adapter = Recorder()
    assert BrowserNavigator(adapter).load_more_until_exhausted("#more") == 500
    assert adapter.counts == {"probe": 500, "click": 500, "eval_js": 500}


def test_unlimited_load_more_still_ends_on_a_failing_click():
    adapter = Recorder(fail={("click", 4): RuntimeError("Timeout 30000ms exceeded")})
    assert BrowserNavigator(adapter).load_more_until_exhausted("#more") == 3


@pytest.mark.parametrize(
    ("steps", "wait_ms", "expected", "pause"),
    [(2.7, 250.9, 2, "250"), (0, 300, 0, None), (-3, 300, -3, None), (1, True, 1, "1")],
    ids=["truncated", "zero-touches-nothing", "negative-returned-as-given", "bool-wait"],
)
def test_infinite_scroll(steps, wait_ms, expected, pause):
    adapter = Recorder()
    assert BrowserNavigator(adapter).infinite_scroll(steps, wait_ms) == expected
    moves = max(expected, 0)
    script = f"new Promise(r=>setTimeout(r,{pause})).then(()=>true)"
    assert adapter.calls == [("scroll", "end"), ("eval_js", script)] * moves


def test_infinite_scroll_defaults_and_errors_propagate():
    adapter = Recorder()
    assert BrowserNavigator(adapter).infinite_scroll() == 20
    assert adapter.calls[:2] == [
        ("scroll", "end"),
        ("eval_js", "new Promise(r=>setTimeout(r,300)).then(()=>true)"),
    ]

    adapter = Recorder(fail={("scroll", 3): RuntimeError("Dorvane not started")})
    with pytest.raises(RuntimeError, match="Dorvane not started"):
        BrowserNavigator(adapter).infinite_scroll(5, 10)
    assert adapter.moves() == ["scroll", "eval_js"] * 2 + ["scroll"]


class Text(str):
    pass


@pytest.mark.parametrize(
    ("move", "args", "message"),
    [
        ("click_next", (1,), "selector must be str, not int"),
        ("click_next", (Text("a"),), "selector must be str, not Text"),
        ("click_next", ("a", None), "wait must be str, not NoneType"),
        ("load_more_until_exhausted", (None,), "selector must be str, not NoneType"),
        ("load_more_until_exhausted", ("a", "3"), "limit must be a number, not str"),
        ("infinite_scroll", ("3",), "steps must be a number, not str"),
        ("infinite_scroll", (None,), "steps must be a number, not NoneType"),
        ("infinite_scroll", (1, "300"), "wait_ms must be a number, not str"),
    ],
    ids=[
        "click-selector-int",
        "click-selector-str-subclass",
        "click-wait-none",
        "load-more-selector-none",
        "load-more-limit-text",
        "scroll-steps-text",
        "scroll-steps-none",
        "scroll-wait-text",
    ],
)
def test_argument_types_are_checked_before_the_adapter_is_touched(move, args, message):
    adapter = Recorder()
    with pytest.raises(TypeError, match=f"^{message}$"):
        getattr(BrowserNavigator(adapter), move)(*args)
    assert adapter.calls == []


@pytest.mark.parametrize(
    "move",
    [
        lambda nav: nav.click_next("a"),
        lambda nav: nav.load_more_until_exhausted("a", limit=3),
        lambda nav: nav.load_more_until_exhausted("a"),
    ],
    ids=["click-next", "load-more-limited", "load-more-unlimited"],
)
def test_interrupts_are_never_swallowed(move):
    adapter = Recorder(fail={("click", 1): KeyboardInterrupt()})
    with pytest.raises(KeyboardInterrupt):
        move(BrowserNavigator(adapter))


def test_names_and_a_replaced_browser():
    first, second = Recorder(), Recorder()
    navigator = BrowserNavigator(browser=first)
    assert navigator.browser is first
    navigator.browser = second
    assert navigator.load_more_until_exhausted(selector="#more", limit=1) == 1
    assert navigator.infinite_scroll(steps=1, wait_ms=5) == 1
    assert navigator.click_next(selector="a", wait="networkidle") is True
    assert (first.calls, len(second.calls)) == ([], 5)


# Over the CDP adapter on the session browser, with pages from the fixture server.


@pytest.fixture
def page(dorvane, site_server):
    """Opens a fixture page of tests/fixtures/sites/navigator/ in the adapter; returns a navigator over it."""

    def open_page(name: str) -> BrowserNavigator:
        dorvane.goto(site_server.url(f"/navigator/{name}"))
        return BrowserNavigator(dorvane)

    return open_page


def test_load_more_until_the_button_leaves_the_page(page, dorvane):
    assert page("load_more.html").load_more_until_exhausted("#more") == 3
    assert dorvane.eval_js("[document.querySelectorAll('.card').length, window.moreClicks]") == [12, 3]


@pytest.mark.parametrize(
    ("limit", "counted", "clicked"),
    [(2, 2, 2), (5, 5, 3)],
    ids=["stops-at-limit", "counts-clicks-on-a-missing-button"],
)
def test_load_more_with_a_limit(page, dorvane, limit, counted, clicked):
    # A click on a selector that matches nothing returns normally here, so a limited loop counts it.
    assert page("load_more.html").load_more_until_exhausted("#more", limit) == counted
    assert dorvane.eval_js("window.moreClicks") == clicked


def test_infinite_scroll_reaches_the_end_each_step(page, dorvane):
    navigator = page("scroll.html")
    assert navigator.infinite_scroll(3, 200) == 3
    assert dorvane.eval_js("window.blocksLoaded") == 4
    at_end = "window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2"
    assert dorvane.eval_js(at_end) is False  # the last step's block has grown the page again
    assert navigator.infinite_scroll(0) == 0
    assert dorvane.eval_js("window.blocksLoaded") == 4


def test_click_next_follows_the_link_without_waiting(page, dorvane):
    navigator = page("pages.html?page=1")
    assert navigator.click_next("a.next") is True
    assert dorvane.wait_for_selector('body[data-page="2"]', 5000) is True
    assert dorvane.current_url().endswith("/navigator/pages.html?page=2")
    assert navigator.click_next("a.no-such-link") is True  # nothing matched, nothing raised
    assert dorvane.eval_js("document.body.dataset.page") == "2"


def test_an_adapter_that_is_not_started(chromium):
    from tarnwick.browser.dorvane import Dorvane

    navigator = BrowserNavigator(Dorvane(chromium.endpoint))
    assert navigator.click_next("a.next") is False
    assert navigator.load_more_until_exhausted("#more") == 0
    assert navigator.load_more_until_exhausted("#more", 3) == 0
    with pytest.raises(RuntimeError, match="Dorvane not started"):
        navigator.infinite_scroll(1, 10)
