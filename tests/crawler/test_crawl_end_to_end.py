"""The cod_detail crawl over real parts: Chromium, each browser adapter, the page fetcher, the default
action registry and executor, the plan cache on disk and a planner over the scripted chat server."""

from __future__ import annotations

import json

import pytest

from support.chat import tool_call_reply
from support.crawl import messages, paged_shop
from support.sleeps import patch_sleep
from tarnwick.crawler.crawler import CrawlerService
from tarnwick.llm.orchestrator import ListConfig, PaginationConfig, PlanConfig
from tarnwick.types import CrawlOptions, CrawlTask

SHOP_FIELDS = ["title", "price", "cover", "link"]
FALLBACK = PlanConfig(list=ListConfig(item_selector="a", fields=["title", "link"], item_limit=100))
CARD_PLAN = {
    "strategy_type": "list_only",
    "list": {"item_selector": "div.product-card", "fields": SHOP_FIELDS},
}
GOAL = "Collect every lamp with its title, price, cover image and link"

# Every crawl runs over both browser adapters.
pytestmark = pytest.mark.parametrize("crawl_ctx", ["dorvane", "fennick"], indirect=True)


@pytest.fixture
def shop(site_server) -> str:
    """The fixture shop; its list pages answer ?page=N."""
    return paged_shop(site_server)


def run(ctx, url, **kwargs):
    options = kwargs.pop("options", CrawlOptions())
    return CrawlerService(ctx).run("cod_detail", CrawlTask(url, GOAL, options), **kwargs)


def script_planning(chat_server):
    chat_server.script(
        tool_call_reply("op_list_shallow", {"item_selector": "div.product-card", "fields": SHOP_FIELDS}),
        "```json\n" + json.dumps(CARD_PLAN) + "\n```",
    )


def test_without_planner_the_full_fallback_lists_the_links(crawl_ctx, shop, cache, open_waits, log_records):
    result = run(crawl_ctx, shop)

    # One record per link, each with its own address: a card that is itself a link gives its href. The
    # pager's links have no title to show.
    assert [(r["title"], r["link"]) for r in result.pages] == [
        ("Brass desk lamp", f"{shop}item.html?id=1"),
        ("Linen floor lamp", f"{shop}item.html?id=2"),
        ("Walnut wall sconce", f"{shop}item.html?id=3"),
        ("Opal pendant light", f"{shop}item.html?id=4"),
        ("", f"{shop}?page=2"),
        ("", f"{shop}?page=3"),
    ]
    assert result.plan == FALLBACK.to_dict()
    assert cache.load(shop) == FALLBACK
    assert result.first["url"] == shop and result.first["title"] == "Lamp shop – page 1"
    # The first record's address gives the planner a detail page for later runs.
    assert result.extras["first_detail_dom_for_planning"]["url"] == f"{shop}item.html?id=1"
    assert open_waits == [3, 3]
    assert "[Crawler] Pagination disabled, stopping (list_only)" in messages(log_records, "INFO")


def test_planned_crawl_then_cached_plan(crawl_ctx, shop, cache, planner, chat_server):
    crawl_ctx.orchestrator = planner
    script_planning(chat_server)
    result = run(crawl_ctx, shop)

    assert [r["title"] for r in result.pages] == [
        "Brass desk lamp",
        "Linen floor lamp",
        "Walnut wall sconce",
        "Opal pendant light",
    ]
    first = result.pages[0]
    assert list(first) == ["index", *SHOP_FIELDS]
    assert first["price"] == "€ 49.00"
    assert first["cover"].endswith("/shop/cover.svg?id=1")
    assert first["link"].endswith("/shop/item.html?id=1")
    assert cache.load(shop).list.item_selector == "div.product-card"

    probe, answer = chat_server.requests
    prompt = probe.messages[1]["content"]
    assert GOAL in prompt and shop in prompt and "Lamp shop – page 1" in prompt
    tool_result = json.loads(answer.messages[-1]["content"])
    assert tool_result["extracted"] == 4 and tool_result["verify_only"] is True

    # Same host again: the cached plan, and no chat request.
    chat_server.reset()
    again = run(crawl_ctx, shop)
    assert chat_server.requests == []
    assert again.pages == result.pages


def test_force_refresh_asks_again_and_switch_off_skips_the_planner(
    crawl_ctx, shop, cache, planner, chat_server
):
    cache.save(shop, FALLBACK)
    crawl_ctx.orchestrator = planner
    crawl_ctx.force_plan_refresh = True
    script_planning(chat_server)
    result = run(crawl_ctx, shop)
    assert len(chat_server.requests) == 2
    assert len(result.pages) == 4 and cache.load(shop).list.item_selector == "div.product-card"

    cache.remove(shop)
    crawl_ctx.force_plan_refresh = False
    chat_server.reset()
    result = run(crawl_ctx, shop, options=CrawlOptions(use_llm_planner=False))
    assert chat_server.requests == []
    assert result.plan == FALLBACK.to_dict()


def test_planner_answer_without_plan_falls_back(crawl_ctx, shop, cache, planner, chat_server):
    crawl_ctx.orchestrator = planner
    chat_server.script("Sorry, I cannot tell what to collect here.")
    result = run(crawl_ctx, shop)
    assert result.plan == PlanConfig(list=ListConfig(item_limit=100)).to_dict()
    assert cache.load(shop) == PlanConfig(list=ListConfig(item_limit=100))
    assert len(result.pages) == 4  # the list extractor's own card selectors find the cards


# Page 2 repeats the last card of page 1; page 3 holds one card and ?page=4 is an empty page.
def paged_plan() -> PlanConfig:
    return PlanConfig(
        list=ListConfig(item_selector="div.product-card", fields=SHOP_FIELDS),
        pagination=PaginationConfig(
            mode="url_param", url_param="page", scroll_repeat=1, wait_after_scroll=0, drossel=False
        ),
    )


@pytest.fixture
def paging_sleeps(monkeypatch):
    from tarnwick.actions.operators import drossel, pagination

    return patch_sleep(monkeypatch, pagination), patch_sleep(monkeypatch, drossel)


@pytest.mark.parametrize(
    ("limits", "stop", "records", "rounds"),
    [
        # pages 1 to 3 bring 4 + 4 + 1 new cards; rounds 4 to 6 reach only empty pages
        pytest.param({}, "[Crawler] Early stop: no growth detected (list_only)", 9, 6, id="no-growth"),
        pytest.param({"page_limit": 2}, "[Crawler] Page limit reached (list_only)", 8, 2, id="page-limit"),
        pytest.param({"item_limit": 6}, "[Crawler] Item limit reached (list_only)", 8, 2, id="item-limit"),
    ],
)
def test_paged_rounds_deduplicate_and_stop(
    crawl_ctx, shop, cache, paging_sleeps, log_records, limits, stop, records, rounds
):
    cache.save(shop, paged_plan())
    result = run(crawl_ctx, shop, **{"page_limit": 10, **limits})

    links = [r["link"] for r in result.pages]
    assert len(links) == records and len(set(links)) == records
    info = messages(log_records, "INFO")
    assert stop in info
    assert len([m for m in info if m.startswith("[Crawler] list_only round ")]) == rounds
    paging = [step for step in result.report if step["name"] == "op_paginate"]
    assert len(paging) == rounds - 1
    assert paging[0]["params"]["mode"] == "url_param" and paging[0]["result"]["url_changed"] is True
