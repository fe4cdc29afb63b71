"""Input nested past the interpreter's recursion limit, walked in a child interpreter: a native walk without a
depth limit kills its process, which must not take the test session with it."""

from __future__ import annotations

import subprocess

from support.subproc import run_python

DEPTH = 200_000


def run_on_deep_input(prelude: str, leaf: str, level: str, call: str) -> subprocess.CompletedProcess[str]:
    """Runs `prelude`, builds `deep` from `leaf` by wrapping it `DEPTH` times in `level` (an expression of
    `deep`), then `call`. Its output is "RecursionError" when the call raised one, then "alive"."""
    code = (
        f"{prelude}\n"
        f"deep = {leaf}\n"
        f"for _ in range({DEPTH}):\n"
        f"    deep = {level}\n"
        "try:\n"
        f"    {call}\n"
        "except RecursionError:\n"
        "    print('RecursionError')\n"
        "print('alive')\n"
    )
    return run_python(code, check=False)
