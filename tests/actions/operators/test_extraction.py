"""The older link and item extractors and the list selector probe, on the links fixture site in Chromium."""

from __future__ import annotations

from typing import Any

import pytest

from support.links_site import (
    DETAIL1,
    FRAMED,
    HOME,
    IMG,
    ITEM1,
    ITEM2,
    MOBILE,
    OTHER,
    REVIEWS,
    RecordingBrowser,
    fill,
)
from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.operators import extraction
from tarnwick.actions.registry import ActionRegistry


def record(
    link: str, text: str, attrs: dict[str, str] | None = None, texts: dict[str, str] | None = None
) -> dict:
    return {"link": link, "attrs": attrs or {}, "texts": texts or {}, "rawText": text}


# (params, stored list, count)
LINK_CASES = {
    "containers-in-alternative-order": (
        {"list_selector": "div.item||li.result", "same_host_only": False, "dedupe": False},
        [ITEM1, ITEM2, ITEM2, REVIEWS, IMG, MOBILE, OTHER],
    ),
    "registrable-host-and-dedupe": (
        {"list_selector": "div.item||li.result"},
        [ITEM1, ITEM2, REVIEWS, IMG, MOBILE],
    ),
    "separators-only-fall-back-to-every-anchor": (
        {"list_selector": " || || ", "host_mode": "exact"},
        [HOME, ITEM1, ITEM2, REVIEWS],
    ),
    "no-link-selector-ignores-fallback-flag": (
        {"list_selector": "p.none", "allow_root_fallback": False, "host_mode": "exact"},
        [HOME, ITEM1, ITEM2, REVIEWS],
    ),
    "link-selector-without-containers-no-fallback": (
        {"list_selector": "p.none", "link_selector": "a", "allow_root_fallback": False},
        [],
    ),
    "link-selector-root-fallback": ({"link_selector": "a.title"}, [ITEM1, ITEM2]),
    "link-selector-container-itself": (
        {"list_selector": "div.item", "link_selector": "[data-url]", "attr": "data-url"},
        [DETAIL1],
    ),
    "attr-data-url": ({"list_selector": "div.item", "attr": "data-url"}, [DETAIL1, ITEM1, ITEM2, REVIEWS]),
    "require-substring-and-max": (
        {"require_substring": "item", "max_items": "1", "same_host_only": None},
        [ITEM1],
    ),
    "max-3": ({"max_items": 3.9}, [HOME, ITEM1, ITEM2]),
    "max-negative": ({"max_items": -1}, [HOME]),
    "same-origin-frame": ({"list_selector": "div.item", "iframe_selector": "#same"}, [FRAMED]),
    "cross-origin-frame-reads-the-page": (
        {"list_selector": "div.item", "iframe_selector": "#cross"},
        [ITEM1, ITEM2, REVIEWS],
    ),
}


@pytest.mark.parametrize(("params", "stored"), LINK_CASES.values(), ids=LINK_CASES.keys())
def test_extract_links_on_the_fixture(links_page, links_names, params, stored):
    ctx = links_page()
    key = params.get("as", "links")
    assert extraction.op_extract_links(ctx, params) == {"count": len(stored), "as": key}
    assert ctx.scratchpad == {key: fill(stored, **links_names)}


FIELDS = {"attrs": ["data-sku", 5, "", " data-url "], "text_selectors": [".price", ".note", "span["]}
ITEM_CASES = {
    "containers-records-and-links": (
        {"item_selector": "div.item || li.result", **FIELDS, "max_items": 6},
        [
            record(
                ITEM1,
                "Item one 10 EUR",
                {"data-sku": "SKU-1", "data-url": "/links/detail-1.html"},
                {".price": "10 EUR", ".note": ""},
            ),
            record(ITEM2, "Item two 20 EUR", {"data-sku": "SKU-2"}, {".price": "20 EUR"}),
            record(ITEM2, "Item two again Reviews"),
            record("", "No link", {"data-sku": "SKU-4"}),
            record(IMG, "Image host"),
            record(MOBILE, "Mobile"),
        ],
        [ITEM1, ITEM2, ITEM2, IMG, MOBILE],
    ),
    "no-host-filter-on-items": (
        {"item_selector": "li.result"},
        [
            record(IMG, "Image host"),
            record(MOBILE, "Mobile"),
            record(OTHER, "Other host"),
            record("javascript:void(0)", "Script Mail Data"),
        ],
        [IMG, MOBILE, OTHER, "javascript:void(0)"],
    ),
    "element-matching-two-alternatives": (
        {"item_selector": ".item||li.result", "max_items": 6},
        [
            record(ITEM1, "Item one 10 EUR"),
            record(ITEM2, "Item two 20 EUR"),
            record(ITEM2, "Item two again Reviews"),
            record("", "No link"),
            record(MOBILE, "Mobile"),
            record(IMG, "Image host"),
        ],
        [ITEM1, ITEM2, ITEM2, MOBILE, IMG],
    ),
    "link-selector-matching-nothing": (
        {"item_selector": "div.item", "link_selector": "a.none", "max_items": 1},
        [record("", "Item one 10 EUR")],
        [],
    ),
    "root-fallback-looks-among-descendants": (
        {"item_selector": "p.none", "link_selector": "a.title", "attrs": ["class"]},
        [
            record("", "Item one", {"class": "title"}),
            record("", "Item two", {"class": "title"}),
            record("", "Item two again", {"class": "title"}),
        ],
        [],
    ),
    "root-fallback-refused": (
        {"item_selector": "p.none", "link_selector": "a", "allow_root_fallback": False},
        [],
        [],
    ),
    "no-fallback-without-link-selector": ({"item_selector": "p.none"}, [], []),
    "same-origin-frame": (
        {"item_selector": "div.item", "iframe_selector": "#same", "attrs": ["data-sku"]},
        [record(FRAMED, "Framed one", {"data-sku": "FRAME-1"})],
        [FRAMED],
    ),
    "as-equal-links-as": (
        {"item_selector": "div.item", "as": "same", "links_as": "same", "max_items": 2},
        None,
        None,
    ),
}


@pytest.mark.parametrize(("params", "items", "links"), ITEM_CASES.values(), ids=ITEM_CASES.keys())
def test_extract_items_on_the_fixture(links_page, links_names, params, items, links):
    ctx = links_page()
    result = extraction.op_extract_items(ctx, params)
    if items is None:  # one key for both lists: the links, written second, remain
        assert result == {"count": 2, "as": "same", "links": 2, "links_as": "same"}
        assert ctx.scratchpad == {"same": fill([ITEM1, ITEM2], **links_names)}
        return
    assert result == {"count": len(items), "as": "items", "links": len(links), "links_as": "links"}
    assert ctx.scratchpad == {"items": fill(items, **links_names), "links": fill(links, **links_names)}


def test_extract_items_cross_origin_frame_reads_the_page(links_page):
    ctx = links_page()
    assert (
        extraction.op_extract_items(ctx, {"item_selector": "div.item", "iframe_selector": "#cross"})["count"]
        == 4
    )


PREVIEW_120 = "0123456789" * 12
LABEL_SAMPLES = [
    {"index": 0, "selector": "li#exact", "text_preview": PREVIEW_120},
    {"index": 1, "selector": "li.one.two.three", "text_preview": PREVIEW_120 + "\u2026"},
    {"index": 2, "selector": "li.", "text_preview": "Spaces only"},
    {"index": 3, "selector": "li.result.item", "text_preview": "Both"},
    {"index": 4, "selector": "svg#logo", "text_preview": "Logo"},
    {"index": 5, "selector": "li.result.item", "text_preview": "Both"},
]
SELECT_CASES = {
    "labels-previews-and-a-double-count": ({"item_selector": "#labels > li||svg||.item"}, 6, LABEL_SAMPLES),
    "max-0-counts-only": ({"item_selector": "#labels > li||svg||.item", "max_items": 0}, 6, []),
    "max-negative": ({"item_selector": "#labels > li", "max_items": -2}, 4, []),
    "max-5-with-three-matches": ({"item_selector": "#labels > li:not(#exact)", "max_items": "5"}, 3,
                                 [dict(s, index=s["index"] - 1) for s in LABEL_SAMPLES[1:4]]),
    "separators-only": ({"item_selector": " || "}, 0, []),
    "no-match": ({"item_selector": "p.none", "as": "probe"}, 0, []),
    "cross-origin-frame-probes-the-page": ({"item_selector": "li", "iframe_selector": "#cross"}, 4, None),
}  # fmt: skip


@pytest.mark.parametrize(("params", "total", "samples"), SELECT_CASES.values(), ids=SELECT_CASES.keys())
def test_select_items_on_the_fixture(links_page, params, total, samples):
    ctx = links_page("labels.html")
    key = params.get("as", "selected_items")
    stored = ctx.scratchpad
    result = extraction.op_select_items(ctx, params)
    assert list(stored) == [key] and stored[key]["total"] == total
    if samples is not None:
        assert stored[key]["samples"] == samples
    assert result == {"total": total, "samples": len(stored[key]["samples"]), "as": key}


def test_select_items_takes_twenty_samples_by_default(links_page):
    ctx = links_page()
    result = extraction.op_select_items(ctx, {"item_selector": "*"})
    assert result["total"] > 20 and result["samples"] == 20
    assert [s["index"] for s in ctx.scratchpad["selected_items"]["samples"]] == list(range(20))


TRICKY = 'div[data-x="a\\b"] </script> \u00e9'


def test_link_script_text(links_page):
    browser = RecordingBrowser(["/a"])
    ctx = ExecContext(browser=browser)
    extraction.op_extract_links(
        ctx,
        {
            "list_selector": TRICKY + " || li",
            "link_selector": TRICKY,
            "attr": "data-\u00fc",
            "allow_root_fallback": 0,
        },
    )
    [script] = browser.scripts
    assert script.startswith(
        "\n    (function() {\n"
        '      const listSelectors = ["div[data-x=\\"a\\\\b\\"] </script> \\u00e9", "li"];\n'
        '      const linkSel = "div[data-x=\\"a\\\\b\\"] </script> \\u00e9";\n'
        '      const attr = "data-\\u00fc";\n'
        "      const iframeSel = null;\n"
        "      const allowRootFallback = false;\n"
        "  // The document searched"
    )
    assert script.endswith("\n  return out;\n})()\n    ")
    assert script.isascii() and script.count("</script>") == 2  # the values appear in their declarations only
    assert ctx.scratchpad == {"links": ["http://shop.test/a"]}


def test_item_and_probe_script_texts():
    browser = RecordingBrowser([{"link": "x"}], {"total": 1, "samples": []})
    ctx = ExecContext(browser=browser)
    extraction.op_extract_items(
        ctx,
        {
            "item_selector": TRICKY,
            "attrs": ["data-\u00fc", ' a"b '],
            "text_selectors": ["\\"],
            "iframe_selector": "#f",
        },
    )
    extraction.op_select_items(ctx, {"item_selector": "li||\u00e9", "max_items": 7.9})
    items_script, probe_script = browser.scripts
    assert items_script.startswith(
        "\n    (() => {\n"
        '      const itemSelectors = ["div[data-x=\\"a\\\\b\\"] </script> \\u00e9"];\n'
        "      const linkSel = null;\n"
        '      const attrNames = ["data-\\u00fc", "a\\"b"];\n'
        '      const textSelectors = ["\\\\"];\n'
        '      const iframeSel = "#f";\n'
        "      const allowRootFallback = true;\n"
        "  // The document searched"
    )
    assert probe_script.startswith(
        "\n    (() => {\n"
        '      const itemSelectors = ["li", "\\u00e9"];\n'
        "      const iframeSel = null;\n"
        "      const MAX_SAMPLES = 7;\n"
        "  // The document searched"
    )
    assert items_script.endswith(
        "return readItems(nodes, pickLink, attrNames, textSelectors);\n})()\n    "
    ) and probe_script.endswith("return { total, samples };\n})()\n    ")
    assert ctx.scratchpad["items"] == [record("http://shop.test/list/x", "")]
    assert ctx.scratchpad["selected_items"] == {"total": 1, "samples": []}


@pytest.mark.parametrize(
    "answer", [None, [], "text", [{"total": 3}], {}], ids=["none", "list", "text", "list-of-map", "empty-map"]
)
def test_probe_answer_of_the_wrong_shape_stores_zero(answer):
    ctx = ExecContext(browser=RecordingBrowser(answer))
    assert extraction.op_select_items(ctx, {"item_selector": "li"}) == {
        "total": 0,
        "samples": 0,
        "as": "selected_items",
    }
    assert ctx.scratchpad == {"selected_items": {"total": 0, "samples": []}}


def three_values(*args: Any) -> tuple[str, str, str]:
    return ("http://shop.test/", "shop.test", "extra")


# (operator, params, error)
LINKS, ITEMS, PROBE = extraction.op_extract_links, extraction.op_extract_items, extraction.op_select_items
BAD_INPUT = {
    "links-p-none": (LINKS, None, TypeError),
    "links-list-selector-number": (LINKS, {"list_selector": 5}, TypeError),
    "links-link-selector-list": (LINKS, {"link_selector": ["a"]}, TypeError),
    "links-attr-number": (LINKS, {"attr": 1}, TypeError),
    "links-iframe-selector-number": (LINKS, {"iframe_selector": 2}, TypeError),
    "links-max-items-word": (LINKS, {"max_items": "abc"}, ValueError),
    "links-invalid-selector": (LINKS, {"list_selector": "div["}, RuntimeError),
    "items-p-list": (ITEMS, ["item_selector"], TypeError),
    "items-no-item-selector": (ITEMS, {}, KeyError),
    "items-item-selector-none": (ITEMS, {"item_selector": None}, TypeError),
    "items-item-selector-number": (ITEMS, {"item_selector": 5}, TypeError),
    "items-link-selector-number": (ITEMS, {"item_selector": "li", "link_selector": 5}, TypeError),
    "items-iframe-selector-number": (ITEMS, {"item_selector": "li", "iframe_selector": 5}, TypeError),
    "items-attrs-none": (ITEMS, {"item_selector": "li", "attrs": None}, TypeError),
    "items-attrs-number": (ITEMS, {"item_selector": "li", "attrs": 3}, TypeError),
    "items-text-selectors-none": (ITEMS, {"item_selector": "li", "text_selectors": None}, TypeError),
    "items-max-items-word": (ITEMS, {"item_selector": "li", "max_items": "abc"}, ValueError),
    "items-invalid-selector": (ITEMS, {"item_selector": "li["}, RuntimeError),
    "items-invalid-link-selector": (ITEMS, {"item_selector": "li", "link_selector": "a["}, RuntimeError),
    "select-p-none": (PROBE, None, TypeError),
    "select-no-item-selector": (PROBE, {"max_items": 3}, KeyError),
    "select-item-selector-none": (PROBE, {"item_selector": None}, TypeError),
    "select-iframe-selector-number": (PROBE, {"item_selector": "li", "iframe_selector": 1}, TypeError),
    "select-max-items-none": (PROBE, {"item_selector": "li", "max_items": None}, TypeError),
    "select-max-items-word": (PROBE, {"item_selector": "li", "max_items": "x"}, ValueError),
    "select-invalid-selector": (PROBE, {"item_selector": "li[", "iframe_selector": "#same"}, RuntimeError),
    "select-invalid-frame-selector": (PROBE, {"item_selector": "li", "iframe_selector": "x["}, RuntimeError),
}  # fmt: skip


@pytest.mark.parametrize(("operator", "params", "error"), BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_leaves_the_scratchpad(links_page, monkeypatch, operator, params, error):
    ctx = links_page()
    scripts: list[str] = []
    real_eval = ctx.browser.eval_js
    monkeypatch.setattr(ctx.browser, "eval_js", lambda script: scripts.append(script) or real_eval(script))
    starts: list[str] = []
    monkeypatch.setattr(extraction, "log_operator_start", lambda name, p: starts.append(name))
    ctx.scratchpad.update({"links": ["keep"], "items": ["keep"], "selected_items": "keep"})
    with pytest.raises(error):
        operator(ctx, params)
    assert ctx.scratchpad == {"links": ["keep"], "items": ["keep"], "selected_items": "keep"}
    assert bool(starts) is isinstance(params, dict)  # refused before the start line
    # Parameter errors come before the page is touched; a limit that is no number fails at the first entry.
    assert bool(scripts) is (error is RuntimeError or "abc" in str(params))


@pytest.mark.parametrize(
    ("operator", "params"),
    [(extraction.op_extract_links, {}), (extraction.op_extract_items, {"item_selector": "li"})],
    ids=["links", "items"],
)
def test_base_pair_must_hold_two_values(monkeypatch, operator, params):
    monkeypatch.setattr(extraction, "get_base_url_and_host", three_values)
    ctx = ExecContext(browser=RecordingBrowser(["/a"]))
    with pytest.raises(ValueError, match="too many values"):
        operator(ctx, params)
    assert ctx.scratchpad == {}


def test_extract_links_calls_the_url_filter_per_candidate(monkeypatch):
    calls: list[tuple[Any, ...]] = []
    monkeypatch.setattr(extraction, "accept_url", lambda *args: calls.append(args) or args[0].endswith("b"))
    monkeypatch.setattr(extraction, "parse_require_substring", lambda s: (["req"], "pattern"))
    ctx = ExecContext(browser=RecordingBrowser(["/a", {"url": "/b"}, {"href": "/b"}]))
    extraction.op_extract_links(ctx, {"same_host_only": "", "host_mode": 7, "require_substring": "ignored"})
    assert calls == [
        ("http://shop.test/a", "shop.test", False, 7, ["req"], "pattern"),
        ("http://shop.test/b", "shop.test", False, 7, ["req"], "pattern"),
        ("http://shop.test/b", "shop.test", False, 7, ["req"], "pattern"),
    ]
    assert ctx.scratchpad == {"links": ["http://shop.test/b"]}


def test_extract_items_uses_no_url_filter(monkeypatch):
    order: list[str] = []
    monkeypatch.setattr(extraction, "accept_url", lambda *args: pytest.fail("no URL filter on items"))
    monkeypatch.setattr(
        extraction, "parse_require_substring", lambda s: pytest.fail("no substring filter on items")
    )
    browser = RecordingBrowser([{"link": "/a"}, {"link": "/a"}])
    monkeypatch.setattr(
        browser, "eval_js", lambda script: order.append("eval_js") or [{"link": "/a"}, {"link": "/a"}]
    )
    real_base = extraction.get_base_url_and_host
    monkeypatch.setattr(
        extraction, "get_base_url_and_host", lambda ctx: order.append("base") or real_base(ctx)
    )
    ctx = ExecContext(browser=browser)
    assert extraction.op_extract_items(ctx, {"item_selector": "li"})["links"] == 2
    assert order == ["eval_js", "base"]


def test_action_records_and_registry():
    specs = extraction.EXTRACTION_SPECS
    assert [(s.name, s.handler, s.expose_to_llm) for s in specs] == [
        ("op_select_items", extraction.op_select_items, False),
        ("op_extract_links", extraction.op_extract_links, False),
        ("op_extract_items", extraction.op_extract_items, False),
    ]
    assert all(isinstance(s, ActionSpec) for s in specs)
    assert [s.description for s in specs] == [
        "[LEGACY] List preview helper; prefer selector_diagnose + op_list_shallow.",
        "[LEGACY] Equivalent to op_collect_links(mode='links').",
        "[LEGACY] Equivalent to op_collect_links(mode='items').",
    ]
    assert [list(s.params_schema.items()) for s in specs] == [
        [("item_selector", "str"), ("iframe_selector?", "str"), ("max_items?", "int"), ("as?", "str")],
        [
            ("list_selector?", "str"), ("link_selector?", "str"), ("attr?", "str"),
            ("iframe_selector?", "str"), ("same_host_only?", "bool"), ("host_mode?", "str"),
            ("require_substring?", "str"), ("max_items?", "int"), ("dedupe?", "bool"),
            ("allow_root_fallback?", "bool"), ("as?", "str"),
        ],
        [
            ("item_selector", "str"), ("link_selector?", "str"), ("attrs?", "list[str]"),
            ("text_selectors?", "list[str]"), ("iframe_selector?", "str"), ("max_items?", "int"),
            ("allow_root_fallback?", "bool"), ("as?", "str"), ("links_as?", "str"),
        ],
    ]  # fmt: skip
    registry = ActionRegistry.default()
    assert [registry.get(s.name) for s in specs] == specs
    assert not {s.name for s in specs} & {s.name for s in registry.specs(llm_visible=True)}


def test_plan_steps_through_the_executor(links_page, links_names):
    ctx = links_page()
    reports = ActionExecutor().execute(
        [
            {"name": "op_select_items", "params": {"item_selector": "div.item", "max_items": 1}},
            {"name": "op_extract_links", "params": {"list_selector": "div.item", "host_mode": "exact"}},
            {
                "name": "op_extract_items",
                "params": {"item_selector": "div.item", "max_items": 1, "links_as": "l"},
            },
        ],
        ctx,
    )
    assert [r["result"] for r in reports] == [
        {"total": 4, "samples": 1, "as": "selected_items"},
        {"count": 3, "as": "links"},
        {"count": 1, "as": "items", "links": 1, "links_as": "l"},
    ]
    assert ctx.scratchpad["links"] == fill([ITEM1, ITEM2, REVIEWS], **links_names)
    assert ctx.scratchpad["l"] == fill([ITEM1], **links_names)
