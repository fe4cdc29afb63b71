"""Finding the processes that a test or a benchmark started, from /proc (Linux)."""

from __future__ import annotations

import ctypes
import os
from collections.abc import Iterator
from dataclasses import dataclass

_PR_SET_CHILD_SUBREAPER = 36


@dataclass(frozen=True)
class Process:
    pid: int
    parent: int
    state: str  # "Z" for a zombie
    argv: tuple[bytes, ...]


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
        yield Process(int(entry), int(fields[1]), fields[0].decode(), argv)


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
