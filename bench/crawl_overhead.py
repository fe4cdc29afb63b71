"""Where the time of the demo crawl goes.

Runs the demo crawl (examples/demo_crawl.py: the bundled shop, headless Chromium, cod_detail with the
shipped plan) several times and splits each run's wall time into
  - the fixed waits the crawl prescribes (the 3 s open waits after the first open and the re-open, and
    the paging operator's waits that the plan sets),
  - time inside browser-adapter calls (navigation, page scripts, snapshots, restarts),
  - the rest (the project's own work between those calls),
and reports the project's own CPU time: the CPU this process spends on the run, in total and outside
the browser calls. Goal: own CPU under 2 % of wall time.

Run:  python bench/crawl_overhead.py [--runs 5]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import demo_crawl

GOAL_CPU_SHARE = 0.02


class Clock:
    """Wall and CPU time spent inside the calls it wraps."""

    def __init__(self) -> None:
        self.wall = 0.0
        self.cpu = 0.0
        self.calls = 0

    def timed(self, fn: Callable[..., Any]) -> Callable[..., Any]:
        def call(*args: Any, **kwargs: Any) -> Any:
            wall, cpu = time.perf_counter(), time.process_time()
            try:
                return fn(*args, **kwargs)
            finally:
                self.wall += time.perf_counter() - wall
                self.cpu += time.process_time() - cpu
                self.calls += 1

        return call


class TimedAdapter:
    """Stands between the page fetcher and the CDP adapter and times every method call."""

    def __init__(self, adapter: Any, clock: Clock) -> None:
        self._adapter = adapter
        self._clock = clock

    def __getattr__(self, name: str) -> Any:
        value = getattr(self._adapter, name)
        return self._clock.timed(value) if callable(value) and not name.startswith("__") else value


class TimedSleep:
    """Stands in for a module's ``time``: sleeps for real and adds the time up."""

    def __init__(self, clock: Clock) -> None:
        self.sleep = clock.timed(time.sleep)


def one_run(endpoint: str, shop_url: str, plan_cache: Path) -> dict[str, float]:
    from tarnwick.actions.operators import drossel, pagination
    from tarnwick.crawler.strategies import quillet

    # The modules whose sleeps are the waits the crawl prescribes (open waits, paging and render waits).
    waiting = (quillet, pagination, drossel)
    browser, waits = Clock(), Clock()
    ctx = demo_crawl.build_context(endpoint, plan_cache, wrap_adapter=lambda a: TimedAdapter(a, browser))
    saved = [module.time for module in waiting]
    for module in waiting:
        module.time = TimedSleep(waits)
    try:
        wall, cpu = time.perf_counter(), time.process_time()
        result = demo_crawl.run_demo(ctx, shop_url, page_limit=3, item_limit=100)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    finally:
        for module, original in zip(waiting, saved, strict=True):
            module.time = original
    return {
        "records": len(result.pages),
        "wall": wall,
        "waits": waits.wall,
        "browser": browser.wall,
        "rest": wall - waits.wall - browser.wall,
        "cpu": cpu,
        "cpu_outside_browser": cpu - browser.cpu,
        "browser_calls": browser.calls,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    from tarnwick.logging.manager import configure_logging

    configure_logging("ERROR")
    runs = []
    with (
        demo_crawl.working_plan_cache(None, demo_crawl.SHOP_PORT) as plan_cache,
        demo_crawl.serve_shop() as shop_url,
        demo_crawl.headless_chromium() as endpoint,
    ):
        for _ in range(args.runs):
            runs.append(one_run(endpoint, shop_url, plan_cache))

    med = {key: statistics.median(run[key] for run in runs) for key in runs[0]}
    wall = med["wall"]

    def row(label: str, seconds: float) -> None:
        print(f"  {label:<30} {seconds:7.3f} s  {100 * seconds / wall:6.2f} %")

    counts = f"{med['records']:.0f} records, {med['browser_calls']:.0f} browser calls"
    print(f"demo crawl, {args.runs} runs, medians: {counts}")
    row("wall time", wall)
    row("fixed waits", med["waits"])
    row("inside browser calls", med["browser"])
    row("everything else", med["rest"])
    row("own CPU", med["cpu"])
    row("own CPU outside browser calls", med["cpu_outside_browser"])
    share = med["cpu"] / wall
    verdict = "met" if share < GOAL_CPU_SHARE else "NOT met"
    print(f"goal own CPU < {100 * GOAL_CPU_SHARE:.0f} % of wall: {verdict} ({100 * share:.2f} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
