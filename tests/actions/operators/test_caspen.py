"""The shallow list extractor: field heuristics, parameters, storing and failures, and its action record."""

from __future__ import annotations

import pytest

from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.actions.operators import caspen

TITLE = caspen.FIELD_SELECTORS["title"]
COVER = caspen.FIELD_SELECTORS["cover"]
DEFAULT = caspen.DEFAULT_TEXT_SELECTORS


@pytest.mark.parametrize(
    ("name", "kind", "canonical", "selectors"),
    [
        ("title", "text", "title", TITLE),
        ("Image", "cover", "cover", COVER),
        ("IMG", "cover", "cover", COVER),
        ("thumbnail", "cover", "cover", COVER),
        ("url", "link", "link", []),
        ("sku", "sku", "sku", []),
        ("Price", "text", "price", caspen.FIELD_SELECTORS["price"]),
        ("rating", "text", "rating", DEFAULT),
        ("div.price", "text", "div.price", DEFAULT),
        ("img.cover", "text", "img.cover", DEFAULT),
        ("a.title", "text", "a.title", DEFAULT),
        ("a .name", "text", "a .name", DEFAULT),
        (".price", "css_text", None, [".price"]),
        ("div.card .price", "css_text", None, ["div.card .price"]),
        (".cover img", "css_src", None, [".cover img"]),
        ("div > img", "css_src", None, ["div > img"]),
        ("[data-image]", "css_src", None, ["[data-image]"]),
        ("[data-src]", "css_text", None, ["[data-src]"]),
        ("a[href*='item']", "css_href", None, ["a[href*='item']"]),
        ("a > span", "css_href", None, ["a > span"]),
        (".card .link", "css_href", None, [".card .link"]),
        ("#Main .IMG", "css_src", None, ["#Main .IMG"]),
        ("..", "css_text", None, [".."]),
        (".", "text", ".", DEFAULT),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_field_names_become_specs(name, kind, canonical, selectors):
    [spec] = caspen._normalize_fields([name])
    assert spec == {"idx": 0, "key": name, "canonical": canonical, "selectors": selectors, "kind": kind}
    assert caspen._is_css_selector(name) is (canonical is None)


def test_defaults_and_default_text_candidates_order():
    assert caspen.DEFAULT_TEXT_SELECTORS[-2:] == ["p", "span"] and TITLE[-2:] == ["span", "p"]
    assert len(caspen.FIELD_ALIASES) == 17 and len(caspen.AUTO_ITEM_SELECTORS) == 13
    assert caspen.AUTO_ITEM_SELECTORS[0] == "article[data-testid='productTile']"
    assert caspen.AUTO_ITEM_SELECTORS[-1] == "div[class*='grid-item']"
    assert [s["idx"] for s in caspen._normalize_fields(["title", "title", "x"])] == [0, 1, 2]


@pytest.mark.parametrize(
    ("selector", "kind"),
    [
        ("IMG.x", "src"),
        ("[data-IMAGE]", "src"),
        ("x[src]", "src"),
        ("A[x]", "href"),
        ("a b", "href"),
        ("ab", "text"),
    ],
)
def test_css_extract_type_ignores_case(selector, kind):
    assert caspen._infer_css_extract_type(selector) == kind


def test_action_record():
    [spec] = caspen.CASPEN_SPECS
    assert isinstance(spec, ActionSpec)
    assert spec.name == "op_list_shallow" and spec.handler is caspen.op_list_shallow and spec.expose_to_llm
    assert spec.description == (
        "CORE – Shallow caspen (no detail visit).\n"
        "Use for product/article/video cards when list-page fields are enough."
    )
    assert list(spec.params_schema.items()) == [
        ("fields?", "list[str]"),
        ("item_selector?", "str"),
        ("item_limit?", "int"),
        ("as?", "str"),
        ("append?", "bool"),
        ("verify_only?", "bool"),
    ]


@pytest.mark.parametrize(
    ("params", "error"),
    [
        (None, TypeError),
        ([("fields", ["title"])], TypeError),
        ({"fields": None}, TypeError),
        ({"fields": 3}, TypeError),
        ({"fields": "title"}, TypeError),
        ({"item_selector": 5}, TypeError),
        ({"item_selector": ["li"]}, TypeError),
        ({"item_limit": None}, TypeError),
        ({"item_limit": "ten"}, ValueError),
        ({"item_limit": "2.5"}, ValueError),
    ],
    ids=[
        "no-map",
        "pairs",
        "fields-none",
        "fields-number",
        "fields-text",
        "selector-number",
        "selector-list",
        "limit-none",
        "limit-word",
        "limit-decimal-text",
    ],
)
def test_bad_parameters_raise_before_anything_runs(log_records, params, error):
    ctx = ExecContext(scratchpad={"child_pages": ["kept"]})
    with pytest.raises(error):
        caspen.op_list_shallow(ctx, params)
    assert log_records == [] and ctx.scratchpad == {"child_pages": ["kept"]}


# An ExecContext without a browser fails at the evaluation, as a closed adapter would.
@pytest.mark.parametrize(
    ("params", "stored"),
    [
        ({}, []),
        ({"append": True}, ["earlier", "rounds"]),
        ({"append": True, "verify_only": True}, ["earlier", "rounds"]),
        ({"verify_only": True}, ["earlier", "rounds"]),
    ],
    ids=["replace", "append-keeps-earlier-rounds", "verify-append", "verify"],
)
def test_a_failed_run_is_reported_and_keeps_earlier_rounds(log_records, params, stored):
    ctx = ExecContext(scratchpad={"items": ["earlier", "rounds"]})
    result = caspen.op_list_shallow(ctx, {**params, "as": "items"})
    assert result == {
        "ok": False,
        "error": "'NoneType' object has no attribute 'eval_js'",
        "extracted": 0,
        "as": "items",
    }
    assert ctx.scratchpad == {"items": stored}
    assert (log_records[-1]["level"].name, log_records[-1]["message"]) == (
        "ERROR",
        "[op_list_shallow] failed: 'NoneType' object has no attribute 'eval_js'",
    )
