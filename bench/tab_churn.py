"""Tab churn of the CDP adapter: start → goto → snapshot → close, many times against one Chromium.

Each cycle builds a new ``Dorvane`` on the same headless browser, opens a fixture card listing, takes a
full snapshot (HTML and light DOM) and closes the adapter. The script prints the browser's page tabs
and its resident memory (RSS summed over the browser's process tree) before and after, plus the
threads of this process, so a leaked tab, renderer or client thread shows up as a difference.

"Before" is measured twice: right after launch (cold) and after a short warm-up, when the renderer,
caches and code of a first page load exist; the growth goal (< 10 %) is taken against the warm figure,
the cold one is shown for reference.

Run:  python bench/tab_churn.py [--cycles 500] [--warmup 20]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from support.chromium import Chromium, fetch_json  # noqa: E402
from support.servers import SiteServer  # noqa: E402
from tarnwick.browser.dorvane import Dorvane  # noqa: E402

SITES = ROOT / "tests" / "fixtures" / "sites"
PAGE = "/dorvane/cards.html"
SETTLE_SECONDS = 10.0


def page_tabs(endpoint: str) -> int:
    return sum(1 for target in fetch_json(endpoint + "/json/list") if target["type"] == "page")


def process_tree(root: int) -> list[int]:
    """`root` and all its descendants, from the parent links in /proc."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue  # the process ended meanwhile
        # The command name is in parentheses and may hold spaces; the parent pid follows the state.
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def tree_rss_mib(root: int) -> float:
    total_kib = 0
    for pid in process_tree(root):
        try:
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total_kib += int(line.split()[1])
        except OSError:
            continue
    return total_kib / 1024


def client_threads() -> int:
    """Receive and event threads of pychrome tabs still running in this process."""
    return sum(1 for t in threading.enumerate() if t.name.endswith(("(_recv_loop)", "(_handle_event_loop)")))


def settle(browser: Chromium, tabs: int) -> None:
    """Waits until the browser lists `tabs` page tabs (closing is asynchronous) and its renderers exit."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while page_tabs(browser.endpoint) > tabs and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(1.0)


def cycle(endpoint: str, url: str) -> float:
    started = time.perf_counter()
    adapter = Dorvane(endpoint)
    adapter.start()
    try:
        adapter.goto(url)
        snapshot = adapter.get_saffrel()
        if len(snapshot["dom_serialized"]["nodes"]) < 10:
            raise RuntimeError("the snapshot lost the page")
    finally:
        adapter.close()
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--cycles", type=int, default=500)
    parser.add_argument("--warmup", type=int, default=20)
    args = parser.parse_args()

    with Chromium() as browser, SiteServer(SITES) as site:
        url = site.url(PAGE)
        tabs_cold = page_tabs(browser.endpoint)
        settle(browser, tabs_cold)
        rss_cold = tree_rss_mib(browser.pid)
        for _ in range(args.warmup):
            cycle(browser.endpoint, url)
        settle(browser, tabs_cold)
        tabs_before, rss_before = page_tabs(browser.endpoint), tree_rss_mib(browser.pid)
        threads_before = client_threads()

        times = [cycle(browser.endpoint, url) for _ in range(args.cycles)]

        settle(browser, tabs_before)
        tabs_after, rss_after = page_tabs(browser.endpoint), tree_rss_mib(browser.pid)
        threads_after = client_threads()

    growth = (rss_after / rss_before - 1) * 100
    print(f"cycles: {args.cycles} after {args.warmup} warm-up cycles")
    print(f"cycle time: median {statistics.median(times) * 1000:.0f} ms, p90 "
          f"{statistics.quantiles(times, n=10)[-1] * 1000:.0f} ms")  # fmt: skip
    print(f"page tabs: before {tabs_before}, after {tabs_after}, left behind {tabs_after - tabs_before}")
    print(f"CDP client threads: before {threads_before}, after {threads_after}")
    print(f"browser RSS: cold {rss_cold:.0f} MiB, before {rss_before:.0f} MiB, after {rss_after:.0f} MiB")
    print(
        f"RSS growth: {growth:+.1f} % against before ({(rss_after / rss_cold - 1) * 100:+.1f} % against cold)"
    )
    ok = tabs_after == tabs_before and growth < 10
    print("goal (0 tabs left, growth < 10 %):", "met" if ok else "NOT met")


if __name__ == "__main__":
    main()
