"""Keeps the sanitizer runtime to Python interpreters under scripts/sanitize.sh.

The script puts this folder on the path of the suite's interpreter, and `child_env` on that of every child
interpreter, so Python runs this module at start-up. The sanitized native modules need the runtime
preloaded (TARNWICK_SANITIZER_PRELOAD names it), but no other program may get it: Chromium's wrapper
script fails under it, and a browser that gets it can spin, orphaned. So an interpreter started without
the runtime starts again with it (same process, same arguments), and one that has it removes LD_PRELOAD
from its environment before it can start anything: the browsers it starts, directly or through Playwright,
run without it, and a Python program it starts runs this module again and gets the runtime back.
"""

from __future__ import annotations

import os
import sys


def keep_preload_to_interpreters() -> None:
    preload = os.environ.get("TARNWICK_SANITIZER_PRELOAD")
    if not preload:
        return
    if os.environ.get("LD_PRELOAD") != preload:
        os.execve(sys.executable, [sys.executable, *sys.orig_argv[1:]], {**os.environ, "LD_PRELOAD": preload})
    del os.environ["LD_PRELOAD"]


keep_preload_to_interpreters()
