"""What the agent loop costs beyond the model and its tools.

Runs the agent strategy "ulmaro" on the fixture shop (headless Chromium through the CDP adapter, the
page fetcher, the default actions) with a scripted model that makes 15 tool calls, one per step, until
the step budget ends the loop. Each run's agent call is split into
  - time inside chat requests (the openai client against the local scripted server),
  - time inside tool calls (the action executor: page scripts, scratchpad, HTTP fetches),
  - the rest: the orchestrator's own work (prompt, tool definitions, argument decoding, results as JSON).
Goal: the rest under 5 % of the agent call's wall time. The whole run (the page's open and close
included) is shown for reference.

Run:  python bench/agent_overhead.py [--runs 7]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from support.chat import ChatServer, Reply, tool_call_reply  # noqa: E402
from support.chromium import Chromium  # noqa: E402
from support.servers import SiteServer  # noqa: E402
from tarnwick.actions.executor import ActionExecutor  # noqa: E402
from tarnwick.actions.registry import ActionRegistry  # noqa: E402
from tarnwick.browser.dorvane import Dorvane  # noqa: E402
from tarnwick.browser.navigator import BrowserNavigator  # noqa: E402
from tarnwick.crawler.crawler import CrawlerContext, CrawlerService  # noqa: E402
from tarnwick.crawler.wendle import Wendle  # noqa: E402
from tarnwick.llm.base import LLMConfig, build_backend  # noqa: E402
from tarnwick.llm.orchestrator import Orchestrator, PlannerOptions  # noqa: E402
from tarnwick.logging.manager import configure_logging  # noqa: E402
from tarnwick.types import CrawlOptions, CrawlTask  # noqa: E402

SITES = ROOT / "tests" / "fixtures" / "sites"
STEPS = 15
GOAL_SHARE = 0.05


class Clock:
    """Wall time spent inside the calls it wraps."""

    def __init__(self) -> None:
        self.wall = 0.0
        self.calls = 0

    def timed(self, fn: Callable[..., Any]) -> Callable[..., Any]:
        def call(*args: Any, **kwargs: Any) -> Any:
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.wall += time.perf_counter() - start
                self.calls += 1

        return call


def script(site: SiteServer) -> list[Reply]:
    """15 tool calls that touch the page, the scratchpad and the HTTP fetcher."""
    item = site.url("/shop/item.html?id=1")
    rounds = [
        ("op_list_shallow", {"item_selector": "div.product-card", "as": "child_pages", "append": True}),
        ("tool_store_kv", {"key": "note", "value": {"seen": 4}}),
        ("tool_get_kv", {"key": "note"}),
        ("tool_fetch_page", {"url": item}),
        ("scroll", {"to": "end"}),
    ]
    return [tool_call_reply(*rounds[i % len(rounds)]) for i in range(STEPS)]


def one_run(
    chromium: Chromium, site: SiteServer, chat: ChatServer, registry: ActionRegistry
) -> dict[str, float]:
    chat.reset()
    chat.script(*script(site))
    backend = build_backend(LLMConfig(model="bench", api_key="k", base_url=chat.base_url))
    chat_clock, tool_clock, agent_clock = Clock(), Clock(), Clock()
    backend.chat = chat_clock.timed(backend.chat)  # type: ignore[method-assign]
    orchestrator = Orchestrator(backend, options=PlannerOptions(agent_max_steps=STEPS))
    orchestrator.run_agent_with_tool_calls = agent_clock.timed(  # type: ignore[method-assign]
        orchestrator.run_agent_with_tool_calls
    )
    executor = ActionExecutor(registry)
    executor.execute = tool_clock.timed(executor.execute)  # type: ignore[method-assign]
    adapter = Dorvane(chromium.endpoint)
    ctx = CrawlerContext(
        Wendle(adapter), BrowserNavigator(adapter), registry, executor, orchestrator=orchestrator
    )

    start = time.perf_counter()
    result = CrawlerService(ctx).run(
        "ulmaro", CrawlTask(site.url("/shop/page-1.html"), "lamps", CrawlOptions())
    )
    total = time.perf_counter() - start
    if chat_clock.calls != STEPS or tool_clock.calls != STEPS or not result.extras["agent_timeout"]:
        raise SystemExit(f"unexpected run: {chat_clock.calls} chat requests, {tool_clock.calls} tool calls")
    if len(result.pages) < 4:
        raise SystemExit(f"the agent kept {len(result.pages)} records, expected the shop's cards")
    own = agent_clock.wall - chat_clock.wall - tool_clock.wall
    return {
        "total": total,
        "agent": agent_clock.wall,
        "chat": chat_clock.wall,
        "tools": tool_clock.wall,
        "own": own,
        "own_share": own / agent_clock.wall,
    }


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    configure_logging(level="ERROR")  # a partial build warns about the actions it lacks

    with SiteServer(SITES) as site, ChatServer() as chat, Chromium() as chromium:
        registry = ActionRegistry.default(strict=False)
        one_run(chromium, site, chat, registry)  # warm-up: first page load, imports, connections
        runs = [one_run(chromium, site, chat, registry) for _ in range(args.runs)]

    def median(key: str) -> float:
        return statistics.median(r[key] for r in runs)

    print(f"agent strategy, {STEPS} tool steps, {args.runs} runs (medians)")
    print(f"  whole run        {median('total') * 1000:8.1f} ms  (page open and close included)")
    print(f"  agent call       {median('agent') * 1000:8.1f} ms")
    print(f"    chat requests  {median('chat') * 1000:8.1f} ms")
    print(f"    tool calls     {median('tools') * 1000:8.1f} ms")
    print(f"    orchestrator   {median('own') * 1000:8.1f} ms")
    share = median("own_share")
    print(f"  share of the agent call outside chat and tools: {share:.2%} (goal < {GOAL_SHARE:.0%})")
    print("  goal met" if share < GOAL_SHARE else "  GOAL MISSED")


if __name__ == "__main__":
    main()
