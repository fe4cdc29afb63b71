"""Writing crawl-shaped records to PostgreSQL: `PostgreSQLAdapter.write` beside the driver's own ways.

On a throwaway cluster of its own (loopback, fsync off), each run stores the same records into a fresh
table (all of the layout write() makes from the records) through
  - write():          the writer (connect, alignment to the existing table, adaptation, insert);
  - write() new:      the same into no table, so that write() creates it: the server fills a table created
                      in the same session noticeably slower, whoever sends the rows;
  - execute_values:   one direct psycopg2.extras.execute_values call of ready rows (the writer's own method);
  - ev+rows:          the same call, with building the rows from the records inside the timing;
  - executemany:      cursor.executemany of the same rows;
  - COPY:             COPY FROM of the rows written as CSV.
Runs are alternated; the median of the repeats is printed with each method's speed relative to the direct
execute_values call (1.00x = as fast, below 1 = slower), and where write()'s own time goes.

Run:  python bench/pg_write.py [--rows 100000] [--repeats 3]
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from psycopg2 import sql  # noqa: E402
from psycopg2.extras import Json, execute_values  # noqa: E402

from support.postgres import PostgresCluster  # noqa: E402
from tarnwick.logging.manager import configure_logging  # noqa: E402
from tarnwick.writer.adapters import postgresql  # noqa: E402

SCHEMA = "bench"
COLUMNS = [
    "in_stock",
    "meta",
    "position",
    "price",
    "rating",
    "reviews",
    "title",
    "url",
]  # write()'s sorted order
# The layout write() creates from the records (their key order), so every method fills the same kind of table.
DDL = (
    "title TEXT, url TEXT, price DOUBLE PRECISION, rating DOUBLE PRECISION, in_stock BOOLEAN,"
    " reviews INTEGER, position INTEGER, meta JSONB"
)


def records(n: int) -> list[dict[str, Any]]:
    """Item records as a list crawl yields them: text, float, bool, int and a nested map."""
    return [
        {
            "title": f"Brass desk lamp no. {i} – Zürich edition",
            "url": f"https://shop.example/item/{i}?ref=list",
            "price": 49.0 + i % 100,
            "rating": (i % 50) / 10,
            "in_stock": i % 3 != 0,
            "reviews": i % 1000,
            "position": i,
            "meta": {"page": i // 24 + 1, "shop": "lamps", "tags": ["brass", "desk"]},
        }
        for i in range(n)
    ]


def ready_rows(data: list[dict[str, Any]]) -> list[tuple[Any, ...]]:
    return [tuple(Json(r[c]) if c == "meta" else r[c] for c in COLUMNS) for r in data]


def fresh_table(cluster: PostgresCluster, name: str, create: bool) -> sql.Composed:
    table = sql.SQL("{}.{}").format(sql.Identifier(SCHEMA), sql.Identifier(name))
    cluster.execute(sql.SQL("DROP TABLE IF EXISTS {}").format(table))
    if create:
        cluster.execute(sql.SQL("CREATE TABLE {} (id SERIAL PRIMARY KEY, " + DDL + ")").format(table))
    return table


def insert_sql(table: sql.Composed, placeholders: str) -> sql.Composed:
    names = sql.SQL(", ").join(sql.Identifier(c) for c in COLUMNS)
    return sql.SQL("INSERT INTO {} ({}) VALUES " + placeholders).format(table, names)


def timed_direct(cluster: PostgresCluster, send: Callable[[Any], None]) -> float:
    """Seconds of send(cursor) and the commit, on a connection opened beforehand."""
    conn = cluster.connect()
    try:
        started = time.perf_counter()
        with conn.cursor() as cur:
            send(cur)
        conn.commit()
        return time.perf_counter() - started
    finally:
        conn.close()


def by_execute_values(cluster: PostgresCluster, rows: list[tuple[Any, ...]]) -> float:
    statement = insert_sql(fresh_table(cluster, "by_execute_values", create=True), "%s")
    return timed_direct(cluster, lambda cur: execute_values(cur, statement, rows))


def by_execute_values_from_records(cluster: PostgresCluster, data: list[dict[str, Any]]) -> float:
    """The direct call again, building the rows (maps wrapped as Json) from the records inside the timing."""
    statement = insert_sql(fresh_table(cluster, "by_execute_values_built", create=True), "%s")
    return timed_direct(cluster, lambda cur: execute_values(cur, statement, ready_rows(data)))


def by_executemany(cluster: PostgresCluster, rows: list[tuple[Any, ...]]) -> float:
    table = fresh_table(cluster, "by_executemany", create=True)
    statement = insert_sql(table, "(" + ", ".join(["%s"] * len(COLUMNS)) + ")")
    return timed_direct(cluster, lambda cur: cur.executemany(statement, rows))


def by_copy(cluster: PostgresCluster, data: list[dict[str, Any]]) -> float:
    table = fresh_table(cluster, "by_copy", create=True)
    names = sql.SQL(", ").join(sql.Identifier(c) for c in COLUMNS)
    statement = sql.SQL("COPY {} ({}) FROM STDIN WITH (FORMAT csv)").format(table, names)

    def send(cur: Any) -> None:
        text = io.StringIO()
        out = csv.writer(text)
        for r in data:
            out.writerow([json.dumps(r[c], ensure_ascii=False) if c == "meta" else r[c] for c in COLUMNS])
        text.seek(0)
        cur.copy_expert(statement.as_string(cur), text)

    return timed_direct(cluster, send)


def by_write(
    cluster: PostgresCluster,
    data: list[dict[str, Any]],
    inside_insert: list[float],
    *,
    new_table: bool = False,
) -> float:
    """write() into a fresh table of the records' layout, as every write after a table's first finds it,
    or (`new_table`) into none, so that write() creates it. Its execute_values time: `inside_insert`."""
    fresh_table(cluster, "by_write", create=not new_table)
    writer = postgresql.PostgreSQLAdapter(cluster.config("by_write", SCHEMA))

    # Timed through the module attribute that the writer looks up at call time.
    def timed_execute_values(*a: Any, **kw: Any) -> Any:
        started = time.perf_counter()
        try:
            return execute_values(*a, **kw)
        finally:
            inside_insert.append(time.perf_counter() - started)

    postgresql.execute_values = timed_execute_values
    try:
        started = time.perf_counter()
        written = writer.write(data)
        seconds = time.perf_counter() - started
    finally:
        postgresql.execute_values = execute_values
    assert written == len(data), written
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    configure_logging("WARNING")

    data = records(args.rows)
    rows = ready_rows(data)
    times: dict[str, list[float]] = {
        "write()": [],
        "write() new": [],
        "execute_values": [],
        "ev+rows": [],
        "executemany": [],
        "COPY": [],
    }
    inside_insert: list[float] = []

    with PostgresCluster() as cluster:
        cluster.execute(sql.SQL("CREATE SCHEMA {}").format(sql.Identifier(SCHEMA)))
        print(
            f"PostgreSQL on 127.0.0.1:{cluster.port}: {args.rows} records of 8 fields, "
            f"median of {args.repeats}"
        )
        methods: list[tuple[str, Callable[[], float]]] = [
            ("write()", lambda: by_write(cluster, data, inside_insert)),
            ("write() new", lambda: by_write(cluster, data, [], new_table=True)),
            ("execute_values", lambda: by_execute_values(cluster, rows)),
            ("ev+rows", lambda: by_execute_values_from_records(cluster, data)),
            ("executemany", lambda: by_executemany(cluster, rows)),
            ("COPY", lambda: by_copy(cluster, data)),
        ]
        for run in range(args.repeats):
            # Alternated: each round starts with another method, so no method always runs first or last.
            shift = run % len(methods)
            for name, method in methods[shift:] + methods[:shift]:
                times[name].append(method())
            print(f"  run {run + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in times.items()))

        counts = cluster.execute(
            "SELECT relname, n_live_tup FROM pg_stat_user_tables WHERE schemaname = %s", (SCHEMA,), fetch=True
        )
    median = {k: statistics.median(v) for k, v in times.items()}
    base = median["execute_values"]
    print(f"\nmedian seconds and speed relative to the direct execute_values call ({base:.2f} s):")
    for name, seconds in median.items():
        print(f"  {name:15s} {seconds:6.2f} s   {base / seconds:5.2f}x")
    write_s, insert_s = median["write()"], statistics.median(inside_insert)
    print(
        f"\nwrite(): {insert_s:.2f} s inside execute_values (the driver adapting and sending), "
        f"{write_s - insert_s:.2f} s around it (connect, table, key union, row tuples, JSON wrapping, commit)"
    )
    goal = base / write_s >= 0.9
    print(f"goal write() >= 0.9x execute_values: {'met' if goal else 'NOT met'} ({base / write_s:.2f}x)")
    print("rows stored per table:", dict(sorted(counts)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
