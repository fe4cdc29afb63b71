"""Link and item collection and link filtering on the links fixture site, through real Chromium."""

from __future__ import annotations

import copy
from typing import Any

import pytest

from support.links_site import (
    DETAIL1,
    FRAMED,
    HOME,
    IMG,
    ITEM1,
    ITEM2,
    LINKS_HOST,
    MOBILE,
    OTHER,
    REVIEWS,
    RecordingBrowser,
    fill,
)
from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.operators import collect
from tarnwick.actions.operators import utils as host_utils
from tarnwick.actions.registry import ActionRegistry

SAME_SITE = [HOME, ITEM1, ITEM2, REVIEWS, IMG, MOBILE]

RECORD1 = {
    "link": ITEM1,
    "attrs": {"data-sku": "SKU-1"},
    "texts": {".price": "10 EUR", ".note": ""},
    "rawText": "Item one 10 EUR",
}
RECORD2 = {
    "link": ITEM2,
    "attrs": {"data-sku": "SKU-2"},
    "texts": {".price": "20 EUR"},
    "rawText": "Item two 20 EUR",
}
RECORD4 = {"link": "", "attrs": {"data-sku": "SKU-4"}, "texts": {}, "rawText": "No link"}
ITEM_FIELDS = {
    "item_selector": "div.item",
    "attrs": ["data-sku"],
    "text_selectors": [".price", ".note", "span["],
}


def plain(link: str, text: str) -> dict[str, Any]:
    return {"link": link, "attrs": {}, "texts": {}, "rawText": text}


def links_result(count: int, key: str = "links") -> dict[str, Any]:
    return {"mode": "links", "count": count, "as": key}


def items_result(count: int, links: int, key: str = "items", links_key: str = "links") -> dict[str, Any]:
    return {"mode": "items", "count": count, "as": key, "links": links, "links_as": links_key}


# (params, scratchpad before, scratchpad after, result)
COLLECT_CASES = {
    "links-default-registrable": ({}, {}, {"links": SAME_SITE}, links_result(6)),
    "links-exact-host": (
        {"host_mode": "exact"},
        {},
        {"links": [HOME, ITEM1, ITEM2, REVIEWS]},
        links_result(4),
    ),
    "links-prefix-host": (
        {"host_mode": "prefix"},
        {},
        {"links": [HOME, ITEM1, ITEM2, REVIEWS, MOBILE]},
        links_result(5),
    ),
    "links-any-host": ({"same_host_only": False}, {}, {"links": [*SAME_SITE, OTHER]}, links_result(7)),
    "flag-text-false-is-true": ({"same_host_only": "false"}, {}, {"links": SAME_SITE}, links_result(6)),
    "require-substrings": (
        {"same_host_only": 0, "require_substring": "item-1| r3 "},
        {},
        {"links": [ITEM1, OTHER]},
        links_result(2),
    ),
    "require-regex": (
        {"same_host_only": None, "require_substring": r"regex:/r\d$"},
        {},
        {"links": [IMG, MOBILE, OTHER]},
        links_result(3),
    ),
    "dedupe-off-keeps-two-texts-of-one-address": (
        {"host_mode": "exact", "dedupe": False},
        {},
        {"links": [HOME, ITEM1, ITEM2, ITEM2, REVIEWS]},
        links_result(5),
    ),
    "max-3": ({"max_items": 3}, {}, {"links": SAME_SITE[:3]}, links_result(3)),
    "max-text-3": ({"max_items": "3"}, {}, {"links": SAME_SITE[:3]}, links_result(3)),
    "max-0-no-limit": ({"max_items": 0}, {}, {"links": SAME_SITE}, links_result(6)),
    "max-negative-keeps-one": ({"max_items": -1}, {}, {"links": [HOME]}, links_result(1)),
    "containers-in-alternative-order": (
        {"list_selector": "div.item||li.result"},
        {},
        {"links": [ITEM1, ITEM2, REVIEWS, IMG, MOBILE]},
        links_result(5),
    ),
    "attr-data-url-own-then-anchor-href": (
        {"item_selector": "div.item", "attr": "data-url", "mode": "links"},
        {},
        {"links": [DETAIL1, ITEM1, ITEM2, REVIEWS]},
        links_result(4),
    ),
    "link-selector-root-fallback": (
        {"item_selector": "p.none", "link_selector": "a.title"},
        {},
        {"links": [ITEM1, ITEM2]},
        links_result(2),
    ),
    "same-origin-frame": (
        {"item_selector": "div.item", "iframe_selector": "#same"},
        {},
        {"links": [FRAMED]},
        links_result(1),
    ),
    "cross-origin-frame-reads-the-page": (
        {"item_selector": "div.item", "iframe_selector": "#cross"},
        {},
        {"links": [ITEM1, ITEM2, REVIEWS]},
        links_result(3),
    ),
    "append-onto-list": (
        {"item_selector": "div.item", "append": 1, "as": "found"},
        {"found": ["x"]},
        {"found": ["x", ITEM1, ITEM2, REVIEWS]},
        links_result(3, "found"),
    ),
    "append-onto-single-text": (
        {"item_selector": "div.item", "append": True},
        {"links": "x"},
        {"links": ["x", ITEM1, ITEM2, REVIEWS]},
        links_result(3),
    ),
    "verify-only-stores-nothing": (
        {"verify_only": "yes"},
        {"links": ["x"]},
        {"links": ["x"]},
        {**links_result(6), "samples": SAME_SITE[:5], "verify_only": True},
    ),
    "nothing-found-takes-the-items-path": (
        {"item_selector": "p.none", "link_selector": "a", "allow_root_fallback": False, "as": "found"},
        {},
        {"found": [], "links": []},
        items_result(0, 0, "found"),
    ),
    "items-auto-with-attrs-and-texts": (
        ITEM_FIELDS,
        {},
        {"items": [RECORD1, RECORD2, RECORD4], "links": [ITEM1, ITEM2]},
        items_result(3, 2),
    ),
    "items-dedupe-off": (
        {"item_selector": "div.item", "mode": "items", "dedupe": False},
        {},
        {
            "items": [
                plain(ITEM1, "Item one 10 EUR"),
                plain(ITEM2, "Item two 20 EUR"),
                plain(ITEM2, "Item two again Reviews"),
                plain("", "No link"),
            ],
            "links": [ITEM1, ITEM2, ITEM2],
        },
        items_result(4, 3),
    ),
    "items-anchors-keep-their-own-link": (
        {"item_selector": "a.title", "mode": "items"},
        {},
        {"items": [plain(ITEM1, "Item one"), plain(ITEM2, "Item two")], "links": [ITEM1, ITEM2]},
        items_result(2, 2),
    ),
    "items-node-matching-the-link-selector-gives-its-own-href": (
        {"item_selector": "div.item", "link_selector": "[data-sku], a", "mode": "items"},
        {},
        {
            "items": [
                plain("", "Item one 10 EUR"),
                plain("", "Item two 20 EUR"),
                plain(ITEM2, "Item two again Reviews"),
                plain("", "No link"),
            ],
            "links": [ITEM2],
        },
        items_result(4, 1),
    ),
    "items-host-filter-drops-whole-items": (
        {"item_selector": "li.result", "mode": "items", "same_host_only": True},
        {},
        {"items": [plain(IMG, "Image host"), plain(MOBILE, "Mobile")], "links": [IMG, MOBILE]},
        items_result(2, 2),
    ),
    "items-max-2": (
        {**ITEM_FIELDS, "max_items": 2},
        {},
        {"items": [RECORD1, RECORD2], "links": [ITEM1, ITEM2]},
        items_result(2, 2),
    ),
    "items-append": (
        {**ITEM_FIELDS, "append": True, "max_items": 1},
        {"items": [{"old": 1}], "links": "old"},
        {"items": [{"old": 1}, RECORD1], "links": ["old", ITEM1]},
        items_result(1, 1),
    ),
    "items-as-equal-links-as": (
        {**ITEM_FIELDS, "as": "same", "links_as": "same"},
        {},
        {"same": [ITEM1, ITEM2]},
        items_result(3, 2, "same", "same"),
    ),
    "items-verify-only": (
        {**ITEM_FIELDS, "verify_only": True},
        {},
        {},
        {**items_result(3, 2), "samples": [RECORD1, RECORD2, RECORD4], "verify_only": True},
    ),
}


@pytest.mark.parametrize(
    ("params", "before", "after", "result"), COLLECT_CASES.values(), ids=COLLECT_CASES.keys()
)
def test_collect_links_on_the_fixture(links_page, links_names, params, before, after, result):
    ctx = links_page()
    ctx.scratchpad.update(copy.deepcopy(before))
    assert collect.op_collect_links(ctx, params) == fill(result, **links_names)
    assert ctx.scratchpad == fill(after, **links_names)


class TemplateRecorder(ExecContext):
    """A run context that records the template runs and answers them from a list."""

    def __init__(self, answer: Any, calls: list[Any], url: str = "http://www.shop.test/list/") -> None:
        super().__init__(browser=RecordingBrowser(url=url))
        self.answer = answer
        self.calls = calls

    def run_js_template(self, name: str, params: dict[str, Any]) -> Any:
        self.calls.append(("run_js_template", name, params))
        return self.answer


@pytest.fixture
def call_log(monkeypatch) -> list[Any]:
    """The four host helpers of the collect module, recorded in call order and then run."""
    calls: list[Any] = []
    for name in ("log_operator_start", "parse_require_substring", "get_base_url_and_host", "accept_url"):
        real = getattr(host_utils, name)

        def spy(*args: Any, _name: str = name, _real: Any = real) -> Any:
            calls.append((_name, *args))
            return _real(*args)

        monkeypatch.setattr(collect, name, spy)
    return calls


def test_collect_calls_the_host_in_order_with_the_template_params(call_log):
    ctx = TemplateRecorder(["/a", "https://elsewhere.test/b"], call_log)
    p = {
        "attrs": ["", "  ", 5, " data-sku "],
        "mode": "list",
        "require_substring": "shop|zzz",
        "host_mode": "exact",
    }
    assert collect.op_collect_links(ctx, p) == links_result(1)
    assert ctx.scratchpad == {"links": ["http://www.shop.test/a"]}
    req = (["shop", "zzz"], None)
    assert call_log == [
        ("log_operator_start", "op_collect_links", p),
        ("parse_require_substring", "shop|zzz"),
        ("get_base_url_and_host", ctx),
        (
            "run_js_template",
            "collect_links",
            {
                "item_selector": "a",
                "link_selector": None,
                "attr": "href",
                "attrs": ["", "data-sku"],
                "text_selectors": [],
                "iframe_selector": None,
                "allow_root_fallback": True,
                "max_items": None,
                "mode": "items",
            },
        ),
        ("accept_url", "http://www.shop.test/a", "www.shop.test", False, "exact", *req),
        ("accept_url", "https://elsewhere.test/b", "www.shop.test", False, "exact", *req),
    ]
    assert list(call_log[3][2]) == [
        "item_selector", "link_selector", "attr", "attrs", "text_selectors",
        "iframe_selector", "allow_root_fallback", "max_items", "mode",
    ]  # fmt: skip


@pytest.mark.parametrize(
    ("answer", "stored"),
    [
        ("/one", {"links": ["http://www.shop.test/one"]}),
        (
            [
                " /a ",
                {"href": "/b"},
                {"href": "", "url": "/c"},
                {"href": 5},
                {"url": "  "},
                7,
                None,
                "http://[x",
                "/a",
            ],
            {"links": ["http://www.shop.test/a", "http://www.shop.test/b", "http://www.shop.test/c"]},
        ),
        (
            [{"link": "/a"}, "text after a map", {"link": "http://[x", "rawText": "bad"}, {"link": "/a"}, {}],
            {
                "items": [plain("http://www.shop.test/a", ""), plain("", "bad"), plain("", "")],
                "links": ["http://www.shop.test/a"],
            },
        ),
        (
            {"link": "/solo"},
            {"items": [plain("http://www.shop.test/solo", "")], "links": ["http://www.shop.test/solo"]},
        ),
        (None, {"items": [], "links": []}),
        ({}, {"items": [], "links": []}),
    ],
    ids=["single-text", "mixed-links-form", "items-form", "single-map", "none", "empty-map"],
)
def test_collect_reads_both_answer_forms(answer, stored):
    ctx = TemplateRecorder(answer, [])
    collect.op_collect_links(ctx, {"same_host_only": False})
    assert ctx.scratchpad == stored


def test_accept_url_gets_six_arguments_on_the_fixture(links_page, links_names, call_log):
    ctx = links_page()
    collect.op_collect_links(
        ctx, {"item_selector": "div.item", "same_host_only": "yes", "require_substring": "item"}
    )
    accepts = [c[1:] for c in call_log if c[0] == "accept_url"]
    assert [a[0] for a in accepts] == fill([ITEM1, ITEM2, ITEM2, REVIEWS], **links_names)
    assert {a[1:4] for a in accepts} == {(LINKS_HOST, True, "registrable")}
    assert all(a[4] == ["item"] and a[5] is None for a in accepts)
    assert ctx.scratchpad["links"] == fill([ITEM1, ITEM2], **links_names)


# (params, scratchpad before, scratchpad after, result); the page open is localhost:<port>/links/labels.html
SOURCE = [
    " item-1.html ",
    "   ",
    5,
    {"href": "x"},
    "/a",
    "//other.test/b",
    "mailto:x",
    "./item-1.html",
    "http://[x",
]
LABELS = "{L}/links/"
TWENTY = [f"/p{i}" for i in range(20)]
FILTER_CASES = {
    "default-keys-any-host": (
        {},
        {"links": SOURCE},
        {"links": SOURCE, "filtered_links": [LABELS + "item-1.html", "{L}/a", "http://other.test/b"]},
        {"count": 3, "as": "filtered_links"},
    ),
    "same-host-only": (
        {"same_host_only": True, "dedupe": False},
        {"links": SOURCE},
        {"links": SOURCE, "filtered_links": [LABELS + "item-1.html", "{L}/a", LABELS + "item-1.html"]},
        {"count": 3, "as": "filtered_links"},
    ),
    "require-substring": (
        {"require_substring": "other"},
        {"links": SOURCE},
        {"links": SOURCE, "filtered_links": ["http://other.test/b"]},
        {"count": 1, "as": "filtered_links"},
    ),
    "missing-source": ({"from": "none"}, {}, {"filtered_links": []}, {"count": 0, "as": "filtered_links"}),
    "single-text-source": (
        {"as": "out"},
        {"links": "item-1.html"},
        {"links": "item-1.html", "out": [LABELS + "item-1.html"]},
        {"count": 1, "as": "out"},
    ),
    "item-records-ignored": (
        {"from": "items"},
        {"items": [{"link": "/a"}]},
        {"items": [{"link": "/a"}], "filtered_links": []},
        {"count": 0, "as": "filtered_links"},
    ),
    "as-equal-from-replaces-the-source": (
        {"from": "links", "as": "links"},
        {"links": ["/a", "/a"]},
        {"links": ["{L}/a"]},
        {"count": 1, "as": "links"},
    ),
    "max-5": (
        {"max_items": 5},
        {"links": TWENTY},
        {"links": TWENTY, "filtered_links": ["{L}" + u for u in TWENTY[:5]]},
        {"count": 5, "as": "filtered_links"},
    ),
    "max-0": (
        {"max_items": 0},
        {"links": TWENTY},
        {"links": TWENTY, "filtered_links": ["{L}" + u for u in TWENTY]},
        {"count": 20, "as": "filtered_links"},
    ),
    "max-negative": (
        {"max_items": -1},
        {"links": TWENTY},
        {"links": TWENTY, "filtered_links": ["{L}/p0"]},
        {"count": 1, "as": "filtered_links"},
    ),
}


@pytest.mark.parametrize(
    ("params", "before", "after", "result"), FILTER_CASES.values(), ids=FILTER_CASES.keys()
)
def test_filter_links_against_the_page_open_now(links_page, links_names, params, before, after, result):
    ctx = links_page("labels.html", host="localhost")
    ctx.scratchpad.update(copy.deepcopy(before))
    assert collect.op_filter_links(ctx, params) == fill(result, **links_names)
    assert ctx.scratchpad == fill(after, **links_names)


def test_filter_links_accept_url_arguments(call_log):
    ctx = ExecContext(
        browser=RecordingBrowser(url="https://www.shop.test/list/"), scratchpad={"l": ["a", "/b"]}
    )
    p = {"from": "l", "same_host_only": [1], "host_mode": None, "require_substring": "regex:b$"}
    assert collect.op_filter_links(ctx, p) == {"count": 1, "as": "filtered_links"}
    assert [c[0] for c in call_log] == [
        "log_operator_start",
        "parse_require_substring",
        "get_base_url_and_host",
    ] + ["accept_url"] * 2
    accepted = call_log[-1]
    assert accepted[1:5] == ("https://www.shop.test/b", "www.shop.test", True, None)
    assert accepted[5] == [] and accepted[6].pattern == "b$"
    assert ctx.browser.scripts == []  # no page script of its own


def three_values(*args: Any) -> tuple[str, str, str]:
    return ("http://www.shop.localhost/", "www.shop.localhost", "extra")


COLLECT_BAD = {
    "p-none": (None, TypeError),
    "p-list": ([("mode", "links")], TypeError),
    "item-selector-number": ({"item_selector": 5}, TypeError),
    "list-selector-list": ({"list_selector": ["a"]}, TypeError),
    "attr-number": ({"attr": 5}, TypeError),
    "mode-number": ({"mode": 1}, TypeError),
    "attrs-none": ({"attrs": None}, TypeError),
    "attrs-number": ({"attrs": 3}, TypeError),
    "text-selectors-none": ({"text_selectors": None}, TypeError),
    "max-items-word": ({"max_items": "abc"}, ValueError),
    "invalid-item-selector": ({"item_selector": "div["}, RuntimeError),
    "link-selector-number-reaches-the-page": ({"link_selector": 5}, RuntimeError),
    "regex-invalid": ({"require_substring": "regex:("}, ValueError),
}


@pytest.mark.parametrize(("params", "error"), COLLECT_BAD.values(), ids=COLLECT_BAD.keys())
def test_collect_bad_input_leaves_the_scratchpad(links_page, call_log, params, error):
    ctx = links_page()
    ctx.scratchpad.update({"links": ["keep"], "items": ["keep"]})
    with pytest.raises(error):
        collect.op_collect_links(ctx, params)
    assert ctx.scratchpad == {"links": ["keep"], "items": ["keep"]}
    assert bool(call_log) is isinstance(params, dict)  # refused before the start line


@pytest.mark.parametrize(
    ("helper", "answer"),
    [("get_base_url_and_host", three_values), ("parse_require_substring", lambda s: ([],))],
    ids=["base-three-values", "require-one-value"],
)
@pytest.mark.parametrize(
    "operator", [collect.op_collect_links, collect.op_filter_links], ids=["collect", "filter"]
)
def test_pair_helpers_must_answer_two_values(monkeypatch, operator, helper, answer):
    monkeypatch.setattr(collect, helper, answer)
    ctx = TemplateRecorder(["/a"], [])
    ctx.scratchpad["links"] = ["/a"]
    with pytest.raises(ValueError, match="unpack"):
        operator(ctx, {})
    assert ctx.scratchpad == {"links": ["/a"]}


FILTER_BAD = {
    "p-none": (None, TypeError),
    "from-number": ({"from": 3}, TypeError),
    "max-items-word": ({"max_items": "abc"}, ValueError),
}


@pytest.mark.parametrize(("params", "error"), FILTER_BAD.values(), ids=FILTER_BAD.keys())
def test_filter_bad_input_leaves_the_scratchpad(params, error):
    ctx = ExecContext(browser=RecordingBrowser(), scratchpad={"links": ["/a"]})
    with pytest.raises(error):
        collect.op_filter_links(ctx, params)
    assert ctx.scratchpad == {"links": ["/a"]}


def test_action_records_and_registry():
    first, second = collect.COLLECT_SPECS
    assert all(isinstance(s, ActionSpec) and s.expose_to_llm for s in (first, second))
    assert (first.name, first.handler, second.name, second.handler) == (
        "op_collect_links",
        collect.op_collect_links,
        "op_filter_links",
        collect.op_filter_links,
    )
    assert first.description == (
        "ADVANCED \u2013 Collect links (links mode) or structured items (items mode) from list pages.\n"
        "Prefer op_list_shallow first; use this when finer fields/filters are required."
    )
    assert (
        second.description == "ADVANCED \u2013 Filter/dedupe/limit an existing link list (post-processing)."
    )
    assert list(first.params_schema.items()) == [
        ("item_selector?", "str"), ("list_selector?", "str"), ("mode?", "str"), ("link_selector?", "str"),
        ("attr?", "str"), ("attrs?", "list[str]"), ("text_selectors?", "list[str]"),
        ("iframe_selector?", "str"), ("same_host_only?", "bool"), ("host_mode?", "str"),
        ("require_substring?", "str"), ("max_items?", "int"), ("dedupe?", "bool"),
        ("allow_root_fallback?", "bool"), ("as?", "str"), ("links_as?", "str"),
        ("verify_only?", "bool"), ("append?", "bool"),
    ]  # fmt: skip
    assert list(second.params_schema.items()) == [
        ("from", "str"), ("same_host_only?", "bool"), ("host_mode?", "str"), ("require_substring?", "str"),
        ("dedupe?", "bool"), ("max_items?", "int"), ("as?", "str"),
    ]  # fmt: skip
    registry = ActionRegistry.default()
    assert registry.get("op_collect_links") is first and registry.get("op_filter_links") is second


def test_plan_steps_through_the_executor(links_page, links_names):
    ctx = links_page()
    reports = ActionExecutor().execute(
        [
            {"name": "op_collect_links", "params": {"item_selector": "div.item", "as": "found"}},
            {"name": "op_filter_links", "params": {"from": "found", "host_mode": "exact", "max_items": 2}},
        ],
        ctx,
    )
    assert [r["result"] for r in reports] == [links_result(3, "found"), {"count": 2, "as": "filtered_links"}]
    assert ctx.scratchpad["filtered_links"] == fill([ITEM1, ITEM2], **links_names)
