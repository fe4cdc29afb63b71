"""The list-field adapter: the mapping table, the selector and fuzzy rules, and what is kept or dropped."""

from __future__ import annotations

from typing import ClassVar

import pytest

from tarnwick.parser.mopsel import ListFieldAdapter

IMAGE, TITLE, LINK, PRICE, SHOP, SKU, DESC, AUTHOR, LIKES = (
    "图片链接",
    "标题",
    "详情链接",
    "价格",
    "店铺",
    "SKU",
    "描述",
    "作者",
    "点赞数",
)

MAPPING = [
    *[
        (k, IMAGE)
        for k in ("cover", "image", "image_link", "image_url", "img", "pic", "picture", "thumbnail")
    ],
    *[(k, TITLE) for k in ("title", "name", "title_text")],
    *[(k, LINK) for k in ("link", "url", "href")],
    *[(k, PRICE) for k in ("price", "amount")],
    *[(k, SHOP) for k in ("shop", "store", "shop_name")],
    *[(k, SKU) for k in ("sku", "product_id")],
    *[(k, DESC) for k in ("desc", "description", "summary")],
    *[(k, AUTHOR) for k in ("author", "user")],
    *[(k, LIKES) for k in ("likes", "like_count")],
]


def adapt_key(key: str) -> dict:
    [record] = ListFieldAdapter.adapt([{key: "v"}])
    return record


def test_mapping_table_in_order():
    assert list(ListFieldAdapter.FIELD_MAPPING.items()) == MAPPING


@pytest.mark.parametrize(("key", "standard"), [*MAPPING, ("Title", TITLE), ("SHOP_NAME", SHOP)])
def test_every_table_entry_maps_also_in_capitals(key, standard):
    assert adapt_key(key) == {standard: "v"}


@pytest.mark.parametrize(
    ("key", "expected"),
    [
        # selectors
        ("img[src]", IMAGE),
        ("div > .image", IMAGE),
        ("a[href]", TITLE),
        ("a[data-x]", TITLE),
        ("a[href*='detail']", LINK),
        (".product-link", LINK),
        ("#url-box", LINK),
        ("div.card.price", PRICE),
        (".money", PRICE),
        (".product-title", TITLE),
        ("#shop-name", TITLE),
        (".h1", TITLE),
        (".merchant", SHOP),
        ("[data-sku]", SKU),
        (".product-id", SKU),
        (".intro", DESC),
        (".summary", DESC),
        (".author", ".author"),
        (".x", ".x"),
        # plain names through the fuzzy rules
        ("span.price", PRICE),
        ("store_name", TITLE),
        ("topic", IMAGE),
        ("detail_url", LINK),
        ("sku_code", SKU),
        ("long_desc", DESC),
        ("my_amount", PRICE),
        ("shopkeeper", SHOP),
        (".", "."),
        ("like_num", "like_num"),
        ("Sales_Count", "Sales_Count"),
        ("标题", "标题"),
        ("summary_x", "summary_x"),
    ],
)
def test_selector_and_fuzzy_rules(key, expected):
    assert adapt_key(key) == {expected: "v"}


@pytest.mark.parametrize(
    ("key", "is_selector"),
    [
        ("a[", True),
        ("x]", True),
        ("a>b", True),
        ("x#y", True),
        ("a.b.c", True),
        (".a", True),
        (".", False),
        ("span.price", False),
        ("plain", False),
        ("", False),
    ],
)
def test_selector_test(key, is_selector):
    assert ListFieldAdapter._is_css_selector(key) is is_selector


def test_rules_return_none_when_nothing_fits():
    assert ListFieldAdapter._map_css_to_standard(".author") is None
    assert ListFieldAdapter._fuzzy_match("rating") is None
    assert ListFieldAdapter._map_css_to_standard("A[HREF]") == TITLE


def test_records_keep_order_skip_falsy_and_index_last_value_wins(log_records):
    items = [
        {"index": 3, "title": "Lamp"},
        {
            "title": "first",
            "price": 0,
            "cover": None,
            "name": "second",
            "flag": False,
            "tags": [],
            "x": "kept",
        },
        {"price": 0, "title": "", "cover": None, "meta": {}},
        {"Index": 1, "img[src]": "a.png", "topic": "b.png", "sku": "S1"},
    ]
    before = [dict(r) for r in items]
    out = ListFieldAdapter.adapt(items)
    assert out == [
        {TITLE: "Lamp"},
        {TITLE: "second", "x": "kept"},
        {"Index": 1, IMAGE: "b.png", SKU: "S1"},
    ]
    assert list(out[2]) == ["Index", IMAGE, SKU]
    assert items == before  # the input is never changed
    assert [r["message"] for r in log_records] == [
        "[ListFieldAdapter] Adapted 4 items → 3 records",
        "[ListFieldAdapter] Sample fields: ['标题']",
    ]
    assert all(r["level"].name == "INFO" for r in log_records)


def test_empty_results_and_their_lines(log_records):
    assert ListFieldAdapter.adapt([]) == []
    assert log_records == []
    assert ListFieldAdapter.adapt([{"price": 0}]) == []
    assert [r["message"] for r in log_records] == ["[ListFieldAdapter] Adapted 1 items → 0 records"]


@pytest.mark.parametrize(
    ("items", "error", "match"),
    [
        (None, TypeError, "items"),
        ({"title": "x"}, TypeError, "items"),
        (({"title": "x"},), TypeError, "items"),
        ([None], AttributeError, "items"),
        ([{5: "x"}], AttributeError, "lower"),
    ],
    ids=["none", "map", "tuple", "null-record", "number-key"],
)
def test_bad_input_fails_before_any_line(log_records, items, error, match):
    with pytest.raises(error, match=match):
        ListFieldAdapter.adapt(items)
    assert log_records == []


def test_a_subclass_replaces_one_rule_and_the_table():
    class Shouting(ListFieldAdapter):
        FIELD_MAPPING: ClassVar[dict[str, str]] = {"headline": "标题"}

        @classmethod
        def _fuzzy_match(cls, field_name):
            return field_name.upper()

    assert Shouting.adapt([{"headline": "h", "title": "t", ".price": "1", ".zzz": 2}]) == [
        {"标题": "h", "TITLE": "t", "价格": "1", ".ZZZ": 2}
    ]
