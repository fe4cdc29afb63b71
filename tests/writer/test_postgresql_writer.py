"""The PostgreSQL results writer against a real server: table layout, alignment, de-duplication, inserts
and failures. Rows are read back through a second, plain psycopg2 connection."""

from __future__ import annotations

import contextlib
import gc
import secrets
import threading
import time
from collections import OrderedDict
from decimal import Decimal
from typing import Any

import psycopg2
import psycopg2.extensions
import pytest
from psycopg2 import sql
from psycopg2.extras import RealDictCursor

from support.postgres import HOSTILE_NAMES, refused_name_text
from support.subproc import run_python
from tarnwick.actions.base import ExecContext
from tarnwick.writer.adapters import postgresql
from tarnwick.writer.adapters.base import DatabaseAdapter
from tarnwick.writer.adapters.postgresql import DatabaseError, PostgreSQLAdapter


def rows(postgres, schema: str, table: str = "items") -> list[dict[str, Any]]:
    conn = postgres.connect()
    try:
        with conn.cursor(cursor_factory=RealDictCursor) as cur:
            cur.execute(
                sql.SQL("SELECT * FROM {}.{} ORDER BY id").format(
                    sql.Identifier(schema), sql.Identifier(table)
                )
            )
            return [dict(r) for r in cur.fetchall()]
    finally:
        conn.close()


def columns(postgres, schema: str, table: str = "items") -> list[tuple[str, str]]:
    return [
        tuple(r)
        for r in postgres.execute(
            "SELECT column_name, data_type FROM information_schema.columns"
            " WHERE table_schema = %s AND table_name = %s ORDER BY ordinal_position",
            (schema, table),
            fetch=True,
        )
    ]


def messages(log_records) -> list[str]:
    return [r["message"] for r in log_records]


@pytest.fixture
def writer(postgres, pg_schema) -> PostgreSQLAdapter:
    return PostgreSQLAdapter(postgres.config("items", pg_schema))


def data_of(stored: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return [{k: v for k, v in r.items() if k != "id"} for r in stored]


# --- end to end ---------------------------------------------------------------------------------------


def test_shop_crawl_records_written_and_read_back(dorvane, site_server, postgres, pg_schema, writer):
    from tarnwick.actions.operators import caspen

    ctx = ExecContext(browser=dorvane)
    for page in (1, 2):
        dorvane.goto(site_server.url(f"/shop/page-{page}.html"))
        caspen.op_list_shallow(
            ctx, {"fields": ["title", "price", "cover", "link"], "as": "items", "append": True}
        )
    records = ctx.scratchpad["items"]
    assert len(records) > 4 and {"title", "price", "link"} <= set(records[0])

    assert writer.write(records) == len(records)
    every_key = {k for r in records for k in r}
    assert data_of(rows(postgres, pg_schema)) == [{k: r.get(k) for k in every_key} for r in records]
    assert writer._connection is None


def test_first_write_creates_the_table_in_record_order(writer, postgres, pg_schema, log_records):
    record = {"title": "Lamp", "price": 9.5, "in_stock": True, "tags": ["a", "b"], "meta": {"shop": "ü"}}
    assert writer.write([record, {"title": "Desk"}]) == 2
    assert columns(postgres, pg_schema) == [
        ("id", "integer"),
        ("title", "text"),
        ("price", "double precision"),
        ("in_stock", "boolean"),
        ("tags", "jsonb"),
        ("meta", "jsonb"),
    ]
    assert messages(log_records) == [
        "Writing data to postgres.items",
        f"Connected to PostgreSQL at 127.0.0.1:{postgres.port}",
        f"Created table {pg_schema}.items",
        "Inserted 2 rows",
        "Successfully wrote 2 records",
        "PostgreSQL connection closed",
    ]
    assert data_of(rows(postgres, pg_schema)) == [
        record,
        {"title": "Desk", "price": None, "in_stock": None, "tags": None, "meta": None},
    ]


def test_later_keys_add_columns_and_mixed_batches_store_every_key(writer, postgres, pg_schema, log_records):
    writer.write([{"title": "Lamp"}])
    # Keys that only later records carry get columns too; the first record's None stays TEXT, other keys
    # take their first value that is not None.
    batch = [
        {"title": "Desk", "note": None},
        {"title": "Sofa", "rating": None, "note": 3},
        {"rating": 4, "Title": "upper case is another column"},
    ]
    assert writer.write(batch) == 3
    assert columns(postgres, pg_schema) == [
        ("id", "integer"),
        ("title", "text"),
        ("note", "text"),
        ("rating", "integer"),
        ("Title", "text"),
    ]
    assert "Added column rating (INTEGER)" in messages(log_records)
    assert f"Aligned schema for table {pg_schema}.items" in messages(log_records)
    assert [r["note"] for r in rows(postgres, pg_schema)] == [None, None, "3", None]

    log_records.clear()
    assert writer.write([{"title": "Chair"}]) == 1
    assert not any(m.startswith("Added column") for m in messages(log_records))


def test_a_new_table_from_a_mixed_first_batch(writer, postgres, pg_schema):
    assert writer.write([{"a": 1}, {"b": "x"}, {"a": 2, "c": [1]}]) == 3
    assert columns(postgres, pg_schema)[1:] == [("a", "integer"), ("b", "text"), ("c", "jsonb")]


@pytest.mark.parametrize(
    ("value", "word"),
    [
        (True, "BOOLEAN"),
        (1, "INTEGER"),
        (2**31 - 1, "INTEGER"),
        (-(2**31), "INTEGER"),
        (2**31, "BIGINT"),
        (-(2**31) - 1, "BIGINT"),
        (2**63 - 1, "BIGINT"),
        (2**63, "NUMERIC"),
        (-(2**70), "NUMERIC"),
        (1.0, "DOUBLE PRECISION"),
        (None, "TEXT"),
        ("x", "TEXT"),
        ((1, 2), "TEXT"),
        (Decimal("1.5"), "TEXT"),
        ([1], "JSONB"),
        ({"a": 1}, "JSONB"),
        (OrderedDict(), "JSONB"),
    ],
    ids=repr,
)
def test_infer_type(value, word):
    adapter = PostgreSQLAdapter(None)
    assert adapter._infer_type(value) == word


def test_integers_past_four_and_eight_bytes_are_stored_exactly(writer, postgres, pg_schema):
    record = {"small": 7, "ms": 1_767_225_600_123, "huge": 2**63 + 5, "neg": -(2**70)}
    assert writer.write([record]) == 1
    assert columns(postgres, pg_schema)[1:] == [
        ("small", "integer"),
        ("ms", "bigint"),
        ("huge", "numeric"),
        ("neg", "numeric"),
    ]
    assert data_of(rows(postgres, pg_schema)) == [record]


def test_maps_and_lists_go_to_jsonb_with_non_ascii_kept(writer, postgres, pg_schema):
    record = {"meta": {"city": "Zürich", "tags": ["灯", 1]}, "sizes": [1, {"x": None}], "pair": (1, "ü")}
    writer.write([record])
    [stored] = rows(postgres, pg_schema)
    assert (stored["meta"], stored["sizes"]) == (record["meta"], record["sizes"])
    assert stored["pair"] == '[1, "ü"]'  # a tuple is JSON text in its TEXT column
    [(meta_text,)] = postgres.execute(
        sql.SQL("SELECT meta::text FROM {}.items").format(sql.Identifier(pg_schema)), fetch=True
    )
    assert "Zürich" in meta_text and "\\u" not in meta_text
    # The JSON adaptation belongs to the writer's own calls: the driver's global adapters are untouched.
    with pytest.raises(psycopg2.ProgrammingError):
        psycopg2.extensions.adapt({"a": 1})


@pytest.mark.parametrize("enabled", [True, False], ids=["gc-on", "gc-off"])
def test_the_collector_state_is_restored_after_a_batch(writer, enabled):
    # The collector pauses while a batch's rows are built; whatever happens, it ends as it was.
    (gc.enable if enabled else gc.disable)()
    try:
        assert writer.write([{"n": 1}, {"n": 2}], drop_dup=True) == 2
        with pytest.raises(DatabaseError):
            writer.write([{"n": 3}, {"n": {1, 2}}])  # a set cannot be sent: the insert fails
        with pytest.raises(DatabaseError):
            writer.write([{"n": {1}}], drop_dup=True)  # nor hashed as a key
        assert gc.isenabled() is enabled
    finally:
        gc.enable()


def test_a_batch_of_123_reports_123(writer, postgres, pg_schema):
    assert writer.write([{"n": i} for i in range(123)]) == 123
    assert len(rows(postgres, pg_schema)) == 123


# --- de-duplication -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("batch", "drop_dup_on", "kept"),
    [
        ([{"url": "a"}, {"url": "b"}, {"url": "a"}], "url", [0, 1]),
        ([{"u": 1, "v": 1}, {"u": 1, "v": 2}, {"u": 1, "v": 1, "w": 9}], ["u", "v"], [0, 1]),
        ([{"u": 1, "v": 1}, {"u": 1, "v": 1, "extra": 2}, {"u": 2, "v": 1}], None, [0, 2]),
        ([{"k": 1}, {"k": 1.0}, {"k": True}, {"k": 2}], "k", [0, 3]),
        ([{"x": 1}, {"y": 2}, {"k": None}], "k", [0]),
        ([{"k": 1}, {"k": 2}], [], [0]),
        ([{"k": [1, 2]}, {"k": [1, 2]}, {"k": [2, 1]}, {"k": "[1, 2]"}], "k", [0, 2, 3]),
        ([{"k": {"a": 1, "b": 2}}, {"k": {"b": 2, "a": 1}}, {"k": {"a": 1}}], "k", [0, 2]),
    ],
    ids=["one-field", "several-fields", "first-record-keys", "one-equals-true", "missing-is-none",
         "no-fields", "list-values", "map-values"],
)  # fmt: skip
def test_duplicates_in_the_batch(batch, drop_dup_on, kept):
    adapter = PostgreSQLAdapter(None)
    result = adapter._remove_duplicates(batch, drop_dup_on)
    assert result == [batch[i] for i in kept] and result is not batch


def test_in_batch_log_lines(log_records):
    adapter = PostgreSQLAdapter(None)
    adapter._remove_duplicates([{"url": "a"}, {"url": "b"}, {"url": "a"}], "url")
    assert messages(log_records) == [
        "Removing duplicates based on fields: ['url']",
        "Removed 1 duplicate records",
    ]
    log_records.clear()
    adapter._remove_duplicates([{"url": "a"}], "url")
    assert messages(log_records) == ["Removing duplicates based on fields: ['url']"]


def test_unhashable_key_values_fail_and_write_nothing(writer, postgres, pg_schema):
    with pytest.raises(DatabaseError, match=r"^Database write operation failed: ") as caught:
        writer.write([{"k": {1, 2}}], drop_dup=True, drop_dup_on="k")
    assert isinstance(caught.value.__cause__, TypeError)
    assert columns(postgres, pg_schema) == []


@pytest.mark.parametrize(
    ("drop_dup_on", "stored_keys"),
    [("url", ["u1", "u3"]), (["url", "title"], ["u1", "u3"]), (None, ["u1", "u3"])],
    ids=["one-field", "several-fields", "first-record-keys"],
)
def test_duplicates_against_stored_rows(writer, postgres, pg_schema, log_records, drop_dup_on, stored_keys):
    writer.write([{"url": u, "title": "t-" + u} for u in stored_keys])
    log_records.clear()
    batch = [{"url": f"u{i}", "title": f"t-u{i}"} for i in range(5)] + [{"url": "u4", "title": "t-u4"}]
    assert writer.write(batch, drop_dup=True, drop_dup_on=drop_dup_on) == 3
    assert [r["url"] for r in rows(postgres, pg_schema)] == ["u1", "u3", "u0", "u2", "u4"]
    assert "Removed 1 duplicate records" in messages(log_records)
    assert "Removed 2 records already in database" in messages(log_records)


def test_json_valued_keys_match_stored_rows(writer, postgres, pg_schema):
    writer.write([{"tags": ["a", "ü"], "n": 1}])
    assert (
        writer.write(
            [{"tags": ["a", "ü"], "n": 2}, {"tags": ["b"], "n": 3}], drop_dup=True, drop_dup_on="tags"
        )
        == 1
    )
    assert [r["n"] for r in rows(postgres, pg_schema)] == [1, 3]


def test_everything_already_stored_inserts_nothing(writer, postgres, pg_schema, log_records):
    writer.write([{"url": "a", "price": 1}])
    log_records.clear()
    assert writer.write([{"url": "a", "rating": 5}], drop_dup=True, drop_dup_on="url") == 0
    assert "No new data to insert after deduplication" in messages(log_records)
    assert not any(m.startswith("Inserted") for m in messages(log_records))
    assert [c for c, _ in columns(postgres, pg_schema)] == ["id", "url", "price", "rating"]  # aligned first
    assert writer._connection is None


def test_a_failed_duplicate_query_keeps_every_record_and_the_insert_succeeds(
    writer, postgres, pg_schema, log_records
):
    writer.write([{"url": "a"}])
    log_records.clear()
    assert (
        writer.write([{"url": "a"}, {"url": "b"}], drop_dup=True, drop_dup_on=["url", "missing_column"]) == 2
    )
    [warning] = [r for r in log_records if r["level"].name == "WARNING"]
    assert warning["message"].startswith('Could not check database for duplicates: column "missing_column"')
    assert [r["url"] for r in rows(postgres, pg_schema)] == ["a", "a", "b"]


def test_drop_dup_false_runs_no_de_duplication(writer, postgres, pg_schema, log_records):
    assert writer.write([{"k": [1]}, {"k": [1]}], drop_dup=False, drop_dup_on="k") == 2
    assert not any(m.startswith("Removing") for m in messages(log_records))


# --- hostile names ----------------------------------------------------------------------------------------


@pytest.fixture
def sentinel(postgres):
    """public.x, which the injection texts would drop if a name ever entered a statement as SQL."""
    postgres.execute("CREATE TABLE public.x (n int)")
    yield
    postgres.execute("DROP TABLE public.x")


def test_hostile_keys_schema_and_table_names_are_stored_exactly(postgres, sentinel):
    # 63 bytes each: the longest names that the server keeps whole.
    schema = 'Sch "; DROP TABLE x; -- ' + "ß" * 19 + "!"
    table = "T'able; DROP TABLE x; --" + "€" * 13
    assert len(schema.encode()) == len(table.encode()) == 63
    with postgres.schema(schema):
        writer = PostgreSQLAdapter(postgres.config(table, schema))
        record = {key: i for i, key in enumerate(HOSTILE_NAMES)}
        assert writer.write([record]) == 1
        assert writer.write([dict(record)]) == 1  # every name is found again: no column is added twice
        key = "k" * 63
        assert writer.write([{key: 1}]) == 1 and writer.write([{key: 2}]) == 1
        stored_names = postgres.execute(
            "SELECT table_schema, table_name FROM information_schema.tables WHERE table_schema LIKE 'Sch%'",
            fetch=True,
        )
        stored = rows(postgres, schema, table)
        names = [c for c, _ in columns(postgres, schema, table)]
    assert stored_names == [(schema, table)]
    assert names == ["id", *HOSTILE_NAMES, key]
    assert [r["UPPER Case"] for r in stored] == [3, 3, None, None]
    assert [r[key] for r in stored] == [None, None, 1, 2]
    assert postgres.execute("SELECT count(*) FROM public.x", fetch=True) == [(0,)]


@pytest.mark.parametrize(
    ("schema", "table", "key"),
    [
        (None, "items", "discount%"),
        (None, "items", "a%sb"),
        (None, "items", "x%%y"),
        (None, "sales%2024", "price"),
        ("s%d", "items", "price"),
    ],
    ids=["key-percent", "key-percent-s", "key-double-percent", "table-percent", "schema-percent"],
)
def test_percent_in_names_reaches_the_server_as_itself(postgres, pg_schema, log_records, schema, table, key):
    batch = [{"sku": "a1", key: "10%"}, {"sku": "b2", key: "20%s"}]
    with postgres.schema(schema) if schema else contextlib.nullcontext(pg_schema) as schema:
        writer = PostgreSQLAdapter(postgres.config(table, schema))
        assert writer.write(batch, drop_dup=True, drop_dup_on=key) == 2
        # Every key (the "%" one included) against the stored rows: all of them are there already.
        assert writer.write([dict(r) for r in batch], drop_dup=True) == 0
        stored = rows(postgres, schema, table)
        names = [c for c, _ in columns(postgres, schema, table)]
    assert data_of(stored) == batch
    assert names == ["id", "sku", key]
    assert "Removed 2 records already in database" in messages(log_records)
    assert not [m for m in messages(log_records) if m.startswith("Could not check database")]


# The first 63 bytes of P64 are those of "p" * 63 + "B" too: the server would store both keys in one column.
P64 = "p" * 63 + "A"
REFUSED_NAMES = [
    ("nul-key", lambda w: w.write([{"sku": "a1", "a\x00b": 1}]), "column name", "a\x00b"),
    ("nul-key-of-a-later-record", lambda w: w.write([{"sku": "a1"}, {"sku\x00": 1}]), "column name",
     "sku\x00"),
    ("nul-table", lambda w: w.write([{"sku": "a1"}]), "table name", "items\x00old"),
    ("nul-schema", lambda w: w.write([{"sku": "a1"}]), "schema name", "{schema}\x00old"),
    ("nul-drop-dup-on", lambda w: w.write([{"sku": "a1"}], True, "sku\x00x"), "drop_dup_on field",
     "sku\x00x"),
    ("nul-drop-dup-on-list", lambda w: w.write([{"sku": "a1"}], True, ["sku", "\x00"]), "drop_dup_on field",
     "\x00"),
    ("long-key", lambda w: w.write([{"sku": "a1", P64: 1}]), "column name", P64),
    ("long-key-of-32-characters", lambda w: w.write([{"sku": "a1", "é" * 32: 1}]), "column name",
     "é" * 32),
    ("long-key-of-a-later-record", lambda w: w.write([{"sku": "a1"}, {"sku": "b2", P64: 1}]), "column name",
     P64),
    ("long-table", lambda w: w.write([{"sku": "a1"}]), "table name", "items_" + "€" * 20),
    ("long-schema", lambda w: w.write([{"sku": "a1"}]), "schema name", "{schema}" + "s" * 50),
    ("long-drop-dup-on", lambda w: w.write([{"sku": "a1"}], True, P64), "drop_dup_on field", P64),
    ("long-drop-dup-on-tuple", lambda w: w.write([{"sku": "a1"}], True, ("sku", P64)), "drop_dup_on field",
     P64),
]  # fmt: skip


@pytest.mark.parametrize(
    ("write", "what", "name"), [c[1:] for c in REFUSED_NAMES], ids=[c[0] for c in REFUSED_NAMES]
)
def test_a_name_the_server_would_not_hold_is_refused_before_any_statement(
    postgres, pg_schema, log_records, write, what, name
):
    # The driver cuts a name at NUL ("items\x00old" would be the table "items", the schema the test's own),
    # the server past 63 bytes.
    name = name.format(schema=pg_schema)
    table = name if what == "table name" else "items"
    writer = PostgreSQLAdapter(postgres.config(table, name if what == "schema name" else pg_schema))
    with pytest.raises(DatabaseError) as caught:
        write(writer)
    assert str(caught.value) == "Database write operation failed: " + refused_name_text(what, name)
    assert isinstance(caught.value.__cause__, ValueError) and str(caught.value.__cause__) in str(caught.value)
    assert postgres.tables(pg_schema) == [] and writer._connection is None
    assert not [m for m in messages(log_records) if m.startswith("Connected")]


# --- failures ----------------------------------------------------------------------------------------------


@pytest.fixture
def reader_role(postgres, pg_schema):
    """A login role that may use the schema but not create anything in it."""
    name, password = "reader_" + secrets.token_hex(4), secrets.token_hex(8)
    postgres.execute(sql.SQL("CREATE ROLE {} LOGIN PASSWORD %s").format(sql.Identifier(name)), (password,))
    postgres.execute(
        sql.SQL("GRANT USAGE ON SCHEMA {} TO {}").format(sql.Identifier(pg_schema), sql.Identifier(name))
    )
    yield name, password
    postgres.execute(sql.SQL("DROP OWNED BY {}").format(sql.Identifier(name)))
    postgres.execute(sql.SQL("DROP ROLE {}").format(sql.Identifier(name)))


@pytest.mark.parametrize(
    ("case", "inner", "server_text"),
    [
        ("wrong-password", "Failed to connect to database: ", "password authentication failed"),
        ("no-create-right", "Schema operation failed: ", "permission denied for schema"),
        ("missing-schema", "Schema operation failed: ", "does not exist"),
        ("value-the-column-refuses", "Batch insert failed: ", "invalid input syntax for type integer"),
    ],
    ids=["wrong-password", "no-create-right", "missing-schema", "value-the-column-refuses"],
)
def test_failures_are_database_errors_with_their_cause_and_no_partial_batch(
    postgres, pg_schema, reader_role, log_records, case, inner, server_text
):
    fields: dict[str, Any] = {}
    batch = [{"n": i} for i in range(250)]
    if case == "wrong-password":
        fields["password"] = "wrong"
    elif case == "no-create-right":
        fields["user"], fields["password"] = reader_role
    elif case == "missing-schema":
        fields["schema"] = "no_such_schema"
    else:
        PostgreSQLAdapter(postgres.config("items", pg_schema)).write([{"n": 0}])
        batch[180] = {"n": "not a number"}  # in the second page of 100
    writer = PostgreSQLAdapter(postgres.config("items", fields.pop("schema", pg_schema), **fields))
    log_records.clear()

    with pytest.raises(DatabaseError) as caught:
        writer.write(batch)
    error = caught.value
    assert str(error).startswith("Database write operation failed: " + inner)
    assert server_text in str(error)
    assert isinstance(error.__cause__, DatabaseError) and str(error.__cause__).startswith(inner)
    assert isinstance(error.__cause__.__cause__, psycopg2.Error)
    assert writer._connection is None
    assert messages(log_records)[-1 if case == "wrong-password" else -2].startswith(
        "Failed to write to database: " + inner
    )
    stored = rows(postgres, pg_schema) if case == "value-the-column-refuses" else []
    assert [r["n"] for r in stored] == ([0] if stored else [])
    if case == "missing-schema":
        assert postgres.execute(
            "SELECT count(*) FROM pg_namespace WHERE nspname = 'no_such_schema'", fetch=True
        ) == [(0,)]


def test_a_backend_killed_mid_insert_leaves_no_row_and_a_usable_table(postgres, pg_schema, writer):
    writer.write([{"n": 0, "slow": False}])
    q = sql.Identifier(pg_schema)
    postgres.execute(
        sql.SQL(
            "CREATE FUNCTION {}.slow_row() RETURNS trigger LANGUAGE plpgsql AS $$"
            " BEGIN IF NEW.slow THEN PERFORM pg_sleep(30); END IF; RETURN NEW; END $$"
        ).format(q)
    )
    postgres.execute(
        sql.SQL(
            "CREATE TRIGGER slow BEFORE INSERT ON {}.items FOR EACH ROW EXECUTE FUNCTION {}.slow_row()"
        ).format(q, q)
    )
    killed: list[Any] = []

    def kill_the_sleeping_backend() -> None:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not killed:
            killed.extend(
                postgres.execute(
                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                    " WHERE wait_event = 'PgSleep' AND query LIKE '%INSERT INTO%'",
                    fetch=True,
                )
            )
            time.sleep(0.05)

    killer = threading.Thread(target=kill_the_sleeping_backend)
    killer.start()
    batch = [{"n": i, "slow": i == 150} for i in range(1, 201)]  # the first page of 100 is already sent
    try:
        with pytest.raises(
            DatabaseError, match=r"^Database write operation failed: Batch insert failed: "
        ) as caught:
            writer.write(batch)
    finally:
        killer.join()
    assert killed == [(True,)]
    assert isinstance(caught.value.__cause__.__cause__, psycopg2.OperationalError)
    assert writer._connection is None
    assert [r["n"] for r in rows(postgres, pg_schema)] == [0]
    assert writer.write([{"n": 201, "slow": False}]) == 1


def test_a_first_record_that_is_no_plain_map_is_reported_as_database_error(writer):
    with pytest.raises(
        DatabaseError, match=r"^Database write operation failed: sample_record must be dict, not"
    ) as e:
        writer.write([OrderedDict(a=1)])
    assert isinstance(e.value.__cause__, TypeError)
    assert writer._connection is None


def test_connection_handling(postgres, pg_schema, log_records):
    adapter = PostgreSQLAdapter(postgres.config("items", pg_schema))
    assert isinstance(adapter, DatabaseAdapter) and adapter._connection is None
    adapter.close()  # nothing held: nothing happens
    assert log_records == []
    adapter._connect()
    assert adapter._connection.closed == 0
    adapter.close()
    adapter.close()
    assert messages(log_records).count("PostgreSQL connection closed") == 1
    assert adapter.write([]) == 0 and messages(log_records)[-1] == "No data to write"
    # Construction never connects: a target that cannot be reached still builds.
    PostgreSQLAdapter(postgres.config("items", pg_schema, port=1))


def test_without_the_driver_the_module_loads_and_constructors_refuse():
    code = (
        "import sys\n"
        "class NoDriver:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'psycopg2':\n"
        "            raise ModuleNotFoundError(f'No module named {name!r}', name=name)\n"
        "sys.meta_path.insert(0, NoDriver())\n"
        "from tarnwick.writer.adapters import postgresql as m\n"
        "print(m.PSYCOPG2_AVAILABLE, m.sql, m.execute_values)\n"
        "for cls in (m.PostgreSQLAdapter, m.PostgreSQLCacheAdapter):\n"
        "    try:\n"
        "        cls(None)\n"
        "    except ImportError as error:\n"
        "        print(type(error).__name__, error)\n"
    )
    text = (
        "ImportError psycopg2 is required for PostgreSQL support. Install it with: "
        "pip install psycopg2-binary"
    )
    assert run_python(code).stdout.splitlines() == ["False None None", text, text]
    assert postgresql.PSYCOPG2_AVAILABLE is True


# --- bad input ---------------------------------------------------------------------------------------------


class RecordList(list):
    pass


BAD_INPUT = [
    ("write-none", lambda a: a.write(None), "result must be list, not NoneType"),
    ("write-tuple", lambda a: a.write(({"a": 1},)), "result must be list, not tuple"),
    ("write-list-subclass", lambda a: a.write(RecordList([{"a": 1}])), "result must be list, not RecordList"),
    ("dedup-tuple", lambda a: a._remove_duplicates(({"a": 1},), None), "data must be list, not tuple"),
    ("db-dedup-tuple", lambda a: a._remove_db_duplicates(({"a": 1},), None), "data must be list, not tuple"),
    ("insert-subclass", lambda a: a._insert_batch(RecordList()), "data must be list, not RecordList"),
    ("schema-not-map", lambda a: a._ensure_schema([("a", 1)]), "sample_record must be dict, not list"),
    (
        "schema-map-subclass",
        lambda a: a._ensure_schema(OrderedDict()),
        "sample_record must be dict, not collections.OrderedDict",
    ),
    ("create-not-map", lambda a: a._create_table(None, None), "sample_record must be dict, not NoneType"),
    ("align-not-map", lambda a: a._add_missing_columns(None, 1), "sample_record must be dict, not int"),
]


@pytest.mark.parametrize(("call", "message"), [c[1:] for c in BAD_INPUT], ids=[c[0] for c in BAD_INPUT])
def test_bad_input_is_refused_before_any_log_line_or_connection(postgres, log_records, call, message):
    adapter = PostgreSQLAdapter(postgres.config("items", port=1))  # nothing listens there
    with pytest.raises(TypeError, match=f"^{message}$"):
        call(adapter)
    assert log_records == [] and adapter._connection is None
