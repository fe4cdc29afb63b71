"""Database configuration records: defaults, validation order and texts, the connection string."""

from __future__ import annotations

import dataclasses
import inspect
from urllib.parse import unquote, urlsplit

import pytest

from tarnwick.config import DatabaseConfig, MySQLConfig, PostgreSQLConfig, SQLiteConfig

REQUIRED = {"host": "db.local", "password": "pw", "db": "shop", "table": "items"}


def test_defaults_and_field_order():
    config = PostgreSQLConfig("db.local", "pw", "shop", "items")
    assert (config.port, config.user, config.schema) == (5432, "postgres", "public")
    assert [f.name for f in dataclasses.fields(config)] == [
        "host", "password", "db", "table", "port", "user", "schema",
    ]  # fmt: skip
    assert config.connection_string == "postgresql://postgres:pw@db.local:5432/shop"
    assert PostgreSQLConfig(**REQUIRED) == config
    assert isinstance(config, DatabaseConfig)


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"host": "", "db": ""}, "host is required"),
        ({"host": None}, "host is required"),
        ({"db": "", "table": "", "password": ""}, "db (database name) is required"),
        ({"table": "", "password": ""}, "table is required"),
        ({"password": ""}, "password is required"),
        ({"password": None}, "password is required"),
        ({"port": 0}, "port must be between 1 and 65535"),
        ({"port": -1}, "port must be between 1 and 65535"),
        ({"port": 65536}, "port must be between 1 and 65535"),
    ],
    ids=["host-before-db", "host-none", "db-before-table", "table-before-password", "password",
         "password-none",
         "port-0", "port-negative", "port-65536"],
)  # fmt: skip
def test_validation_order_and_texts(changes, message):
    with pytest.raises(ValueError, match=f"^{message.replace('(', '[(]').replace(')', '[)]')}$"):
        PostgreSQLConfig(**{**REQUIRED, **changes})


@pytest.mark.parametrize("changes", [{"port": 1}, {"port": 65535}, {"user": ""}, {"schema": ""}], ids=str)
def test_accepted_edges(changes):
    PostgreSQLConfig(**{**REQUIRED, **changes}).validate()


def test_later_changes_are_validated_only_on_request():
    config = PostgreSQLConfig(**REQUIRED)
    config.port = 0  # no check on assignment
    with pytest.raises(ValueError, match="port must be between 1 and 65535"):
        config.validate()


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        ({"user": "u@x", "password": "p@:/?#%", "db": "a/b"}, "postgresql://u%40x:p%40%3A%2F%3F%23%25@db.local:5432/a%2Fb"),
        ({"host": "::1", "port": 6543}, "postgresql://postgres:pw@[::1]:6543/shop"),
        ({"host": "[::1]"}, "postgresql://postgres:pw@[::1]:5432/shop"),
    ],
    ids=["reserved-characters", "ipv6-bracketed", "ipv6-already-bracketed"],
)  # fmt: skip
def test_connection_string(fields, expected):
    assert PostgreSQLConfig(**{**REQUIRED, **fields}).connection_string == expected


def test_reserved_characters_parse_back_unchanged():
    password, user, db = "p@:/?#%25 x", "app:user", "shop/eu?"
    parts = urlsplit(
        PostgreSQLConfig(**{**REQUIRED, "password": password, "user": user, "db": db}).connection_string
    )
    assert (unquote(parts.password), unquote(parts.username), unquote(parts.path[1:])) == (password, user, db)
    assert (parts.hostname, parts.port, parts.query, parts.fragment) == ("db.local", 5432, "", "")


@pytest.mark.parametrize(
    "make",
    [lambda: PostgreSQLConfig(**REQUIRED), lambda: MySQLConfig("h", "p", "d", "t")],
    ids=["pg", "mysql"],
)
def test_text_forms_never_show_the_password(make):
    config = make()
    config.password = "s3cr3t-pw"
    for shown in (repr(config), str(config), f"{config}"):
        assert "s3cr3t" not in shown and "password='***'" in shown
    assert repr(config).startswith(type(config).__name__ + "(host='")


@pytest.mark.parametrize(
    ("make", "text"),
    [
        (lambda: MySQLConfig("h", "", "", ""), "MySQL support is not implemented yet"),
        (lambda: SQLiteConfig(None, 5), "SQLite support is not implemented yet"),
    ],
    ids=["mysql", "sqlite"],
)
def test_placeholders_build_from_anything_and_refuse_every_operation(make, text):
    config = make()
    with pytest.raises(NotImplementedError, match=text):
        config.validate()
    with pytest.raises(NotImplementedError, match=text):
        _ = config.connection_string


def test_placeholder_fields_and_defaults():
    assert (MySQLConfig("h", "pw", "d", "t").port, MySQLConfig("h", "pw", "d", "t").user) == (3306, "root")
    assert not hasattr(MySQLConfig("h", "pw", "d", "t"), "schema")
    assert [f.name for f in dataclasses.fields(SQLiteConfig)] == ["db_path", "table"]


def test_base_is_abstract_with_both_operations():
    assert inspect.isabstract(DatabaseConfig)
    assert DatabaseConfig.__abstractmethods__ == frozenset({"connection_string", "validate"})
    with pytest.raises(TypeError):
        DatabaseConfig()
    assert not inspect.isabstract(PostgreSQLConfig)
