"""List-to-detail crawls end to end: cod_detail over real Chromium, the page fetcher and the operators."""

from __future__ import annotations

import time
from typing import Any

import pytest

from support.crawl import messages
from support.sleeps import patch_sleep
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.operators import pagination, visit
from tarnwick.actions.registry import ActionRegistry
from tarnwick.crawler.crawler import CODDetailCrawler, CrawlerContext
from tarnwick.crawler.wendle import Wendle
from tarnwick.llm.kestrum import PlanConfigCache
from tarnwick.llm.orchestrator import DetailConfig, ListConfig, PaginationConfig, PlanConfig
from tarnwick.types import CrawlTask


@pytest.fixture
def crawl(browser: Any, site_server: Any, tmp_path: Any, open_waits: list[float]):
    """Runs cod_detail on a page of the expand site with the given plan cached for it."""

    def run(path: str, plan: PlanConfig, **limits: Any):
        start = site_server.url("expand/" + path)
        cache = PlanConfigCache(tmp_path / "plans")
        cache.save(start, plan)
        registry = ActionRegistry.default()
        ctx = CrawlerContext(Wendle(browser), None, registry, ActionExecutor(registry), kestrum=cache)
        return CODDetailCrawler().run(CrawlTask(start, "collect the products"), ctx=ctx, **limits)

    return run


def _titles(pages: list[dict[str, Any]]) -> list[str]:
    return [page["title"] for page in pages]


def test_visit_each_opens_every_product_through_the_fetcher(crawl, site_server, log_records):
    plan = PlanConfig(
        strategy_type="list_detail",
        list=ListConfig(item_selector="li.product", fields=["title", "link"]),
        detail=DetailConfig(operator="op_visit_each"),
    )
    result = crawl("links.html", plan, page_limit=1, item_limit=0)

    assert [r["name"] for r in result.report] == ["op_list_shallow", "op_visit_each"]
    assert result.report[0]["result"]["extracted"] == 5
    # The detail step gets the list records themselves and opens each by its link.
    assert result.report[1]["params"]["from"] == "list_items"
    assert result.report[1]["result"] == {"visited": 3, "as": "child_pages"}
    assert _titles(result.pages) == ["Lamp", "Chair", "Table"]
    assert result.pages[0]["url"] == site_server.url("expand/detail/1.html")
    assert '<h1 id="name">Lamp</h1>' in result.pages[0]["html"]
    assert result.extras["first_detail_dom_for_planning"]["url"] == site_server.url("expand/detail/1.html")

    info = messages(log_records, "INFO")
    visited = [m for m in info if m.startswith("[op_visit_each] Visiting ")]
    assert visited == [
        f"[op_visit_each] Visiting {site_server.url('expand/detail/1.html')} via Wendle...",
        f"[op_visit_each] Visiting {site_server.url('expand/detail/2.html')} via Wendle...",
        "[op_visit_each] Visiting http://127.0.0.1:1/gone.html via Wendle...",
        f"[op_visit_each] Visiting {site_server.url('expand/detail/3.html')} via Wendle...",
    ]
    warnings = [m for m in messages(log_records, "WARNING") if m.startswith("[op_visit_each]")]
    assert warnings[0].startswith("[op_visit_each] Failed to visit http://127.0.0.1:1/gone.html: ")
    assert warnings[1] == "[op_visit_each] Skipping non-web address: file:///etc/hostname"
    assert "[Crawler] Collected 3 detail pages (list_detail mode)." in info


def test_list_pages_then_every_detail(crawl, site_server, monkeypatch):
    # Paging waits are cut to a fifth of a second: enough for the next local page to load.
    patch_sleep(monkeypatch, pagination).on_sleep = lambda seconds: time.sleep(min(seconds, 0.2))
    plan = PlanConfig(
        strategy_type="list_detail",
        list=ListConfig(item_selector="li.product", fields=["title", "link"]),
        pagination=PaginationConfig(
            mode="url_param", params={"url_param": "page", "drossel": False, "scroll_repeat": 1}
        ),
        detail=DetailConfig(operator="op_visit_each", params={"wait": "load"}),
    )
    result = crawl("products.html", plan, page_limit=2, item_limit=0)

    assert [r["name"] for r in result.report] == [
        "op_list_shallow",
        "op_paginate",
        "op_list_shallow",
        "op_paginate",
        "op_visit_each",
    ]
    assert [r["result"]["extracted"] for r in result.report[::2][:2]] == [2, 1]
    assert result.report[-1]["params"]["limit"] == 100
    assert _titles(result.pages) == ["Lamp", "Chair", "Table"]
    assert [page["url"] for page in result.pages] == [
        site_server.url(f"expand/detail/{i}.html") for i in (1, 2, 3)
    ]


def test_click_each_opens_the_details_of_a_single_page_shop(crawl, site_server, monkeypatch):
    monkeypatch.setattr(visit, "_PAGE_WAIT_MS", 1000)
    plan = PlanConfig(
        strategy_type="list_detail",
        list=ListConfig(item_selector=".item", fields=["title"]),
        detail=DetailConfig(operator="op_click_each", params={"item_selector": ".item"}),
        scratch_keys={"child_pages": "details"},
    )
    result = crawl("spa.html", plan, page_limit=1, item_limit=3)

    assert [r["name"] for r in result.report] == ["op_list_shallow", "op_click_each"]
    # The item limit caps the clicks; the details land under the plan's key for them.
    assert result.report[1]["result"] == {"visited": 3, "as": "details"}
    assert _titles(result.pages) == ["Lamp", "Chair", "Table"]
    assert [page["url"] for page in result.pages] == [
        site_server.url(f"expand/spa.html?item={i}") for i in (1, 2, 3)
    ]
