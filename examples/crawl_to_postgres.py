"""Crawl a shop by strategy name, write the records into PostgreSQL and read them back.

Needs a running Chromium (`tarnwick-start-chrome --headless --port 9222`) and a PostgreSQL server.
The plan of a site comes from the plan-cache folder, else from a chat model when TARNWICK_LLM_MODEL
(with TARNWICK_LLM_BASE_URL, TARNWICK_LLM_API_KEY) is set, else the fallback plan (every link).
The password comes from PGPASSWORD or a prompt, never from the command line.

    .venv/bin/python examples/crawl_to_postgres.py http://127.0.0.1:8765/ --table chairs
"""

from __future__ import annotations

import argparse
import json
import os
from pathlib import Path

import example_kit

GOAL = "Collect every product with its title, price, image and link"


def crawl(args: argparse.Namespace) -> list[dict]:
    from tarnwick.crawler.crawler import CrawlerService
    from tarnwick.llm.orchestrator import Orchestrator
    from tarnwick.types import CrawlTask

    planner = Orchestrator() if os.environ.get("TARNWICK_LLM_MODEL") else None
    with example_kit.crawl_context(
        args.cdp, plan_cache=args.plan_cache, orchestrator=planner, refresh_plan=args.refresh_plan
    ) as ctx:
        service = CrawlerService(ctx)
        task = CrawlTask(args.url, args.goal)
        result = service.run(args.strategy, task, page_limit=args.pages, item_limit=args.items)
    plan = result.plan or {}
    print(f"Crawled {args.url} with {args.strategy}: {len(result.pages)} record(s)")
    print(f"Plan: {plan.get('strategy_type')}, cards {(plan.get('list') or {}).get('item_selector')!r}")
    return result.pages


def database(args: argparse.Namespace):
    from tarnwick.config import PostgreSQLConfig

    return PostgreSQLConfig(
        host=args.pg_host,
        port=int(args.pg_port),
        user=args.pg_user,
        password=example_kit.secret("PGPASSWORD", "PostgreSQL password"),
        db=args.pg_db,
        schema=args.pg_schema,
        table=args.table,
    )


def store(config, records: list[dict]) -> None:
    from tarnwick.writer.adapters.postgresql import PostgreSQLAdapter

    adapter = PostgreSQLAdapter(config)
    written = adapter.write(records, drop_dup=True, drop_dup_on="link")
    print(f"Wrote {written} new record(s) to {config.schema}.{config.table} on {config.host}:{config.port}")


def read_back(config) -> None:
    import psycopg2
    from psycopg2 import sql

    connection = psycopg2.connect(
        host=config.host, port=config.port, user=config.user, password=config.password, dbname=config.db
    )
    try:
        with connection.cursor() as cursor:
            table = sql.Identifier(config.schema, config.table)
            cursor.execute(sql.SQL("SELECT * FROM {} ORDER BY id").format(table))
            names = [column.name for column in cursor.description]
            rows = [dict(zip(names, row, strict=True)) for row in cursor.fetchall()]
    finally:
        connection.close()
    print(f"Read back {len(rows)} row(s); the first ones:")
    for row in rows[:3]:
        print("  " + json.dumps(row, ensure_ascii=False, default=str))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url", help="the start page of the crawl")
    parser.add_argument("--strategy", default="cod_detail", help="a registered strategy name")
    parser.add_argument("--goal", default=GOAL, help="what to collect, in plain language")
    parser.add_argument("--pages", type=int, default=3, help="page limit")
    parser.add_argument("--items", type=int, default=100, help="item limit")
    parser.add_argument("--out", type=Path, help="also write the records to this JSON file")
    parser.add_argument("--refresh-plan", action="store_true", help="plan again even when a plan is cached")
    example_kit.add_browser_option(parser)
    example_kit.option(parser, "--plan-cache", "TARNWICK_PLAN_CACHE", "plans", help="plan-cache folder")
    example_kit.option(parser, "--pg-host", "PGHOST", "127.0.0.1", help="PostgreSQL host")
    example_kit.option(parser, "--pg-port", "PGPORT", "5432", help="PostgreSQL port")
    example_kit.option(parser, "--pg-user", "PGUSER", "postgres", help="PostgreSQL user")
    example_kit.option(parser, "--pg-db", "PGDATABASE", "postgres", help="database")
    example_kit.option(parser, "--pg-schema", "TARNWICK_PG_SCHEMA", "public", help="schema of the table")
    example_kit.option(parser, "--table", "TARNWICK_PG_TABLE", "products", help="table for the records")
    parser.add_argument("--verbose", action="store_true", help="show the library's log lines")
    args = parser.parse_args()
    example_kit.quiet_logs(args.verbose)

    config = database(args)  # asks for the password before the crawl, not after it
    records = crawl(args)
    if not records:
        raise RuntimeError(f"the crawl of {args.url} found no records")
    if args.out:
        args.out.write_text(json.dumps(records, ensure_ascii=False, indent=2), encoding="utf-8")
        print(f"Records also written to {args.out}")
    store(config, records)
    read_back(config)
    return 0


if __name__ == "__main__":
    example_kit.run(main)
