"""Open a page in Chromium and let a chat model read it into rows of the fields you name.

Needs a running Chromium (`tarnwick-start-chrome --headless --port 9222`) and a chat service: the
model, its address and key come from TARNWICK_LLM_MODEL, TARNWICK_LLM_BASE_URL and TARNWICK_LLM_API_KEY
(the key from the environment only; a local server at TARNWICK_LLM_BASE_URL needs none).

    .venv/bin/python examples/parse_with_model.py http://127.0.0.1:8765/ --fields title:str,price:float
"""

from __future__ import annotations

import argparse
import json

import example_kit


def schema_of(text: str):
    from tarnwick.parser.schema import Schema

    pairs = [part.partition(":") for part in text.split(",") if part.strip()]
    return Schema.from_types({name.strip(): (kind.strip() or "str") for name, _, kind in pairs})


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url", help="the page to read")
    parser.add_argument("--what", default="Every product on the page", help="what the rows are")
    parser.add_argument("--fields", default="title:str,price:str,link:str", help="name:type,... of a row")
    parser.add_argument("--max-tokens", type=int, default=1200, help="the longest answer the model may give")
    example_kit.add_model_options(parser)
    example_kit.add_browser_option(parser)
    parser.add_argument("--verbose", action="store_true", help="show the library's log lines")
    args = parser.parse_args()
    example_kit.quiet_logs(args.verbose)

    from tarnwick.llm.base import LLMConfig
    from tarnwick.parser.orvish import OrvishParser
    from tarnwick.types import CrawlOptions

    # Settings left None here (model, base_url, api_key) come from TARNWICK_LLM_* in build_backend.
    config = LLMConfig(
        max_tokens=args.max_tokens, timeout_s=args.llm_timeout, api_key=example_kit.local_server_key()
    )
    reader = OrvishParser(config)
    print(f"Model: {reader.backend!r}")
    with example_kit.crawl_context(args.cdp) as ctx:
        page = ctx.fetcher.open(args.url, CrawlOptions())
    with example_kit.model_step("Parsing", reader):
        rows = reader.parse([page], what=args.what, schema=schema_of(args.fields))
    print(f"Read {len(rows)} row(s) from {page.get('url')} ({page.get('title')})")
    for row in rows:
        print("  " + json.dumps(row, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    example_kit.run(main)
