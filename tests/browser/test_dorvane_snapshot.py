"""Page snapshots of the CDP adapter: the record, the light DOM serialiser and the two probe scripts."""

from __future__ import annotations

import base64
import io
import os
from pathlib import Path

import pytest
from PIL import Image

from tarnwick.browser import dorvane as mod

CARDS = "/dorvane/cards.html"
CARD_PATTERNS = [
    'li[data-testid="product-card"]',
    "li.card.product",
    "li",
    "h3.title",
    "h3",
    "span.price",
    "span",
]


def serve(site_server, path: str, body: str, title: str = "generated") -> str:
    head = f'<head><meta charset="utf-8"><title>{title}</title></head>'
    html = f"<!doctype html><html>{head}<body>{body}</body></html>"
    site_server.route(path, lambda request: (200, {}, html))
    return site_server.url(path)


def light_dom(adapter, site_server, body: str, title: str = "generated") -> dict:
    adapter.goto(serve(site_server, "/dorvane/generated.html", body, title))
    return adapter.eval_js(mod.LIGHT_DOM_SCRIPT)


def by_text(dom: dict) -> dict[str, dict]:
    return {n["text"]: n for n in dom["nodes"] if n["text"]}


# ---- the snapshot record ------------------------------------------------------------------------------


def test_snapshot_of_a_card_listing(dorvane, site_server):
    url = site_server.url(CARDS)
    dorvane.goto(url)
    snap = dorvane.get_saffrel(screenshot=True)
    assert list(snap) == [
        "html",
        "dom_serialized",
        "url",
        "title",
        "screenshot_png",
        "scroll_height",
        "total_nodes",
    ]
    assert snap["html"].startswith("<html") and snap["html"].count('class="card product"') == 12
    assert (snap["url"], snap["title"]) == (url, "Chairs")
    dom = snap["dom_serialized"]
    assert list(dom) == ["url", "title", "viewport", "nodes", "repeated_patterns"]
    assert (dom["url"], dom["title"]) == (url, "Chairs")
    assert dom["viewport"] == dorvane.eval_js("({width: innerWidth, height: innerHeight})")
    assert (
        snap["total_nodes"]
        == len(dom["nodes"])
        == dorvane.eval_js("document.body.querySelectorAll('*').length") + 1
    )
    assert [p["selector"] for p in dom["repeated_patterns"]] == CARD_PATTERNS
    assert {p["count"] for p in dom["repeated_patterns"]} == {12}
    cards = dom["repeated_patterns"][0]
    assert cards["example_texts"] == ["Chair 1 €11.50", "Chair 2 €12.50", "Chair 3 €13.50"]
    png = base64.b64decode(snap["screenshot_png"])
    with Image.open(io.BytesIO(png)) as image:
        assert image.format == "PNG" and image.size[0] > 100
    assert snap["scroll_height"] == dorvane.eval_js("document.documentElement.scrollHeight")


def test_snapshot_without_light_dom_counts_the_documents_elements(dorvane, site_server):
    dorvane.goto(site_server.url(CARDS))
    snap = dorvane.get_saffrel(html=False, dom=False)
    assert snap["html"] is None and snap["dom_serialized"] is None and "screenshot_png" not in snap
    assert snap["total_nodes"] == dorvane.eval_js("document.querySelectorAll('*').length")


def test_snapshot_of_a_page_without_title(dorvane, site_server):
    dorvane.goto(serve(site_server, "/dorvane/untitled.html", "<p>x</p>", title=""))
    snap = dorvane.get_saffrel()
    assert snap["title"] == "" and snap["dom_serialized"]["title"] == ""


def intercept(adapter, monkeypatch, marker: str, answer) -> None:
    """Scripts containing `marker` get `answer` (raised when it is an exception); others run for real."""
    real = adapter.eval_js

    def fake(script, **kw):
        if marker not in script:
            return real(script, **kw)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    monkeypatch.setattr(adapter, "eval_js", fake)


@pytest.mark.parametrize(
    ("answer", "expected"),
    [(1234.7, 1234), (800, 800), ("1234", None), (None, None), (True, None), (RuntimeError("x"), None)],
    ids=["float", "int", "text", "none", "bool", "error"],
)
def test_scroll_height_is_set_only_for_numbers(dorvane, site_server, monkeypatch, answer, expected):
    dorvane.goto(site_server.url(CARDS))
    intercept(dorvane, monkeypatch, "offsetHeight", answer)
    assert dorvane.get_saffrel(dom=False).get("scroll_height") == expected


def test_each_snapshot_step_degrades_on_its_own(dorvane, site_server, monkeypatch):
    dorvane.goto(site_server.url(CARDS))
    real_call = dorvane._tab.call_method

    def no_screenshot(method, **params):
        if method == "Page.captureScreenshot":
            raise RuntimeError("refused")
        return real_call(method, **params)

    monkeypatch.setattr(dorvane._tab, "call_method", no_screenshot)
    intercept(dorvane, monkeypatch, "MAX_NODES", RuntimeError("script broke"))
    snap = dorvane.get_saffrel(screenshot=True)
    assert "screenshot_png" not in snap and snap["dom_serialized"] is None
    assert snap["title"] == "Chairs" and snap["total_nodes"] == dorvane.eval_js(
        "document.querySelectorAll('*').length"
    )


def test_node_count_falls_back_to_zero(dorvane, site_server, monkeypatch):
    dorvane.goto(site_server.url(CARDS))
    intercept(dorvane, monkeypatch, "querySelectorAll('*')", RuntimeError("x"))
    assert dorvane.get_saffrel(dom=False)["total_nodes"] == 0


# ---- the light DOM serialiser -------------------------------------------------------------------------


def test_interactive_children_come_first_and_a_parent_keeps_thirty(dorvane, site_server):
    body = (
        "<script>var inline = 1;</script>"
        + "".join(f"<p>para {i}</p>" for i in range(35))
        + "".join(f'<a href="/l{i}">link {i}</a>' for i in range(5))
    )
    dom = light_dom(dorvane, site_server, body)
    children = [n for n in dom["nodes"] if n["parent"] == 0]
    assert [(n["tag"], n["index"]) for n in children[:5]] == [("a", i) for i in range(5)]
    # The script takes index 5 without a record and without counting toward the 30.
    assert [(n["tag"], n["index"]) for n in children[5:]] == [("p", i) for i in range(6, 31)]
    assert dom["nodes"][0]["child_count"] == 41
    assert children[0]["attrs"]["href"] == "/l0" and children[0]["interactive"]


def test_depth_stops_at_thirty_two(dorvane, site_server):
    dom = light_dom(dorvane, site_server, "<div>" * 40 + "deep" + "</div>" * 40)
    assert max(n["depth"] for n in dom["nodes"]) == 32
    assert [n["depth"] for n in dom["nodes"]] == list(range(33))
    assert all(n["parent"] == n["idx"] - 1 for n in dom["nodes"])


def test_a_large_page_keeps_the_limits(dorvane, site_server):
    # 60 sections of 30 cards, 20 kinds of card: more elements than 900 and more patterns than 15.
    body = "".join(
        "<section>"
        + "".join(f'<div class="kind{(s + i) % 20}">card {s}-{i}</div>' for i in range(30))
        + "</section>"
        for s in range(60)
    )
    dorvane.goto(serve(site_server, "/dorvane/large.html", body))
    snap = dorvane.get_saffrel()
    dom = snap["dom_serialized"]
    assert len(dom["nodes"]) == 900 == snap["total_nodes"]
    assert dorvane.eval_js("document.querySelectorAll('*').length") > 1800
    patterns = dom["repeated_patterns"]
    assert len(patterns) == 15
    counts = [p["count"] for p in patterns]
    assert counts == sorted(counts, reverse=True) and min(counts) >= 5


@pytest.mark.parametrize(
    ("html", "tag", "text"),
    [
        ("<p>" + "x" * 96 + "</p>", "p", "x" * 96),
        ("<p>" + "x" * 97 + "</p>", "p", "x" * 96 + "…"),
        ("<p>  spread \n\t out  </p>", "p", "spread out"),
        ("<p><span>aaa</span> <style>.s{}</style><b>bbb</b></p>", "p", "aaa .s{} bbb"),
        ("<p>" + "<span>word </span>" * 40 + "</p>", "p", ("word " * 20)[:96] + "…"),
        ('<input value="  abc ">', "input", "abc"),
        ('<input placeholder="Search">', "input", "Search"),
        ('<select><option value="v1">1<option value="v2" selected>2</select>', "select", "v2"),
        ("<button>  Buy   now </button>", "button", "Buy now"),
        ('<a href="/x">  <span>Go</span> <b>on</b></a>', "a", "Go on"),
    ],
    ids=[
        "96", "97", "white-space", "style-text", "stops-early", "input-value", "placeholder", "select",
        "button", "link",
    ],
)  # fmt: skip
def test_node_text(dorvane, site_server, html, tag, text):
    dom = light_dom(dorvane, site_server, html)
    assert next(n for n in dom["nodes"] if n["tag"] == tag)["text"] == text


def test_classification_and_brief_attributes(dorvane, site_server):
    body = (
        '<div id="box" class="  a   b c d " role="region" data-sku="S1" data-x="1" data-y="" data-z="3" '
        'data-w="4" data-v="5" data-long="' + "L" * 60 + '">box</div>'
        '<input type="text" value="abc"><input type="checkbox"><input type="hidden" value="h">'
        '<span role="button">r</span><span role="BUTTON">R</span><div class=" ">blank</div>'
        '<svg class="icon"><circle r="1"></circle></svg>'
    )
    dom = light_dom(dorvane, site_server, body)
    nodes = {n["attrs"]["id"] or n["text"] or n["tag"] + str(n["index"]): n for n in dom["nodes"]}
    box = nodes["box"]["attrs"]
    assert list(box) == [
        "id", "class", "role", "name", "type", "href", "src", "aria-label", "placeholder", "data-sku",
        "data-x", "data-z", "data-w",
    ]  # fmt: skip
    assert box["class"] == ["a", "b", "c"] and box["role"] == "region" and box["name"] is None
    text_input, checkbox = nodes["abc"], next(n for n in dom["nodes"] if n["attrs"]["type"] == "checkbox")
    assert (text_input["input_like"], text_input["interactive"]) == (True, False)
    assert (checkbox["input_like"], checkbox["interactive"]) == (True, True)
    hidden = next(n for n in dom["nodes"] if n["attrs"]["type"] == "hidden")
    assert (hidden["input_like"], hidden["interactive"], hidden["text"]) == (False, False, "")
    assert nodes["r"]["interactive"] and not nodes["R"]["interactive"]  # roles match case-sensitively
    assert nodes["blank"]["attrs"]["class"] == []
    svg = next(n for n in dom["nodes"] if n["tag"] == "svg")
    assert svg["attrs"]["class"] == [] and svg["child_count"] == 1


def test_data_attribute_values_are_cut(dorvane, site_server):
    body = f'<div data-testid="{"t" * 70}" data-extra="{"e" * 60}">x</div>'
    attrs = light_dom(dorvane, site_server, body)["nodes"][1]["attrs"]
    assert attrs["data-testid"] == "t" * 64 and attrs["data-extra"] == "e" * 48


def test_repeated_patterns_need_five_nodes_below_the_top(dorvane, site_server):
    body = (
        "".join(f'<p class="top">top {i}</p>' for i in range(6))  # depth 1: never counted
        + "<ul>"
        + "".join(f'<li class="five">five {i}</li>' for i in range(5))
        + "".join(f'<li class="four">four {i}</li>' for i in range(4))
        + '<li class="five"></li>'  # no text: not counted
        + "</ul>"
    )
    dom = light_dom(dorvane, site_server, body)
    patterns = {p["selector"]: p for p in dom["repeated_patterns"]}
    assert list(patterns) == ["li", "li.five"]
    assert (patterns["li"]["count"], patterns["li.five"]["count"]) == (9, 5)
    assert patterns["li.five"]["example_texts"] == ["five 0", "five 1", "five 2"]


def test_a_document_without_root_gives_an_empty_record(dorvane, site_server):
    dorvane.goto(site_server.url(CARDS))
    dom = dorvane.eval_js("document.removeChild(document.documentElement); " + mod.LIGHT_DOM_SCRIPT)
    assert list(dom) == ["url", "title", "viewport", "nodes"] and dom["nodes"] == []


# ---- the probes ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("argument", ["", "0", "10"], ids=["absent", "zero", "ten"])
def test_repeated_node_probe_defaults_to_ten(dorvane, site_server, argument):
    dorvane.goto(site_server.url(CARDS))
    found = dorvane.eval_js(f"({mod.PROBE_REPEATED_NODES_SCRIPT})({argument})")
    assert {p["selector"] for p in found} == {*CARD_PATTERNS, "img"}
    assert {p["count"] for p in found} == {12}
    assert found[0]["example_texts"] == ["Chair 1€11.50", "Chair 2€12.50", "Chair 3€13.50"]


def test_repeated_node_probe_with_a_low_minimum(dorvane, site_server):
    dorvane.goto(site_server.url(CARDS))
    found = dorvane.eval_js(mod.PROBE_REPEATED_NODES_SCRIPT + "(2)")
    counts = [p["count"] for p in found]
    assert len(found) <= 30 and counts == sorted(counts, reverse=True)
    assert {"selector": "a", "count": 2, "example_texts": ["Home", "Chairs"]} in found


def test_product_probe_lists_cards_and_their_ancestors(dorvane, site_server):
    dorvane.goto(site_server.url(CARDS))
    found = dorvane.eval_js(mod.PROBE_ECOM_PRODUCTS_SCRIPT)
    assert [(p["selector"], p["count"]) for p in found] == [
        ('li[data-testid="product-card"]', 12),
        ("html", 1),
        ("body", 1),
        ("ul.grid", 1),
    ]
    assert found[0]["example_texts"][0] == "Chair 1€11.50"


def test_product_probe_sees_background_images_and_stops_at_fifty(dorvane, site_server):
    style = "background-image: url(data:image/gif;base64,R0lGODlhAQABAAAAACw=)"
    card = f'<div class="tile" style="{style}">$ 5</div>'
    dorvane.goto(serve(site_server, "/dorvane/tiles.html", card * 80))
    found = dorvane.eval_js(mod.PROBE_ECOM_PRODUCTS_SCRIPT)
    assert found == [{"selector": "div.tile", "count": 50, "example_texts": ["$ 5"]}]


# ---- the shipped scripts ------------------------------------------------------------------------------

SCRIPTS = [
    ("light_dom.js", "_load_light_dom_script", "LIGHT_DOM_SCRIPT"),
    ("probe_repeated_nodes.js", "_load_probe_repeated_nodes_script", "PROBE_REPEATED_NODES_SCRIPT"),
    ("probe_ecom_products.js", "_load_probe_ecom_products_script", "PROBE_ECOM_PRODUCTS_SCRIPT"),
]


@pytest.mark.parametrize(("file_name", "loader", "constant"), SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_scripts_load_from_the_shipped_files_else_the_built_in_copy(
    monkeypatch, tmp_path, file_name, loader, constant
):
    shipped = Path(mod.__file__).parent / "js_scripts" / file_name
    assert shipped.parent == mod._JS_DIR
    assert getattr(mod, constant) == getattr(mod, loader)() == shipped.read_text(encoding="utf-8")

    monkeypatch.setattr(mod, "_JS_DIR", tmp_path)
    assert getattr(mod, loader)() == shipped.read_text(encoding="utf-8")  # missing file: the built-in copy
    (tmp_path / file_name).write_text("1 + 1", encoding="utf-8")
    assert getattr(mod, loader)() == "1 + 1"


def test_an_unreadable_script_file_is_an_error(monkeypatch, tmp_path):
    (tmp_path / "light_dom.js").mkdir()  # reading a folder fails with something other than "not found"
    monkeypatch.setattr(mod, "_JS_DIR", tmp_path)
    with pytest.raises(IsADirectoryError if os.name != "nt" else PermissionError):
        mod._load_light_dom_script()


def test_snapshot_uses_the_light_dom_script_bound_at_call_time(dorvane, site_server, monkeypatch):
    dorvane.goto(site_server.url(CARDS))
    monkeypatch.setattr(mod, "LIGHT_DOM_SCRIPT", "({nodes: [1, 2, 3]})")
    snap = dorvane.get_saffrel()
    assert snap["dom_serialized"] == {"nodes": [1, 2, 3]} and snap["total_nodes"] == 3
