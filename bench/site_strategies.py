"""Where the time of the site strategies goes.

Runs each site strategy through the crawl service on its fixture shop (tests/fixtures/sites/quillet,
headless Chromium, the page fetcher, the default executor with the real op_expand) and splits its time:
  - the waits the strategy prescribes (the 10 s open wait, op_expand's render and scroll waits, the smart
    scroll's pauses, the pauses after clicks and address changes): recorded, not slept; each stands in
    for at most 0.2 s of real waiting so the fixture page can react (a navigation, a list that grows),
  - time inside browser-adapter calls,
  - the rest (the project's own work between those calls),
and the project's own CPU time for the run. Goal: own CPU under 2 % of the prescribed waits.

Run:  python bench/site_strategies.py [--runs 3]
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import http.server
import statistics
import sys
import tempfile
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

import crawl_overhead  # noqa: E402 - Clock and TimedAdapter, shared with the demo crawl's benchmark
import demo_crawl  # noqa: E402 - on the path through crawl_overhead

SITES = BENCH_DIR.parent / "tests" / "fixtures" / "sites"
GOAL_CPU_SHARE = 0.02
REACT_S = 0.2
STRATEGIES = [
    ("jd_quillet", "quillet/jd/"),
    ("tb_quillet", "quillet/tb/"),
    ("xhs_quillet", "quillet/xhs/"),
    ("dy_quillet", "quillet/dy/"),
    ("amazon_quillet", "quillet/amazon/"),
    ("jysk_quillet", "quillet/jysk/"),
    ("xxxlutz_at_quillet", "quillet/xxxlutz/"),
    ("vigfurniture_quillet", "quillet/vig/"),
    ("venturedesign_quillet", "quillet/venture/"),
]


class RecordedSleep:
    """Stands in for a module's ``time``: adds up the seconds asked for and waits only a moment for real."""

    def __init__(self, prescribed: list[float], real: crawl_overhead.Clock) -> None:
        self._prescribed = prescribed
        self._real = real.timed(time.sleep)

    def sleep(self, seconds: float) -> None:
        self._prescribed.append(seconds)
        self._real(min(seconds, REACT_S))


@contextlib.contextmanager
def serve_sites() -> Iterator[str]:
    handler = functools.partial(_QuietHandler, directory=str(SITES))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, name="fixture-sites", daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:
        pass


def one_run(endpoint: str, url: str, name: str) -> dict[str, float]:
    from tarnwick.actions.operators import drossel, expand
    from tarnwick.crawler.crawler import CrawlerService
    from tarnwick.crawler.strategies import quillet
    from tarnwick.types import CrawlOptions, CrawlTask

    waiting = (quillet, expand, drossel)
    browser, slept = crawl_overhead.Clock(), crawl_overhead.Clock()
    prescribed: list[float] = []
    with tempfile.TemporaryDirectory() as plans:
        ctx = demo_crawl.build_context(
            endpoint, Path(plans), wrap_adapter=lambda a: crawl_overhead.TimedAdapter(a, browser)
        )
        saved = [module.time for module in waiting]
        for module in waiting:
            module.time = RecordedSleep(prescribed, slept)
        try:
            wall, cpu = time.perf_counter(), time.process_time()
            result = CrawlerService(ctx).run(
                name, CrawlTask(url, "bench", CrawlOptions(need_dom=False)), page_limit=3, item_limit=100
            )
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        finally:
            for module, original in zip(waiting, saved, strict=True):
                module.time = original
    return {
        "records": len(result.pages),
        "prescribed": sum(prescribed),
        "wall": wall,
        "slept": slept.wall,
        "browser": browser.wall,
        "rest": wall - slept.wall - browser.wall,
        "cpu": cpu,
        "cpu_outside_browser": cpu - browser.cpu,
        "browser_calls": browser.calls,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    from tarnwick.logging.manager import configure_logging

    configure_logging("ERROR")
    failed = False
    with serve_sites() as base, demo_crawl.headless_chromium() as endpoint:
        for name, path in STRATEGIES:
            runs = [one_run(endpoint, base + path, name) for _ in range(args.runs)]
            med = {key: statistics.median(run[key] for run in runs) for key in runs[0]}
            waits = med["prescribed"]
            print(
                f"{name}: {args.runs} runs, medians: {med['records']:.0f} records, "
                f"{med['browser_calls']:.0f} browser calls"
            )
            print(f"  {'prescribed waits (recorded)':<32} {waits:8.3f} s")
            for label, key in (
                ("wall time", "wall"),
                ("  real waiting for the page", "slept"),
                ("  inside browser calls", "browser"),
                ("  everything else", "rest"),
                ("own CPU", "cpu"),
                ("own CPU outside browser calls", "cpu_outside_browser"),
            ):
                print(f"  {label:<32} {med[key]:8.3f} s  {100 * med[key] / waits:6.3f} % of the waits")
            share = med["cpu"] / waits
            met = share < GOAL_CPU_SHARE
            failed |= not met
            verdict = "met" if met else "NOT met"
            print(f"  goal own CPU < {100 * GOAL_CPU_SHARE:.0f} % of the waits: {verdict}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
