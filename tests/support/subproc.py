"""Running a short Python program in a fresh interpreter, for tests that need a clean process."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS")


def child_env(pythonpath: str | os.PathLike[str] | None = None, **extra: str) -> dict[str, str]:
    """The environment of a child interpreter. Without `pythonpath` it imports exactly what this process
    imports (the same sys.path), so native modules resolve the same way in a dev tree and an installed one."""
    path = str(pythonpath) if pythonpath is not None else os.pathsep.join(p for p in sys.path if p)
    # Under scripts/sanitize.sh the native modules need the sanitizer runtime loaded first, in child
    # interpreters too (the suite's own process dropped LD_PRELOAD, so browsers never get it).
    sanitizer = {name: os.environ[name] for name in SANITIZER_VARIABLES if name in os.environ}
    if "TARNWICK_SANITIZER_PRELOAD" in os.environ:
        sanitizer["LD_PRELOAD"] = os.environ["TARNWICK_SANITIZER_PRELOAD"]
    return {"PYTHONPATH": path, "PATH": "/usr/bin:/bin", **sanitizer, **extra}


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
