"""The parser contract and target schemas: plain bases, and light normalisation of rows."""

from __future__ import annotations

from typing import Any

import pytest

from tarnwick.parser.base import Page, ParseOptions, Parser
from tarnwick.parser.schema import FieldSpec, Schema


def test_bases_are_plain_and_the_contract_is_abstract():
    assert ParseOptions() == ParseOptions(dedupe_on=None, post_hook=None)
    assert Page == dict[str, Any]
    sub = type("P", (Parser,), {})
    with pytest.raises(NotImplementedError):
        sub().parse([{"url": "u"}], what="x", schema=None, extra=1)


def test_from_types_and_fresh_defaults():
    schema = Schema.from_types({"title": "str", "price": "float"})
    assert list(schema.fields) == ["title", "price"]
    assert schema.fields["price"] == FieldSpec(ftype="float", required=False, description="")
    assert Schema().fields == {} and Schema().fields is not Schema().fields


@pytest.mark.parametrize(
    ("ftype", "value", "expected"),
    [
        ("str", 12, "12"),
        ("str", "x", "x"),
        ("str", None, ""),
        ("int", " 1,234 ", 1234),
        ("int", "7.0", 7),
        ("int", "7.5", "7.5"),
        ("int", 3.0, 3),
        ("int", "many", "many"),
        ("int", "1e999", "1e999"),
        ("int", "1.299,00", 1299),
        ("int", " -7,0 ", -7),
        ("int", "1,234,567", 1234567),
        ("int", "89,50", "89,50"),
        ("int", "1,299.50", "1,299.50"),
        ("float", "49.5", 49.5),
        ("float", "1.299", 1.299),
        ("float", 2, 2.0),
        ("float", "€ 49", "€ 49"),
        ("float", "89,50", 89.5),
        ("float", "0,5", 0.5),
        ("float", " -1,5 ", -1.5),
        ("float", "1.299,50", 1299.5),
        ("float", "1,299.50", 1299.5),
        ("float", "1,299", 1299.0),
        ("float", "1,234,567", 1234567.0),
        ("float", "€ 89,50", "€ 89,50"),
        ("float", "1,2.3,4", "1,2.3,4"),
        ("bool", "yes", True),
        ("bool", "否", False),
        ("bool", 1, True),
        ("bool", "maybe", "maybe"),
        ("list", None, []),
        ("list", "a", ["a"]),
        ("list[str]", ("a", 2), ["a", "2"]),
        ("list[int]", ["1", "x"], [1, "x"]),
        ("date", {"y": 1}, {"y": 1}),
    ],
    ids=lambda v: repr(v),
)
def test_normalize_coerces_lightly(ftype, value, expected):
    row = {} if value is None else {"f": value}
    assert Schema(fields={"f": FieldSpec(ftype=ftype)}).normalize(row) == {"f": expected}


def test_normalize_orders_drops_extras_and_copies_without_fields():
    schema = Schema(fields={"b": FieldSpec(required=True), "a": FieldSpec()})
    assert list(schema.normalize({"a": 1, "x": 2})) == ["b", "a"]
    assert schema.normalize({"a": 1, "x": 2}) == {"b": "", "a": "1"}
    row = {"x": [1]}
    copy = Schema().normalize(row)
    assert copy == row and copy is not row
