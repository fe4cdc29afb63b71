"""Ctrl-C in the demo crawl, sent as a terminal sends it: SIGINT to the process group of the demo, which the
test starts in a session of its own. The demo ends with one line and exit 130 and leaves no browser and no
temporary folder behind; each of the crawl's two waits after opening a page takes one Ctrl-C and the crawl
goes on. The demo's temporary folders go under a TMPDIR of the test's own, where its browser is found by
its profile folder and then by its session. That TMPDIR is short: the browser refuses to start when the
path of its single-instance socket, which it puts in a folder under it, is too long for a socket address.
"""

from __future__ import annotations

import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from support.chromium import free_port
from support.crawl import paged_shop
from support.postgres import pg_env
from support.processes import Process, kill_all, live_processes, settled_processes
from support.subproc import child_env

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
# The interrupt must end the run promptly: the bound leaves room for a loaded machine.
EXIT_WITHIN = 5.0
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ [+-]\d\d:\d\d \| ")
OPEN_WAIT = "[Quillet] Sleep 3s after open"
PAGING = "[op_paginate] start"
# The demo's own processes before the crawl logs anything: the launcher, then the browser it starts.
LAUNCHER = "--profile"
BROWSER = "--remote-debugging-port="
# A terminal's job has SIGINT, SIGTERM and SIGHUP at their defaults. A suite started in the background or
# under nohup ignores some of them, and an ignored signal stays ignored across exec: reset them here.
DEFAULT_SIGNALS = ["/usr/bin/env", "--default-signal=INT,TERM,HUP"]


class Running:
    """An example started in a session of its own, its standard error read line by line as it comes."""

    def __init__(self, script: str, *args: str, cwd: Path, env: dict[str, str]) -> None:
        self.name = script
        self.process = subprocess.Popen(
            [*DEFAULT_SIGNALS, sys.executable, str(EXAMPLES / script), *args],
            cwd=cwd,
            env=child_env(**env),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        )
        self.stderr: list[str] = []
        self._lines: queue.Queue[str | None] = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            self._lines.put(line)
        self._lines.put(None)

    def wait_for_line(self, text: str, timeout: float = 90) -> None:
        """Returns once a line holding `text` comes after those read so far."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self._lines.get(timeout=0.1)
            except queue.Empty:
                continue
            assert line is not None, f"{self.name} ended before {text!r}:\n{''.join(self.stderr)}"
            self.stderr.append(line)
            if text in line:
                return
        raise AssertionError(f"no {text!r} within {timeout} s:\n{''.join(self.stderr)}")

    def interrupt(self) -> None:
        os.killpg(self.process.pid, signal.SIGINT)

    def hold_down(self) -> None:
        """Ctrl-C held down: SIGINT every 30 ms until the example ends."""
        deadline = time.monotonic() + EXIT_WITHIN
        while self.process.poll() is None and time.monotonic() < deadline:
            self.interrupt()
            time.sleep(0.03)

    def end(self) -> int:
        """The exit code, once the example has ended (within EXIT_WITHIN) and its output is read."""
        try:
            code = self.process.wait(EXIT_WITHIN)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running {EXIT_WITHIN} s after the interrupt") from None
        self._reader.join(10)
        while (line := self._lines.get_nowait()) is not None:
            self.stderr.append(line)
        assert self.process.stdout is not None
        self.stdout = self.process.stdout.read()
        return code

    def own_lines(self) -> list[str]:
        """What the example itself wrote on standard error: the lines that are not the library's log lines."""
        return [line for line in self.stderr if not LOG_LINE.match(line)]

    def close(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self._reader.join(10)
        assert self.process.stdout is not None and self.process.stderr is not None
        self.process.stdout.close()
        self.process.stderr.close()


class Demo(Running):
    """The demo crawl, its temporary folders under `tmpdir`; its browser is found there by its profile
    folder, and then by its session."""

    def __init__(self, tmp_path: Path, tmpdir: Path, *, verbose: bool) -> None:
        self.tmpdir = tmpdir
        self.out = tmp_path / "records.json"
        home = tmp_path / "home"
        home.mkdir()
        args = ["--shop-port", str(free_port()), "--out", str(self.out)] + (["--verbose"] if verbose else [])
        super().__init__("demo_crawl.py", *args, cwd=tmp_path, env={"TMPDIR": str(tmpdir), "HOME": str(home)})
        self.sessions = {self.process.pid}  # its own, and those of the processes it starts

    def wait_for_process(self, marker: str, timeout: float = 60) -> None:
        """Returns once a process of the demo's (it mentions the TMPDIR) has `marker` on its command line."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(process.mentions(marker) for process in self.noted()):
                return
            time.sleep(0.01)
        raise AssertionError(f"no process with {marker!r} within {timeout} s")

    def noted(self) -> list[Process]:
        """The demo's processes that run now; their sessions are noted."""
        found = live_processes(mentioning=str(self.tmpdir))
        self.sessions.update(process.session for process in found)
        return found

    def interrupt(self) -> None:
        self.noted()
        super().interrupt()

    def assert_nothing_left(self) -> None:
        assert self.stdout == ""  # the summary belongs to a finished crawl only
        assert settled_processes(mentioning=str(self.tmpdir), sessions=self.sessions) == []
        assert list(self.tmpdir.iterdir()) == []  # profile, its log, the plan copy, the browser's own files
        assert not self.out.exists()

    def close(self) -> None:
        super().close()
        kill_all(live_processes(mentioning=str(self.tmpdir), sessions=self.sessions))


@pytest.fixture
def running():
    """Starts examples (`Running` or a subclass, with its arguments) and ends what is left of them."""
    started: list[Running] = []

    def start(kind: type[Running], *args: object, **kwargs: object) -> Running:
        started.append(kind(*args, **kwargs))
        return started[-1]

    yield start
    for example in started:
        example.close()


@pytest.fixture
def start_demo(running, tmp_path, short_tmpdir):
    return lambda *, verbose: running(Demo, tmp_path, short_tmpdir, verbose=verbose)


# Each case: whether the crawl logs (its lines are marks), then where a Ctrl-C comes (a log line or a process
# of the demo's appearing) and whether it is pressed once or held down, and how many the open waits took.
ONCE, HELD = "once", "held down"
CASES = [
    pytest.param(False, [(LAUNCHER, ONCE)], 0, id="while-the-launcher-runs"),
    pytest.param(False, [(BROWSER, ONCE)], 0, id="as-the-browser-starts"),
    pytest.param(False, [(BROWSER, HELD)], 0, id="held-down-as-the-browser-starts"),
    pytest.param(True, [(PAGING, ONCE)], 0, id="during-paging"),
    pytest.param(True, [(PAGING, HELD)], 0, id="held-down-during-paging"),
    pytest.param(
        True, [(OPEN_WAIT, ONCE), (OPEN_WAIT, ONCE), (PAGING, ONCE)], 2, id="in-each-wait-then-paging"
    ),
]


@pytest.mark.parametrize(("verbose", "ctrl_c", "swallowed"), CASES)
def test_ctrl_c_ends_the_demo_with_one_line_and_leaves_nothing_behind(start_demo, verbose, ctrl_c, swallowed):
    demo = start_demo(verbose=verbose)
    for where, how in ctrl_c:
        if where in (LAUNCHER, BROWSER):
            demo.wait_for_process(where)
        else:
            demo.wait_for_line(where)
        if how == HELD:
            demo.hold_down()
        else:
            demo.interrupt()

    code = demo.end()

    stderr = "".join(demo.stderr)
    assert code == 130, stderr
    assert demo.own_lines() == ["demo_crawl.py: interrupted\n"]
    assert stderr.count("[Quillet] Sleep interrupted by user") == swallowed
    if swallowed:  # the crawl went on after each of them: it re-opened the shop and listed its first page
        assert "[CODDetailCrawler] Re-opened" in stderr and "[op_list_shallow] start" in stderr
    demo.assert_nothing_left()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["kill", "terminal-closed"])
def test_a_kill_or_a_closed_terminal_ends_the_demo_as_ctrl_c_does(start_demo, signum):
    # The browser has a session of its own, so a hangup of the terminal does not reach it: the demo ends it.
    demo = start_demo(verbose=True)
    demo.wait_for_line(PAGING)
    demo.noted()
    os.kill(demo.process.pid, signum)

    code = demo.end()

    assert code == 128 + signum
    assert demo.own_lines() == [f"demo_crawl.py: stopped by {signal.Signals(signum).name}\n"]
    demo.assert_nothing_left()


# The first Ctrl-C ends the crawl; a second one comes as the browser is asked to close. The browser must still
# be ended and its profile removed, and the temporary files that a killed browser leaves (one is planted in
# the temporary folder it was given) must go too. Run in an interpreter of its own, which the interrupts
# reach alone.
SECOND_CTRL_C_WHILE_CLOSING = f"""
import os, signal, sys, tempfile
sys.path.insert(0, {str(EXAMPLES)!r})
import demo_crawl
from support.processes import live_processes

close = demo_crawl._close_browser

def interrupted_close(*args):
    os.kill(os.getpid(), signal.SIGINT)
    close(*args)

def browser_tmpdir(pid):
    with open(f"/proc/{{pid}}/environ", "rb") as f:
        settings = dict(entry.split(b"=", 1) for entry in f.read().split(b"\\0") if b"=" in entry)
    return os.fsdecode(settings.get(b"TMPDIR", os.fsencode(tempfile.gettempdir())))

demo_crawl._close_browser = interrupted_close
try:
    with demo_crawl.headless_chromium():
        browser = live_processes(mentioning=tempfile.gettempdir())
        with open(os.path.join(browser_tmpdir(browser[0].pid), ".org.chromium.Chromium.left"), "w"):
            pass
        print(*{{p.session for p in browser}}, flush=True)
        raise KeyboardInterrupt
except KeyboardInterrupt:
    print("interrupted")
"""


def test_a_ctrl_c_while_the_demo_closes_its_browser_still_ends_it(tmp_path, short_tmpdir):
    tmpdir = short_tmpdir
    env = child_env(TMPDIR=str(tmpdir), HOME=str(tmp_path))
    done = subprocess.run(
        [*DEFAULT_SIGNALS, sys.executable, "-c", SECOND_CTRL_C_WHILE_CLOSING],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
        cwd=tmp_path,
        start_new_session=True,
    )
    sessions = {int(word) for word in done.stdout.split()[:-1]}
    try:
        assert done.stdout.splitlines()[-1:] == ["interrupted"], done.stdout + done.stderr
        assert sessions, "no browser was found running"
        assert settled_processes(mentioning=str(tmpdir), sessions=sessions) == []
        assert list(tmpdir.iterdir()) == []
    finally:
        kill_all(live_processes(mentioning=str(tmpdir), sessions=sessions))


def test_ctrl_c_twice_ends_a_download_at_once(running, site_server, tmp_path):
    # On the first Ctrl-C the downloader still lets every address it was handed finish; the second one ends
    # the run at once, not after the queued downloads (nor in a crash of the pool's threads at exit).
    cover = (site_server.root / "shop" / "cover.svg").read_bytes()
    gate, arrived = threading.Event(), queue.Queue[str]()

    def held_back(request):
        arrived.put(request.target)
        gate.wait(60)
        return 200, {"Content-Type": "image/svg+xml"}, cover

    site_server.route("/held.svg", held_back)
    records = [{"cover": site_server.url(f"/held.svg?id={i}")} for i in range(20)]
    (tmp_path / "records.json").write_text(json.dumps(records), encoding="utf-8")
    args = ["records.json", "--workers", "2", "--folder", "got"]
    download = running(Running, "download_images.py", *args, cwd=tmp_path, env={})
    try:
        for _ in range(2):  # both workers are at work
            arrived.get(timeout=60)
        download.interrupt()
        time.sleep(0.3)  # wherever the second one lands, the run must end
        download.interrupt()
        assert download.end() == 130
    finally:
        gate.set()
    assert download.own_lines() == ["download_images.py: interrupted\n"]


def test_ctrl_c_held_down_ends_a_crawl_in_a_running_browser_with_one_line(
    running, site_server, chromium, postgres, tmp_path
):
    args = [paged_shop(site_server), "--cdp", chromium.endpoint, "--verbose"]
    crawl = running(Running, "crawl_to_postgres.py", *args, cwd=tmp_path, env=pg_env(postgres))
    crawl.wait_for_line("[CODDetailCrawler] Re-opened")  # the open wait takes the first Ctrl-C
    crawl.hold_down()

    assert crawl.end() == 130
    assert crawl.own_lines() == ["crawl_to_postgres.py: interrupted\n"]
