"""The interactive login: the console confirmation read from a real pipe in a child process, in each
event-loop situation, and the whole flow against the real browser."""

from __future__ import annotations

import asyncio
import concurrent.futures
import gc
import inspect
import json
import os
import select
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from collections.abc import Iterator
from decimal import Decimal
from fractions import Fraction
from typing import Any

import pytest

from support.login_site import ACCOUNT, LoginSite
from support.subproc import child_env
from tarnwick.crawler import authentication, tobrel
from tarnwick.crawler.authentication import AuthenticationManager, LoginInteraction
from tarnwick.crawler.tobrel import SingleUserArchive
from tarnwick.crawler.wendle import Wendle
from tarnwick.types import CrawlTask

PROMPT = "按 Enter 键继续..."
ENV = child_env(PYTHONUTF8="1")


class Console:
    """A child Python process whose standard input is a pipe that the test types into."""

    def __init__(self, code: str, *args: str) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(code), *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=ENV,
        )
        self.out = b""

    def type(self, text: str) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def hang_up(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()

    def read_until(self, marker: str, timeout: float = 30) -> str:
        assert self.process.stdout is not None
        deadline = time.monotonic() + timeout
        while marker.encode() not in self.out:
            left = deadline - time.monotonic()
            assert left > 0, f"no {marker!r} in {self.out.decode(errors='replace')!r}"
            if select.select([self.process.stdout], [], [], left)[0]:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                assert chunk, f"child ended early: {self.out.decode(errors='replace')!r}"
                self.out += chunk
        return self.out.decode()

    def result(self) -> Any:
        text = self.read_until("\nEND")
        return json.loads(text.split("RESULT ", 1)[1].split("\nEND", 1)[0])

    def finish(self) -> str:
        """Closes the pipe (a pending read ends) and returns what the child wrote to stderr."""
        assert (
            self.process.stdin is not None
            and self.process.stdout is not None
            and self.process.stderr is not None
        )
        if not self.process.stdin.closed:
            self.hang_up()
        self.out += self.process.stdout.read()
        err = self.process.stderr.read().decode()
        self.process.stdout.close()
        self.process.stderr.close()
        assert self.process.wait(30) == 0, err
        return err


WAITS = """
import asyncio, json, sys, threading
from tarnwick.crawler.authentication import LoginInteraction

situation, timeout = sys.argv[1], float(sys.argv[2])
wait = LoginInteraction().wait_for_login_sync

def report(value):
    print("RESULT " + json.dumps(value) + "\\nEND", flush=True)

def attempt():
    try:
        return wait(timeout)
    except Exception as error:
        return type(error).__name__

if situation == "idle":
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    report([attempt(), loop.is_closed(), asyncio.get_event_loop() is loop])
elif situation == "no-loop":
    def worker():
        rounds = []
        for _ in range(2):
            rounds.append([attempt(), asyncio.get_event_loop_policy().get_event_loop().is_closed()])
        report(rounds)
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
else:
    from tarnwick.crawler import authentication
    daemons = []

    class Threads:  # the module's threading, noting whether each thread it makes is a daemon

        def __getattr__(self, name):
            return getattr(threading, name)

        def Thread(self, **kwargs):
            thread = threading.Thread(**kwargs)
            daemons.append(thread.daemon)
            return thread

    authentication.threading = Threads()

    async def main():
        ticks = []
        asyncio.get_running_loop().call_soon(ticks.append, "tick")
        confirmed = attempt()
        return [confirmed, list(ticks), daemons]  # the calling loop ran nothing while it waited
    report(asyncio.run(main()))
"""


@pytest.mark.parametrize(
    ("situation", "typed", "timeout", "expected"),
    [
        ("idle", "\n", 20, [True, False, True]),
        ("idle", "any text at all\n", 20, [True, False, True]),
        ("no-loop", "first\n\n", 20, [[True, True], [True, True]]),
        ("running", "ok\n", 20, [True, [], [True]]),
        ("idle", None, 0, [False, False, True]),
        ("running", None, 1, [False, [], [True]]),
        ("idle", "", 20, ["EOFError", False, True]),
    ],
    ids=[
        "idle-loop",
        "text-ignored",
        "no-loop-twice",
        "running-loop",
        "timeout-zero",
        "running-timeout",
        "eof",
    ],
)
def test_console_confirmation(situation, typed, timeout, expected):
    console = Console(WAITS, situation, str(timeout))
    try:
        if typed:
            console.type(typed)
        elif typed == "":
            console.hang_up()
        assert console.result() == expected
        assert PROMPT in console.out.decode()
    finally:
        err = console.finish()
    waiting = (
        "[LoginInteraction] 等待用户登录...\n请在打开的浏览器中完成登录，完成后返回此终端按 Enter 键确认。\n"
    )
    assert f"\n{waiting}超时: {timeout} 秒\n" in err
    if expected[0] is True:
        assert "[LoginInteraction] 用户确认登录完成" in err
    if expected[0] is False:
        assert f"[LoginInteraction] 登录超时 ({timeout}秒)" in err


def test_end_of_input_on_the_worker_thread_reads_as_false():
    console = Console(WAITS, "running", "20")
    try:
        console.hang_up()
        assert console.result() == [False, [], [True]]
    finally:
        err = console.finish()
    assert "Exception in thread" in err and "EOFError" in err


def test_wait_for_login_is_a_native_coroutine_function():
    interaction = LoginInteraction()
    for function in (LoginInteraction.wait_for_login, interaction.wait_for_login):
        assert inspect.iscoroutinefunction(function) and asyncio.iscoroutinefunction(function)
    assert str(inspect.signature(interaction.wait_for_login)) == "(timeout_sec=300)"
    coroutine = interaction.wait_for_login(5)
    assert asyncio.iscoroutine(coroutine) and inspect.isawaitable(coroutine)
    coroutine.close()


@pytest.fixture
def console_line(monkeypatch) -> Iterator[threading.Event]:
    """The module's console reader answers at once, or (when the event is cleared) only once released."""
    answer = threading.Event()
    answer.set()

    def read(prompt: str) -> str:
        answer.wait(10)
        return "yes"

    monkeypatch.setattr(authentication, "input", read, raising=False)
    yield answer
    answer.set()


def test_coroutine_runs_under_asyncio(console_line):
    interaction = LoginInteraction()

    async def several() -> list[Any]:
        task = asyncio.create_task(interaction.wait_for_login(5))
        awaited = await interaction.wait_for_login(5)
        console_line.clear()
        slow = asyncio.create_task(interaction.wait_for_login(5))
        await asyncio.sleep(0.05)
        slow.cancel()
        try:
            await slow
        except asyncio.CancelledError:
            cancelled = True
        console_line.set()
        return [await task, awaited, cancelled, await asyncio.wait_for(interaction.wait_for_login(2.9), 5)]

    assert asyncio.run(several()) == [True, True, True, True]


def test_coroutine_protocol_edges(console_line):
    async def drive_by_hand() -> None:
        coroutine = LoginInteraction().wait_for_login(5)
        with pytest.raises(TypeError, match="just-started"):
            coroutine.send("early")
        console_line.clear()
        future = coroutine.send(None)  # suspended: the awaited future is handed up, as `await` does
        assert asyncio.isfuture(future) and coroutine.cr_await is not None
        coroutine.close()
        console_line.set()
        assert coroutine.cr_await is None
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coroutine.send(None)
        with pytest.raises(KeyError):
            LoginInteraction().wait_for_login(5).throw(KeyError("before start"))

    asyncio.run(drive_by_hand())


def test_a_suspended_wait_in_a_reference_cycle_is_collected(console_line):
    """What the wait awaits refers back to the wait: the garbage collector must see through both."""
    loop = asyncio.new_event_loop()
    executor = concurrent.futures.ThreadPoolExecutor(1)
    loop.set_default_executor(executor)
    console_line.clear()

    async def suspend() -> weakref.ref[Any]:
        coroutine = LoginInteraction().wait_for_login(5)
        awaited = coroutine.send(None)
        awaited.add_done_callback(lambda _, held=coroutine: None)
        return weakref.ref(coroutine)

    collected = loop.run_until_complete(suspend())
    console_line.set()
    executor.shutdown(wait=True)  # the console read has returned; only the cycle holds the wait now
    loop.close()
    gc.collect()
    assert collected() is None


@pytest.fixture
def idle_loop() -> Iterator[asyncio.AbstractEventLoop]:
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    loop.close()
    asyncio.set_event_loop(None)


def test_login_flow_archives_the_state_of_the_real_browser(
    browser, login_site: LoginSite, tmp_path, chromium
):
    """The person logs in while the flow waits (here the test sets the session cookie), then hits Enter."""
    path = tmp_path / "archive.json"
    url = login_site.url(ACCOUNT).replace("127.0.0.1", "LOCALHOST")
    flow = f"""
    import json
    from tarnwick.browser.dorvane import Dorvane
    from tarnwick.crawler.authentication import AuthenticationManager
    from tarnwick.crawler.tobrel import SingleUserArchive
    from tarnwick.crawler.wendle import Wendle
    from tarnwick.types import CrawlTask

    fetcher = Wendle(Dorvane({chromium.endpoint!r}))
    archive = SingleUserArchive({str(path)!r})
    confirmed = AuthenticationManager(fetcher).ensure_login(CrawlTask(url={url!r}), archive, 30)
    print("RESULT " + json.dumps([confirmed, fetcher.browser.is_running()]) + "\\nEND", flush=True)
    fetcher.browser.close()
    """
    console = Console(flow)
    try:
        console.read_until(PROMPT)
        assert login_site.account_requests == [{}]
        browser._tab.call_method(
            "Network.setCookie", name="session", value=login_site.session_id, url=url.lower()
        )
        console.type("\n")
        assert console.result() == [True, True]  # the browser is left open
    finally:
        err = console.finish()
    record = json.loads(path.read_text("utf-8"))["domains"]["localhost"]
    assert record["cookies"] == {"session": login_site.session_id}
    assert record["login_url"] == url
    assert f"[AuthManager] 进入原地登录模式: url={url}, timeout=30s" in err
    assert f"[AuthManager] 会话已捕获并写入档案: domain=localhost, path={path}" in err


def messages(records: list[dict[str, Any]]) -> list[str]:
    return [r["message"] for r in records]


def test_flow_outcomes(browser, login_site, tmp_path, console_line, idle_loop, monkeypatch, log_records):
    url = login_site.url(ACCOUNT)
    manager = AuthenticationManager(Wendle(browser))
    assert manager.browser is browser

    # A password in the task's address is not logged.
    assert manager.ensure_login(CrawlTask(url=url.replace("//", "//ada:s3cret@", 1)), None) is True
    entered = f"[AuthManager] 进入原地登录模式: url={url.replace('//', '//ada:***@', 1)}, timeout=300s"
    assert entered in messages(log_records)
    assert not any("s3cret" in m for m in messages(log_records))
    opened = f"[AuthManager] 已打开页面: url={url} (html="
    assert any(
        m.startswith(opened) and m.endswith(" bytes)") and "html=0 " not in m for m in messages(log_records)
    )
    assert not any(
        m.startswith(("[AuthManager] 会话已捕获", "[AuthManager] 捕获会话失败"))
        for m in messages(log_records)
    )

    archive = SingleUserArchive(str(tmp_path / "a.json"))
    before = (tmp_path / "a.json").read_bytes()

    def refuse(src: Any, dst: Any) -> None:
        raise OSError("disk full")

    with monkeypatch.context() as patch:
        patch.setattr(tobrel.os, "replace", refuse)
        assert manager.ensure_login(CrawlTask(url=url), archive, 5) is True
    assert (tmp_path / "a.json").read_bytes() == before
    assert "[SingleUserArchive] 捕获会话失败: disk full" in messages(log_records)
    assert not any(m.startswith("[AuthManager] 会话已捕获并写入档案") for m in messages(log_records))

    class Refusing:
        path = "nowhere"

        def capture_from(self, *args: Any, **kwargs: Any) -> bool:
            raise ValueError("archive refused")

    assert manager.ensure_login(CrawlTask(url=url), Refusing(), 5) is True
    assert "[AuthManager] 捕获会话失败(忽略): archive refused" in messages(log_records)

    console_line.clear()
    assert manager.ensure_login(CrawlTask(url=url), archive, 0) is False
    console_line.set()
    assert "[AuthManager] 登录/验证等待超时或失败，将继续后续爬虫流程（可能访问受限）" in messages(
        log_records
    )


@pytest.mark.parametrize(
    ("url", "key"),
    [
        ("https://Shop.Example:8443/x", "shop.example"),
        ("http://user:pw@host.example/", "host.example"),
        ("http://[::1]:80/", "[::1]"),
        ("no-scheme.example/x", ""),
        ("http://[::1/", "http://[::1/"),
    ],
    ids=["case-and-port", "userinfo", "ipv6", "no-netloc", "unparsable"],
)
def test_domain_of_a_url(url, key):
    assert AuthenticationManager._domain(url) == key


@pytest.mark.parametrize(
    "timeout",
    [0, 0.9, False, -0.5, Decimal("0.9"), Fraction(1, 2)],
    ids=["zero", "float", "bool", "negative-float", "decimal", "fraction"],
)
def test_timeouts_are_truncated_like_int(console_line, idle_loop, log_records, timeout):
    console_line.clear()  # no line comes: the truncated timeout of 0 ends the wait at once
    assert LoginInteraction().wait_for_login_sync(timeout) is False
    assert "[LoginInteraction] 登录超时 (0秒)" in messages(log_records)


class Fetcher:
    browser = None
    opened = False

    def open(self, url: Any, options: Any) -> dict[str, Any]:
        self.opened = True
        return {}


@pytest.mark.parametrize(
    ("call", "argument"),
    [
        (lambda: LoginInteraction().wait_for_login("5"), "timeout_sec"),
        (lambda: LoginInteraction().wait_for_login(None), "timeout_sec"),
        (lambda: LoginInteraction().wait_for_login_sync("5"), "timeout_sec"),
        (lambda: AuthenticationManager._domain(None), "url"),
        (lambda: AuthenticationManager._domain(type("Text", (str,), {})("http://x/")), "url"),
    ],
    ids=["wait-text", "wait-none", "sync-text", "domain-none", "domain-str-subclass"],
)
def test_bad_arguments_are_type_errors(call, argument):
    with pytest.raises(TypeError, match=argument):
        call()


def test_bad_login_timeout_fails_before_the_page_opens():
    fetcher = Fetcher()
    with pytest.raises(TypeError, match="login_timeout"):
        AuthenticationManager(fetcher).ensure_login(CrawlTask(url="http://x/"), None, "300")
    assert fetcher.opened is False
