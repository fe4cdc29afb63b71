"""The Playwright adapter, driving Debian's Chromium on the pages in fixtures/sites/fennick/."""

from __future__ import annotations

import json
import struct
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from playwright.sync_api import Error as PlaywrightError
from playwright.sync_api import TimeoutError as PlaywrightTimeoutError

from support.chromium import fetch_json, find_chromium, free_port
from support.processes import playwright_drivers
from support.servers import Request, ResponseTuple, SiteServer
from support.subproc import run_python
from tarnwick.browser import fennick as fennick_module
from tarnwick.browser.base import BrowserAdapter
from tarnwick.browser.fennick import Fennick
from tarnwick.types import LoginProfile

# Playwright cannot fetch its own browser here: every adapter gets Debian's binary.
CHROMIUM = find_chromium()
PAGE = "/fennick/index.html"
GIF = (
    b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
    b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"
)
# Short enough that a target which never appears fails fast, long enough for a busy machine.
DEFAULT_TIMEOUT_MS = 5000


@pytest.fixture(scope="module")
def _shared_adapter() -> Iterator[Fennick]:
    adapter = Fennick(executable_path=CHROMIUM)
    yield adapter
    adapter.close()


@pytest.fixture
def browser(_shared_adapter: Fennick, site_server: SiteServer) -> Iterator[Fennick]:
    """The module's running adapter on the fixture page, back on the page without cookies afterwards."""
    _shared_adapter.start()  # does nothing while it runs
    _shared_adapter._page.set_default_timeout(DEFAULT_TIMEOUT_MS)
    _shared_adapter.goto(site_server.url(PAGE), "load")
    yield _shared_adapter
    _shared_adapter.select_frame(None)
    _shared_adapter._context.clear_cookies()


@pytest.fixture
def adapters(_shared_adapter: Fennick) -> Iterator[Callable[..., Fennick]]:
    """Makes adapters of their own (Debian's Chromium unless told otherwise) and closes them at the end."""
    # Playwright's synchronous interface runs one driver per thread at a time.
    _shared_adapter.close()
    made: list[Fennick] = []

    def make(**options: Any) -> Fennick:
        options.setdefault("executable_path", CHROMIUM)
        made.append(Fennick(**options))
        return made[-1]

    yield make
    for adapter in made:
        adapter.close()


def echo_cookies(site_server: SiteServer) -> str:
    """A route that answers with the cookies the browser sent, as JSON; returns its address."""
    site_server.route(
        "/fennick/cookies",
        lambda request: (200, {"Content-Type": "application/json"}, json.dumps(request.cookies)),
    )
    return site_server.url("/fennick/cookies")


def cookies_sent(adapter: Fennick, url: str) -> dict[str, str]:
    adapter.goto(url, "load")
    return json.loads(adapter.eval_js("document.body.innerText"))


# --- lifecycle ---------------------------------------------------------------------------------------

NOT_STARTED_CALLS = {
    "goto": lambda a: a.goto("about:blank"),
    "current_url": lambda a: a.current_url(),
    "get_saffrel": lambda a: a.get_saffrel(),
    "click": lambda a: a.click("#go"),
    "input": lambda a: a.input("#name", "x"),
    "scroll": lambda a: a.scroll(),
    "select_frame": lambda a: a.select_frame(None),
    "set_cookies-empty": lambda a: a.set_cookies([]),
    "export_cookies": lambda a: a.export_cookies(),
    "get_cookies_sync": lambda a: a.get_cookies_sync(),
    "eval_js": lambda a: a.eval_js("1"),
    "wait_for_selector": lambda a: a.wait_for_selector("#go", 10),
    "_ensure": lambda a: a._ensure(),
}


@pytest.mark.parametrize("call", NOT_STARTED_CALLS.values(), ids=NOT_STARTED_CALLS.keys())
def test_a_new_adapter_is_closed_and_refuses_page_operations(call):
    adapter = Fennick()
    assert isinstance(adapter, BrowserAdapter)
    assert adapter.is_running() is False and adapter._target() is None
    adapter.close()
    with pytest.raises(RuntimeError, match=r"^Fennick not started$"):
        call(adapter)


def test_start_and_close_own_driver_browser_and_page(adapters):
    adapter = adapters()
    drivers = len(playwright_drivers())
    adapter.start()
    assert adapter.is_running() is True and adapter._frame is None
    assert adapter._target() is adapter._page and adapter.current_url() == "about:blank"
    handles = (adapter._pw, adapter._browser, adapter._context, adapter._page)
    adapter.start()  # already running: nothing is replaced or launched
    assert (adapter._pw, adapter._browser, adapter._context, adapter._page) == handles
    assert len(playwright_drivers()) == drivers + 1
    browser = adapter._browser
    adapter.close()
    assert adapter.is_running() is False and not browser.is_connected()
    assert [adapter._pw, adapter._browser, adapter._context, adapter._page, adapter._frame] == [None] * 5
    assert len(playwright_drivers()) == drivers
    adapter.close()


@pytest.mark.parametrize(
    ("options", "profile_dir", "error", "message"),
    [
        ({}, "", ValueError, r"^chrome_profile 需要 user_data_dir \+ profile_dir$"),
        (
            {
                "launch_options": {"viewport": {"width": 800, "height": 600}},
                "context_options": {"viewport": None},
            },
            "Default",
            TypeError,
            "multiple values for keyword argument 'viewport'",
        ),
    ],
    ids=["no-profile-dir", "viewport-twice"],
)
def test_a_failed_start_is_released_by_the_next_start(
    adapters, tmp_path, options, profile_dir, error, message
):
    adapter = adapters(**options)
    drivers = len(playwright_drivers())
    profile = LoginProfile(kind="chrome_profile", user_data_dir=str(tmp_path), profile_dir=profile_dir)
    with pytest.raises(error, match=message):
        adapter.start(profile)
    # The driver runs, nothing was launched.
    assert adapter.is_running() is False and adapter._pw is not None and adapter._context is None
    assert len(playwright_drivers()) == drivers + 1 and list(tmp_path.iterdir()) == []
    adapter._launch_options.clear()
    adapter._context_options.clear()
    adapter.start()
    assert adapter.is_running() is True and len(playwright_drivers()) == drivers + 1
    adapter.close()
    assert len(playwright_drivers()) == drivers


def test_callers_launch_options_win_and_the_option_maps_are_copied(adapters):
    launch = {"headless": True, "executable_path": CHROMIUM}
    context = {"viewport": {"width": 640, "height": 480}}
    adapter = adapters(
        headless=False,
        executable_path="/nonexistent/chromium",
        launch_options=launch,
        context_options=context,
    )
    launch["headless"] = False
    context["viewport"] = {"width": 1000, "height": 900}
    adapter.start()
    assert "HeadlessChrome" in adapter.eval_js("navigator.userAgent")
    assert adapter.eval_js("[innerWidth, innerHeight]") == [640, 480]


def test_an_empty_executable_path_is_not_passed(adapters):
    # Without a path Playwright looks for a browser of its own, which this machine does not have.
    adapter = adapters(executable_path="")
    with pytest.raises(PlaywrightError, match="Executable doesn't exist"):
        adapter.start()
    assert adapter.is_running() is False and adapter._pw is not None


class _Handle:
    """Stands in for a context, browser or driver whose close fails: the real ones cannot be made to."""

    def __init__(self, log: list[str], name: str, fail: bool) -> None:
        self.log, self.name, self.fail = log, name, fail

    def close(self) -> None:
        self.log.append(self.name)
        if self.fail:
            raise OSError(f"{self.name} failed")

    stop = close


@pytest.mark.parametrize(
    ("failing", "raised", "left"),
    [
        ((), None, []),
        (("context",), "context failed", []),
        (("context", "browser"), "browser failed", []),
        (("browser", "driver"), "driver failed", ["_pw", "_page", "_frame"]),
    ],
    ids=["clean", "context-fails", "context-and-browser-fail", "browser-and-driver-fail"],
)
def test_close_runs_its_whole_clean_up_before_raising(failing, raised, left):
    log: list[str] = []
    adapter = Fennick()
    for field, name in (("_context", "context"), ("_browser", "browser"), ("_pw", "driver")):
        setattr(adapter, field, _Handle(log, name, name in failing))
    adapter._page = adapter._frame = object()
    if raised is None:
        adapter.close()
    else:
        with pytest.raises(OSError, match=f"^{raised}$") as caught:
            adapter.close()
        if len(failing) == 2:
            assert str(caught.value.__context__) == f"{failing[0]} failed"
    assert log == ["context", "browser", "driver"]
    assert [
        f for f in ("_pw", "_browser", "_context", "_page", "_frame") if getattr(adapter, f) is not None
    ] == left


def test_imports_without_playwright_and_start_says_so():
    code = (
        "import sys\n"
        "class NoPlaywright:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'playwright':\n"
        "            raise ModuleNotFoundError(f'No module named {name!r}', name=name)\n"
        "sys.meta_path.insert(0, NoPlaywright())\n"
        "from tarnwick.browser import fennick\n"
        "adapter = fennick.Fennick()\n"
        "print(fennick.sync_playwright)\n"
        "try:\n"
        "    adapter.start()\n"
        "except ImportError as error:\n"
        "    print(type(error).__name__, error)\n"
        "print(adapter.is_running(), adapter._pw)\n"
    )
    assert run_python(code).stdout.splitlines() == [
        "None",
        "ImportError Fennick needs Playwright, which is not installed: pip install playwright",
        "False None",
    ]


# --- bad input ---------------------------------------------------------------------------------------

BAD_INPUT = [
    ("ctor-positional", lambda a: Fennick(True), TypeError, None),
    ("ctor-unknown-keyword", lambda a: Fennick(channel="chrome"), TypeError, None),
    ("ctor-path-not-text", lambda a: Fennick(executable_path=Path(CHROMIUM)), TypeError, "executable_path"),
    (
        "ctor-launch-not-map",
        lambda a: Fennick(launch_options=[("headless", True)]),
        TypeError,
        "launch_options",
    ),
    ("ctor-context-not-map", lambda a: Fennick(context_options="viewport"), TypeError, "context_options"),
    ("goto-url-none", lambda a: a.goto(None), TypeError, "url"),
    ("snapshot-flag-positional", lambda a: a.get_saffrel(True), TypeError, None),
    ("click-selector-not-text", lambda a: a.click(1), TypeError, "selector"),
    ("click-xpath-not-text", lambda a: a.click(xpath=b"//a"), TypeError, "xpath"),
    ("click-nothing", lambda a: a.click(), ValueError, "^click 需要 selector 或 xpath$"),
    ("click-empty-selector", lambda a: a.click(""), ValueError, "^click 需要 selector 或 xpath$"),
    ("input-selector-none", lambda a: a.input(None, "x"), TypeError, "selector"),
    ("input-text-number", lambda a: a.input("#name", 5), TypeError, "text"),
    ("scroll-end-in-capitals", lambda a: a.scroll("END"), ValueError, "^未知的 scroll 目标: END$"),
    ("scroll-none", lambda a: a.scroll(None), ValueError, "^未知的 scroll 目标: None$"),
    ("scroll-fraction-text", lambda a: a.scroll({"x": "1.5"}), ValueError, "1.5"),
    ("scroll-x-none", lambda a: a.scroll({"x": None}), TypeError, "x"),
    (
        "frame-float",
        lambda a: a.select_frame(1.5),
        ValueError,
        "^select_frame 仅支持 int 索引、CSS 选择器或 None$",
    ),
    ("frame-bytes", lambda a: a.select_frame(b"#child"), ValueError, "^select_frame 仅支持"),
    ("frame-index-negative", lambda a: a.select_frame(-1), RuntimeError, "^未找到 index=-1 的 frame$"),
    ("frame-index-too-big", lambda a: a.select_frame(2), RuntimeError, "^未找到 index=2 的 frame$"),
    (
        "frame-huge-index",
        lambda a: a.select_frame(1 << 70),
        RuntimeError,
        f"^未找到 index={1 << 70} 的 frame$",
    ),
    ("frame-not-an-iframe", lambda a: a.select_frame("#go"), RuntimeError, "^元素非 iframe 或未就绪: #go$"),
    ("cookie-record-not-map", lambda a: a.set_cookies(["sid=1"]), TypeError, "cookies"),
    ("eval-script-none", lambda a: a.eval_js(None), TypeError, "script"),
    ("wait-selector-none", lambda a: a.wait_for_selector(None), TypeError, "selector"),
    ("wait-timeout-text", lambda a: a.wait_for_selector("#go", "100"), TypeError, "timeout_ms"),
]


@pytest.mark.parametrize(
    ("call", "error", "message"), [case[1:] for case in BAD_INPUT], ids=[case[0] for case in BAD_INPUT]
)
def test_bad_input_is_refused(browser, call, error, message):
    with pytest.raises(error, match=message):
        call(browser)
    assert browser._frame is None and browser.eval_js("window.clicks") == []


# --- navigation and scripts --------------------------------------------------------------------------


@pytest.fixture
def gates(site_server: SiteServer) -> Iterator[dict[str, threading.Event]]:
    """The image and the request after load of waits.html, each answered only while its gate is open."""
    gates = {"image": threading.Event(), "late": threading.Event()}

    def held(gate: threading.Event, body: bytes | str, kind: str) -> Callable[[Request], ResponseTuple]:
        def answer(request: Request) -> ResponseTuple:
            gate.wait(10)
            return 200, {"Content-Type": kind}, body

        return answer

    site_server.route("/fennick/held.gif", held(gates["image"], GIF, "image/gif"))
    site_server.route("/fennick/late", held(gates["late"], "ok", "text/plain"))
    yield gates
    for gate in gates.values():
        gate.set()


@pytest.mark.parametrize(
    ("wait", "held", "ready_states", "late"),
    [
        ("commit", "image", {"loading", "interactive"}, None),
        ("domcontentloaded", "image", {"interactive"}, None),
        ("LOAD", "late", {"complete"}, None),
        ("networkidle", None, {"complete"}, "1"),
        ("no-such-state", None, {"complete"}, "1"),
        (None, None, {"complete"}, "1"),
    ],
    ids=["commit", "domcontentloaded", "load-in-capitals", "networkidle", "unknown-is-networkidle", "none"],
)
def test_goto_waits_for_the_chosen_load_state(browser, site_server, gates, wait, held, ready_states, late):
    for name, gate in gates.items():
        if name != held:
            gate.set()
    browser.goto(site_server.url("/fennick/waits.html"), wait)
    assert browser.eval_js("document.readyState") in ready_states
    assert browser.eval_js("document.body.dataset.late ?? null") == late
    assert browser.current_url() == site_server.url("/fennick/waits.html")


@pytest.mark.parametrize(
    ("script", "value"),
    [
        ("1 + 1", 2),
        ("'a' + 'b'", "ab"),
        ("[1, 'x', null, true, 2.5]", [1, "x", None, True, 2.5]),
        ("({a: {b: [1, {c: 'd'}]}})", {"a": {"b": [1, {"c": "d"}]}}),
        ("undefined", None),
        ("new Promise(r => setTimeout(() => r('later'), 20))", "later"),
        ("() => document.title", "Fennick fixture"),
        ("window.whoami", "page"),
    ],
    ids=["number", "text", "list", "map", "undefined", "promise", "function", "page-global"],
)
def test_eval_js_returns_the_scripts_value(browser, script, value):
    assert browser.eval_js(script) == value


def test_eval_js_script_errors_are_playwrights(browser):
    with pytest.raises(PlaywrightError, match="boom"):
        browser.eval_js("throw new Error('boom')")


TIMED_OUT = r"^Fennick 命令超时: eval_js \(1 s\)$"


@pytest.fixture
def short_timeout(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(fennick_module, "COMMAND_TIMEOUT", 1)


def test_a_script_that_never_yields_is_terminated_and_the_page_stays_usable(
    browser, site_server, short_timeout
):
    with pytest.raises(RuntimeError, match=TIMED_OUT) as caught:
        browser.eval_js("while (true) {}")
    assert isinstance(caught.value.__cause__, PlaywrightError)
    assert browser.is_running() and browser.eval_js("1 + 1") == 2
    browser.goto(site_server.url(PAGE), "load")  # within the fixture's 5 s: the page answers
    assert browser.eval_js("window.whoami") == "page"
    assert browser.eval_js("new Promise(r => setTimeout(() => r('in time'), 20))") == "in time"


def test_without_its_devtools_connection_the_hung_page_is_closed_and_the_adapter_with_it(
    adapters, short_timeout
):
    adapter = adapters()
    drivers = len(playwright_drivers())
    adapter.start()
    adapter._devtools.close()
    adapter._devtools = None
    with pytest.raises(RuntimeError, match=TIMED_OUT):
        adapter.eval_js("while (true) {}")
    assert adapter.is_running() is False and len(playwright_drivers()) == drivers
    with pytest.raises(RuntimeError, match=r"^Fennick not started$"):
        adapter.eval_js("1")


def test_the_watchdog_uses_a_debugging_port_the_caller_names(adapters):
    port = free_port()
    args = ["--no-first-run", f"--remote-debugging-port={port}"]
    adapter = adapters(launch_options={"args": args})
    adapter.start()
    assert adapter._devtools_port == port and adapter._devtools is not None
    assert adapter._page_target in {t["id"] for t in fetch_json(f"http://127.0.0.1:{port}/json/list")}
    assert adapter._launch_options["args"] == args == ["--no-first-run", f"--remote-debugging-port={port}"]
    adapter.close()
    assert (adapter._devtools, adapter._devtools_port, adapter._page_target) == (None, None, None)


# --- page actions ------------------------------------------------------------------------------------


def test_click_by_selector_and_xpath(browser):
    browser.click("#go")
    browser.click(xpath="//button[@id='other']")
    browser.click(selector="#go", xpath="//button[@id='other']")  # the XPath wins
    assert browser.eval_js("window.clicks") == ["go", "other", "other"]


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.click("#never"),
        lambda a: a.click(xpath="//button[@id='never']"),
        lambda a: a.input("#never", "x"),
        lambda a: a.input("#never", "x", clear=False),
    ],
    ids=["click-selector", "click-xpath", "fill", "type"],
)
def test_a_target_that_never_appears_fails_after_playwrights_wait(browser, call):
    browser._page.set_default_timeout(300)
    with pytest.raises(PlaywrightTimeoutError):
        call(browser)


@pytest.mark.parametrize(
    ("clear", "value"), [(True, "cd"), (False, "abcd"), (0, "abcd")], ids=["fill", "type", "0"]
)
def test_input_replaces_or_types_after_the_content(browser, clear, value):
    browser.input("#name", "cd", clear)
    assert browser.eval_js("document.querySelector('#name').value") == value


def test_wait_for_selector_answers_whether_the_element_came(browser):
    browser.eval_js(
        "setTimeout(() => document.body.append("
        "Object.assign(document.createElement('p'), {id: 'soon', textContent: 'here'})), 50)"
    )
    assert browser.wait_for_selector("#soon") is True
    assert browser.wait_for_selector("#never", 100.9) is False
    assert browser.wait_for_selector("#[bad", 100) is False


@pytest.mark.parametrize(
    ("to", "position"),
    [
        ("end", "max"),
        ("top", [0, 0]),
        ({"x": 10.7, "y": "20"}, [10, 20]),
        ({"y": True}, [0, 1]),
        ({}, [0, 0]),
    ],
    ids=["end", "top", "fraction-and-text", "truth-value", "empty-map"],
)
def test_scroll(browser, to, position):
    browser.eval_js("window.scrollTo(50, 60)")
    browser.scroll(to)
    if position == "max":
        position = [0, browser.eval_js("document.body.scrollHeight - innerHeight")]
    assert browser.eval_js("[scrollX, scrollY]") == position


# --- frames --------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "selector", [1, True, "#child", "iframe[name=child]"], ids=["index", "true", "id", "attr"]
)
def test_page_operations_act_in_the_selected_frame(browser, site_server, selector):
    browser.select_frame(selector)
    assert browser._target() is browser._frame
    assert browser.eval_js("window.whoami") == "frame"
    browser.click("#inner")
    assert browser.eval_js("window.clicks") == ["inner"]
    assert browser.wait_for_selector("#only-in-frame", 2000) is True
    browser.scroll("top")
    # Snapshots and addresses describe the page.
    snapshot = browser.get_saffrel()
    assert snapshot["title"] == "Fennick fixture" and 'id="child"' in snapshot["html"]
    assert snapshot["url"] == browser.current_url() == site_server.url(PAGE)

    browser.select_frame(None)
    assert browser._frame is None and browser.eval_js("window.whoami") == "page"
    assert browser.eval_js("window.clicks") == []
    assert browser.wait_for_selector("#only-in-frame", 100) is False


def test_the_main_frame_stays_selected_across_navigation(browser, site_server):
    browser.select_frame(0)
    main = browser._frame
    assert main is browser._page.main_frame
    browser.goto(site_server.url("/fennick/frame.html"), "load")
    assert browser._frame is main and browser.eval_js("window.whoami") == "frame"
    assert browser.get_saffrel(html=False)["title"] == "Fennick frame"


def test_a_frame_selector_that_finds_nothing_keeps_the_selection(browser):
    browser.select_frame("#child")
    frame = browser._frame
    browser._page.set_default_timeout(300)
    with pytest.raises(RuntimeError, match=r"^未找到 iframe: #missing$") as caught:
        browser.select_frame("#missing")
    assert isinstance(caught.value.__cause__, PlaywrightTimeoutError)
    with pytest.raises(RuntimeError, match=r"^未找到 index=5 的 frame$"):
        browser.select_frame(5)
    assert browser._frame is frame


# --- snapshots -----------------------------------------------------------------------------------------


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_snapshot_records(browser, site_server):
    snapshot = browser.get_saffrel()
    assert list(snapshot) == ["html", "dom_serialized", "url", "title"]
    assert snapshot["html"].startswith("<!DOCTYPE html>") and snapshot["dom_serialized"] is None
    assert (snapshot["url"], snapshot["title"]) == (site_server.url(PAGE), "Fennick fixture")

    assert browser.get_saffrel(html=False, dom=False) == {**snapshot, "html": None}

    shot = browser.get_saffrel(html=False, screenshot=True)
    assert list(shot) == ["html", "dom_serialized", "url", "title", "screenshot_png"]
    width, height = png_size(shot["screenshot_png"])
    assert height >= 4000 > browser.eval_js("innerHeight") and width >= 3000  # the whole page


class _OldPage:
    """A page whose screenshot knows no full-page option, and one without title or screenshot at all."""

    url = ""

    def content(self) -> str:
        return "<html></html>"

    def title(self) -> str:
        return ""

    def screenshot(self, **options: Any) -> bytes:
        if options:
            raise TypeError("unexpected keyword argument 'full_page'")
        return b"\x89PNG viewport"


class _BarePage:
    url = "about:blank"

    def content(self) -> str:
        return ""


@pytest.mark.parametrize(
    ("page", "expected"),
    [
        (_OldPage(), {"url": "", "title": "", "screenshot_png": b"\x89PNG viewport"}),
        (_BarePage(), {"url": "about:blank", "title": ""}),
    ],
    ids=["no-full-page-option", "no-title-no-screenshot"],
)
def test_snapshot_of_pages_with_fewer_operations(page, expected):
    adapter = Fennick()
    adapter._context, adapter._page = object(), page
    assert adapter.get_saffrel(html=False, screenshot=True) == {
        "html": None,
        "dom_serialized": None,
        **expected,
    }


# --- cookies -------------------------------------------------------------------------------------------


def test_cookies_in_both_forms_reach_the_server(browser, site_server):
    echo = echo_cookies(site_server)
    # The map form binds to the current address.
    browser.set_cookies({"sid": "s1", "": "skipped", "empty": None})
    browser.set_cookies(
        [
            {"name": "by_domain", "value": "d", "domain": "127.0.0.1"},  # gets path "/"
            {"name": "here", "value": "h"},  # gets the current address
            {"name": "lax", "value": "l", "url": site_server.url("/"), "sameSite": "Lax"},
            {},
            None,
            {"value": "no name"},
        ]
    )
    assert cookies_sent(browser, echo) == {
        "sid": "s1",
        "empty": "None",
        "by_domain": "d",
        "here": "h",
        "lax": "l",
    }
    jar = {c["name"]: c for c in browser.get_cookies_sync()}
    assert browser.export_cookies() == list(jar.values())
    assert {name: (c["domain"], c["path"]) for name, c in jar.items()} == {
        "sid": ("127.0.0.1", "/fennick"),
        "empty": ("127.0.0.1", "/fennick"),
        "by_domain": ("127.0.0.1", "/"),
        "here": ("127.0.0.1", "/fennick"),
        "lax": ("127.0.0.1", "/"),
    }
    assert jar["lax"]["sameSite"] == "Lax"


@pytest.mark.parametrize(
    "cookies",
    [{"sid": {"value": "1"}}, ({"name": "sid", "value": "1"},), [], {}, None, [{}, {"value": "1"}], "sid=1"],
    ids=["map-of-maps", "tuple", "empty-list", "empty-map", "none", "no-names", "text"],
)
def test_cookies_that_set_nothing(browser, cookies):
    browser.set_cookies(cookies)
    assert browser.export_cookies() == []


def test_a_cookie_jar_profile_is_set_before_the_first_navigation(adapters, site_server):
    echo = echo_cookies(site_server)
    adapter = adapters()
    adapter.start(
        LoginProfile(kind="cookie_jar", cookies=[{"name": "sid", "value": "jar", "domain": "127.0.0.1"}])
    )
    assert cookies_sent(adapter, echo) == {"sid": "jar"}
    adapter.close()

    # A name-to-value map has only the blank page to bind to, which Playwright refuses: the start says so.
    adapter = adapters()
    with pytest.raises(PlaywrightError, match="Blank page can not have cookie"):
        adapter.start(LoginProfile(kind="cookie_jar", cookies={"sid": "x"}))
    assert adapter.is_running() is True


def test_a_chrome_profile_keeps_its_cookies_across_starts(adapters, site_server, tmp_path):
    echo = echo_cookies(site_server)
    site_server.route(
        "/fennick/login", lambda request: (200, [("Set-Cookie", "session=kept; Path=/; Max-Age=3600")], "ok")
    )
    profile = LoginProfile(kind="chrome_profile", user_data_dir=str(tmp_path), profile_dir="Default")
    adapter = adapters(launch_options={"args": ["--no-first-run"]}, context_options={"viewport": None})
    adapter.start(profile)
    assert adapter.is_running() is True
    adapter.goto(site_server.url("/fennick/login"), "load")
    adapter.close()
    assert (tmp_path / "Default").is_dir()

    adapter.start(profile)
    assert cookies_sent(adapter, echo) == {"session": "kept"}
