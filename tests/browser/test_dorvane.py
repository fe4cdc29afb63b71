"""The CDP adapter against a real headless Chromium and the fixture sites."""

from __future__ import annotations

import json
import re
import socket
import threading
import time

import pytest

from support.chromium import clear_browser_cookies, page_ids, settled_page_ids
from support.servers import Request, ResponseTuple
from tarnwick.browser import dorvane as mod
from tarnwick.browser.dorvane import Dorvane
from tarnwick.types import LoginProfile

ACTIONS = "/dorvane/actions.html"


def serve(site_server, path: str, html: str) -> str:
    site_server.route(path, lambda request: (200, {}, html))
    return site_server.url(path)


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- connection -------------------------------------------------------------------------------------


def test_constructor_stores_endpoint_and_arguments_without_connecting():
    adapter = Dorvane("http://127.0.0.1:9///", ["--a"])
    assert (adapter._endpoint, adapter._launch_args) == ("http://127.0.0.1:9", ["--a"])
    assert (adapter._browser, adapter._tab, adapter._started, adapter._last_url) == (None, None, False, "")
    assert Dorvane("http://x", None)._launch_args == [] and Dorvane("http://x", [])._launch_args == []
    assert not adapter.is_running()


def test_start_opens_one_tab_of_its_own_and_close_closes_only_it(chromium):
    before = page_ids(chromium.endpoint)  # tabs of earlier tests may still be closing: they only vanish
    adapter = Dorvane(chromium.endpoint + "/")
    adapter.start()
    try:
        assert adapter.is_running()
        first = adapter._tab.id
        assert page_ids(chromium.endpoint) - before == {first}
        adapter.start()  # already started: no second tab
        assert adapter._tab.id == first and page_ids(chromium.endpoint) - before == {first}
    finally:
        adapter.close()
    assert not adapter.is_running() and (adapter._tab, adapter._browser) == (None, None)
    assert first not in settled_page_ids(chromium.endpoint, before - {first})
    adapter.close()  # closing twice is harmless

    adapter.start()
    try:
        assert adapter._tab.id != first and adapter._tab.id in page_ids(chromium.endpoint)
    finally:
        adapter.close()


def test_start_on_an_unreachable_endpoint_raises_the_clients_error():
    adapter = Dorvane(f"http://127.0.0.1:{closed_port()}")
    with pytest.raises(Exception, match="onnection"):
        adapter.start()
    assert not adapter.is_running()
    with pytest.raises(RuntimeError, match=r"^Dorvane not started$"):
        adapter.current_url()


# ---- navigation -------------------------------------------------------------------------------------


@pytest.fixture
def slow_page(site_server):
    """A page whose image answers after `delay` seconds, or once the test ends: (url, set_delay)."""
    release = threading.Event()
    delay = [0.0]

    def image(request: Request) -> ResponseTuple:
        release.wait(delay[0])
        return 200, {"Content-Type": "image/png"}, b""

    site_server.route("/dorvane/slow.png", image)
    yield serve(site_server, "/dorvane/slow.html", '<title>slow</title><img src="slow.png">'), delay
    release.set()


@pytest.mark.parametrize("wait", ["load", "domcontentloaded", "commit", "networkidle"])
def test_goto_waits_until_the_page_is_complete(dorvane, slow_page, wait):
    url, delay = slow_page
    delay[0] = 0.6
    dorvane.goto(url, wait)
    assert dorvane.eval_js("document.readyState") == "complete"
    assert dorvane._last_url == url and dorvane.current_url() == url


@pytest.fixture
def fake_clock(monkeypatch):
    """Replaces the module's clock: sleeps return at once and move the clock on; gives the list of sleeps."""
    clock = [1000.0]
    sleeps: list[float] = []

    class FakeTime:
        @staticmethod
        def time() -> float:
            return clock[0]

        @staticmethod
        def sleep(seconds: float) -> None:
            sleeps.append(seconds)
            clock[0] += seconds

    monkeypatch.setattr(mod, "time", FakeTime)
    return sleeps


def test_goto_gives_up_after_the_load_bound_and_records_the_url(dorvane, slow_page, fake_clock):
    url, delay = slow_page
    delay[0] = 30  # longer than the test: the page stays loading
    dorvane.goto(url)
    assert dorvane._last_url == url
    assert set(fake_clock) == {0.3} and 49 <= len(fake_clock) <= 51  # 15 s in 0.3 s polls


def test_goto_failure_raises_and_keeps_the_last_url(dorvane, site_server):
    dorvane.goto(site_server.url(ACTIONS))
    before = dorvane._last_url
    with pytest.raises(RuntimeError, match=r"^CDP navigate 失败: net::ERR_CONNECTION_REFUSED"):
        dorvane.goto(f"http://127.0.0.1:{closed_port()}/")
    assert dorvane._last_url == before


def test_goto_keeps_the_url_as_passed_and_an_error_status_is_a_page(dorvane, site_server):
    serve(site_server, "/dorvane/target.html", "<title>target</title>")
    site_server.route("/dorvane/moved", lambda request: (302, {"Location": "/dorvane/target.html"}, ""))
    dorvane.goto(site_server.url("/dorvane/moved"))
    assert dorvane._last_url == site_server.url("/dorvane/moved")
    assert dorvane.current_url() == site_server.url("/dorvane/target.html")
    dorvane.goto(site_server.url("/dorvane/missing.html"))  # a 404 still leaves a page
    assert dorvane._last_url.endswith("missing.html")


def test_current_url_is_empty_when_the_page_cannot_be_read(dorvane, monkeypatch):
    def broken(script, **kw):
        raise RuntimeError("gone")

    monkeypatch.setattr(dorvane, "eval_js", broken)
    assert dorvane.current_url() == ""


def test_select_frame_accepts_only_the_page():
    adapter = Dorvane("http://x")
    assert adapter.select_frame(None) is None
    for frame in (0, "iframe#main"):
        with pytest.raises(NotImplementedError, match=r"^Dorvane 暂不支持 frame 切换$"):
            adapter.select_frame(frame)


# ---- script evaluation --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("script", "expected"),
    [
        ("1 + 2", 3),
        ("1.5", 1.5),
        ("'text ✓'", "text ✓"),
        ("true", True),
        ("({a: 1, b: [1, 'x', null], c: {d: false}})", {"a": 1, "b": [1, "x", None], "c": {"d": False}}),
        ("[1, 'a', null]", [1, "a", None]),
        ("null", None),
        ("undefined", None),
        ("Promise.resolve({p: 5})", {"p": 5}),
        ("new Promise(r => setTimeout(() => r('late'), 50))", "late"),
        ("document.body", {}),
        ("(function f(x) { return x; })", "function f(x) { return x; }"),
        ("NaN", "NaN"),
        ("-Infinity", "-Infinity"),
        ("10n", "10n"),
        ("Symbol('s')", "Symbol(s)"),
        ("new Date(0)", "1970-01-01T00:00:00.000Z"),
    ],
    ids=lambda v: v if isinstance(v, str) and len(v) < 40 else None,
)
def test_eval_js_values(dorvane, site_server, script, expected):
    dorvane.goto(site_server.url(ACTIONS))
    assert dorvane.eval_js(script) == expected


def test_eval_js_runs_the_script_once_and_converts_by_value_on_request(dorvane, site_server):
    dorvane.goto(site_server.url(ACTIONS))
    assert dorvane.eval_js("window.runs = (window.runs || 0) + 1; ({runs: window.runs})") == {"runs": 1}
    assert dorvane.eval_js("({a: [1, 2]})", try_stringify=False) == {"a": [1, 2]}
    assert dorvane.eval_js("undefined", try_stringify=False) is None
    assert dorvane.eval_js("Promise.resolve(7)", await_promise=False) == {}


def test_eval_js_by_value_returns_the_remote_record_when_there_is_no_value(dorvane, monkeypatch):
    record = {"type": "object", "className": "Window", "description": "Window", "objectId": "1.2.3"}
    monkeypatch.setattr(dorvane._tab, "call_method", lambda method, **kw: {"result": dict(record)})
    assert dorvane.eval_js("window", try_stringify=False) == record


@pytest.mark.parametrize(
    ("script", "pattern"),
    [
        # The location is the throw's line and column (0-based); evaluated code has no url of its own.
        (
            "explode()",
            # The page's frame, then the evaluation's own (the script runs inside an indirect eval).
            r"^eval_js 失败: JS exception: Error: boom from the page\n.*/actions\.js:8:9\)\n"
            r"(?:.*\n)*.* at :7:2$",
        ),
        ("(function () { throw 5; })()", r"^eval_js 失败: JS exception: 5 at :0:15$"),
        (
            "var o = {}; o.self = o; o",
            r"^eval_js 失败: JS exception: TypeError: Converting circular structure",
        ),
        ("({big: 10n})", r"^eval_js 失败: JS exception: TypeError: Do not know how to serialize a BigInt"),
        ("Promise.reject(new Error('nope'))", r"^eval_js 失败: JS exception: Error: nope"),
        ("}{", r"^eval_js 失败: JS exception: SyntaxError: Unexpected token"),
    ],
    ids=["page-function", "thrown-number", "circular", "bigint-member", "rejected-promise", "syntax"],
)
def test_eval_js_script_errors(dorvane, site_server, script, pattern):
    dorvane.goto(site_server.url(ACTIONS))
    with pytest.raises(RuntimeError, match=pattern) as info:
        dorvane.eval_js(script)
    assert info.value.__cause__ is not None


def test_eval_js_wraps_protocol_failures(dorvane, monkeypatch):
    def refuse(method, **kw):
        raise ConnectionError("socket gone")

    monkeypatch.setattr(dorvane._tab, "call_method", refuse)
    with pytest.raises(RuntimeError, match=r"^eval_js 失败: socket gone$"):
        dorvane.eval_js("1")


# ---- page actions -----------------------------------------------------------------------------------


def test_click_by_selector_and_xpath(dorvane, site_server):
    dorvane.goto(site_server.url(ACTIONS))
    assert dorvane.click("#first") is None
    assert dorvane.click(xpath="//button[@id='second']") is None
    dorvane.click("#first", xpath="//button[@id='second']")  # the XPath wins
    dorvane.click("#first", "")  # an empty XPath falls back to the selector
    assert dorvane.click("#nothing") is None and dorvane.click(xpath="//nothing") is None
    assert dorvane.eval_js("seen.clicks") == ["first", "second", "second", "first"]
    with pytest.raises(ValueError, match=r"^click 需要 selector 或 xpath$"):
        dorvane.click()
    with pytest.raises(RuntimeError, match=r"^eval_js 失败: JS exception: SyntaxError"):
        dorvane.click("#")


@pytest.mark.parametrize("clear", [True, False], ids=["clear", "no-clear"])
def test_input_sets_the_whole_value_with_one_input_event(dorvane, site_server, clear):
    dorvane.goto(site_server.url(ACTIONS))
    text = 'he said "hi" \\ back\nnext line 中文 😀'
    assert dorvane.input("#notes", text, clear) is None
    assert dorvane.eval_js("document.getElementById('notes').value") == text
    assert dorvane.eval_js("seen") == {"clicks": [], "inputs": [text]}  # no key or change events
    assert dorvane.input("#missing", "x") is None


def test_scroll_targets(dorvane, site_server):
    dorvane.goto(site_server.url(ACTIONS))
    position = "[window.scrollX, window.scrollY]"
    dorvane.scroll()
    assert dorvane.eval_js(position)[1] > 4000
    dorvane.scroll("top")
    assert dorvane.eval_js(position) == [0, 0]
    dorvane.scroll({"x": 10.9})
    assert dorvane.eval_js(position) == [10, 0]
    dorvane.scroll({"x": "20", "y": 30})
    assert dorvane.eval_js(position) == [20, 30]
    with pytest.raises(ValueError, match=r"^未知 scroll 目标: middle$"):
        dorvane.scroll("middle")
    with pytest.raises(ValueError):
        dorvane.scroll({"y": "1.5"})


def test_wait_for_selector(dorvane, site_server, monkeypatch):
    dorvane.goto(site_server.url(ACTIONS))
    assert dorvane.wait_for_selector("#first", 500) is True
    dorvane.eval_js("addLate(300)")
    assert dorvane.wait_for_selector("span.late", 5000) is True
    assert dorvane.wait_for_selector(".never", 300) is False
    assert dorvane.wait_for_selector("#", 200) is False  # invalid CSS throws in the page: a miss

    calls: list[str] = []
    monkeypatch.setattr(dorvane, "eval_js", lambda script, **kw: calls.append(script))
    assert dorvane.wait_for_selector("#first", 0) is False
    assert dorvane.wait_for_selector("#first", -5) is False
    assert calls == []


# ---- snapshot -----------------------------------------------------------------------------------------


def test_get_saffrel_basic_record(dorvane, site_server):
    dorvane.goto(site_server.url(ACTIONS))
    snap = dorvane.get_saffrel(html=False, dom=False)
    assert snap["html"] is None and snap["dom_serialized"] is None
    assert (snap["url"], snap["title"]) == (site_server.url(ACTIONS), "Actions")
    assert snap["total_nodes"] == dorvane.eval_js("document.querySelectorAll('*').length")
    assert snap["scroll_height"] > 5000
    assert "screenshot_png" not in snap
    full = dorvane.get_saffrel()
    assert full["html"].startswith("<html") and "Page actions" in full["html"]
    assert full["dom_serialized"]["title"] == "Actions"
    with pytest.raises(TypeError):
        dorvane.get_saffrel(True)


# ---- arguments and the not-started state ---------------------------------------------------------------

NOT_STARTED = [
    ("goto", ("http://x",)),
    ("current_url", ()),
    ("get_saffrel", ()),
    ("click", ("#a",)),
    ("click", ()),  # the not-started error comes before the missing-target error
    ("input", ("#a", "t")),
    ("scroll", ("middle",)),
    ("set_cookies", ({},)),
    ("export_cookies", ()),
    ("get_cookies_sync", ()),
    ("eval_js", ("1",)),
    ("wait_for_selector", ("#a",)),
    ("_ensure", ()),
]


@pytest.mark.parametrize(("method", "args"), NOT_STARTED, ids=[f"{m}{len(a)}" for m, a in NOT_STARTED])
def test_page_operations_before_start_raise_not_started(method, args):
    adapter = Dorvane("http://127.0.0.1:9")
    with pytest.raises(RuntimeError, match=r"^Dorvane not started$") as info:
        getattr(adapter, method)(*args)
    assert info.value.__cause__ is None


BAD_ARGUMENTS = [
    ("constructor", lambda a: Dorvane(b"http://x"), "endpoint"),
    ("constructor-str-subclass", lambda a: Dorvane(type("S", (str,), {})("http://x")), "endpoint"),
    ("launch-args", lambda a: Dorvane("http://x", ("--a",)), "launch_args"),
    ("goto", lambda a: a.goto(None), "url"),
    ("eval_js", lambda a: a.eval_js(1), "script"),
    ("eval_js-positional-flag", lambda a: a.eval_js("1", True), None),
    ("wait_for_selector", lambda a: a.wait_for_selector(1), "selector"),
    ("wait_for_selector-timeout", lambda a: a.wait_for_selector("#a", "100"), "timeout_ms"),
    ("click-selector", lambda a: a.click(1), "selector"),
    ("click-xpath", lambda a: a.click(None, 1), "xpath"),
    ("input-selector", lambda a: a.input(None, "t"), "selector"),
    ("input-text", lambda a: a.input("#a", 5), "text"),
    ("get_saffrel-positional", lambda a: a.get_saffrel(True), None),
]


@pytest.mark.parametrize(("call", "arg"), [c[1:] for c in BAD_ARGUMENTS], ids=[c[0] for c in BAD_ARGUMENTS])
def test_argument_types_are_checked_before_anything_else(call, arg):
    adapter = Dorvane("http://127.0.0.1:9")  # not started: a type error must still come first
    with pytest.raises(TypeError) as info:
        call(adapter)
    if arg:
        assert arg in str(info.value)


def test_numbers_and_truth_values_are_taken_as_the_contract_says(dorvane, site_server):
    dorvane.goto(site_server.url(ACTIONS))
    assert dorvane.wait_for_selector("#first", 2500.9) is True
    assert dorvane.wait_for_selector("#first", True) is True  # 1 ms, but the first poll finds it
    dorvane.input("#name", "x", clear=[])  # any value counts by its truth
    assert dorvane.eval_js("Promise.resolve(3)", await_promise="", try_stringify=0) == {}
    snap = dorvane.get_saffrel(html=0, dom="", screenshot=None)
    assert snap["html"] is None and snap["dom_serialized"] is None and "screenshot_png" not in snap


# ---- cookies ------------------------------------------------------------------------------------------


@pytest.fixture
def cookie_page(dorvane, site_server):
    """The adapter on a page of the fixture server, which echoes the cookies it receives."""
    site_server.route("/dorvane/cookies", lambda request: (200, {}, json.dumps(request.cookies)))
    dorvane.goto(site_server.url("/dorvane/cookies"))
    return dorvane


def sent_cookies(adapter, monkeypatch) -> list[dict]:
    """Records the parameters of every Network.setCookie the adapter sends, still sending them."""
    sent: list[dict] = []
    real = adapter._tab.call_method

    def spy(method, **params):
        if method == "Network.setCookie":
            # The protocol parameters; "_timeout" is the client's own wait for the answer.
            sent.append({key: value for key, value in params.items() if key != "_timeout"})
        return real(method, **params)

    monkeypatch.setattr(adapter._tab, "call_method", spy)
    return sent


def server_cookies(adapter) -> dict:
    adapter.goto(adapter._last_url)
    return adapter.eval_js("JSON.parse(document.body.innerText)")


def test_set_cookies_map_form_reaches_page_and_server(cookie_page, monkeypatch):
    sent = sent_cookies(cookie_page, monkeypatch)
    cookie_page.set_cookies({"sid": "abc-1", "n": None, "": "skipped", 7: 8})
    url = cookie_page._last_url
    assert sent == [
        {"name": "sid", "value": "abc-1", "url": url},
        {"name": "n", "value": "None", "url": url},
        {"name": "7", "value": "8", "url": url},
    ]
    assert server_cookies(cookie_page) == {"sid": "abc-1", "n": "None", "7": "8"}
    assert {c["name"]: c["value"] for c in cookie_page.get_cookies_sync()} == {
        "sid": "abc-1",
        "n": "None",
        "7": "8",
    }


def test_set_cookies_list_form_normalises_records(cookie_page, site_server, monkeypatch):
    sent = sent_cookies(cookie_page, monkeypatch)
    records = [
        {"name": "dom", "value": "1", "domain": "127.0.0.1", "extra": "dropped"},
        {"name": "plain", "value": "2", "httpOnly": True, "expires": None},
        {"name": "lower", "value": "3", "httponly": True, "same_site": "Lax"},
        {"name": "novalue", "value": None},
        {"name": "", "value": "4"},
        {"value": "5"},
    ]
    originals = [dict(r) for r in records]
    cookie_page.set_cookies(records)
    assert records == originals  # the caller's records are left alone
    url = cookie_page._last_url
    assert sent == [
        {"name": "dom", "value": "1", "domain": "127.0.0.1", "path": "/"},
        {"name": "plain", "value": "2", "url": url, "path": "/", "httpOnly": True},
        {"name": "lower", "value": "3", "url": url, "path": "/"},
    ]
    assert server_cookies(cookie_page) == {"dom": "1", "plain": "2", "lower": "3"}
    flags = {c["name"]: c["httpOnly"] for c in cookie_page.export_cookies()}
    assert flags == {"dom": False, "plain": True, "lower": False}
    assert "plain" not in cookie_page.eval_js("document.cookie")  # httpOnly hides it from the page


@pytest.mark.parametrize(
    ("last_url", "expected"),
    [
        ("shop.example/list", "https://shop.example/list"),
        ("//shop.example/", "https://shop.example/"),
        ("about:blank", "https://about:blank"),
        ("http://shop.example/", "http://shop.example/"),
    ],
    ids=["host-only", "leading-slashes", "blank", "http"],
)
def test_set_cookies_target_url_gets_a_scheme(dorvane, monkeypatch, last_url, expected):
    sent = sent_cookies(dorvane, monkeypatch)
    dorvane._last_url = last_url
    dorvane.set_cookies({"a": "1"})
    assert sent[0]["url"] == expected


def test_set_cookies_falls_back_to_the_current_address(dorvane, monkeypatch):
    sent = sent_cookies(dorvane, monkeypatch)  # a fresh tab: no goto yet, the page is about:blank
    dorvane.set_cookies({"a": "1"})
    assert sent == [{"name": "a", "value": "1", "url": "https://about:blank"}]


def test_set_cookies_sends_nothing_for_empty_input(cookie_page, monkeypatch):
    sent = sent_cookies(cookie_page, monkeypatch)
    for empty in ({}, [], None):
        cookie_page.set_cookies(empty)  # no warning either: warnings are errors here
    assert sent == []


# The CDP client warns about every refused command besides raising; the adapter's own warning is the one
# under test.
refusals_also_warned = pytest.mark.filterwarnings("ignore:Network.setCookie error:UserWarning")


@refusals_also_warned
def test_set_cookies_warns_when_nothing_was_set(dorvane, monkeypatch):
    monkeypatch.setattr(dorvane, "current_url", lambda: "")  # no address to bind the cookies to
    with pytest.warns(UserWarning, match=re.escape("Dorvane 未成功设置任何 cookie; failed=['a', 'b']")):
        dorvane.set_cookies({"a": "1", "b": "2"})
    with pytest.warns(UserWarning, match=re.escape("Dorvane 未成功设置任何 cookie; failed=[]")):
        dorvane.set_cookies([{"name": "x"}])  # nothing attempted


@pytest.mark.parametrize(
    ("good", "bad", "expected"),
    [
        (2, 3, "total=2 failed=3 sample=['bad;0', 'bad;1', 'bad;2']"),
        (13, 12, "total=13 failed=12 sample=[" + ", ".join(f"'bad;{i}'" for i in range(10)) + "]"),
    ],
    ids=["three-of-five", "sample-of-ten"],
)
@refusals_also_warned
def test_set_cookies_partial_failure_warns_and_keeps_the_others(cookie_page, good, bad, expected):
    records = [{"name": f"bad;{i}", "value": "x"} for i in range(bad)]  # the browser refuses ";" in a name
    records += [{"name": f"ok{i}", "value": str(i)} for i in range(good)]
    with pytest.warns(UserWarning, match=re.escape("Dorvane 部分 cookie 设置失败 " + expected)):
        cookie_page.set_cookies(records)
    assert len(server_cookies(cookie_page)) == good


def test_set_cookies_refuses_a_record_that_is_not_a_map(cookie_page, monkeypatch):
    sent = sent_cookies(cookie_page, monkeypatch)
    with pytest.raises(TypeError, match="cookie record must be a map"):
        cookie_page.set_cookies([{"name": "a", "value": "1"}, "b=2"])
    assert sent == []


@pytest.mark.parametrize(
    ("reply", "expected"),
    [
        (ConnectionError("socket gone"), []),
        ({}, []),
        ({"cookies": None}, None),
        ({"cookies": {"name": "a"}}, []),
        ("not a map", []),
    ],
    ids=["connection-gone", "no-member", "null-member", "not-a-list", "odd-reply"],
)
def test_export_cookies_replies_the_browser_does_not_give(dorvane, monkeypatch, reply, expected):
    def answer(method, **params):
        if isinstance(reply, BaseException):
            raise reply
        return reply

    monkeypatch.setattr(dorvane._tab, "call_method", answer)
    assert dorvane.export_cookies() == expected and dorvane.get_cookies_sync() == expected


def test_start_applies_a_cookie_jar_profile(chromium, site_server):
    site_server.route("/dorvane/cookies", lambda request: (200, {}, json.dumps(request.cookies)))
    url = site_server.url("/dorvane/cookies")
    adapter = Dorvane(chromium.endpoint)
    adapter.start(LoginProfile(kind="cookie_jar", cookies=[{"name": "jar", "value": "on", "url": url}]))
    try:
        assert adapter.is_running()
        adapter.goto(url)
        assert adapter.eval_js("JSON.parse(document.body.innerText)") == {"jar": "on"}
    finally:
        clear_browser_cookies(adapter)
        adapter.close()


@pytest.mark.parametrize(
    ("profile", "applied"),
    [
        (LoginProfile(kind="cookie_jar", cookies=[]), False),
        (LoginProfile(kind="chrome_profile", cookies=[{"name": "a", "value": "1"}]), False),
        (LoginProfile(kind="cookie_jar", cookies={"a": "1"}), True),
    ],
    ids=["empty-jar", "chrome-profile", "map-jar"],
)
def test_start_applies_only_non_empty_cookie_jars(chromium, monkeypatch, profile, applied):
    adapter = Dorvane(chromium.endpoint)
    calls: list[object] = []
    monkeypatch.setattr(adapter, "set_cookies", calls.append)
    adapter.start(profile)
    adapter.close()
    assert calls == ([profile.cookies] if applied else [])


def test_start_stays_started_when_the_profile_cookies_fail(chromium, monkeypatch):
    adapter = Dorvane(chromium.endpoint)

    def refuse(cookies):
        raise RuntimeError("refused")

    monkeypatch.setattr(adapter, "set_cookies", refuse)
    adapter.start(LoginProfile(cookies={"a": "1"}))
    try:
        assert adapter.is_running()
    finally:
        adapter.close()


# ---- failures only a stand-in client can produce -------------------------------------------------------


class FakeClient:
    """Stands in for the pychrome module: records every call, fails the operations it is told to and
    answers a command with its entry in `replies` (else {})."""

    def __init__(self, *failing: str, error: BaseException | None = None) -> None:
        self.calls: list[str] = []
        self.failing = set(failing)
        self.error = error or ConnectionError("refused by the stand-in")
        self.browsers: list[object] = []
        self.replies: dict[str, dict] = {}
        client = self

        class Tab:
            def __init__(self, number: int) -> None:
                self.id = f"tab{number}"
                self.listeners: dict[str, object] = {}

            def set_listener(self, event: str, callback: object) -> None:
                self.listeners[event] = callback

            def get_listener(self, event: str) -> object:
                return self.listeners.get(event)

            def start(self) -> None:
                client.act(f"start {self.id}")

            def stop(self) -> None:
                client.act(f"stop {self.id}")

            def call_method(self, method: str, **params: object) -> dict:
                client.act(method)
                return client.replies.get(method, {})

        class Browser:
            def __init__(self, url: str) -> None:
                client.calls.append(f"Browser {url}")
                client.browsers.append(self)

            def new_tab(self) -> Tab:
                client.act("new_tab")
                return Tab(sum(c == "new_tab" for c in client.calls))

            def close_tab(self, tab: Tab) -> None:
                client.act(f"close_tab {tab.id}")

        self.Browser = Browser

    def act(self, call: str) -> None:
        self.calls.append(call)
        if call.split()[0] in self.failing:
            raise self.error


ENABLES = ["Page.enable", "Runtime.enable", "DOM.enable", "Network.enable"]


def test_start_needs_the_client(monkeypatch):
    monkeypatch.setattr(mod, "pychrome", None)
    adapter = Dorvane("http://x")
    adapter._started = True  # the client test comes before anything else
    with pytest.raises(
        ImportError, match=r"^pychrome 未安装，无法使用 Dorvane。请在 requirements 中加入 pychrome 并安装。$"
    ):
        adapter.start()


def test_start_connects_and_enables_the_domains_in_order(monkeypatch):
    client = FakeClient("DOM.enable")  # a domain that cannot be enabled is skipped
    monkeypatch.setattr(mod, "pychrome", client)
    adapter = Dorvane("http://x:1/")
    assert adapter._page_events is False
    adapter.start()
    assert adapter.is_running() and adapter._browser is client.browsers[0]
    assert client.calls == ["Browser http://x:1", "new_tab", "start tab1", *ENABLES]
    assert adapter._page_events is True  # the Page domain was enabled


def test_start_failing_to_open_a_tab_leaves_the_adapter_half_started(monkeypatch):
    client = FakeClient("new_tab")
    monkeypatch.setattr(mod, "pychrome", client)
    adapter = Dorvane("http://x")
    with pytest.raises(ConnectionError) as info:
        adapter.start()
    assert info.value is client.error  # the client's own error, unchanged
    assert adapter._browser is client.browsers[0] and adapter._tab is None and not adapter.is_running()
    with pytest.raises(RuntimeError, match=r"^Dorvane not started$"):
        adapter.eval_js("1")
    adapter.close()
    assert client.calls == ["Browser http://x", "new_tab"]  # close sent nothing

    client.failing.clear()
    adapter.start()
    assert adapter.is_running() and adapter._browser is client.browsers[1]


def test_start_failing_to_connect_closes_the_tab_it_opened(monkeypatch):
    client = FakeClient("start", "close_tab")
    monkeypatch.setattr(mod, "pychrome", client)
    adapter = Dorvane("http://x")
    with pytest.raises(ConnectionError) as info:
        adapter.start()
    assert info.value is client.error
    assert client.calls == ["Browser http://x", "new_tab", "start tab1", "close_tab tab1"]
    assert not adapter.is_running() and adapter._tab is None


def test_start_interrupted_while_enabling_closes_the_tab_it_opened(monkeypatch):
    client = FakeClient(error=KeyboardInterrupt())
    monkeypatch.setattr(mod, "pychrome", client)
    client.failing.add("Runtime.enable")
    adapter = Dorvane("http://x")
    with pytest.raises(KeyboardInterrupt):
        adapter.start()
    assert client.calls[-3:] == ["Page.enable", "Runtime.enable", "close_tab tab1"]
    assert not adapter.is_running() and adapter._tab is None


@pytest.mark.parametrize(
    "failing", [("stop",), ("close_tab",), ("stop", "close_tab")], ids=["stop", "close-tab", "both"]
)
def test_close_closes_the_tab_and_resets_whatever_fails(monkeypatch, failing):
    client = FakeClient()
    monkeypatch.setattr(mod, "pychrome", client)
    adapter = Dorvane("http://x")
    adapter.start()
    adapter._last_url = "http://x/page"
    client.failing.update(failing)
    adapter.close()
    assert client.calls[-2:] == ["stop tab1", "close_tab tab1"]
    assert (adapter._started, adapter._tab, adapter._browser) == (False, None, None)
    assert adapter._page_events is False
    assert adapter._last_url == "http://x/page"


def test_close_resets_even_when_interrupted(monkeypatch):
    client = FakeClient(error=KeyboardInterrupt())
    monkeypatch.setattr(mod, "pychrome", client)
    adapter = Dorvane("http://x")
    adapter.start()
    client.failing.add("stop")
    with pytest.raises(KeyboardInterrupt):
        adapter.close()
    assert not adapter.is_running() and adapter._tab is None


def test_goto_on_a_tab_without_page_events_leaves_on_complete_at_once(monkeypatch, fake_clock):
    # The Page domain failed to enable, so no navigation event will ever come: goto must not wait for one.
    client = FakeClient("Page.enable")
    client.replies["Page.navigate"] = {"frameId": "F1", "loaderId": "L1"}
    client.replies["Runtime.evaluate"] = {"result": {"type": "string", "value": "complete"}}
    monkeypatch.setattr(mod, "pychrome", client)
    adapter = Dorvane("http://x")
    adapter.start()
    assert adapter._page_events is False
    adapter.goto("http://x/page")
    assert fake_clock == [] and client.calls.count("Runtime.evaluate") == 1
    assert adapter._last_url == "http://x/page"


# ---- hostile pages and navigating scripts -------------------------------------------------------------


@pytest.fixture
def own_chromium():
    """A browser of the test's own: a page that loops for ever can hang the renderer that its site's
    other tabs share, so it must not be the session's browser."""
    from support.chromium import Chromium

    browser = Chromium()
    try:
        yield browser
    finally:
        browser.close()


LOOP_FOR_EVER = "<html><body><p>busy</p><script>while (true) {}</script></body></html>"


@pytest.mark.parametrize(
    ("operation", "method"),
    [
        (lambda a, url: a.eval_js("while (true) {}"), "Runtime.evaluate"),
        (lambda a, url: a.goto(url), "Runtime.evaluate"),
        (
            lambda a, url: (a.eval_js("setTimeout(() => { while (true) {} }, 0); 1"), a.get_saffrel()),
            "Runtime.evaluate",
        ),
    ],
    ids=["eval_js", "goto-looping-page", "get_saffrel"],
)
def test_a_hung_page_times_out_closes_the_tab_and_stops_the_adapter(
    own_chromium, site_server, monkeypatch, operation, method
):
    monkeypatch.setattr(mod, "COMMAND_TIMEOUT", 2)
    url = serve(site_server, "/dorvane/loop-for-ever", LOOP_FOR_EVER)
    adapter = Dorvane(own_chromium.endpoint)
    adapter.start()
    tab_id = adapter._tab.id
    started = time.monotonic()
    try:
        with pytest.raises(RuntimeError, match=rf"CDP 命令超时: (?:{method}|Page\.navigate) \(2 s\)"):
            operation(adapter, url)
    finally:
        adapter.close()
    assert time.monotonic() - started < 20
    assert not adapter.is_running() and adapter._tab is None
    # Closed through the browser's endpoint, which still answers while the page hangs.
    assert tab_id not in settled_page_ids(own_chromium.endpoint, set())
    with pytest.raises(RuntimeError, match=r"^Dorvane not started$"):
        adapter.eval_js("1")


def test_every_command_carries_the_time_out(dorvane, monkeypatch):
    monkeypatch.setattr(mod, "COMMAND_TIMEOUT", 7)
    seen: list[object] = []
    real = dorvane._tab.call_method

    def spy(method, **params):
        seen.append(params.get("_timeout"))
        return real(method, **params)

    monkeypatch.setattr(dorvane._tab, "call_method", spy)
    dorvane.eval_js("({a: 1})")
    dorvane.current_url()
    assert seen and set(seen) == {7}


def test_eval_js_object_from_a_script_that_navigates(dorvane, site_server):
    target = serve(site_server, "/dorvane/next-page", "<html><title>next</title><body>next</body></html>")
    start = serve(
        site_server, "/dorvane/with-link", f'<html><body><a id="next" href="{target}">next</a></body></html>'
    )
    for _ in range(5):  # the new page replaces the old one's context a moment after the click
        dorvane.goto(start)
        answer = dorvane.eval_js("document.getElementById('next').click(); ({clicked: true, n: [1, 2]})")
        assert answer == {"clicked": True, "n": [1, 2]}
    deadline = time.monotonic() + 5
    while dorvane.current_url() != target and time.monotonic() < deadline:
        time.sleep(0.05)
    assert dorvane.current_url() == target


def test_goto_ends_on_its_own_page_when_the_page_left_navigates_meanwhile(dorvane, site_server):
    # The page being left clicks its link while goto's navigation is under way: the browser may commit that
    # navigation after goto's own. The delays spread the click over goto's navigation.
    target = serve(site_server, "/dorvane/late-target", "<html><title>late</title><body>late</body></html>")
    start = serve(
        site_server, "/dorvane/late-link", f'<html><body><a id="next" href="{target}">next</a></body></html>'
    )
    seen = []
    for delay in [3, 6, 9, 12, 15, 18, 21, 24] * 2:
        dorvane.goto(start)
        dorvane.eval_js(f"setTimeout(() => document.getElementById('next').click(), {delay}); 1")
        dorvane.goto(start)
        seen.append(dorvane.eval_js("location.href"))
        time.sleep(0.15)  # a navigation let through commits within a few tens of milliseconds
        seen.append(dorvane.eval_js("location.href"))
    assert set(seen) == {start}


@pytest.mark.parametrize(
    ("script", "expected"),
    [
        (
            "({d: new Date(0), t: {toJSON() { return 5; }}, u: undefined})",
            {"d": "1970-01-01T00:00:00.000Z", "t": 5},
        ),
        ("'plain text'", "plain text"),
        ("'{\"a\": 1}'", '{"a": 1}'),
        ("Promise.resolve({late: 1})", {"late": 1}),
        ("[1, 'x']", [1, "x"]),
        ("undefined", None),
        ("let scoped = 3; scoped * 2", 6),
    ],
    ids=["json-semantics", "text", "json-looking-text", "promise", "array", "undefined", "declarations"],
)
def test_eval_js_values_are_unchanged_by_the_one_evaluation(dorvane, site_server, script, expected):
    dorvane.goto(site_server.url(ACTIONS))
    assert dorvane.eval_js(script) == expected


def test_eval_js_error_text_shows_a_lone_surrogate_as_its_escape(dorvane, site_server):
    dorvane.goto(site_server.url(ACTIONS))
    with pytest.raises(RuntimeError, match=r"^eval_js 失败: JS exception: Error: bad \\ud800"):
        dorvane.eval_js("throw new Error('bad ' + String.fromCharCode(0xD800))")


def test_eval_js_on_a_page_that_forbids_eval_still_returns_objects(dorvane, site_server):
    site_server.route(
        "/dorvane/strict-policy",
        lambda request: (
            200,
            {"Content-Security-Policy": "script-src 'self'"},
            "<html><body>strict</body></html>",
        ),
    )
    dorvane.goto(site_server.url("/dorvane/strict-policy"))
    assert dorvane.eval_js("({policy: 'strict', n: 1})") == {"policy": "strict", "n": 1}
