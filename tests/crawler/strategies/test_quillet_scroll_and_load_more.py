"""The smart scroll, the Venture Design scroll-load and the three load-more operators: on real Chromium where
the page must react, and with a stand-in adapter for the address rewrite and the failure paths."""

from __future__ import annotations

import time

import pytest

from support.chromium import find_chromium
from support.quillet import StandInBrowser
from support.sleeps import patch_sleep
from tarnwick.actions.base import ExecContext
from tarnwick.crawler.strategies import quillet

REAL_SLEEP = time.sleep


@pytest.fixture
def sleeps(monkeypatch):
    """quillet's pauses, recorded; each really waits a moment so the page's scroll handlers run."""
    recorder = patch_sleep(monkeypatch, quillet)
    recorder.on_sleep = lambda seconds: REAL_SLEEP(min(seconds, 0.05))
    return recorder


def scroll(browser, repeat, wait_ms, stop_no_growth):
    quillet._do_smart_scroll(
        ExecContext(browser=browser, fetcher=None),
        repeat=repeat,
        wait_ms=wait_ms,
        stop_no_growth=stop_no_growth,
    )


# --- smart scroll -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("query", "args", "cycles"),
    [
        # two growths, then two readings without change end it
        pytest.param("?grow=2", (10, 1200, 2), 4, id="grows-twice"),
        pytest.param("?grow=12", (5, 1200, 2), 5, id="grows-every-cycle"),
        # a height that shrinks is a change too: every cycle runs
        pytest.param("?shrink=1", (5, 1200, 1), 5, id="shrinks"),
        pytest.param("", (0, 1200, 5), 1, id="repeat-zero"),
        pytest.param("", (-3, 1200, 5), 1, id="repeat-negative"),
        # 0 acts like 1: the first unchanged reading ends it
        pytest.param("", (10, 1200, 0), 2, id="stop-zero"),
        pytest.param("", (10.9, 1200.9, 3.7), 4, id="fractions"),
    ],
)
def test_smart_scroll_cycles(dorvane, site_server, sleeps, query, args, cycles):
    dorvane.goto(site_server.url("/quillet/scroll/" + query))
    assert scroll(dorvane, *args) is None
    assert sleeps.calls == [int(args[1]) / 1000] * cycles
    assert dorvane.eval_js("window.scrollY") > 0


def test_smart_scroll_negative_wait_is_none(sleeps):
    scroll(StandInBrowser(), 2, -500, 5)
    assert sleeps.calls == [0.0, 0.0]


def test_smart_scroll_without_a_measured_height(sleeps, site_server):
    from tarnwick.browser.fennick import Fennick

    adapter = Fennick(executable_path=find_chromium())
    adapter.start()
    try:
        adapter.goto(site_server.url("/quillet/scroll/?grow=9"))
        assert "scroll_height" not in adapter.get_saffrel(html=False, dom=False)
        scroll(adapter, 10, 100, 3)
    finally:
        adapter.close()
    # every reading is 0: the first counts as a change, then three unchanged ones
    assert sleeps.calls == [0.1] * 4


def test_smart_scroll_when_the_scripts_throw(sleeps):
    browser = StandInBrowser(RuntimeError("eval_js 失败: JS exception: page gone"))
    scroll(browser, 10, 300, 2)
    # still a pause and a measurement every cycle; the stand-in reports no height
    assert sleeps.calls == [0.3] * 3
    assert len(browser.scripts) == 6 and len(browser.snapshots) == 3
    assert browser.snapshots[0] == {"html": False, "dom": False, "screenshot": False}


def test_smart_scroll_lets_a_failing_snapshot_through(sleeps):
    browser = StandInBrowser(None, url=None)
    browser.get_saffrel = lambda **kwargs: (_ for _ in ()).throw(RuntimeError("snapshot failed"))
    with pytest.raises(RuntimeError, match="snapshot failed"):
        scroll(browser, 5, 100, 2)
    assert sleeps.calls == [0.1]


@pytest.mark.parametrize("bad", ["5", None], ids=["text", "none"])
@pytest.mark.parametrize("name", ["repeat", "wait_ms", "stop_no_growth"])
def test_smart_scroll_refuses_non_numbers(sleeps, name, bad):
    browser = StandInBrowser()
    args = {"repeat": 3, "wait_ms": 100, "stop_no_growth": 2, name: bad}
    with pytest.raises(TypeError, match=name):
        quillet._do_smart_scroll(ExecContext(browser=browser, fetcher=None), **args)
    assert browser.scripts == [] and sleeps.calls == []


# --- op_scroll_load_venture ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("p", "passed"),
    [
        ({}, (20, 1500, 6)),
        ({"repeat": "15", "wait_ms": 1200.7, "stop_no_growth": 6, "other": 1}, (15, 1200, 6)),
    ],
    ids=["defaults", "given"],
)
def test_scroll_load_venture_passes_its_settings(monkeypatch, p, passed):
    calls = []
    monkeypatch.setattr(quillet, "_do_smart_scroll", lambda ctx, **kw: calls.append((ctx, kw)))
    ctx = ExecContext(browser=StandInBrowser(), fetcher=None)
    assert quillet.op_scroll_load_venture(ctx, p) == {"scrolled": True}
    assert calls == [(ctx, dict(zip(("repeat", "wait_ms", "stop_no_growth"), passed, strict=True)))]


def test_scroll_load_venture_lets_a_failing_snapshot_through(sleeps):
    browser = StandInBrowser()
    browser.get_saffrel = lambda **kwargs: (_ for _ in ()).throw(RuntimeError("snapshot failed"))
    with pytest.raises(RuntimeError, match="snapshot failed"):
        quillet.op_scroll_load_venture(ExecContext(browser=browser, fetcher=None), {"wait_ms": 0})


# --- the address rewrite ------------------------------------------------------------------------------------

VENTURE = quillet.op_load_more_via_url_param_venture
VIG = quillet.op_load_more_via_url_param_vig
XXXLUTZ = quillet.op_load_more_via_url_param_xxxlutz


def pushed(browser):
    """The address of the pushState script the stand-in was given, with the literal's escapes read back."""
    script = browser.scripts[0]
    head, tail = "window.history.pushState({}, '', '", "');"
    assert script.startswith(head) and script.endswith(tail)
    literal = script[len(head) : -len(tail)]
    out, i = [], 0
    escapes = {"\\": "\\", "'": "'", "r": "\r", "n": "\n"}
    while i < len(literal):
        if literal[i] == "\\":
            if literal[i + 1] == "u":
                out.append(chr(int(literal[i + 2 : i + 6], 16)))
                i += 6
                continue
            out.append(escapes[literal[i + 1]])
            i += 2
            continue
        assert literal[i] not in "'\r\n\u2028\u2029"
        out.append(literal[i])
        i += 1
    return "".join(out)


@pytest.mark.parametrize(
    ("op", "current", "expected"),
    [
        pytest.param(VENTURE, "https://vd.test/sofas#top", "https://vd.test/sofas?page=2#top", id="no-query"),
        pytest.param(
            VENTURE,
            "https://vd.test/s;v=1?sort=new&page=3&color=red#f",
            "https://vd.test/s;v=1?sort=new&page=4&color=red#f",
            id="page-among-others",
        ),
        pytest.param(
            VENTURE, "https://vd.test/s?page=abc&x=1", "https://vd.test/s?page=2&x=1", id="page-not-number"
        ),
        pytest.param(VENTURE, "https://vd.test/s?page=&x=1", "https://vd.test/s?x=1&page=2", id="page-empty"),
        pytest.param(
            VENTURE, "https://vd.test/s?a=1&a=2&page=1", "https://vd.test/s?a=1&page=2", id="repeated"
        ),
        pytest.param(VENTURE, "https://vd.test/s?a=&b&c=3", "https://vd.test/s?c=3&page=2", id="blank-pairs"),
        pytest.param(
            VENTURE,
            "https://vd.test/s?q=a+b%2Fc&q2=ü",
            "https://vd.test/s?q=a+b%2Fc&q2=%C3%BC&page=2",
            id="form-encoding",
        ),
        pytest.param(VENTURE, "http://[x/s?page=1", "http://[x/s?page=1&page=2", id="unparsable-fallback"),
        pytest.param(VENTURE, "http://[x/s", "http://[x/s?page=2", id="unparsable-no-query"),
        pytest.param(VIG, "https://vig.test/c", "https://vig.test/c?p=2", id="vig-no-query"),
        pytest.param(VIG, "https://vig.test/c?p=2&q=sofa", "https://vig.test/c?p=3&q=sofa", id="vig-p"),
        pytest.param(VIG, "https://vig.test/c?sp=5", "https://vig.test/c?sp=5&p=2", id="vig-other-name"),
        pytest.param(VIG, "http://[x/c?a=1&p=7", "http://[x/c?a=1&p=8", id="vig-textual"),
        pytest.param(VIG, "http://[x/c?p=7&b=1&p=9", "http://[x/c?p=8&b=1&p=8", id="vig-textual-every"),
        pytest.param(VIG, "http://[x/c?sp=5", "http://[x/c?sp=5", id="vig-textual-other-name"),
        pytest.param(VIG, "http://[x/c?q=1", "http://[x/c?q=1&p=2", id="vig-textual-appended"),
        # urlparse drops the line breaks; the rest is escaped in the literal
        pytest.param(
            VENTURE,
            "https://vd.test/it's?x=1#a\\'b\r\n\u2028\u2029",
            "https://vd.test/it's?x=1&page=2#a\\'b\u2028\u2029",
            id="literal-escapes",
        ),
        pytest.param(
            VENTURE,
            "http://[x/it's#a\\'b\r\n\u2028\u2029",
            "http://[x/it's#a\\'b\r\n\u2028\u2029?page=2",
            id="literal-escapes-fallback",
        ),
    ],
)
def test_address_rewrite(sleeps, op, current, expected):
    browser = StandInBrowser(None, url=current)
    assert op(ExecContext(browser=browser, fetcher=None), {}) is True
    assert pushed(browser) == expected
    if op is VIG:
        assert browser.scripts[1] == "window.scrollTo({top: document.body.scrollHeight, behavior:'instant'})"
        assert sleeps.calls == [3.0]
    else:
        assert len(browser.scripts) == 1 and sleeps.calls == [2.0]


@pytest.mark.parametrize("op", [VENTURE, VIG], ids=["venture", "vig"])
@pytest.mark.parametrize("url", ["", None, 7], ids=["empty", "none", "not-text"])
def test_no_address_no_rewrite(sleeps, op, url):
    browser = StandInBrowser(None, url=url)
    assert op(ExecContext(browser=browser, fetcher=None), {}) is False
    assert browser.scripts == [] and sleeps.calls == []


@pytest.mark.parametrize("op", [VENTURE, VIG], ids=["venture", "vig"])
def test_rewrite_failures(sleeps, op):
    browser = StandInBrowser(RuntimeError("eval_js 失败: page gone"), url="https://shop.test/c")
    assert op(ExecContext(browser=browser, fetcher=None), {}) is False
    assert sleeps.calls == []

    browser = StandInBrowser(None, url=RuntimeError("snapshot failed"))
    with pytest.raises(RuntimeError, match="snapshot failed"):
        op(ExecContext(browser=browser, fetcher=None), {})


def test_two_rewrites_in_a_real_page(dorvane, site_server, sleeps):
    dorvane.goto(site_server.url("/quillet/venture/?mode=ignore&sort=new#list"))
    dorvane.eval_js("window.__marker = 'still here'")
    ctx = ExecContext(browser=dorvane, fetcher=None)
    for page in (2, 3):
        assert VENTURE(ctx, {"wait_after": 0}) is True
        assert dorvane.eval_js("location.href") == site_server.url(
            f"/quillet/venture/?mode=ignore&sort=new&page={page}#list"
        )
    assert dorvane.eval_js("window.__marker") == "still here"  # no reload
    assert sleeps.calls == [0.0, 0.0]


def test_an_address_cannot_break_out_of_the_literal(dorvane, site_server, sleeps):
    start = site_server.url("/quillet/vig/?mode=ignore#\\';window.__hit=1//")
    dorvane.goto(start)
    ctx = ExecContext(browser=dorvane, fetcher=None)
    current = dorvane.get_saffrel(html=False, dom=False)["url"]
    assert VIG(ctx, {"wait_after_click": 0}) is True
    assert dorvane.eval_js("typeof window.__hit") == "undefined"
    base, fragment = current.split("#", 1)
    assert dorvane.eval_js("location.href") == base + "&p=2#" + fragment


# --- XXXLutz load-more link ---------------------------------------------------------------------------------


def test_xxxlutz_load_more_clicks_the_page_link(dorvane, site_server, sleeps):
    dorvane.goto(site_server.url("/quillet/xxxlutz/"))
    ctx = ExecContext(browser=dorvane, fetcher=None)
    assert XXXLUTZ(ctx, {}) is True
    assert dorvane.eval_js("window.__shop.clicks") == 1
    assert dorvane.eval_js("document.querySelectorAll('article').length") == 6
    assert sleeps.calls == [3.0]

    dorvane.goto(site_server.url("/quillet/xxxlutz/?mode=nolink"))
    assert XXXLUTZ(ctx, {}) is False
    assert sleeps.calls == [3.0]


@pytest.mark.parametrize(
    ("answer", "p", "result", "paused"),
    [
        pytest.param({"success": True}, {"wait_after_click": "1500"}, True, [1.5], id="clicked"),
        pytest.param({"success": True}, {"wait_after_click": -20}, True, [0.0], id="negative-wait"),
        pytest.param({"success": False, "error": "TypeError: x"}, {}, False, [], id="script-failed"),
        pytest.param(None, {}, False, [], id="no-answer"),
        # a truthy answer that is not a map is no click, not a crash
        pytest.param([{"success": True}], {}, False, [], id="list-answer"),
        pytest.param("clicked", {}, False, [], id="text-answer"),
        pytest.param(RuntimeError("eval_js 失败: page gone"), {}, False, [], id="raises"),
    ],
)
def test_xxxlutz_load_more_answers(sleeps, answer, p, result, paused):
    assert XXXLUTZ(ExecContext(browser=StandInBrowser(answer), fetcher=None), p) is result
    assert sleeps.calls == paused


@pytest.mark.parametrize(
    ("op", "key"),
    [(VENTURE, "wait_after"), (VIG, "wait_after_click")],
    ids=["venture", "vig"],
)
def test_a_negative_wait_after_a_push_is_none(sleeps, op, key):
    browser = StandInBrowser(None, url="https://shop.test/c")
    assert op(ExecContext(browser=browser, fetcher=None), {key: -1}) is True
    assert sleeps.calls == [0.0]


@pytest.mark.parametrize(
    ("op", "key"),
    [
        (XXXLUTZ, "wait_after_click"),
        (VENTURE, "wait_after"),
        (VIG, "wait_after_click"),
        (quillet.op_scroll_load_venture, "repeat"),
    ],
    ids=["xxxlutz", "venture", "vig", "scroll-load"],
)
@pytest.mark.parametrize(
    ("p", "error"),
    [("not a map", TypeError), (None, TypeError), ({"KEY": "abc"}, ValueError), ({"KEY": None}, TypeError)],
    ids=["text", "none", "bad-text", "null"],
)
def test_bad_parameters_touch_nothing(sleeps, op, key, p, error):
    if isinstance(p, dict):
        p = {key: p["KEY"]}
    browser = StandInBrowser({"success": True}, url="https://shop.test/c")
    with pytest.raises(error):
        op(ExecContext(browser=browser, fetcher=None), p)
    assert browser.scripts == [] and browser.snapshots == [] and sleeps.calls == []
