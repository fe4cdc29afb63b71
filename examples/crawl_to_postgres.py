"""Crawl a shop by strategy name, write the records into PostgreSQL and read them back.

Needs a running Chromium (`tarnwick-start-chrome --headless --port 9222`) and a PostgreSQL server
(`bash scripts/pg_throwaway.sh` starts a throwaway one). The plan of a site comes from the plan-cache
folder, else from a chat model when TARNWICK_LLM_MODEL (with TARNWICK_LLM_BASE_URL, TARNWICK_LLM_API_KEY)
is set, else the fallback plan (every link). The password comes from PGPASSWORD or a prompt, never from
the command line. The database is tried before the crawl; when the write fails all the same, the records
are kept in a file (--out, else a new one in the temporary folder) that the error line names.

    .venv/bin/python examples/crawl_to_postgres.py http://127.0.0.1:8765/ --table chairs
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import example_kit

GOAL = "Collect every product with its title, price, image and link"


def crawl(args: argparse.Namespace, planner) -> list[dict]:
    from tarnwick.crawler.crawler import CrawlerService
    from tarnwick.types import CrawlTask

    with example_kit.crawl_context(
        args.cdp, plan_cache=args.plan_cache, orchestrator=planner, refresh_plan=args.refresh_plan
    ) as ctx:
        service = CrawlerService(ctx)
        task = CrawlTask(args.url, args.goal)
        with example_kit.model_step("Planning", planner):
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


def connect(config):
    import psycopg2

    return psycopg2.connect(
        host=config.host, port=config.port, user=config.user, password=config.password, dbname=config.db
    )


def store(config, records: list[dict], out: Path | None) -> None:
    from tarnwick.writer.adapters.postgresql import PostgreSQLAdapter

    try:
        adapter = PostgreSQLAdapter(config)
        written = adapter.write(records, drop_dup=True, drop_dup_on="link")
    except Exception as error:
        # The crawl is done: keep what it found, so that only the write has to be repeated.
        kept = out if out is not None else example_kit.write_records(records)
        example_kit.fail(f"{example_kit.one_line(error)} (the {len(records)} record(s) are kept in {kept})")
    print(f"Wrote {written} new record(s) to {config.schema}.{config.table} on {config.host}:{config.port}")


def read_back(config) -> None:
    from psycopg2 import sql

    connection = connect(config)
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
    parser.add_argument("--items", type=int, default=100, help=example_kit.ITEMS_HELP)
    parser.add_argument("--out", type=Path, help="also write the records to this JSON file")
    parser.add_argument("--refresh-plan", action="store_true", help="plan again even when a plan is cached")
    example_kit.add_model_options(parser)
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

    planner = example_kit.planner(args)
    config = database(args)  # asks for the password before the crawl, not after it
    connect(config).close()  # and a wrong one, or no server, fails now rather than after the crawl
    records = crawl(args, planner)
    if not records:
        raise RuntimeError(f"the crawl of {args.url} found no records")
    if args.out:
        example_kit.write_records(records, args.out)
        print(f"Records also written to {args.out}")
    store(config, records, args.out)
    read_back(config)
    return 0


if __name__ == "__main__":
    example_kit.run(main)
