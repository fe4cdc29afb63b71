"""A real headless Chromium with remote debugging, for the tests that drive a browser.

The browser is started by the project's own launcher (`start_chrome_cdp`), headless, on a free port with a
fresh profile folder, and ended by its pid. The launcher's command line already keeps the browser off the
network (no background networking, component updates or sync, no first-run work) and adds the sandbox
switches only when running as root, which is all this machine needs.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import IO, Any

from tarnwick.browser.gretchel import start_chrome_cdp

START_TIMEOUT = 20.0
STOP_TIMEOUT = 5.0
# A free port can be taken by someone else between picking and binding it; then try another.
START_ATTEMPTS = 3

# Loopback only; an ambient proxy setting must not reroute it.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def find_chromium() -> str:
    """Path of the Chromium binary; raises if none is installed (CI installs it)."""
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError("chromium is not installed: run scripts/setup.sh (Debian package 'chromium')")


def fetch_json(url: str, method: str = "GET", timeout: float = 5.0) -> Any:
    with _opener.open(urllib.request.Request(url, method=method), timeout=timeout) as response:
        return json.load(response)


def clear_browser_cookies(adapter: Any) -> None:
    """Empties the cookie jar of the browser a CDP adapter is attached to (nothing when it is closed).

    One browser serves the whole test session, so cookies that one test sets would reach the next.
    """
    if adapter.is_running():
        adapter._tab.call_method("Network.clearBrowserCookies")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def inherited_output(log: IO[bytes]) -> Iterator[None]:
    """While inside, a child process inherits no input and writes its output to `log`.

    The launcher hands the browser its own standard streams; pointing them at the log for the moment of
    the start keeps the browser's chatter out of pytest's capture and available to `log_tail`.
    """
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(fd) for fd in (0, 1, 2)]
    devnull = os.open(os.devnull, os.O_RDONLY)
    try:
        os.dup2(devnull, 0)
        os.dup2(log.fileno(), 1)
        os.dup2(log.fileno(), 2)
        yield
    finally:
        for fd, copy in zip((0, 1, 2), saved, strict=True):
            os.dup2(copy, fd)
            os.close(copy)
        os.close(devnull)


def _start_time(pid: int) -> str | None:
    """The kernel's start time of `pid` (tells a live process from a later one with a reused pid)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return stat.rsplit(")", 1)[1].split()[19]


def descendants(pid: int) -> list[tuple[int, str]]:
    """(pid, start time) of every process below `pid`, read from /proc."""
    children: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry.name))
    found: list[tuple[int, str]] = []
    stack = list(children.get(pid, ()))
    while stack:
        child = stack.pop()
        started = _start_time(child)
        if started is not None:
            found.append((child, started))
        stack.extend(children.get(child, ()))
    return found


def end_process(process: subprocess.Popen[bytes], timeout: float = STOP_TIMEOUT) -> None:
    """Ends a browser by its pid (SIGTERM, then SIGKILL) and then any of its helpers left behind."""
    if process.poll() is None:
        helpers = descendants(process.pid)
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        for pid, started in helpers:
            if _start_time(pid) == started:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
    process.wait()


class Chromium:
    """One headless browser process, started by the launcher with a fresh profile folder.

    The log is opened for appending: the browser shares its file offset, and reading the tail must not
    move where the browser writes.
    """

    def __init__(self, executable: str | None = None) -> None:
        self.executable = executable or find_chromium()
        self.profile_dir = Path(tempfile.mkdtemp(prefix="tarnwick-chromium-"))
        self.port = 0
        self._process: subprocess.Popen[bytes] | None = None
        self._log = open(self.profile_dir.parent / f"{self.profile_dir.name}.log", "a+b")  # noqa: SIM115
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    @property
    def pid(self) -> int:
        assert self._process is not None
        return self._process.pid

    @property
    def endpoint(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def version(self) -> dict[str, Any]:
        return fetch_json(self.endpoint + "/json/version")

    def _start(self) -> None:
        for attempt in range(1, START_ATTEMPTS + 1):
            self.port = free_port()
            with inherited_output(self._log):
                self._process = start_chrome_cdp(
                    self.port, str(self.profile_dir), headless=True, chrome_path=self.executable
                )
            try:
                self._wait_until_ready()
                return
            except RuntimeError:
                end_process(self._process)
                if attempt == START_ATTEMPTS:
                    raise

    def _wait_until_ready(self) -> None:
        assert self._process is not None
        deadline = time.monotonic() + START_TIMEOUT
        last_error: Exception | None = None
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise RuntimeError(f"chromium exited with {self._process.returncode}\n{self.log_tail()}")
            # The browser prints its DevTools address once it listens; the same address answering on the
            # port proves that the port is ours and not another browser's.
            announced = self._announced_address()
            if announced:
                try:
                    if self.version().get("webSocketDebuggerUrl") == announced:
                        return
                    last_error = RuntimeError(f"port {self.port} answers for another browser")
                except OSError as error:
                    last_error = error
            time.sleep(0.05)
        raise RuntimeError(
            f"chromium did not answer /json/version on port {self.port} within {START_TIMEOUT:.0f} s "
            f"(last error {last_error!r})\n{self.log_tail()}"
        )

    def _announced_address(self) -> str | None:
        prefix = f"DevTools listening on ws://127.0.0.1:{self.port}/"
        for line in self.log_tail(lines=200).splitlines():
            if line.startswith(prefix):
                return line.removeprefix("DevTools listening on ").strip()
        return None

    def log_tail(self, lines: int = 30) -> str:
        self._log.flush()
        self._log.seek(0)
        return b"".join(self._log.readlines()[-lines:]).decode("utf-8", "replace")

    def close(self) -> None:
        if self._process is not None:
            end_process(self._process)
        if not self._log.closed:
            self._log.close()
            Path(self._log.name).unlink(missing_ok=True)
        shutil.rmtree(self.profile_dir, ignore_errors=True)

    def __enter__(self) -> Chromium:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
