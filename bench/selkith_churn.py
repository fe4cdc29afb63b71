"""Start → goto → close cycles of the agent-session adapter over a real browser-use session.

Each cycle starts a `Selkith` on a browser-use session connected to one headless Chromium, opens a fixture
page and closes the adapter; a few more cycles use a session factory that fails, a start that fails
after the session was built (it is then closed by its caller) and a start on a browser that is gone. The
sessions are browser-use's own class. The script prints the browser's page tabs, the event loops the
adapters made that are still open, this process's Playwright driver processes (browser-use starts one per
loop), its child processes and its threads, before and after. Goal: 0 extra tabs, 0 open loops, 0 extra
drivers and threads.

Run:  python bench/selkith_churn.py [--cycles 200]
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import logging
import os
import sys
import threading
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
os.environ.setdefault("ANONYMIZED_TELEMETRY", "false")
os.environ.setdefault("BROWSER_USE_SETUP_LOGGING", "false")

from support.agent_session import session_factory  # noqa: E402
from support.chromium import Chromium, page_ids  # noqa: E402
from support.processes import live_descendants, playwright_drivers  # noqa: E402
from support.servers import SiteServer  # noqa: E402
from tarnwick.browser.selkith import Selkith  # noqa: E402
from tarnwick.logging.manager import configure_logging  # noqa: E402

SITES = ROOT / "tests" / "fixtures" / "sites"
PAGE = "/dorvane/actions.html"
FAILING_STARTS = 10


def children() -> int:
    return len(live_descendants(os.getpid()))


def gone_endpoint() -> str:
    """The address of a DevTools endpoint nobody serves."""
    with Chromium() as browser:
        return browser.endpoint


def cycle(factory: Any, url: str, loops: list[asyncio.AbstractEventLoop]) -> None:
    adapter = Selkith(factory)
    adapter.start()
    loops.append(adapter._loop)
    try:
        adapter.goto(url)
    finally:
        adapter.close()


def failing_start(factory: Any, loops: list[asyncio.AbstractEventLoop]) -> None:
    adapter = Selkith(factory)
    with contextlib.suppress(Exception):
        adapter.start()
    if adapter._loop is not None:
        loops.append(adapter._loop)
    adapter.close()


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--cycles", type=int, default=200)
    args = parser.parse_args()
    configure_logging(level="ERROR")
    logging.getLogger("browser_use").setLevel(logging.ERROR)  # its load warnings on a busy machine

    def broken_factory(*, profile: Any = None) -> Any:
        raise OSError("no session")

    dead = session_factory(gone_endpoint())
    with SiteServer(SITES) as site, Chromium() as chromium:
        factory = session_factory(chromium.endpoint)
        url = site.url(PAGE)
        loops: list[asyncio.AbstractEventLoop] = []
        cycle(factory, url, loops)  # warm-up
        tabs_before, children_before = page_ids(chromium.endpoint), children()
        drivers_before, threads_before = len(playwright_drivers()), threading.active_count()

        start = time.perf_counter()
        for _ in range(args.cycles):
            cycle(factory, url, loops)
        elapsed = time.perf_counter() - start
        for _ in range(FAILING_STARTS):
            failing_start(broken_factory, loops)
            # Built, then refused: the session cannot find a page (it is closed by the adapter's owner).
            failing_start(lambda *, profile=None: type("NoPage", (), {})(), loops)
            failing_start(dead, loops)  # the browser is gone: the session's own start fails

        time.sleep(1.0)  # tabs and processes go away asynchronously
        tabs_after, children_after = page_ids(chromium.endpoint), children()
        drivers_after, threads_after = len(playwright_drivers()), threading.active_count()
        open_loops = sum(1 for loop in loops if not loop.is_closed())

    print(f"{args.cycles} start/goto/close cycles, {3 * FAILING_STARTS} failing starts")
    print(f"  {elapsed / args.cycles * 1000:.1f} ms per cycle (mean)")
    extra_tabs = len(tabs_after - tabs_before)
    print(f"  page tabs          {len(tabs_before):4d} -> {len(tabs_after):4d}  (extra: {extra_tabs})")
    print(f"  driver processes   {drivers_before:4d} -> {drivers_after:4d}")
    print(f"  child processes    {children_before:4d} -> {children_after:4d}")
    print(f"  threads            {threads_before:4d} -> {threads_after:4d}")
    print(f"  loops made         {len(loops):4d}, still open: {open_loops}")
    ok = (
        not (tabs_after - tabs_before)
        and open_loops == 0
        and drivers_after <= drivers_before
        and children_after <= children_before
        and threads_after <= threads_before
    )
    print("  goal met: no extra tab, loop, driver or thread" if ok else "  GOAL MISSED")


if __name__ == "__main__":
    main()
