"""The agent-session adapter over a real browser-use session on the test Chromium, and over recording
stand-ins where no real session can go (synchronous sessions, missing members, failing closes)."""

from __future__ import annotations

import asyncio
import gc
import sys
import threading
import time
import types
from collections.abc import Iterator
from typing import Any

import browser_use
import pydantic
import pytest

from support.agent_session import session_factory
from support.chromium import Chromium, free_port, page_ids, settled_page_ids
from support.login_site import ACCOUNT, LoginSite, page_text
from support.processes import playwright_drivers
from tarnwick.browser import selkith as mod
from tarnwick.browser.base import BrowserAdapter
from tarnwick.browser.selkith import Selkith, _run
from tarnwick.types import LoginProfile

ACTIONS = "/dorvane/actions.html"
NO_PAGE = "Selkith: 无可用的 Page（new_page 也失败）"
NO_CONTEXT = "未找到 Playwright BrowserContext（playwright_context/context）"


@pytest.fixture
def profiles() -> list[Any]:
    """The profiles the real session factory was called with."""
    return []


@pytest.fixture
def adapter(chromium, profiles) -> Iterator[Selkith]:
    """An adapter over real browser-use sessions on the session Chromium; not started yet."""
    adapter = Selkith(session_factory(chromium.endpoint, profiles))
    yield adapter
    if adapter._s is not None:
        # The browser and its cookie jar serve the whole test session.
        adapter._loop.run_until_complete(adapter._s.browser_context.clear_cookies())
        adapter.goto("about:blank")
    adapter.close()


def seen(adapter: Selkith) -> dict[str, Any]:
    return adapter.eval_js("window.seen")


# ---- a real session --------------------------------------------------------------------------------------


def test_start_and_close_own_one_loop_and_leave_no_tab(adapter, chromium, site_server):
    before = page_ids(chromium.endpoint)
    adapter.start()
    loop = adapter._loop
    assert isinstance(adapter._s, browser_use.BrowserSession)
    assert isinstance(loop, asyncio.AbstractEventLoop) and not loop.is_closed()
    adapter.goto(site_server.url(ACTIONS))
    assert adapter.current_url() == site_server.url(ACTIONS)
    assert adapter._loop is loop  # every call ran on it: the session fails on any other
    adapter.close()

    assert (adapter._s, adapter._loop) == (None, None) and loop.is_closed()
    assert settled_page_ids(chromium.endpoint, before) <= before
    with pytest.raises(RuntimeError, match=r"^Selkith not started$"):
        adapter.current_url()
    adapter.close()  # again: nothing to do


def test_restart_after_close_and_a_second_start_replaces_the_session(adapter, site_server):
    adapter.start()
    first, first_loop = adapter._s, adapter._loop
    adapter.start()  # the held session is closed first
    assert adapter._s is not first and first_loop.is_closed()
    adapter.close()
    adapter.start()
    adapter.goto(site_server.url(ACTIONS))
    assert adapter.get_saffrel(html=False)["title"] == "Actions"


@pytest.mark.parametrize("wait", ["load", "domcontentloaded", "networkidle", "commit", "LOAD", "bogus", None])
def test_goto_with_every_wait(adapter, site_server, wait):
    adapter.start()
    adapter.goto(site_server.url(ACTIONS), wait)
    assert adapter.current_url() == site_server.url(ACTIONS)


def test_snapshot_of_a_real_page(adapter, site_server):
    adapter.start()
    adapter.goto(site_server.url(ACTIONS))
    snap = adapter.get_saffrel(screenshot=True)

    assert list(snap) == ["html", "dom_serialized", "url", "title", "screenshot_png"]
    assert snap["title"] == "Actions" and snap["url"] == site_server.url(ACTIONS)
    assert '<button id="first" class="hit">First</button>' in snap["html"]
    assert snap["dom_serialized"] is None
    assert isinstance(snap["screenshot_png"], bytes) and snap["screenshot_png"].startswith(b"\x89PNG")
    assert list(adapter.get_saffrel(html=False, dom=False)) == ["html", "dom_serialized", "url", "title"]


def test_click_type_scroll_and_evaluate_on_a_real_page(adapter, site_server):
    adapter.start()
    adapter.goto(site_server.url(ACTIONS))
    adapter.click("#first")
    adapter.click("#first", xpath="//button[@id='second']")  # the xpath wins
    adapter.input("#name", "new")
    adapter.input("#notes", " more", clear=False)

    assert seen(adapter)["clicks"][:2] == ["first", "second"]
    assert adapter.eval_js("document.getElementById('name').value") == "new"
    assert adapter.eval_js("document.getElementById('notes').value") == "old notes more"
    adapter.scroll({"x": 40, "y": 700})
    assert adapter.eval_js("[window.scrollX, window.scrollY]") == [40, 700]
    adapter.scroll("end")
    assert adapter.eval_js("window.scrollY") > 3000
    adapter.scroll("top")
    assert adapter.eval_js("[window.scrollX, window.scrollY]") == [0, 0]
    assert adapter.eval_js("({a: [1, 'x'], b: null})") == {"a": [1, "x"], "b": None}


def test_wait_for_selector_natively(adapter, site_server):
    adapter.start()
    adapter.goto(site_server.url(ACTIONS))
    adapter.eval_js(
        "setTimeout(() => document.body.insertAdjacentHTML('afterbegin', '<p id=soon>soon</p>'), 100)"
    )
    assert adapter.wait_for_selector("#soon", 5000) is True
    assert adapter.wait_for_selector(".never", 150) is False


class NoNativeWait:
    """A page without wait_for_selector, so the adapter polls inside the page."""

    def __init__(self, page: Any) -> None:
        self._page = page

    def __getattr__(self, name: str) -> Any:
        if name == "wait_for_selector":
            raise AttributeError(name)
        return getattr(self._page, name)


def test_wait_for_selector_by_polling_a_selector_with_quotes_and_a_backslash(adapter, site_server):
    adapter.start()
    adapter.goto(site_server.url(ACTIONS))
    session = adapter._s
    adapter._s = types.SimpleNamespace(page=NoNativeWait(session.agent_current_page))
    try:
        adapter.eval_js(
            "setTimeout(() => { const el = document.createElement('b');"
            " el.setAttribute('data-k', `a'b\"c\\\\d`); document.body.appendChild(el); }, 300)"
        )
        selector = '[data-k="a\'b\\"c\\\\d"]'  # CSS for the value a'b"c\d
        assert adapter.wait_for_selector(selector, 5000) is True
        assert adapter.wait_for_selector('[data-k="a\'b\\"c\\\\e"]', 300) is False
    finally:
        adapter._s = session


def test_select_frame_never_switches(adapter, site_server):
    adapter.start()
    adapter.goto(site_server.url(ACTIONS))
    with pytest.raises(NotImplementedError, match="frame_locator"):
        adapter.select_frame(0)  # the main frame
    with pytest.raises(RuntimeError, match=r"^未找到目标 frame$"):
        adapter.select_frame(1)
    with pytest.raises(NotImplementedError, match="FrameLocator"):
        adapter.select_frame("iframe")
    with pytest.raises(ValueError, match=r"^select_frame 仅支持"):
        adapter.select_frame(None)


def threads() -> list[str]:
    """This process's threads, but for the site server's request threads (the browser's open connections)."""
    return [t.name for t in threading.enumerate() if not t.name.endswith("(process_request_thread)")]


def drivers_and_threads() -> tuple[int, int]:
    return len(playwright_drivers()), len(threads())


def leftovers(before: tuple[int, int]) -> tuple[int, int]:
    """Playwright drivers and threads beyond `before`, once a stopped driver's process and its waiting
    thread are gone (they end asynchronously), or after 5 s."""
    deadline = time.monotonic() + 5
    while True:
        now = drivers_and_threads()
        extra = (now[0] - before[0], now[1] - before[1])
        if extra <= (0, 0) or time.monotonic() > deadline:
            return extra
        time.sleep(0.05)


@pytest.mark.parametrize("keep_alive", [True, False], ids=["keep-alive", "not-kept-alive"])
def test_cycles_and_a_failed_start_leave_no_driver_and_the_browser_up(site_server, keep_alive):
    # A browser of its own: a session that is not kept alive may close what it connected to.
    with Chromium() as own:
        factory = session_factory(own.endpoint, keep_alive=keep_alive)

        def cycle() -> None:
            adapter = Selkith(factory)
            adapter.start()
            adapter.goto(site_server.url(ACTIONS))
            adapter.close()

        cycle()  # browser-use starts threads of its own once, on first use
        before = drivers_and_threads()
        for _ in range(20):
            cycle()
        assert leftovers(before) == (0, 0), threads()
        assert own.version()["Browser"]  # still up

        gone = Selkith(session_factory(f"http://127.0.0.1:{free_port()}", keep_alive=keep_alive))
        with pytest.raises(Exception):  # noqa: B017 - browser-use's own connection error
            gone.start()
        assert gone._s is not None and gone._s.playwright is None  # its driver stopped at once
        assert leftovers(before) == (0, 0)
        gone.close()


SELKITH_TIMED_OUT = r"^Selkith 命令超时: eval_js \(1 s\)$"


@pytest.fixture
def short_timeout(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(mod, "COMMAND_TIMEOUT", 1)


def test_a_script_that_never_yields_is_terminated_and_the_session_stays_usable(
    adapter, site_server, short_timeout
):
    adapter.start()
    adapter.goto(site_server.url(ACTIONS))
    with pytest.raises(RuntimeError, match=SELKITH_TIMED_OUT):
        adapter.eval_js("while (true) {}")
    assert adapter.eval_js("1 + 1") == 2
    adapter.goto(site_server.url(ACTIONS), "load")
    assert adapter.eval_js("document.title") == "Actions"


# ---- real cookies ----------------------------------------------------------------------------------------


def test_login_cookies_from_the_profile_reach_the_server(adapter, login_site: LoginSite, profiles):
    cookie = {"name": "session", "value": login_site.session_id, "url": login_site.url()}
    profile = LoginProfile(kind="cookie_jar", cookies=[cookie])
    adapter.start(profile)
    adapter.goto(login_site.url(ACCOUNT))

    assert profiles == [profile]
    assert page_text(adapter, "state") == f"signed in as {login_site.user}"
    assert login_site.account_requests[-1] == {"session": login_site.session_id}
    exported = adapter.export_cookies()
    assert [(c["name"], c["value"], c["domain"]) for c in exported] == [
        ("session", login_site.session_id, "127.0.0.1")
    ]
    assert adapter.get_cookies_sync() == exported


def test_name_value_cookies_follow_the_page_the_session_shows(adapter, login_site: LoginSite):
    adapter.start(LoginProfile(kind="cookie_jar", cookies={"early": "1"}))  # the page is blank: no site yet
    assert [(c["name"], c["domain"]) for c in adapter.export_cookies()] == [("early", ".jd.com")]

    adapter.goto(login_site.url())
    adapter.set_cookies({"session": login_site.session_id})
    adapter.goto(login_site.url(ACCOUNT))
    assert page_text(adapter, "state") == f"signed in as {login_site.user}"
    assert login_site.account_requests[-1] == {"session": login_site.session_id}


def test_a_name_value_profile_is_scoped_to_the_site_the_session_shows(adapter, login_site: LoginSite):
    adapter.start()
    adapter.goto(login_site.url())
    adapter.close()  # the connected browser keeps showing the site
    adapter.start(LoginProfile(kind="cookie_jar", cookies={"session": login_site.session_id}))
    assert [(c["name"], c["domain"]) for c in adapter.export_cookies()] == [("session", "127.0.0.1")]
    adapter.goto(login_site.url(ACCOUNT))
    assert page_text(adapter, "state") == f"signed in as {login_site.user}"


def test_legacy_cookies_given_at_construction(chromium, login_site: LoginSite, profiles):
    cookies = [{"name": "session", "value": login_site.session_id, "url": login_site.url()}]
    adapter = Selkith(session_factory(chromium.endpoint, profiles), cookies=cookies, profile_id="p-1")
    try:
        adapter.start()
        adapter.goto(login_site.url(ACCOUNT))
        assert page_text(adapter, "state") == f"signed in as {login_site.user}"
        (profile,) = profiles
        assert (profile.kind, profile.cookies) == ("cookie_jar", cookies)
        adapter._loop.run_until_complete(adapter._s.browser_context.clear_cookies())
    finally:
        adapter.close()


# ---- the default session factory -------------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # the refused half-built model
def test_default_factory_finds_the_real_session_class():
    factory = Selkith()._resolve_default_session_factory()
    assert type(factory()) is browser_use.BrowserSession
    with pytest.raises(pydantic.ValidationError):
        browser_use.BrowserSession(profile=LoginProfile())
    # The real class refuses our profile as its own: the session is then built without it.
    session = factory(profile=LoginProfile())
    assert type(session) is browser_use.BrowserSession
    with pytest.raises(TypeError):
        factory(LoginProfile())
    gc.collect()  # the refused model's finaliser runs here, under this test's filter


def fake_module(name: str, **attrs: Any) -> types.ModuleType:
    module = types.ModuleType(name)
    module.__dict__.update(attrs)
    return module


class RecordingSession:
    def __init__(self, **kwargs: Any) -> None:
        self.kwargs = kwargs


class NoProfile:
    def __init__(self) -> None:
        pass


class RefusesProfile:
    def __init__(self, profile: Any = None) -> None:
        if profile is not None:
            raise ValueError("not my kind of profile")


CANDIDATES = ("browser_use.session", "browser_use", "browser_use.tarnwick.session")


@pytest.mark.parametrize(
    ("modules", "winner"),
    [
        pytest.param(
            [fake_module("a", BrowserSession=RecordingSession), None, None], RecordingSession, id="first-wins"
        ),
        pytest.param([None, fake_module("b", BrowserSession=NoProfile), None], NoProfile, id="second"),
        pytest.param(
            [fake_module("a"), None, fake_module("c", BrowserSession=RefusesProfile)],
            RefusesProfile,
            id="third-after-missing-class",
        ),
    ],
)
def test_default_factory_tries_the_candidates_in_order(monkeypatch, modules, winner):
    for name, module in zip(CANDIDATES, modules, strict=True):
        monkeypatch.setitem(sys.modules, name, module)
    factory = Selkith()._resolve_default_session_factory()
    profile = LoginProfile()
    session = factory(profile=profile)
    assert type(session) is winner
    if winner is RecordingSession:
        assert session.kwargs == {"profile": profile}
    else:  # refused the keyword (TypeError or ValueError): built bare, profile set afterwards
        assert session.profile is profile
    assert type(factory()) is winner
    assert type(factory(profile=profile, _SessionCls=RecordingSession)) is RecordingSession


def test_default_factory_failure_names_the_last_error(monkeypatch):
    for name in CANDIDATES:
        monkeypatch.setitem(sys.modules, name, None)
    adapter = Selkith()
    with pytest.raises(RuntimeError) as caught:
        adapter.start()
    text = str(caught.value)
    assert text.startswith(
        "未能自动解析 `browser_use` 的 BrowserSession。\n请确认已安装并可导入 `browser_use` 包"
    )
    last = ModuleNotFoundError("import of browser_use.tarnwick.session halted; None in sys.modules")
    assert text.endswith("最后一次导入错误：" + repr(last))
    assert (adapter._make, adapter._s, adapter._loop) == (None, None, None)


# ---- the one-shot bridge ---------------------------------------------------------------------------------


async def seven() -> int:
    return 7


async def refuse() -> None:
    raise ValueError("no")


def test_run_bridge():
    assert _run(5) == 5
    assert _run(seven()) == 7
    with pytest.raises(ValueError, match=r"^no$"):
        _run(refuse())
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        assert _run(future) is future
    finally:
        loop.close()


# ---- stand-in sessions: loops, missing members, failures -------------------------------------------------


class Page:
    """Records every call with the loop it ran on; async like a Playwright page unless `sync`."""

    def __init__(self, log: list[Any], *, sync: bool = False, url: Any = "http://127.0.0.1:9/p") -> None:
        self.log = log
        self.sync = sync
        self.url = url
        self.frames = ["main"]

    def _answer(self, name: str, *args: Any, result: Any = None, **kwargs: Any) -> Any:
        if self.sync:
            self.log.append((name, args, kwargs, None))
            return result

        async def call() -> Any:
            self.log.append((name, args, kwargs, asyncio.get_running_loop()))
            if isinstance(result, BaseException):
                raise result
            return result

        return call()

    def goto(self, url: str, **kw: Any) -> Any:
        return self._answer("goto", url, **kw)

    def title(self) -> Any:
        return self._answer("title", result="T")

    def content(self) -> Any:
        return self._answer("content", result="<html></html>")

    def screenshot(self, **kw: Any) -> Any:
        if kw:
            raise TypeError("no full_page here")
        return self._answer("screenshot", result=b"png")

    def locator(self, selector: str) -> Any:
        self.log.append(("locator", (selector,), {}, None))
        return types.SimpleNamespace(click=lambda: self._answer("locator.click"))

    def click(self, selector: str) -> Any:
        return self._answer("click", selector)

    def fill(self, selector: str, text: str) -> Any:
        return self._answer("fill", selector, text)

    def type(self, selector: str, text: str) -> Any:
        return self._answer("type", selector, text)

    def evaluate(self, script: str) -> Any:
        return self._answer("evaluate", script, result={"script": script})

    def frame_locator(self, selector: str) -> Any:
        self.log.append(("frame_locator", (selector,), {}, None))

    def wait_for_selector(self, selector: str, **kw: Any) -> Any:
        return self._answer("wait_for_selector", selector, result=TimeoutError("late"), **kw)


class Context:
    def __init__(self, log: list[Any], cookies: Any = ()) -> None:
        self.log = log
        self.jar = list(cookies) if isinstance(cookies, list) else cookies

    def add_cookies(self, cookies: list[Any]) -> Any:
        async def call() -> None:
            self.log.append(("add_cookies", (cookies,), {}, asyncio.get_running_loop()))

        return call()

    def cookies(self) -> Any:
        async def call() -> Any:
            return self.jar

        return call()


class Session:
    """An async session stand-in; members can be left out by name."""

    def __init__(
        self, log: list[Any], *, without: tuple[str, ...] = (), close_error: Any = None, **kw: Any
    ) -> None:
        self.log = log
        self.close_error = close_error
        self.page = Page(log, **kw) if "page" not in without else None
        self.playwright_context = Context(log) if "context" not in without else None
        self._without = without

    def __getattribute__(self, name: str) -> Any:
        if name in ("start", "close", "new_page") and name in object.__getattribute__(self, "_without"):
            raise AttributeError(name)
        return object.__getattribute__(self, name)

    def start(self) -> Any:
        async def call() -> None:
            self.log.append(("start", (), {}, asyncio.get_running_loop()))

        return call()

    def close(self) -> Any:
        async def call() -> None:
            self.log.append(("close", (), {}, asyncio.get_running_loop()))
            if self.close_error is not None:
                raise self.close_error

        return call()

    def new_page(self) -> Any:
        async def call() -> Page:
            self.log.append(("new_page", (), {}, asyncio.get_running_loop()))
            return Page(self.log)

        return call()


def fake_adapter(log: list[Any], **session_kw: Any) -> Selkith:
    return Selkith(lambda *, profile=None: Session(log, **session_kw))


def test_every_coroutine_runs_on_the_one_private_loop():
    log: list[Any] = []
    adapter = fake_adapter(log)
    adapter.start()
    loop = adapter._loop
    adapter.goto("http://127.0.0.1:9/a", "LOAD")
    adapter.get_saffrel(screenshot=True)
    adapter.click(xpath="//a")
    adapter.input("#q", "x")
    adapter.scroll({"y": 500})
    adapter.wait_for_selector("#late", 10)
    adapter.set_cookies({"a": 1})
    adapter.close()

    # No profile: no cookie injection at start.
    assert [entry[0] for entry in log] == [
        "start",
        "goto",
        "title",
        "content",
        "screenshot",
        "locator",
        "locator.click",
        "fill",
        "evaluate",
        "wait_for_selector",
        "add_cookies",
        "close",
    ]
    assert {entry[3] for entry in log if entry[3] is not None} == {loop}
    assert loop.is_closed() and adapter._loop is None
    assert log[1][:3] == ("goto", ("http://127.0.0.1:9/a",), {"wait_until": "load"})


def test_a_synchronous_session_works_without_running_anything():
    log: list[Any] = []
    adapter = fake_adapter(log, sync=True)
    adapter.start()
    adapter.goto("http://127.0.0.1:9/a")
    assert adapter.get_saffrel()["title"] == "T"
    assert adapter.eval_js("1") == {"script": "1"}
    adapter.close()


def test_a_session_without_start_close_or_page():
    log: list[Any] = []
    adapter = fake_adapter(log, without=("start", "close", "page", "new_page"))
    with pytest.raises(RuntimeError, match=f"^{NO_PAGE}$"):
        adapter.start()
    assert adapter._s is not None and adapter._loop is not None  # held: close releases it
    loop = adapter._loop
    adapter.close()
    assert (adapter._s, adapter._loop) == (None, None) and loop.is_closed()
    assert log == []


def test_new_page_is_created_once_and_kept_on_the_session():
    log: list[Any] = []
    adapter = fake_adapter(log, without=("page",))
    adapter.start()
    page = adapter._ensure_page()
    assert adapter._ensure_page() is page and adapter._s.page is page
    assert [entry[0] for entry in log] == ["start", "new_page"]
    adapter.close()


def test_a_failing_close_still_drops_the_session_and_the_loop():
    log: list[Any] = []
    adapter = fake_adapter(log, close_error=OSError("gone"))
    adapter.start()
    loop = adapter._loop
    with pytest.raises(OSError, match=r"^gone$"):
        adapter.close()
    assert (adapter._s, adapter._loop) == (None, None) and loop.is_closed()


def test_a_second_start_closes_the_first_session_even_when_its_close_fails():
    log: list[Any] = []
    adapter = fake_adapter(log, close_error=OSError("gone"))
    adapter.start()
    first, first_loop = adapter._s, adapter._loop
    adapter.start()
    assert adapter._s is not first and first_loop.is_closed()
    assert [entry[0] for entry in log] == ["start", "close", "start"]
    adapter._s.close_error = None
    adapter.close()


def test_a_thread_running_a_loop_is_refused():
    adapter = fake_adapter([])

    async def inside() -> None:
        adapter.start()

    with pytest.raises(RuntimeError, match="running"):
        asyncio.run(inside())
    assert (adapter._s, adapter._loop) == (None, None)


def test_start_with_legacy_values_and_ignored_cookie_failures():
    calls: list[Any] = []

    def factory(*, profile=None):
        calls.append(profile)
        return Session([], without=("context",))  # cookie injection fails: ignored

    adapter = Selkith(factory, cookies=[{"name": "a", "value": "1"}], extra="ignored")
    adapter.start()
    assert (calls[0].kind, calls[0].cookies) == ("cookie_jar", [{"name": "a", "value": "1"}])
    adapter.close()
    for adapter in (Selkith(factory, profile_id="p"), Selkith(factory)):
        adapter.start()
        adapter.close()
    assert (calls[1].kind, calls[1].cookies) == ("cookie_jar", [])
    assert calls[2] is None


def test_a_failing_factory_leaves_no_loop():
    def factory(*, profile=None):
        raise OSError("no session")

    adapter = Selkith(factory)
    with pytest.raises(OSError, match=r"^no session$"):
        adapter.start()
    assert (adapter._s, adapter._loop) == (None, None)


class HungPage(Page):
    """A page whose evaluation never answers and that offers no DevTools session to end it."""

    def evaluate(self, script: str) -> Any:
        async def never() -> None:
            self.log.append(("evaluate", (script,), {}, asyncio.get_running_loop()))
            await asyncio.Event().wait()

        return never()

    def close(self) -> Any:
        return self._answer("page.close")


def test_a_hung_page_that_cannot_be_terminated_is_closed_and_the_adapter_with_it(short_timeout):
    log: list[Any] = []
    adapter = fake_adapter(log)
    adapter.start()
    loop = adapter._loop
    adapter._s.page = HungPage(log)
    with pytest.raises(RuntimeError, match=SELKITH_TIMED_OUT):
        adapter.eval_js("while (true) {}")
    assert [entry[0] for entry in log] == ["start", "evaluate", "page.close", "close"]
    assert (adapter._s, adapter._loop, adapter._cdp) == (None, None, None) and loop.is_closed()
    with pytest.raises(RuntimeError, match=r"^Selkith not started$"):
        adapter.eval_js("1")


def test_is_a_browser_adapter_without_is_running():
    assert issubclass(Selkith, BrowserAdapter)
    assert not hasattr(Selkith, "is_running")
    adapter = Selkith()
    assert (adapter._make, adapter._s, adapter._init_cookies, adapter._init_profile_id) == (
        None,
        None,
        [],
        None,
    )


# ---- page operations on a stand-in page ------------------------------------------------------------------


@pytest.fixture
def page_log() -> Iterator[tuple[Selkith, list[Any]]]:
    log: list[Any] = []
    adapter = fake_adapter(log)
    adapter.start()
    log.clear()
    yield adapter, log
    adapter.close()


def calls(log: list[Any]) -> list[tuple[Any, ...]]:
    return [entry[:3] for entry in log]


@pytest.mark.parametrize(
    ("wait", "mode"),
    [("LOAD", "load"), ("commit", "commit"), ("bottom", "networkidle"), (None, "networkidle")],
)
def test_goto_wait_modes(page_log, wait, mode):
    adapter, log = page_log
    adapter.goto("http://x/", wait)
    assert calls(log) == [("goto", ("http://x/",), {"wait_until": mode})]


def test_page_operations_call_the_page_as_expected(page_log):
    adapter, log = page_log
    assert adapter.get_saffrel(html=False, dom=False, screenshot=True) == {
        "html": None,
        "dom_serialized": None,
        "url": "http://127.0.0.1:9/p",
        "title": "T",
        "screenshot_png": b"png",  # the plain call after full_page was refused
    }
    adapter.click("#a", "")
    adapter.input("#q", "x", clear=False)
    adapter.scroll({"x": 10.7, "y": 3.2})
    adapter.scroll("top")
    assert adapter.wait_for_selector("#late", 12.9) is False  # a native time-out
    assert adapter.eval_js("1 + 1") == {"script": "1 + 1"}
    with pytest.raises(NotImplementedError):
        adapter.select_frame(False)  # a truth value counts as an index: 0, the one frame
    with pytest.raises(RuntimeError, match=r"^未找到目标 frame$"):
        adapter.select_frame(True)
    assert calls(log) == [
        ("title", (), {}),
        ("screenshot", (), {}),
        ("click", ("#a",), {}),
        ("click", ("#q",), {}),
        ("type", ("#q", "x"), {}),
        ("evaluate", ("window.scrollTo(10, 3);",), {}),
        ("evaluate", ("window.scrollTo(0, 0);",), {}),
        ("wait_for_selector", ("#late",), {"timeout": 12}),
        ("evaluate", ("1 + 1",), {}),
    ]


@pytest.mark.parametrize(("url", "expected"), [(None, ""), ("", ""), ("http://a/", "http://a/")])
def test_current_url(url, expected):
    adapter = fake_adapter([], url=url)
    adapter.start()
    try:
        assert adapter.current_url() == expected
    finally:
        adapter.close()


def test_polling_script_without_a_native_wait():
    scripts: list[str] = []
    adapter = Selkith(lambda *, profile=None: types.SimpleNamespace(page=types.SimpleNamespace(url="")))
    adapter.start()
    adapter.eval_js = lambda script: scripts.append(script) or False  # the class's own operation is used
    assert adapter.wait_for_selector("a[title='x\"y\\\\']", 0) is False
    assert scripts == [
        "\n        (async () => {\n        const sel = "
        + '"a[title=\'x\\"y\\\\\\\\\']"'
        + ";\n        const timeout = 0;\n        const start = Date.now();\n"
        "        while (Date.now() - start < timeout) {\n"
        "            if (document.querySelector(sel)) return true;\n"
        "            await new Promise(r => setTimeout(r, 200));\n"
        "        }\n        return false;\n        })()\n        "
    ]
    adapter.close()


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        pytest.param(lambda a: a.click(), ValueError, "^click 需要 selector 或 xpath$", id="click-nothing"),
        pytest.param(
            lambda a: a.click("", ""), ValueError, "^click 需要 selector 或 xpath$", id="click-empty"
        ),
        pytest.param(
            lambda a: a.scroll("bottom"), ValueError, "^未知的 scroll 目标: bottom$", id="scroll-text"
        ),
        pytest.param(lambda a: a.scroll(5), ValueError, "^未知的 scroll 目标: 5$", id="scroll-number"),
        pytest.param(lambda a: a.scroll({"x": "left"}), ValueError, "invalid literal", id="scroll-map-text"),
        pytest.param(lambda a: a.scroll({"x": []}), TypeError, "int()", id="scroll-map-list"),
        pytest.param(lambda a: a.select_frame(-1), RuntimeError, "^未找到目标 frame$", id="frame-negative"),
        pytest.param(lambda a: a.select_frame(2.0), ValueError, "^select_frame 仅支持", id="frame-float"),
        pytest.param(
            lambda a: a.goto(b"http://x/"), TypeError, "^url must be str, not bytes$", id="goto-url"
        ),
        pytest.param(
            lambda a: a.click(5), TypeError, "^selector must be str or None, not int$", id="click-sel"
        ),
        pytest.param(
            lambda a: a.click(xpath=5), TypeError, "^xpath must be str or None, not int$", id="xpath"
        ),
        pytest.param(
            lambda a: a.input("#q", None), TypeError, "^text must be str, not NoneType$", id="input"
        ),
        pytest.param(lambda a: a.eval_js(None), TypeError, "^script must be str, not NoneType$", id="eval"),
        pytest.param(
            lambda a: a.wait_for_selector("#a", "1"), TypeError, "^timeout_ms must be a number", id="timeout"
        ),
    ],
)
def test_bad_page_arguments(page_log, call, error, match):
    adapter, log = page_log
    with pytest.raises(error, match=match):
        call(adapter)
    assert [entry for entry in log if entry[0] != "frames"] == []


def test_a_page_without_goto_or_evaluate():
    adapter = Selkith(lambda *, profile=None: types.SimpleNamespace(page=types.SimpleNamespace(url="")))
    adapter.start()
    with pytest.raises(AttributeError, match=r"^未找到 Page.goto"):
        adapter.goto("http://x/")
    with pytest.raises(AttributeError, match=r"^Page 无 evaluate\(script\)$"):
        adapter.eval_js("1")
    adapter.close()


# ---- cookies on a stand-in context -----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("cookies", "page_url", "added"),
    [
        pytest.param(
            {"a": "1", 2: 3},
            "about:blank",
            [
                {"name": "a", "value": "1", "domain": ".jd.com", "path": "/"},
                {"name": "2", "value": "3", "domain": ".jd.com", "path": "/"},
            ],
            id="name-value-without-site",
        ),
        pytest.param(
            {"a": "1"},
            "http://127.0.0.1:9/p",
            [{"name": "a", "value": "1", "url": "http://127.0.0.1:9/p"}],
            id="name-value-on-a-site",
        ),
        pytest.param({}, "about:blank", [], id="empty-map"),
        pytest.param([{"name": "a", "value": "1"}], "about:blank", [{"name": "a", "value": "1"}], id="list"),
        pytest.param({"a": {"name": "a", "value": "1"}}, "about:blank", [], id="map-of-maps"),
        pytest.param(({"name": "a"},), "about:blank", [], id="tuple"),
        pytest.param(None, "about:blank", [], id="none"),
    ],
)
def test_set_cookies_forms(cookies, page_url, added):
    log: list[Any] = []
    adapter = fake_adapter(log, url=page_url)
    adapter.start()
    log.clear()
    adapter.set_cookies(cookies)
    ((name, (records,), _, _),) = log
    assert name == "add_cookies" and records == added
    if isinstance(cookies, list):
        assert records is not cookies and records[0] is cookies[0]
    adapter.close()


def test_cookie_context_lookup_and_export_checks():
    session = types.SimpleNamespace(
        page=types.SimpleNamespace(url=""), playwright_context=None, context=Context([], [{"name": "a"}])
    )
    adapter = Selkith(lambda *, profile=None: session)
    adapter.start()
    assert adapter.export_cookies() == [{"name": "a"}] and adapter.get_cookies_sync() == [{"name": "a"}]
    session.context = Context([], ({"name": "a"},))
    with pytest.raises(TypeError, match="must be list or None, not tuple"):
        adapter.export_cookies()
    session.context = None
    for call in (adapter.export_cookies, adapter.get_cookies_sync, lambda: adapter.set_cookies({})):
        with pytest.raises(AttributeError, match=f"^{NO_CONTEXT}$"):
            call()
    adapter.close()


@pytest.mark.parametrize(
    ("kwargs", "match"),
    [
        pytest.param(
            {"cookies": ({"name": "a"},)}, "^cookies must be list or None, not tuple$", id="cookies"
        ),
        pytest.param({"profile_id": 5}, "^profile_id must be str or None, not int$", id="profile-id"),
    ],
)
def test_bad_constructor_arguments(kwargs, match):
    with pytest.raises(TypeError, match=match):
        Selkith(**kwargs)
    with pytest.raises(TypeError):
        Selkith(None, None)  # one positional argument only


def test_without_a_loop_the_module_bridge_runs_coroutines(monkeypatch):
    ran: list[Any] = []
    monkeypatch.setattr(mod, "_run", lambda value: ran.append(value) or "ran")
    adapter = Selkith()
    adapter._s = types.SimpleNamespace(page=Page([]))  # a session held without a loop of the adapter's own
    assert adapter.eval_js("1") == "ran"
    (coro,) = ran
    assert asyncio.iscoroutine(coro)
    coro.close()
