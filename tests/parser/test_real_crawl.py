"""The parsers on real crawl output: item records that `op_list_shallow` takes from the fixture shop in
Chromium, and page snapshots that the page fetcher opens, read through the scripted chat server."""

from __future__ import annotations

import json

import pytest

from tarnwick.actions.base import ExecContext
from tarnwick.actions.operators import caspen
from tarnwick.parser import sondrel
from tarnwick.parser.base import ParseOptions
from tarnwick.parser.marrowel import StructuredDataParser
from tarnwick.parser.orvish import OrvishParser
from tarnwick.parser.schema import Schema
from tarnwick.parser.sondrel import LlmRuleGenerator
from tarnwick.utils.html import _clean_html_for_llm


@pytest.fixture
def shop_records(dorvane, site_server):
    """Runs the shallow list extractor over one shop page and gives its item records."""

    def crawl(page: str, params: dict) -> list[dict]:
        dorvane.goto(site_server.url(f"/shop/{page}"))
        ctx = ExecContext(browser=dorvane)
        result = caspen.op_list_shallow(ctx, {**params, "as": "items"})
        assert result["ok"], result
        return ctx.scratchpad["items"]

    return crawl


def test_automatic_fields_narrowed_to_the_model_choice(chat, shop_records, site_server):
    records = shop_records("page-1.html", {})
    assert [sorted(r) for r in records] == [["cover", "index", "link", "title"]] * 4
    chat.reply_text('```json\n["link", "title", "price"]\n```')
    parser = StructuredDataParser(ParseOptions(dedupe_on="link"))
    out = parser.parse(records + records, what="商品标题和链接")  # a page crawled twice
    assert out == [
        {"link": site_server.url(f"/shop/item.html?id={i}"), "title": title}
        for i, title in enumerate(
            ["Brass desk lamp", "Linen floor lamp", "Walnut wall sconce", "Opal pendant light"], 1
        )
    ]
    [request] = chat.requests
    prompt = request.messages[0]["content"]
    assert '"cover",\n  "link",\n  "title"' in prompt and '"index"' not in prompt
    samples = json.loads(prompt.split("**数据样本**（前3条）：\n")[1].split("\n\n**任务**")[0])
    assert samples == [{k: r[k] for k in ("cover", "link", "title")} for r in records[:3]]


def test_selector_fields_go_through_the_adapter(chat, shop_records, site_server):
    fields = [".title", ".price", "img[src]", "a[href*='item'], a[href*='product']"]
    records = shop_records("page-1.html", {"item_selector": "div.product-card", "fields": fields})
    assert list(records[0]) == ["index", *fields]
    chat.reply_text('["价格", "详情链接", "价格"]')
    out = StructuredDataParser(ParseOptions(dedupe_on="价格")).parse(records + records[:2], what="价格和链接")
    assert out == [
        {"价格": price, "详情链接": site_server.url(f"/shop/item.html?id={i}")}
        for i, price in enumerate(["€ 49.00", "€ 89.50", "€ 64.00", "€ 120.00"], 1)
    ]
    prompt = chat.requests[0].messages[0]["content"]
    candidates = json.loads(prompt.split("**可用字段列表**：\n")[1].split("\n\n")[0])
    assert candidates == ["价格", "图片链接", "标题", "详情链接"]


@pytest.fixture
def snapshot(dorvane, site_server):
    """A page snapshot as the page fetcher opens it (HTML and light DOM)."""
    from tarnwick.crawler.wendle import Wendle

    def open_page(path: str) -> dict:
        return Wendle(dorvane).open(site_server.url(path), None)

    return open_page


def test_page_html_through_the_page_parser(chat, snapshot, site_server):
    snap = snapshot("/shop/page-1.html")
    chat.reply_text('[{"title": "Brass desk lamp", "price": "€ 49.00"}, {"title": "Brass desk lamp"}]')
    parser = OrvishParser(options=ParseOptions(dedupe_on="title"))
    out = parser.parse([snap], what="商品", schema=Schema.from_types({"title": "str", "price": "str"}))
    assert out == [{"title": "Brass desk lamp", "price": "€ 49.00"}]
    [request] = chat.requests
    snippet = _clean_html_for_llm(snap["html"], max_len=50000)
    assert "<style>" in snap["html"] and "<style>" not in snippet and "Opal pendant light" in snippet
    content = request.messages[1]["content"]
    assert f"页面来源：{site_server.url('/shop/page-1.html')}\nHTML 摘要（截断）：\n{snippet}\n\n" in content
    assert "- title: str（可选）\n- price: str（可选）" in content


def reference_excerpt(state: dict, max_nodes: int = 80) -> str:
    lines = [f"[DOM摘要] title={state.get('title', '')} url={state.get('url', '')}"]
    for node in state.get("nodes", []):
        if len(lines) - 1 >= max_nodes:
            break
        text = (node.get("text") or "").strip()
        if text:
            lines.append(f"{node.get('selector') or node.get('tag') or ''}: {text}")
    return "\n".join(lines)


def test_page_snapshot_through_the_rule_generator(chat, snapshot):
    snap = snapshot("/shop/page-1.html")
    dom = snap["dom_serialized"]
    excerpt = sondrel._dom_excerpt_from_state(dom)
    assert excerpt == reference_excerpt(dom)
    assert excerpt.startswith("[DOM摘要] title=Lamp shop – page 1 url=") and "Brass desk lamp" in excerpt
    chat.reply_text(
        '{"fields": {"title": {"css": "h3.title", "xpath": null, "attr": "text", "multi": false}}}'
    )
    rules = LlmRuleGenerator().generate(
        snap["html"], "标题", hint_selector="div.product-card", dom_for_planning=dom
    )
    assert rules == {"fields": {"title": {"css": "h3.title", "xpath": None, "attr": "text", "multi": False}}}
    content = chat.requests[0].messages[1]["content"]
    assert (
        f"页面摘要（结构化简版）：\n{excerpt}\n\nHTML 片段（截断）：\n{snap['html'][:20000]}\n\n" in content
    )
    assert "- 列表项选择器：div.product-card\n- URL 需要包含：无" in content
