"""Finding the processes that a test or a benchmark started, from /proc (Linux)."""

from __future__ import annotations

import contextlib
import ctypes
import os
import signal
import time
from collections.abc import Collection, Iterator
from dataclasses import dataclass

_PR_SET_CHILD_SUBREAPER = 36


@dataclass(frozen=True)
class Process:
    pid: int
    parent: int
    state: str  # "Z" for a zombie
    argv: tuple[bytes, ...]
    session: int = 0

    def mentions(self, text: str) -> bool:
        """Whether an argument of its command line holds `text` (a profile folder, for example)."""
        needle = os.fsencode(text)
        return any(needle in arg for arg in self.argv)


def _processes() -> Iterator[Process]:
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = tuple(f.read().split(b"\0"))
        except (OSError, IndexError):
            continue  # gone meanwhile
        yield Process(int(entry), int(fields[1]), fields[0].decode(), argv, int(fields[3]))


def live_descendants(root: int | None = None) -> list[Process]:
    """Processes below `root` (this process by default) that still run; zombies are left out."""
    by_parent: dict[int, list[Process]] = {}
    for process in _processes():
        by_parent.setdefault(process.parent, []).append(process)
    found, todo = [], [root or os.getpid()]
    while todo:
        for child in by_parent.get(todo.pop(), []):
            todo.append(child.pid)
            if child.state != "Z":
                found.append(child)
    return found


def playwright_drivers() -> list[int]:
    """Playwright driver processes started by this process."""
    me = os.getpid()
    return [p.pid for p in live_descendants() if p.parent == me and b"run-driver" in p.argv]


def adopt_orphans() -> None:
    """Makes this process the one that inherits its orphaned descendants, so none escapes a count."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")


def live_processes(*, mentioning: str | None = None, sessions: Collection[int] = ()) -> list[Process]:
    """Running processes (zombies left out) whose command line mentions `mentioning` or that belong to one of
    `sessions`: how a test finds the browser that an example started, by its profile folder or its session.
    The caller's own session never counts, nor the caller."""
    sessions = set(sessions) - {os.getsid(0)}
    return [
        process
        for process in _processes()
        if process.state != "Z"
        and process.pid != os.getpid()
        and ((mentioning is not None and process.mentions(mentioning)) or process.session in sessions)
    ]


def settled_processes(
    *, mentioning: str | None = None, sessions: Collection[int] = (), timeout: float = 5.0
) -> list[Process]:
    """`live_processes` once none is left, or after `timeout`: a process just killed may need a moment."""
    deadline = time.monotonic() + timeout
    while (found := live_processes(mentioning=mentioning, sessions=sessions)) and time.monotonic() < deadline:
        time.sleep(0.05)
    return found


def kill_all(processes: Collection[Process]) -> None:
    """Ends the processes that a failed test left behind."""
    for process in processes:
        with contextlib.suppress(ProcessLookupError):
            os.kill(process.pid, signal.SIGKILL)
