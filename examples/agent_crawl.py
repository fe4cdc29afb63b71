"""Hand a crawl to the tool-calling agent ("ulmaro"): the model works the page itself and keeps records.

Needs a running Chromium (`tarnwick-start-chrome --headless --port 9222`) and a chat service that
calls tools (TARNWICK_LLM_MODEL, TARNWICK_LLM_BASE_URL, TARNWICK_LLM_API_KEY; a local server needs no
key). The page and item limits reach the agent in its goal; the step budget and --timeout end its loop,
--llm-timeout each model request. For a model with a small context window, cut what goes into its
prompt: --html-chars, --dom-nodes and --tool-result-chars.

    .venv/bin/python examples/agent_crawl.py http://127.0.0.1:8765/ --html-chars 2000 --dom-nodes 40
"""

from __future__ import annotations

import argparse
import json

import example_kit

GOAL = "Collect every product with its title, price and link"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url", help="the start page")
    parser.add_argument("--goal", default=GOAL, help="what to collect, in plain language")
    parser.add_argument("--pages", type=int, default=2, help="page limit, told to the agent")
    parser.add_argument("--items", type=int, default=50, help="item limit, told to the agent")
    parser.add_argument("--steps", type=int, default=15, help="model turns at the most")
    parser.add_argument(
        "--timeout",
        type=float,
        default=300.0,
        help="seconds for the whole agent loop (checked between model turns; see --llm-timeout for one)",
    )
    example_kit.add_prompt_options(parser)
    example_kit.add_model_options(parser)
    example_kit.add_browser_option(parser)
    parser.add_argument("--verbose", action="store_true", help="show the library's log lines")
    args = parser.parse_args()
    example_kit.quiet_logs(args.verbose)

    from tarnwick.crawler.crawler import CrawlerService
    from tarnwick.llm.base import LLMConfig
    from tarnwick.llm.orchestrator import Orchestrator, PlannerOptions
    from tarnwick.types import CrawlTask

    options = PlannerOptions(
        agent_max_steps=args.steps,
        timeout_s=args.timeout,
        prompt_html_chars=args.html_chars,
        prompt_dom_nodes=args.dom_nodes,
        tool_result_chars=args.tool_result_chars,
    )
    # Settings left None here (model, base_url) come from TARNWICK_LLM_* in build_backend.
    config = LLMConfig(timeout_s=args.llm_timeout, api_key=example_kit.local_server_key())
    agent = Orchestrator(llm_config=config, options=options)
    print(f"Model: {agent.backend!r}")
    with example_kit.crawl_context(args.cdp, orchestrator=agent) as ctx:
        task = CrawlTask(args.url, args.goal)
        with example_kit.model_step("Agent crawl", agent):
            result = CrawlerService(ctx).run("ulmaro", task, page_limit=args.pages, item_limit=args.items)

    extras = result.extras
    stopped = "ran out of steps or time" if extras.get("agent_timeout") else "finished"
    print(f"Agent crawl of {args.url}: {stopped}, {len(extras.get('agent_observations') or [])} tool call(s)")
    print(f"Agent's answer: {extras.get('agent_final')}")
    print(f"Records under {extras.get('agent_child_key')!r}: {len(result.pages)}")
    for record in result.pages[:5]:
        print("  " + json.dumps(record, ensure_ascii=False)[:300])
    return 0


if __name__ == "__main__":
    example_kit.run(main)
