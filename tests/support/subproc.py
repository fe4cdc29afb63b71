"""Running a short Python program in a fresh interpreter, for tests that need a clean process."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TARNWICK_SANITIZER_PRELOAD")
# Its sitecustomize gives Python interpreters, and only them, the sanitizer runtime.
SANITIZER_HOOK = str(Path(__file__).resolve().parent / "sanitizer")


def child_env(pythonpath: str | os.PathLike[str] | None = None, **extra: str) -> dict[str, str]:
    """The environment of a child interpreter. Without `pythonpath` it imports exactly what this process
    imports (the same sys.path), so native modules resolve the same way in a dev tree and an installed one."""
    entries = [os.fspath(pythonpath)] if pythonpath is not None else [p for p in sys.path if p]
    # Under scripts/sanitize.sh the native modules need the sanitizer runtime loaded first, in child
    # interpreters too; the hook loads it into them and keeps it from the browsers they start.
    sanitizer = {name: os.environ[name] for name in SANITIZER_VARIABLES if name in os.environ}
    if "TARNWICK_SANITIZER_PRELOAD" in sanitizer and SANITIZER_HOOK not in entries:
        entries.insert(0, SANITIZER_HOOK)
    return {"PYTHONPATH": os.pathsep.join(entries), "PATH": "/usr/bin:/bin", **sanitizer, **extra}


def run_python(
    code: str,
    *,
    pythonpath: str | os.PathLike[str] | None = None,
    check: bool = True,
    timeout: float = 60,
    **kwargs: object,
) -> subprocess.CompletedProcess[str]:
    """Runs `code` with this interpreter in the environment of `child_env`."""
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env=child_env(pythonpath),
        timeout=timeout,
        check=check,
        **kwargs,
    )
