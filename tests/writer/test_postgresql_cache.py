"""The raw-page cache against a real server: its table and indexes, cached records, duplicate tests,
and single and batch reads with every filter."""

from __future__ import annotations

import datetime
import hashlib
import json
from collections import OrderedDict
from typing import Any

import psycopg2
import pytest
from psycopg2 import sql

from support.postgres import HOSTILE_NAMES, refused_name_text
from tarnwick.writer.adapters.base import CacheAdapter
from tarnwick.writer.adapters.postgresql import DatabaseError, PostgreSQLCacheAdapter


def messages(log_records) -> list[str]:
    return [r["message"] for r in log_records]


def count(postgres, schema: str, table: str = "pages") -> int:
    [(n,)] = postgres.execute(
        sql.SQL("SELECT count(*) FROM {}.{}").format(sql.Identifier(schema), sql.Identifier(table)),
        fetch=True,
    )
    return n


def table_exists(postgres, schema: str, table: str = "pages") -> bool:
    [(found,)] = postgres.execute(
        "SELECT EXISTS (SELECT FROM information_schema.tables WHERE table_schema = %s AND table_name = %s)",
        (schema, table),
        fetch=True,
    )
    return found


@pytest.fixture
def cache(postgres, pg_schema) -> PostgreSQLCacheAdapter:
    return PostgreSQLCacheAdapter(postgres.config("pages", pg_schema))


def page(n: int, **extra: Any) -> dict[str, Any]:
    return {"url": f"https://shop.test/p/{n}", "raw_json": json.dumps({"n": n}), "hash": f"h{n}", **extra}


def test_first_cache_creates_table_and_indexes(cache, postgres, pg_schema, log_records):
    assert isinstance(cache, CacheAdapter)
    assert cache.cache_single(page(1)) == 1
    assert messages(log_records) == [
        "Caching raw data to pages",
        f"Connected to PostgreSQL at 127.0.0.1:{postgres.port}",
        f"Created raw cache table {pg_schema}.pages",
        "Successfully cached record with ID: 1",
        "PostgreSQL connection closed",
    ]
    cols = postgres.execute(
        "SELECT column_name, data_type, is_nullable FROM information_schema.columns"
        " WHERE table_schema = %s AND table_name = 'pages' ORDER BY ordinal_position",
        (pg_schema,),
        fetch=True,
    )
    assert cols == [
        ("id", "integer", "NO"),
        ("url", "text", "YES"),
        ("raw_json", "text", "NO"),
        ("hash", "text", "NO"),
        ("meta", "jsonb", "YES"),
        ("created_at", "timestamp without time zone", "YES"),
    ]
    indexes = dict(
        postgres.execute(
            "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = %s AND indexname LIKE 'idx_%%'",
            (pg_schema,),
            fetch=True,
        )
    )
    assert sorted(indexes) == ["idx_pages_created_at", "idx_pages_hash", "idx_pages_url"]
    assert indexes["idx_pages_url"].endswith("(url) WHERE (url IS NOT NULL)")
    assert "UNIQUE" not in " ".join(indexes.values())

    log_records.clear()
    assert cache.cache_single(page(2)) == 2
    assert not any(m.startswith("Created") for m in messages(log_records))


def test_duplicates_and_stored_values(cache, postgres, pg_schema, log_records):
    first = cache.cache_single(page(1, meta={"spider": "lamps", "note": "Zürich"}))
    log_records.clear()
    assert cache.cache_single(page(1, url="https://elsewhere.test/")) == first  # same hash
    assert "Record already exists with ID: 1" in messages(log_records)
    assert count(postgres, pg_schema) == 1
    assert cache.cache_single(page(1), drop_dup=False) == 2
    assert cache.cache_single(page(7), drop_dup_on="url") == 3
    assert (
        cache.cache_single({"raw_json": "{}", "hash": "h7", "url": "https://shop.test/p/7"}, True, "url") == 3
    )
    # No value under the duplicate field: inserted without a duplicate query.
    assert cache.cache_single({"raw_json": "{}", "hash": "z"}, drop_dup_on="url") == 4
    # Falsy values are searched for like any other.
    assert cache.cache_single({"raw_json": "{}", "hash": ""}) == 5
    assert cache.cache_single({"raw_json": "[]", "hash": ""}) == 5
    [(meta, meta_text)] = postgres.execute(
        sql.SQL("SELECT meta, meta::text FROM {}.pages WHERE id = 1").format(sql.Identifier(pg_schema)),
        fetch=True,
    )
    assert meta == {"spider": "lamps", "note": "Zürich"} and "Zürich" in meta_text


def test_record_key_order_decides_the_insert_and_created_at_may_be_given(cache, postgres, pg_schema):
    when = datetime.datetime(2024, 5, 1, 12, 0, 0)
    record = {"meta": None, "hash": "h", "created_at": when, "raw_json": "{}", "url": None}
    record_id = cache.cache_single(record)
    assert cache.get_single() == {
        "id": record_id,
        "raw_json": "{}",
        "url": None,
        "meta": None,
        "created_at": when,
    }


@pytest.mark.parametrize(
    ("record", "server_text"),
    [
        ({"url": "https://x.test/", "hash": "h"}, 'null value in column "raw_json"'),
        ({"raw_json": "{}", "hash": "h", "URL": "x"}, 'column "URL" of relation "pages" does not exist'),
        ({}, "syntax error"),
    ],
    ids=["no-raw-json", "key-case-differs", "empty-record"],
)
def test_a_failed_insert_stores_nothing(cache, postgres, pg_schema, log_records, record, server_text):
    with pytest.raises(DatabaseError) as caught:
        cache.cache_single(record, drop_dup=False)
    text = str(caught.value)
    assert text.startswith("Raw cache operation failed: Failed to insert record: ") and server_text in text
    assert isinstance(caught.value.__cause__.__cause__, psycopg2.Error)
    assert messages(log_records)[-2].startswith("Failed to cache raw data: Failed to insert record: ")
    assert count(postgres, pg_schema) == 0 and cache._connection is None


def test_a_failed_duplicate_query_is_a_warning_and_the_insert_goes_on(
    cache, postgres, pg_schema, log_records
):
    cache.cache_single(page(1))
    log_records.clear()
    # The server cannot compare the text column with a number: the duplicate query fails, the transaction
    # is rolled back, and the insert (which may store the number as text) still runs.
    assert cache.cache_single({"url": 5, "raw_json": "{}", "hash": "h5"}, drop_dup_on="url") == 2
    [warning] = [r["message"] for r in log_records if r["level"].name == "WARNING"]
    assert warning.startswith("Could not check for existing record: operator does not exist: text = integer")
    assert count(postgres, pg_schema) == 2


def test_cache_connection_and_schema_failures(postgres, pg_schema, log_records):
    wrong = PostgreSQLCacheAdapter(postgres.config("pages", pg_schema, password="wrong"))
    with pytest.raises(
        DatabaseError, match=r"^Raw cache operation failed: Failed to connect: .*password"
    ) as caught:
        wrong.cache_single(page(1))
    assert isinstance(caught.value.__cause__, DatabaseError)
    assert messages(log_records)[-1].startswith("Failed to cache raw data: Failed to connect: ")

    missing = PostgreSQLCacheAdapter(postgres.config("pages", "no_such_schema"))
    with pytest.raises(
        DatabaseError, match=r"^Raw cache operation failed: Raw cache schema creation failed: "
    ):
        missing.cache_single(page(1))
    assert missing._connection is None


@pytest.mark.parametrize("table", ["discount%", "a%sb", "x%%y", "sales%2024"])
def test_percent_in_the_table_name_reaches_the_server_as_itself(postgres, pg_schema, log_records, table):
    cache = PostgreSQLCacheAdapter(postgres.config(table, pg_schema))
    assert cache.cache_single(page(1, meta={"spider": "lamps"})) == 1
    assert cache.cache_single(page(1)) == 1  # the duplicate test finds it
    assert cache.cache_single(page(2), drop_dup_on="url") == 2
    assert cache.cache_single(page(2), drop_dup_on="url") == 2
    assert cache.get_single()["id"] == 1
    assert [r["id"] for r in cache.get_batch(filters={"spider": "lamps"})] == [1]
    assert [r["id"] for r in cache.get_batch(limit=5, offset=1)] == [2]
    assert table_exists(postgres, pg_schema, table) and count(postgres, pg_schema, table) == 2
    assert not [m for m in messages(log_records) if m.startswith(("Could not check", "Failed"))]


CACHING, SINGLE, BATCH = (
    "Raw cache operation failed: ",
    "Record retrieval failed: ",
    "Batch retrieval failed: ",
)
P64 = "p" * 63 + "A"  # the server would keep only its first 63 bytes
REFUSED_NAMES = [
    ("nul-key", lambda c: c.cache_single({**page(1), "url\x00x": "u"}), CACHING, "column name", "url\x00x"),
    ("nul-drop-dup-on", lambda c: c.cache_single(page(1), drop_dup_on="hash\x00x"), CACHING,
     "drop_dup_on field", "hash\x00x"),
    ("nul-table", lambda c: c.cache_single(page(1)), CACHING, "table name", "pages\x00old"),
    ("nul-schema", lambda c: c.cache_single(page(1)), CACHING, "schema name", "{schema}\x00old"),
    ("nul-table-single-read", lambda c: c.get_single(), SINGLE, "table name", "pages\x00old"),
    ("nul-table-batch-read", lambda c: c.get_batch(), BATCH, "table name", "pages\x00old"),
    ("long-key", lambda c: c.cache_single({**page(1), P64: "u"}), CACHING, "column name", P64),
    ("long-drop-dup-on", lambda c: c.cache_single(page(1), drop_dup_on=P64), CACHING, "drop_dup_on field",
     P64),
    ("long-table", lambda c: c.cache_single(page(1)), CACHING, "table name", "pages_" + "€" * 20),
    ("long-schema", lambda c: c.cache_single(page(1)), CACHING, "schema name", "{schema}" + "s" * 50),
    ("long-schema-single-read", lambda c: c.get_single(), SINGLE, "schema name", "{schema}" + "s" * 50),
    ("long-table-batch-read", lambda c: c.get_batch(), BATCH, "table name", "pages_" + "€" * 20),
]  # fmt: skip


@pytest.mark.parametrize(
    ("call", "prefix", "what", "name"), [c[1:] for c in REFUSED_NAMES], ids=[c[0] for c in REFUSED_NAMES]
)
def test_a_name_the_server_would_not_hold_is_refused_before_any_statement(
    postgres, pg_schema, log_records, call, prefix, what, name
):
    # The driver cuts a name at NUL ("pages\x00old" would be the table "pages", the schema the test's own),
    # the server past 63 bytes.
    name = name.format(schema=pg_schema)
    table = name if what == "table name" else "pages"
    cache = PostgreSQLCacheAdapter(postgres.config(table, name if what == "schema name" else pg_schema))
    with pytest.raises(DatabaseError) as caught:
        call(cache)
    assert str(caught.value) == prefix + refused_name_text(what, name)
    assert isinstance(caught.value.__cause__, ValueError) and str(caught.value.__cause__) in str(caught.value)
    assert postgres.tables(pg_schema) == [] and cache._connection is None
    assert not [m for m in messages(log_records) if m.startswith("Connected")]


def expected_index_name(table: str, suffix: str) -> str:
    """ "idx_" + table + suffix, or, past 63 bytes, the table's head that fits (whole characters), "_", 8 hex
    digits of the table name's SHA-1 and the suffix."""
    name = "idx_" + table + suffix
    if len(name.encode()) <= 63:
        return name
    head = table.encode()[: 63 - 9 - len(suffix)].decode(errors="ignore")
    return f"{head}_{hashlib.sha1(table.encode()).hexdigest()[:8]}{suffix}"


@pytest.mark.parametrize(
    "table",
    ["t" * 49, "t" * 58, "t" * 63, "€" * 21],
    ids=["49-bytes", "58-bytes", "63-bytes", "63-bytes-in-€"],
)
def test_a_long_table_name_gets_three_distinct_index_names(postgres, pg_schema, table):
    cache = PostgreSQLCacheAdapter(postgres.config(table, pg_schema))
    assert [cache.cache_single(page(n)) for n in (1, 2, 2)] == [1, 2, 2]
    assert cache.get_single()["raw_json"] == page(1)["raw_json"]
    assert [r["url"] for r in cache.get_batch()] == [page(1)["url"], page(2)["url"]]
    indexes = dict(
        postgres.execute(
            "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = %s AND tablename = %s",
            (pg_schema, table),
            fetch=True,
        )
    )
    expected = {suffix: expected_index_name(table, suffix) for suffix in ("_hash", "_url", "_created_at")}
    assert sorted(name for name in indexes if not name.endswith("_pkey")) == sorted(expected.values())
    assert indexes[expected["_url"]].endswith("(url) WHERE (url IS NOT NULL)")
    assert indexes[expected["_created_at"]].endswith("(created_at)")


def test_build_query_renders_names_without_a_connection_as_the_driver_does(postgres):
    # Names holding "%" are rendered here, not by the driver: the query must not need a connection.
    names = ["sales%2024", "x%%y", '%"%', *("%" + name[1:] for name in HOSTILE_NAMES)]
    conn = postgres.connect()
    try:

        def driver(name: str) -> str:
            return sql.Identifier(name).as_string(conn).replace("%", "%%")

        for schema, table in zip(names, reversed(names), strict=True):
            cache = PostgreSQLCacheAdapter(postgres.config(table, schema))
            query, params = cache._build_query({"spider": "s"}, 3, 1)
            assert cache._connection is None and params == ["s", 3, 1]
            assert query.as_string(conn) == (
                f"SELECT id, raw_json, url, meta, created_at FROM {driver(schema)}.{driver(table)} WHERE 1=1"
                " AND meta->>'spider' = %s ORDER BY id ASC LIMIT %s OFFSET %s"
            )
    finally:
        conn.close()


# --- reads -------------------------------------------------------------------------------------------------

T0 = datetime.datetime(2025, 1, 1, 10, 0, 0)


@pytest.fixture
def stocked(cache, postgres, pg_schema) -> PostgreSQLCacheAdapter:
    """Six rows with known metadata, addresses and insertion times (ids 1 to 6)."""
    rows = [
        ("https://shop.test/lamps/1", {"spider": "lamps", "batch": "b1"}),
        ("https://shop.test/lamps/2", {"spider": "lamps", "batch": "b2"}),
        ("https://shop.test/Desks/3", {"spider": "desks", "batch": "b1"}),
        ("https://shop.test/desk_4", {"spider": "desks"}),
        (None, {"batch": "b2"}),
        ("https://shop.test/None/6", None),
    ]
    for i, (url, meta) in enumerate(rows):
        record = {"url": url, "raw_json": json.dumps({"i": i + 1}), "hash": f"h{i + 1}", "meta": meta}
        cache.cache_single(record | {"created_at": T0 + datetime.timedelta(hours=i)})
    return cache


@pytest.mark.parametrize(
    ("kwargs", "ids"),
    [
        ({}, [1, 2, 3, 4, 5, 6]),
        ({"limit": 2, "offset": 2}, [3, 4]),
        ({"limit": 2.9}, [1, 2]),
        ({"limit": 0}, []),
        ({"filters": {}}, [1, 2, 3, 4, 5, 6]),
        ({"filters": {"spider": "lamps"}}, [1, 2]),
        ({"filters": {"batch": "b1"}}, [1, 3]),
        ({"filters": {"created_at_start": T0 + datetime.timedelta(hours=2)}}, [3, 4, 5, 6]),
        ({"filters": {"created_at_end": T0 + datetime.timedelta(hours=1)}}, [1, 2]),
        ({"filters": {"url_contains": "lamps"}}, [1, 2]),
        ({"filters": {"url_contains": "desk"}}, [4]),  # case-sensitive: "Desks" does not match
        ({"filters": {"url_contains": "desk_"}}, [4]),
        ({"filters": {"url_contains": "lamps_1"}}, [1]),  # "_" keeps its wildcard meaning
        ({"filters": {"url_contains": "%/"}}, [1, 2, 3, 4, 6]),
        ({"filters": {"url_contains": None}}, [6]),  # the text "None"
        ({"filters": {"spider": None}}, []),
        ({"filters": {"unknown": "x", "spider": "desks"}}, [3, 4]),
        (
            {
                "filters": {
                    "url_contains": "shop",
                    "created_at_end": T0 + datetime.timedelta(hours=4),
                    "created_at_start": T0,
                    "batch": "b1",
                    "spider": "desks",
                }
            },
            [3],
        ),
        ({"filters": {"spider": "lamps"}, "limit": 1, "offset": 1}, [2]),
    ],
    ids=["all", "limit-offset", "limit-truncated", "limit-0", "empty-filters", "spider", "batch", "since",
         "until", "url", "url-case", "url-underscore", "url-wildcard", "url-percent", "url-none",
         "spider-none",
         "unknown-key", "every-filter", "filter-and-page"],
)  # fmt: skip
def test_get_batch(stocked, kwargs, ids):
    records = stocked.get_batch(**kwargs)
    assert [r["id"] for r in records] == ids
    for r in records:
        assert list(r) == ["id", "raw_json", "url", "meta", "created_at"]
        assert r["raw_json"] == json.dumps({"i": r["id"]})


def test_query_form_follows_the_filter_table_order(cache, postgres):
    query_a, params_a = cache._build_query({"url_contains": "x%", "spider": "s"}, 5, 2)
    query_b, params_b = cache._build_query({"spider": "s", "url_contains": "x%"}, 5, 2)
    assert query_a == query_b and params_a == params_b == ["s", "%x%%", 5, 2]
    conn = postgres.connect()
    try:
        text = query_a.as_string(conn)
    finally:
        conn.close()
    assert text == (
        f'SELECT id, raw_json, url, meta, created_at FROM "{cache.config.schema}"."pages" WHERE 1=1'
        " AND meta->>'spider' = %s AND url LIKE %s ORDER BY id ASC LIMIT %s OFFSET %s"
    )
    assert cache._build_query(None, 10, 0) == cache._build_query({}, 10, 0)
    assert cache._build_query(None, 10, 0)[1] == [10, 0]


def test_get_single_and_reads_of_an_empty_table(stocked, cache, postgres, pg_schema, log_records):
    first = stocked.get_single()
    assert first["id"] == 1 and first["meta"] == {"spider": "lamps", "batch": "b1"}
    assert stocked.get_single("done", False) == first  # status and claim change nothing
    assert stocked.get_batch(3, "other", None, False)[0] == first
    postgres.execute(sql.SQL("DELETE FROM {}.pages").format(sql.Identifier(pg_schema)))
    log_records.clear()
    assert cache.get_single() is None
    assert "No records found" in messages(log_records)
    assert cache.get_batch() == []
    assert "Retrieved 0 records" in messages(log_records)
    assert messages(log_records)[-1] == "PostgreSQL connection closed"


@pytest.mark.parametrize(
    ("read", "prefix"),
    [
        (lambda c: c.get_single(), "Record retrieval failed: "),
        (lambda c: c.get_batch(), "Batch retrieval failed: "),
    ],
    ids=["single", "batch"],
)
def test_reads_never_create_the_table(cache, postgres, pg_schema, read, prefix):
    with pytest.raises(DatabaseError, match=f'^{prefix}relation ".*pages" does not exist') as caught:
        read(cache)
    assert isinstance(caught.value.__cause__, psycopg2.Error)
    assert not table_exists(postgres, pg_schema) and cache._connection is None


def test_read_failures_are_reported(stocked, postgres, pg_schema, log_records):
    with pytest.raises(DatabaseError, match=r"^Batch retrieval failed: .*LIMIT must not be negative"):
        stocked.get_batch(limit=-1)
    assert messages(log_records)[-2].startswith("Failed to retrieve batch: ")
    with pytest.raises(DatabaseError, match=r"^Batch retrieval failed: "):
        stocked.get_batch(filters={"created_at_start": "not a time"})
    wrong = PostgreSQLCacheAdapter(postgres.config("pages", pg_schema, password="wrong"))
    with pytest.raises(DatabaseError, match=r"^Record retrieval failed: Failed to connect: "):
        wrong.get_single()


def test_crawl_snapshots_are_cached_and_read_back_whole(cache, dorvane, site_server):
    snapshots = []
    for n in (1, 2):
        dorvane.goto(site_server.url(f"/shop/page-{n}.html"))
        snapshot = dorvane.get_saffrel(html=True, dom=True)
        snapshots.append(snapshot)
        raw = json.dumps(snapshot, ensure_ascii=False)
        record = {
            "url": snapshot["url"],
            "raw_json": raw,
            "hash": hashlib.sha256(raw.encode()).hexdigest(),
            "meta": {"spider": "shop", "batch": "run-1", "title": snapshot["title"]},
        }
        assert cache.cache_single(record) == n
        assert cache.cache_single(dict(record)) == n  # the same content again: the stored row
    read = cache.get_batch(filters={"spider": "shop", "batch": "run-1"})
    assert [json.loads(r["raw_json"]) for r in read] == snapshots
    assert [r["url"] for r in read] == [s["url"] for s in snapshots]
    assert "Lamp shop" in read[0]["meta"]["title"]


# --- bad input -------------------------------------------------------------------------------------------


BAD_INPUT = [
    ("cache-record-none", lambda c: c.cache_single(None), "record must be dict, not NoneType"),
    (
        "cache-record-subclass",
        lambda c: c.cache_single(OrderedDict()),
        "record must be dict, not collections.OrderedDict",
    ),
    (
        "cache-dup-field-list",
        lambda c: c.cache_single({}, True, ["hash"]),
        "drop_dup_on must be str, not list",
    ),
    ("check-dup-field-none", lambda c: c._check_existing({}, None), "dup_field must be str, not NoneType"),
    ("insert-record-list", lambda c: c._insert_with_id([]), "record must be dict, not list"),
    ("single-status-none", lambda c: c.get_single(None), "status must be str, not NoneType"),
    ("batch-limit-text", lambda c: c.get_batch("5"), "limit must be a number, not str"),
    ("batch-offset-none", lambda c: c.get_batch(offset=None), "offset must be a number, not NoneType"),
    (
        "batch-filters-list",
        lambda c: c.get_batch(filters=[("spider", "x")]),
        "filters must be dict or None, not list",
    ),
    ("batch-status-bytes", lambda c: c.get_batch(status=b"pending"), "status must be str, not bytes"),
    ("query-limit-text", lambda c: c._build_query(None, "1", 0), "limit must be a number, not str"),
    ("row-list", lambda c: c._row_to_dict([1, 2, 3, 4, 5]), "row must be tuple, not list"),
]


@pytest.mark.parametrize(("call", "message"), [c[1:] for c in BAD_INPUT], ids=[c[0] for c in BAD_INPUT])
def test_bad_input_is_refused_before_any_log_line_or_connection(postgres, log_records, call, message):
    cache = PostgreSQLCacheAdapter(postgres.config("pages", port=1))  # nothing listens there
    with pytest.raises(TypeError, match=f"^{message}$"):
        call(cache)
    assert log_records == [] and cache._connection is None


def test_row_to_dict_needs_five_positions(cache):
    assert cache._row_to_dict((1, "{}", None, None, T0)) == {
        "id": 1, "raw_json": "{}", "url": None, "meta": None, "created_at": T0,
    }  # fmt: skip
    with pytest.raises(IndexError):
        cache._row_to_dict((1, 2))
