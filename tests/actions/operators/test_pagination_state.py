"""Paging state: the compact log form, the light snapshot, the page counter and the forced scroll."""

from __future__ import annotations

import json

import pytest

from support.paging import COUNTER, FailingBrowser, messages, read_counter
from tarnwick.actions.base import ExecContext
from tarnwick.actions.operators import pagination


class Circular(list):
    def __init__(self) -> None:
        super().__init__()
        self.append(self)


@pytest.mark.parametrize(
    ("value", "limit", "expected"),
    [
        ("a" * 199, 200, json.dumps("a" * 199)[:200] + "..."),
        ("a" * 198, 200, json.dumps("a" * 198)),
        ("a" * 199, 201, json.dumps("a" * 199)),
        ({"标题": "下一页"}, 200, '{"标题": "下一页"}'),
        ('say "hi"\n', 200, '"say \\"hi\\"\\n"'),
        ("abc", 0, "..."),
        ("", 0, "..."),
        ({"when": {1, 2}}, 200, '{"when": "{1, 2}"}'),
        (Circular(), 200, "[[...]]"),
        ("abcdef", 3.9, '"ab...'),
    ],
    ids=[
        "199-chars-over",
        "200-exact",
        "201-limit",
        "chinese-kept",
        "escapes",
        "limit-0",
        "empty-json-limit-0",
        "unserialisable-as-str",
        "circular-str-form",
        "float-limit",
    ],
)
def test_truncate_log_value(value, limit, expected):
    assert pagination._truncate_log_value(value, limit) == expected


def test_truncate_log_value_default_limit_and_bad_limit():
    text = "x" * 199  # its JSON form has 201 characters
    assert len(pagination._truncate_log_value(text)) == 203
    with pytest.raises(TypeError, match="limit"):
        pagination._truncate_log_value("x", "200")


def test_snapshot_of_a_real_page(shop, dorvane):
    ctx = shop("paged.html")
    snap = pagination._get_snapshot(ctx)
    assert list(snap) == ["raw", "nodes", "url", "scroll_height"]
    assert snap["url"] == dorvane.current_url()
    assert (
        snap["nodes"]
        == dorvane.eval_js("document.querySelectorAll('*').length")
        == snap["raw"]["total_nodes"]
    )
    assert snap["scroll_height"] > 4 * 360


class RecordBrowser:
    def __init__(self, record):
        self.record = record

    def get_saffrel(self, *, html, dom):
        assert (html, dom) == (False, False)
        return self.record


@pytest.mark.parametrize(
    ("record", "nodes", "url", "height"),
    [
        ({"url": "http://a/", "title": "t", "html": ""}, 0, "http://a/", 0),
        ({"total_nodes": 0, "scroll_height": 900}, 900, "", 900),
        ({"total_nodes": 0, "nodes": 12, "scroll_height": 900}, 12, "", 900),
        ({"total_nodes": "40", "url": ""}, 40, "", 0),
        (None, 0, "", 0),
    ],
    ids=["no-counts", "height-stands-in", "nodes-entry", "text-count", "nothing"],
)
def test_snapshot_fallbacks(record, nodes, url, height):
    snap = pagination._get_snapshot(ExecContext(browser=RecordBrowser(record)))
    assert (snap["raw"], snap["nodes"], snap["url"], snap["scroll_height"]) == (
        record or {},
        nodes,
        url,
        height,
    )


def test_snapshot_absorbs_adapter_failure_but_not_bad_counts():
    assert pagination._get_snapshot(ExecContext(browser=FailingBrowser())) == {
        "raw": {},
        "nodes": 0,
        "url": "",
        "scroll_height": 0,
    }
    with pytest.raises(ValueError):
        pagination._get_snapshot(ExecContext(browser=RecordBrowser({"total_nodes": "many"})))


@pytest.mark.parametrize(
    ("stored", "default", "page", "kept"),
    [
        (None, 1, 1, 1),
        (None, 4, 4, 4),
        (None, 0, 1, 1),
        (None, -2, 1, 1),
        (None, 2.9, 2, 2),
        ("7", 1, 7, 7),
        ("2.7", 1, 2, 2.7),
        ("0", 3, 3, 3),
        ("-3", 1, 1, 1),
        ("'5'", 2, 2, 2),
        ("Infinity", 1, 1, 1),
        ("NaN", 6, 6, 6),
        ("1e20", 1, 10**20, 10**20),
    ],
    ids=[
        "absent",
        "absent-default",
        "default-0",
        "default-negative",
        "default-fraction",
        "stored",
        "fraction-kept",
        "zero",
        "negative",
        "text",
        "infinity",
        "nan",
        "beyond-64-bits",
    ],
)
def test_page_counter_in_the_page(shop, dorvane, stored, default, page, kept):
    ctx = shop("plain.html")
    if stored is not None:
        dorvane.eval_js(f"{COUNTER} = {stored}")
    assert pagination._get_or_init_page_index(ctx, default=default) == page
    assert read_counter(dorvane) == kept


def test_page_counter_write_and_navigation(shop, dorvane):
    ctx = shop("plain.html")
    pagination._set_page_index(ctx, 0)
    assert read_counter(dorvane) == 1
    pagination._set_page_index(ctx, 5.5)
    assert pagination._get_or_init_page_index(ctx) == 5
    ctx = shop("plain.html")  # a new document starts without a counter
    assert read_counter(dorvane) is None
    assert pagination._get_or_init_page_index(ctx, default=3) == 3


def test_page_counter_with_a_failing_adapter():
    browser = FailingBrowser()
    ctx = ExecContext(browser=browser)
    assert [pagination._get_or_init_page_index(ctx, default=d) for d in (1, 4, -1)] == [1, 4, 1]
    assert pagination._set_page_index(ctx, 3) is None
    with pytest.raises(TypeError, match="default"):
        pagination._get_or_init_page_index(ctx, default="2")
    with pytest.raises(TypeError, match="page"):
        pagination._set_page_index(ctx, None)


# --- forced scroll ------------------------------------------------------------------------------------


def test_scroll_stops_at_the_bottom_and_brings_in_lazy_content(shop, dorvane, log_records):
    ctx = shop("infinite.html")
    result = pagination._hard_scroll_to_bottom(ctx, repeat=40, wait_ms=50, stop_no_growth=0)
    scrolled, height = result["scrolled"], result["final_height"]
    assert 2 <= scrolled < 40
    assert 0 < height <= dorvane.eval_js("document.documentElement.scrollHeight")
    assert dorvane.eval_js("document.querySelectorAll('.card').length") > 4  # the scroll loaded more
    assert messages(log_records, "[_hard_scroll_to_bottom]") == [
        "[_hard_scroll_to_bottom] start(bottom-detect): max_repeat=40, wait_ms=50",
        f"[_hard_scroll_to_bottom] reached bottom after {scrolled} scrolls, final_height={height}",
        f"[_hard_scroll_to_bottom] finished: scrolled={scrolled}, final_height={height}",
    ]


@pytest.mark.parametrize(
    ("repeat", "wait_ms", "slept"),
    [(0, 0, []), (-4, -10, []), (3, 2.5, [0.002])],
    ids=["zero", "negative", "fraction"],
)
def test_scroll_of_a_short_page_is_one_step(shop, dorvane, sleeps, repeat, wait_ms, slept):
    ctx = shop("trap.html")
    height = dorvane.eval_js("document.documentElement.scrollHeight")
    assert pagination._hard_scroll_to_bottom(ctx, repeat=repeat, wait_ms=wait_ms) == {
        "scrolled": 1,
        "final_height": height,
    }
    assert sleeps.calls == slept


class ScriptedBrowser:
    """Answers the step script from a list (an exception instance is raised); the nudge answers None."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.scripts: list[str] = []

    def eval_js(self, script):
        self.scripts.append(script)
        if script.startswith("window.scrollBy({ top: 1"):
            raise RuntimeError("nudge failed")  # ignored
        answer = self.answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer


@pytest.mark.parametrize(
    ("answers", "expected"),
    [
        ([None, "", "not json"], {"scrolled": 3, "final_height": 0}),
        (['{"scrollHeight": 900}', RuntimeError("gone"), "[1]"], {"scrolled": 3, "final_height": 900}),
        (
            ['{"scrollHeight": 900}', "{}", '{"isBottom": true, "scrollHeight": 1200}'],
            {"scrolled": 3, "final_height": 1200},
        ),
        (
            ['{"scrollHeight": 900}', '{"scrollHeight": "tall"}', '{"isBottom": 1}'],
            {"scrolled": 3, "final_height": 0},
        ),
    ],
    ids=["empty-and-garbage", "failure-keeps-height", "missing-height-resets", "bad-height-keeps"],
)
def test_scroll_absorbs_page_failures(answers, expected):
    browser = ScriptedBrowser(answers)
    assert pagination._hard_scroll_to_bottom(ExecContext(browser=browser), repeat=3, wait_ms=0) == expected
    assert len(browser.scripts) == 6  # a step and a nudge per round


@pytest.mark.parametrize(
    "bad",
    [{"repeat": None}, {"wait_ms": "800"}, {"stop_no_growth": None}],
    ids=["repeat-none", "wait-text", "no-growth-none"],
)
def test_scroll_refuses_non_numbers_before_any_step(bad):
    browser = FailingBrowser()
    with pytest.raises(TypeError, match=next(iter(bad))):
        pagination._hard_scroll_to_bottom(ExecContext(browser=browser), **bad)
    assert browser.calls == []
