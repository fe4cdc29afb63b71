"""Multi-page cod_detail crawls over real parts: each paging mode of a plan walks the fixture shop's
listing through Chromium, the CDP adapter, the page fetcher and the default operators, collecting every
card once."""

from __future__ import annotations

import json
import time

import pytest

from support.chat import tool_call_reply
from support.crawl import messages
from support.sleeps import SleepRecorder, patch_sleep
from tarnwick.actions.operators import pagination
from tarnwick.crawler.crawler import CrawlerService
from tarnwick.llm.orchestrator import ListConfig, PaginationConfig, PlanConfig
from tarnwick.types import CrawlTask

GOAL = "Collect every item with its title, price and link"
CARDS = ListConfig(item_selector="li.card", fields=["title", "price", "link"])
EVERY_CARD = [f"Item {page}-{i}" for page, count in ((1, 4), (2, 4), (3, 2)) for i in range(1, count + 1)]
# No render waits and no pauses between scroll steps; the waits after a click or a jump are patched.
QUIET = {"drossel": False, "wait_after_scroll": 0}


@pytest.fixture
def page_waits(monkeypatch, crawl_ctx) -> SleepRecorder:
    """The paging waits, recorded; each lasts only until the page in the browser has finished loading."""
    browser = crawl_ctx.fetcher.browser

    def until_loaded(seconds: float) -> None:
        time.sleep(min(seconds, 0.2))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if browser.eval_js("document.readyState") == "complete":
                    return
            except Exception:  # between two documents
                pass
            time.sleep(0.02)

    recorder = patch_sleep(monkeypatch, pagination)
    recorder.on_sleep = until_loaded
    return recorder


def run(ctx, url, **limits):
    return CrawlerService(ctx).run("cod_detail", CrawlTask(url, GOAL), **limits)


@pytest.mark.parametrize(
    ("start", "section"),
    [
        ("paged.html", PaginationConfig(mode="url_param", url_param="page")),
        ("paged-p.html?p=1", PaginationConfig(strategy="url_param")),
        ("template/page-1.html", PaginationConfig(url_next_template="/pagination/template/page-{page}.html")),
        ("paged-p.html", PaginationConfig(mode="click_next", next_selector="#next")),
        ("decoys.html", PaginationConfig(mode="auto")),
        ("swap.html", PaginationConfig(mode="click_next")),
        (
            "load-more.html",
            PaginationConfig(
                mode="click_load_more", load_more_selector="button.load-more", params={"max_try": 1}
            ),
        ),
    ],
    ids=[
        "url-param",
        "url-param-p",
        "address-template",
        "click-next",
        "auto-past-decoys",
        "swap-in-place",
        "load-more",
    ],
)
def test_cached_plan_walks_every_page(crawl_ctx, cache, site_server, page_waits, log_records, start, section):
    url = site_server.url("pagination/" + start)
    section.params = {**QUIET, **section.params}
    cache.save(url, PlanConfig(list=CARDS, pagination=section))

    result = run(crawl_ctx, url)

    assert [r["title"] for r in result.pages] == EVERY_CARD
    assert result.pages[0]["price"] == "¥11"
    assert result.pages[-1]["link"] == site_server.url("pagination/item.html?id=3-2")
    assert "[Crawler] Page limit reached (list_only)" in messages(log_records, "INFO")
    assert not messages_containing(log_records, "trap.html")
    assert page_waits.calls  # every paging wait went through the module's patched sleep


def messages_containing(log_records, text):
    return [m for m in messages(log_records) if text in m]


def test_planned_plan_with_pagination(crawl_ctx, cache, site_server, page_waits, chat_server, planner):
    url = site_server.url("pagination/paged-p.html")
    plan = {
        "strategy_type": "list_only",
        "list": {"item_selector": "li.card", "fields": CARDS.fields},
        "pagination": {"enabled": True, "mode": "click_next", "params": QUIET},
    }
    chat_server.script(
        tool_call_reply("op_list_shallow", {"item_selector": "li.card", "fields": CARDS.fields}),
        "```json\n" + json.dumps(plan) + "\n```",
    )
    crawl_ctx.orchestrator = planner
    result = run(crawl_ctx, url)
    assert [r["title"] for r in result.pages] == EVERY_CARD
    assert cache.load(url).pagination.mode == "click_next"
