"""Ask an internal search service (JSON over HTTP, POST /api/search) and list its hits.

The service's address comes from --base-url or TARNWICK_SEARCH_URL; its credentials, when it needs
any, from TARNWICK_SEARCH_TOKEN (sent as a bearer token) and TARNWICK_SEARCH_API_KEY (sent as
X-API-Key), from the environment only. To try it without a service, start the stand-in
examples/serve_search_service.py, which listens at http://127.0.0.1:8080.

    .venv/bin/python examples/search_service.py "annual report" --base-url http://127.0.0.1:8080
"""

from __future__ import annotations

import argparse
import asyncio
import os

import example_kit


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("query", help="what to search for")
    parser.add_argument("--page", type=int, default=1, help="result page, from 1")
    parser.add_argument("--size", type=int, default=10, help="hits per page")
    example_kit.option(parser, "--base-url", "TARNWICK_SEARCH_URL", help="address of the search service")
    parser.add_argument("--verbose", action="store_true", help="show the library's log lines")
    args = parser.parse_args()
    example_kit.quiet_logs(args.verbose)
    if not args.base_url:
        raise example_kit.SettingMissing("no search service: pass --base-url or set TARNWICK_SEARCH_URL")

    from tarnwick.collector.config import ApiCredential, SearchSiteConfig
    from tarnwick.collector.serp.hadrell import HadrellClient

    credential = ApiCredential(
        token=os.environ.get("TARNWICK_SEARCH_TOKEN"), api_key=os.environ.get("TARNWICK_SEARCH_API_KEY")
    )
    client = HadrellClient(SearchSiteConfig(base_url=args.base_url, credential=credential))
    hits = asyncio.run(client.search(args.query, page=args.page, size=args.size))
    print(f"{len(hits)} hit(s) for {args.query!r} from {args.base_url}")
    if not hits:
        print("  (an error answer of the service gives no hits too: --verbose shows it)")
    for hit in hits:
        print(f"  {hit.rank}. {hit.title} <{hit.url}>")
        if hit.snippet:
            print(f"     {hit.snippet}")
    return 0


if __name__ == "__main__":
    example_kit.run(main)
