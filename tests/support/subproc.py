"""Running a short Python program in a fresh interpreter, for tests that need a clean process."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"


def child_env(pythonpath: str | os.PathLike[str] | None = None, **extra: str) -> dict[str, str]:
    """The environment of a child interpreter. Without `pythonpath` it imports exactly what this process
    imports (the same sys.path), so native modules resolve the same way in a dev tree and an installed one."""
    path = str(pythonpath) if pythonpath is not None else os.pathsep.join(p for p in sys.path if p)
    return {"PYTHONPATH": path, "PATH": "/usr/bin:/bin", **extra}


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
