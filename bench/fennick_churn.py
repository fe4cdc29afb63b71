"""Leak check of the Playwright adapter: start -> goto -> close, many times over, counting processes.

This process makes itself the reaper of its orphans, so a browser or helper process that outlives its
parent is re-parented here and still counts as a descendant.
Prints the browser and driver counts before the first cycle, while a page is open, right after the last
close and once the machine has had a moment to reap, plus the median cycle time.

Run:  python bench/fennick_churn.py [--cycles 100]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from support.chromium import find_chromium  # noqa: E402
from support.processes import adopt_orphans, live_descendants  # noqa: E402
from support.servers import SiteServer  # noqa: E402
from tarnwick.browser.fennick import Fennick  # noqa: E402

SETTLE_S = 5.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--cycles", type=int, default=100)
    args = parser.parse_args()

    adopt_orphans()

    def count() -> tuple[int, int]:
        processes = live_descendants()
        browsers = sum(b"chromium" in p.argv[0] for p in processes)
        drivers = sum(b"run-driver" in p.argv for p in processes)
        return browsers, drivers

    adapter = Fennick(executable_path=find_chromium())
    cycle_s: list[float] = []
    with SiteServer(ROOT / "tests" / "fixtures" / "sites") as server:
        url = server.url("/fennick/index.html")
        before = count()
        open_counts = []
        for _ in range(args.cycles):
            started = time.perf_counter()
            adapter.start()
            adapter.goto(url, "load")
            open_counts.append(count())
            adapter.close()
            cycle_s.append(time.perf_counter() - started)
        after_close = count()
        deadline = time.monotonic() + SETTLE_S
        while count() != before and time.monotonic() < deadline:
            time.sleep(0.1)
        settled = count()

    print(f"cycles: {args.cycles} x start -> goto -> close on one adapter")
    print("processes       before  open(first)  open(max)  after-close  settled")
    for i, name in enumerate(("browser", "driver")):
        print(
            f"{name:<14}  {before[i]:>6}  {open_counts[0][i]:>11}  {max(c[i] for c in open_counts):>9}"
            f"  {after_close[i]:>11}  {settled[i]:>7}"
        )
    print(
        f"cycle time: median {statistics.median(cycle_s) * 1000:.0f} ms, "
        f"min {min(cycle_s) * 1000:.0f} ms, max {max(cycle_s) * 1000:.0f} ms"
    )
    leaked = settled[0] - before[0] + settled[1] - before[1]
    print(f"left behind: {leaked} process(es)")
    return 1 if leaked else 0


if __name__ == "__main__":
    sys.exit(main())
