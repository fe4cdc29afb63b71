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
        # JSON can carry a lone surrogate into a plan's field names.
        ("Note\ud800", "text", "note\ud800", DEFAULT),
        (".note\ud800 img", "css_src", None, [".note\ud800 img"]),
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


# ---------------------------------------------------------------------------------------------------------
# On real pages


@pytest.fixture
def page(dorvane, site_server):
    """Opens a fixture page of the caspen site and gives the ExecContext over the browser."""

    def open_page(name: str) -> ExecContext:
        dorvane.goto(site_server.url(f"/caspen/{name}"))
        return ExecContext(browser=dorvane)

    return open_page


def test_automatic_cards_and_default_fields(page, site_server, log_records):
    ctx = page("cards.html")
    result = caspen.op_list_shallow(ctx, {})
    # The product cards come before the navigation's list items in the automatic order; the framed
    # card is not part of the page's own document.
    assert result == {
        "ok": True,
        "extracted": 5,
        "as": "child_pages",
        "matched_selector": "div[class*='product-card']",
    }
    url = site_server.url
    assert ctx.scratchpad["child_pages"] == [
        {
            "index": 0,
            "title": "Oak chair",
            "cover": url("/caspen/img/chair.png"),
            "link": url("/caspen/item/1"),
        },
        # The empty card 1 is dropped; the placeholder is taken when only a candidate image has it.
        {"index": 2, "title": "Lamp", "cover": url("/caspen/img/placeholder.png"), "link": ""},
        # An empty title element falls through to the next candidate; background addresses stay as written.
        {"index": 3, "title": "Desk", "cover": "/caspen/img/poster.jpg", "link": ""},
        {"index": 4, "title": "x" * 300 + "…", "cover": "", "link": ""},
        {"index": 5, "title": "y" * 300, "cover": "", "link": ""},
    ]
    assert log_records[-1]["message"] == "[op_list_shallow] extracted=5 matched=div[class*='product-card']"


def test_named_fields_and_aliases(page, site_server):
    ctx = page("cards.html")
    params = {"item_selector": "div.product-card", "fields": ["  price ", "shop", "sku", "Image", 7, " "]}
    caspen.op_list_shallow(ctx, {**params, "item_limit": 4, "as": "cards"})
    assert ctx.scratchpad["cards"] == [
        {
            "index": 0,
            "price": "€ 49",
            "shop": "Nordhus",
            "sku": "SKU-1",
            "Image": site_server.url("/caspen/img/chair.png"),
        },
        {
            "index": 2,
            "price": "",
            "shop": "",
            "sku": "",
            "Image": site_server.url("/caspen/img/placeholder.png"),
        },
        {"index": 3, "price": "€ 120", "shop": "", "sku": "", "Image": "/caspen/img/poster.jpg"},
    ]


def test_raw_selector_fields(page, site_server):
    ctx = page("fields.html")
    fields = [".link", ".media-img", "sku", ".sku-code", "link", "[class*='label']"]
    caspen.op_list_shallow(ctx, {"item_selector": "li.row", "fields": fields})
    url = site_server.url
    rows = [[r[f] for f in fields] for r in ctx.scratchpad["child_pages"]]
    assert rows == [
        [url("/caspen/item/7"), url("/caspen/img/seven.png"), "ID-7", "S 7", url("/caspen/item/7"), "Seven"],
        ["/caspen/from-data-href", "/caspen/img/bg.jpg", "S8", "S8", "", ""],
        ["/caspen/from-data-url", "", "", "", "", ""],
        [url("/caspen/inner"), url("/caspen/img/own.png"), "", "", url("/caspen/inner"), ""],
        ["z" * 200, "", "", "", "", ""],
    ]


def test_a_card_that_is_a_link_and_holds_none_gives_its_own_address(page, site_server):
    ctx = page("fields.html")
    caspen.op_list_shallow(ctx, {"item_selector": "a.tile", "fields": ["link", "[class*='label']"]})
    assert ctx.scratchpad["child_pages"] == [
        {"index": 0, "link": site_server.url("/caspen/tile"), "[class*='label']": "A tile that is a link"}
    ]


def test_any_field_name_is_a_record_key(page):
    ctx = page("cards.html")
    fields = ["  title  ", "__proto__", "名前", 'say "hi" \\ now']
    caspen.op_list_shallow(ctx, {"item_selector": "div.product-card", "fields": fields, "item_limit": 1})
    [record] = ctx.scratchpad["child_pages"]
    assert record == {
        "index": 0,
        "title": "Oak chair",
        "__proto__": "Oak chair",
        "名前": "Oak chair",
        fields[3]: "Oak chair",
    }


def test_a_field_named_index_replaces_the_position_and_is_not_a_value(page):
    ctx = page("cards.html")
    caspen.op_list_shallow(ctx, {"item_selector": "div.product-card", "fields": ["index", "price"]})
    assert ctx.scratchpad["child_pages"] == [
        {"index": "Oak chair", "price": "€ 49"},
        {"index": "Desk", "price": "€ 120"},
    ]


@pytest.mark.parametrize(
    ("params", "extracted", "matched"),
    [
        ({"item_limit": 0}, 0, "div[class*='product-card']"),
        ({"item_limit": -1}, 0, "div[class*='product-card']"),
        ({"item_limit": "2"}, 1, "div[class*='product-card']"),
        ({"item_limit": 3.9}, 2, "div[class*='product-card']"),
        ({"item_selector": "section.none"}, 0, None),
        ({"item_selector": ""}, 5, "div[class*='product-card']"),
    ],
    ids=[
        "limit-zero",
        "limit-negative",
        "limit-text",
        "limit-fraction",
        "selector-matches-nothing",
        "selector-empty",
    ],
)
def test_limits_and_selectors(page, log_records, params, extracted, matched):
    ctx = page("cards.html")
    ctx.scratchpad["child_pages"] = ["stale"]
    result = caspen.op_list_shallow(ctx, params)
    assert (result["extracted"], result["matched_selector"]) == (extracted, matched)
    assert len(ctx.scratchpad["child_pages"]) == extracted
    assert log_records[-1]["message"] == f"[op_list_shallow] extracted={extracted} matched={matched}"


def test_verify_only_reports_samples_and_writes_nothing(page, log_records):
    ctx = page("cards.html")
    ctx.scratchpad["child_pages"] = ["earlier"]
    result = caspen.op_list_shallow(
        ctx, {"item_selector": "nav li, div.product-card", "append": True, "verify_only": True}
    )
    assert result["extracted"] == 7 and result["verify_only"] is True
    assert [s["index"] for s in result["samples"]] == [0, 1, 2, 4, 5]
    assert list(result) == ["ok", "extracted", "as", "matched_selector", "samples", "verify_only"]
    assert ctx.scratchpad == {"child_pages": ["earlier"]}
    assert (
        log_records[-1]["message"]
        == "[op_list_shallow] verify_only extracted=7 matched=nav li, div.product-card"
    )


def test_rounds_append_and_a_failing_round_keeps_them(page):
    ctx = page("fields.html")
    ctx.scratchpad["rounds"] = {"seed": 1}
    first = caspen.op_list_shallow(
        ctx, {"item_selector": "li.row", "fields": [".link"], "as": "rounds", "append": True}
    )
    assert first["extracted"] == 5 and len(ctx.scratchpad["rounds"]) == 6
    ctx = ExecContext(browser=ctx.browser, scratchpad=ctx.scratchpad)
    page("cards.html")
    caspen.op_list_shallow(ctx, {"as": "rounds", "append": True})
    gathered = ctx.scratchpad["rounds"]
    assert gathered[0] == {"seed": 1} and len(gathered) == 11

    failed = caspen.op_list_shallow(ctx, {"item_selector": "li[", "as": "rounds", "append": True})
    assert failed["ok"] is False and "li[" in failed["error"] and failed["extracted"] == 0
    assert ctx.scratchpad["rounds"] == gathered


def test_an_invalid_raw_selector_field_fails_the_script(page):
    ctx = page("cards.html")
    result = caspen.op_list_shallow(ctx, {"fields": ["title", "a["]})
    assert result["ok"] is False and "a[" in result["error"]
    assert ctx.scratchpad["child_pages"] == []


def test_a_key_that_cannot_hold_the_records_is_refused_by_name():
    with pytest.raises(TypeError, match=r"^as must be a hashable key, not list$"):
        caspen.op_list_shallow(ExecContext(), {"as": ["child_pages"]})
