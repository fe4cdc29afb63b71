"""The page fetcher: login state reaching a real site on the first open, restarts, and its call order."""

from __future__ import annotations

import json
import math
from typing import Any

import pytest

from support.chromium import find_chromium
from support.login_site import ACCOUNT, STORAGE, LoginSite, page_text
from tarnwick.browser.fennick import Fennick
from tarnwick.crawler import wendle
from tarnwick.crawler.wendle import Wendle
from tarnwick.types import CrawlOptions, LoginProfile

BLANK = ("goto", "about:blank", "load")


def profile_options(cookies: Any = None, storage: Any = None, **options: Any) -> CrawlOptions:
    return CrawlOptions(profile=LoginProfile(kind="cookie_jar", cookies=cookies, storage=storage), **options)


# ---- against the real browser ----


@pytest.mark.parametrize(
    "cookies",
    [[{"name": "session", "value": "s-ada-7f3c"}], {"session": "s-ada-7f3c"}],
    ids=["cookie-list", "name-to-value"],
)
def test_cookie_jar_profile_reaches_server_and_page_on_first_open(browser, login_site: LoginSite, cookies):
    storage = {"localStorage": {"token": "t-ada"}, "sessionStorage": {"tab": "购物车"}}
    fetcher = Wendle(browser)
    snap = fetcher.open(login_site.url(ACCOUNT), profile_options(cookies, storage))

    assert f"signed in as {login_site.user}" in snap["html"]
    assert page_text(browser, "page-cookie") == "session=s-ada-7f3c"
    if isinstance(cookies, list):
        # Set before navigating, bound to the page being opened: the very first request carries it.
        assert login_site.account_requests[0] == {"session": login_site.session_id}
    else:
        # A map is set after the first load, then the page is loaded again.
        assert login_site.account_requests == [{}, {"session": login_site.session_id}]
    # The storage is written too, also when the cookies went in before navigating.
    assert browser.eval_js("localStorage.getItem('token')") == "t-ada"
    assert browser.eval_js("sessionStorage.getItem('tab')") == "购物车"

    snap = fetcher.open(login_site.url(STORAGE), profile_options(cookies, storage))
    assert page_text(browser, "state") == "signed in with t-ada"
    assert page_text(browser, "tab") == "购物车"
    fetcher.close()


@pytest.mark.parametrize(
    "cookies",
    [[{"name": "session", "value": "s-ada-7f3c"}], {"session": "s-ada-7f3c"}],
    ids=["cookie-list", "name-to-value"],
)
def test_other_adapters_get_the_login_state_after_the_first_load(login_site: LoginSite, cookies):
    """Over Playwright the profile goes in after navigating, and the page is loaded again with it."""
    fetcher = Wendle(Fennick(executable_path=find_chromium()))
    try:
        options = profile_options(cookies, {"localStorage": {"token": "t-ada"}}, need_dom=False)
        snap = fetcher.open(login_site.url(ACCOUNT), options)
        assert login_site.account_requests == [{}, {"session": login_site.session_id}]
        assert f"signed in as {login_site.user}" in snap["html"]
        fetcher.open(login_site.url(STORAGE), options)
        assert page_text(fetcher.browser, "state") == "signed in with t-ada"
    finally:
        fetcher.close()
    assert fetcher.browser.is_running() is False


def test_every_open_restarts_the_adapter(browser, login_site):
    fetcher = Wendle(browser)
    first = fetcher.open(login_site.url(ACCOUNT), None)
    first_tab = browser._tab.id
    second = fetcher.open(login_site.url(STORAGE), CrawlOptions(need_dom=False))
    assert browser._tab.id != first_tab
    assert first["url"] == login_site.url(ACCOUNT) and first["dom_serialized"] is not None
    assert second["url"] == login_site.url(STORAGE) and second["dom_serialized"] is None
    assert fetcher._opened is True
    fetcher.close()
    assert browser.is_running() is False
    fetcher.close()  # the second close does not touch the adapter
    assert (
        fetcher.open(login_site.url(STORAGE), None)["title"] == "Storage account"
    )  # a closed fetcher reopens
    fetcher.close()


def test_storage_values_are_written_as_json(browser, login_site):
    local = {
        "text": 'it\'s "quoted" \\ 中文',
        "yes": True,
        "none": None,
        "int": 5,
        "float": 2.5,
        "map": {"a": [1]},
        "tuple": (1, 2),
        "nan": math.nan,
        "broken": {"x": object()},
        "after": "still written",
    }
    fetcher = Wendle(browser)
    fetcher.open(login_site.url(STORAGE), profile_options(storage={"localStorage": local}))
    read = browser.eval_js("JSON.stringify(Object.fromEntries(Object.entries(localStorage)))")
    assert json.loads(read) == {
        "text": 'it\'s "quoted" \\ 中文',
        "yes": "true",
        "none": "null",
        "int": "5",
        "float": "2.5",
        "map": '{"a": [1]}',
        "tuple": "[1, 2]",
        "nan": "nan",
        "after": "still written",
    }
    fetcher.close()


# ---- call order, against an adapter that records what it is asked ----


class Adapter:
    """Records every call; `missing` hides operations, `fail` makes them raise."""

    def __init__(
        self, calls: list[tuple[Any, ...]], missing: tuple[str, ...] = (), fail: tuple[str, ...] = ()
    ):
        self.calls, self.missing, self.fail, self.running = calls, missing, fail, False

    def __getattribute__(self, name: str) -> Any:
        if name in object.__getattribute__(self, "missing"):
            raise AttributeError(name)
        return object.__getattribute__(self, name)

    def _note(self, *call: Any) -> None:
        self.calls.append(call)
        if call[0] in self.fail:
            raise RuntimeError(f"{call[0]} failed")

    def is_running(self) -> bool:
        self._note("is_running")
        return self.running

    def start(self, profile: Any = None) -> None:
        self._note("start", profile)
        self.running = True

    def close(self) -> None:
        self.running = False
        self._note("close")

    def goto(self, url: str, wait: str = "networkidle") -> None:
        self._note("goto", url, wait)

    def set_cookies(self, cookies: Any) -> None:
        self._note("set_cookies", cookies)

    def eval_js(self, script: str) -> None:
        self._note("eval_js", script)

    def get_saffrel(self, *, html: bool = True, dom: bool = True, screenshot: bool = False) -> dict[str, Any]:
        self._note("get_saffrel", html, dom, screenshot)
        return {"url": "snap"}


@pytest.fixture
def calls(monkeypatch) -> list[tuple[Any, ...]]:
    recorded: list[tuple[Any, ...]] = []

    class Clock:
        @staticmethod
        def sleep(seconds: float) -> None:
            recorded.append(("sleep", seconds))

    monkeypatch.setattr(wendle, "time", Clock)
    return recorded


URL = "http://shop.test/list"
START = [("is_running",), ("is_running",), ("start", None), BLANK]


@pytest.mark.parametrize(
    ("options", "adapter_kwargs", "expected"),
    [
        (CrawlOptions(), {}, [*START, ("goto", URL, "load"), ("get_saffrel", True, True, False)]),
        (
            CrawlOptions(
                wait_for="domcontentloaded", need_html=False, need_screenshot=True, pause_after_open_ms=250
            ),
            {"missing": ("is_running",)},
            [
                ("start", None),
                BLANK,
                ("goto", URL, "domcontentloaded"),
                ("sleep", 0.25),
                ("get_saffrel", False, True, True),
            ],
        ),
        (
            CrawlOptions(pause_after_open_ms=-5),
            {"missing": ("start",)},
            [
                ("is_running",),
                ("is_running",),
                BLANK,
                ("goto", URL, "load"),
                ("get_saffrel", True, True, False),
            ],
        ),
        (
            profile_options({"sid": "1"}, wait_human_verification=True),
            {},
            [
                *START,
                ("goto", URL, "load"),
                ("sleep", 3.0),
                ("set_cookies", {"sid": "1"}),
                ("goto", URL, "load"),
                ("sleep", 3.0),
                ("get_saffrel", True, True, False),
            ],
        ),
        (
            profile_options(storage={"localStorage": {"a": "1"}}, human_verification_wait_ms=1500),
            {},
            [
                *START,
                ("goto", URL, "load"),
                ("sleep", 1.5),
                ("eval_js", 'localStorage.setItem("a", "1")'),
                ("goto", URL, "load"),
                ("sleep", 1.5),
                ("get_saffrel", True, True, False),
            ],
        ),
        (
            profile_options([{"name": "sid", "value": "1"}], {"localStorage": {}, "sessionStorage": {}}),
            {"fail": ("set_cookies",)},
            [
                *START,
                ("goto", URL, "load"),
                ("set_cookies", [{"name": "sid", "value": "1"}]),
                ("get_saffrel", True, True, False),
            ],
        ),
        (
            CrawlOptions(profile=LoginProfile(kind="chrome_profile", cookies={"sid": "1"})),
            {},
            [*START, ("goto", URL, "load"), ("get_saffrel", True, True, False)],
        ),
        (
            profile_options(storage={"localStorage": {"a": True, "b": "2"}}),
            {"fail": ("eval_js",)},
            [
                *START,
                ("goto", URL, "load"),
                ("eval_js", 'localStorage.setItem("a", true)'),
                ("eval_js", 'localStorage.setItem("b", "2")'),
                ("goto", URL, "load"),
                ("get_saffrel", True, True, False),
            ],
        ),
    ],
    ids=[
        "first-open",
        "no-is_running",
        "no-start",
        "cookies-after-navigation",
        "storage-and-human-wait",
        "failed-cookies-no-reload",
        "other-profile-kind",
        "failing-storage-entry",
    ],
)
def test_first_open_calls_the_adapter_in_order(calls, options, adapter_kwargs, expected, log_records):
    snap = Wendle(Adapter(calls, **adapter_kwargs)).open(URL, options)
    assert snap == {"url": "snap"}
    assert calls == expected
    infos = [r["message"] for r in log_records if r["message"].startswith("[Wendle]")]
    assert infos == ["[Wendle] 浏览器未启动，正在启动...", "[Wendle] 浏览器启动成功。"]


@pytest.mark.parametrize(
    ("missing", "asks"), [((), [("is_running",)]), (("is_running",), [])], ids=["is_running", "flag-only"]
)
def test_second_open_closes_before_starting_again(calls, missing, asks):
    fetcher = Wendle(Adapter(calls, missing=missing))
    fetcher.open(URL, None)
    calls.clear()
    assert fetcher.open("http://shop.test/2", None) == {"url": "snap"}
    rest = [
        ("start", None),
        BLANK,
        ("goto", "http://shop.test/2", "load"),
        ("get_saffrel", True, True, False),
    ]
    assert calls == [*asks, ("close",), *asks, *rest]


def test_start_failure_and_close_failures(calls, log_records):
    fetcher = Wendle(Adapter(calls, fail=("start",)))
    with pytest.raises(RuntimeError, match=r"^start failed$"):
        fetcher.open(URL, None)
    assert "[Wendle] 浏览器启动失败: start failed" in [r["message"] for r in log_records]
    assert fetcher._opened is False and not any(c[0] == "goto" for c in calls)

    closing = Adapter(calls, fail=("close",))
    fetcher = Wendle(closing)
    fetcher.close()
    assert ("close",) not in calls  # never started by this fetcher: not touched
    fetcher.open(URL, None)
    fetcher.open(URL, None)  # a failing close inside the restart is ignored
    with pytest.raises(RuntimeError, match="close failed"):
        fetcher.close()
    assert fetcher._opened is False


@pytest.mark.parametrize(
    "url",
    [None, 5, b"http://x/", type("Text", (str,), {})("http://x/")],
    ids=["none", "number", "bytes", "str-subclass"],
)
def test_url_must_be_exact_text(calls, url):
    with pytest.raises(TypeError, match="url"):
        Wendle(Adapter(calls)).open(url, None)
    assert calls == []
