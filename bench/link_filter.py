"""Benchmark of op_filter_links against the same filter written as a plain Python loop.

100,000 links (relative and absolute, about 30 % repeats) stored under "links" are resolved against the
page's address, filtered, de-duplicated and stored. The Python side does exactly what the operator does:
urljoin, accept_url, a set of seen links and the limit check. Both sides give the same list.

Two ratios (Python time / operator time, medians of alternating runs):
  - the whole operator, where every link still meets the host's accept_url (a Python function);
  - both sides with accept_url replaced by an accept-all function: the share the native code controls.
Goal: >= 3x for the second.

Run:  python bench/link_filter.py [--links 100000] [--runs 9]
"""

from __future__ import annotations

import argparse
import random
import statistics
import time
from collections.abc import Callable
from typing import Any
from urllib.parse import urljoin

from tarnwick.actions.base import ExecContext
from tarnwick.actions.operators import collect
from tarnwick.actions.operators.utils import accept_url, get_base_url_and_host, parse_require_substring
from tarnwick.logging.manager import configure_logging

PAGE = "https://www.shop.test/list/page.html?sort=new"
GOAL_NATIVE_RATIO = 3.0


class PageStub:
    """The one browser call the filter makes: the current page's address."""

    def current_url(self) -> str:
        return PAGE


def make_links(count: int, repeat_share: float = 0.3, seed: int = 7) -> list[str]:
    rng = random.Random(seed)
    forms: list[Callable[[int], str]] = [
        lambda i: f"item-{i}.html",
        lambda i: f"/p/{i}?ref=list",
        lambda i: f"../catalogue/{i}/",
        lambda i: f"./detail.html?id={i}#reviews",
        lambda i: f"https://www.shop.test/p/{i}",
        lambda i: f"//cdn.shop.test/img/{i}.jpg",
        lambda i: f"https://other.test/out/{i}",
        lambda i: f"  /p/{i}  ",
    ]
    links: list[str] = []
    for i in range(count):
        if links and rng.random() < repeat_share:
            links.append(rng.choice(links))
        else:
            links.append(rng.choice(forms)(i))
    return links


def python_filter(ctx: ExecContext, accept: Callable[..., Any], params: dict[str, Any]) -> list[str]:
    """The operator's loop in Python: same reads, same calls, same result."""
    source = ctx.scratchpad.get(params.get("from", "links"))
    req_list, req_regex = parse_require_substring(params.get("require_substring"))
    base, host = get_base_url_and_host(ctx)
    same_host_only = bool(params.get("same_host_only", False))
    host_mode = params.get("host_mode", "registrable")
    dedupe = bool(params.get("dedupe", True))
    limit = params.get("max_items")
    urls: list[str] = []
    seen: set[str] = set()
    for raw in source:
        if not isinstance(raw, str):
            continue
        link = raw.strip()
        if not link:
            continue
        try:
            url = urljoin(base, link)
        except ValueError:
            continue
        if not accept(url, host, same_host_only, host_mode, req_list, req_regex):
            continue
        if dedupe:
            if url in seen:
                continue
            seen.add(url)
        urls.append(url)
        if limit and len(urls) >= int(limit):
            break
    ctx.scratchpad[params.get("as", "filtered_links")] = urls
    return urls


def native_filter(ctx: ExecContext, accept: Callable[..., Any], params: dict[str, Any]) -> list[str]:
    collect.accept_url = accept  # the operator reads it from its module at call time
    try:
        collect.op_filter_links(ctx, params)
    finally:
        collect.accept_url = accept_url
    return ctx.scratchpad[params.get("as", "filtered_links")]


def accept_all(*args: Any) -> bool:
    return True


def compare(links: list[str], accept: Callable[..., Any], runs: int) -> tuple[float, float, int]:
    params = {"same_host_only": True}
    ctx = ExecContext(browser=PageStub(), scratchpad={"links": links})
    native_result = native_filter(ctx, accept, params)
    python_result = python_filter(ctx, accept, params)
    assert native_result == python_result, "the operator and the Python loop disagree"
    native_times, python_times = [], []
    for _ in range(runs):
        for fn, times in ((native_filter, native_times), (python_filter, python_times)):
            start = time.perf_counter()
            fn(ctx, accept, params)
            times.append(time.perf_counter() - start)
    return statistics.median(native_times), statistics.median(python_times), len(native_result)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--links", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    configure_logging("WARNING")  # the operator's start line, once per run, is not part of the output

    links = make_links(args.links)
    print(f"{len(links)} links, {len(set(links))} distinct texts; page {PAGE}; medians of {args.runs} runs")
    rows = [("whole operator (host accept_url)", accept_url), ("accept-all (native share)", accept_all)]
    medians = {}
    for label, accept in rows:
        native, python, kept = compare(links, accept, args.runs)
        medians[label] = native
        print(
            f"{label:34s} operator {native * 1e3:8.1f} ms   python loop {python * 1e3:8.1f} ms   "
            f"ratio {python / native:5.2f}x   ({kept} links kept)"
        )
        if accept is accept_all:
            verdict = "met" if python / native >= GOAL_NATIVE_RATIO else "NOT met"
            print(f"goal >= {GOAL_NATIVE_RATIO:.0f}x for the native share: {verdict}")
    whole, native_share = medians[rows[0][0]], medians[rows[1][0]]
    print(
        f"host accept_url: {(whole - native_share) / len(links) * 1e6:.1f} us per link, "
        f"{(whole - native_share) / whole:.0%} of the whole operator's time"
    )


if __name__ == "__main__":
    main()
