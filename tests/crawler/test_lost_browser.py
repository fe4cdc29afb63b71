"""A browser lost in the middle of the rounds fails the crawl, with what was gathered so far attached."""

from __future__ import annotations

import os
import signal
import time

import pytest

from support.chromium import Chromium
from support.sleeps import patch_sleep
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.registry import ActionRegistry
from tarnwick.crawler.crawler import CrawlerContext, CrawlerResult, CrawlerService
from tarnwick.llm.orchestrator import ListConfig, PaginationConfig, PlanConfig
from tarnwick.types import CrawlOptions, CrawlTask

PLAN = PlanConfig(
    list=ListConfig(item_selector="div.product-card", fields=["title", "link"]),
    pagination=PaginationConfig(
        mode="url_param", url_param="page", scroll_repeat=1, wait_after_scroll=0, drossel=False
    ),
)


@pytest.fixture
def shop(site_server) -> str:
    root = site_server.root / "shop"

    def page(request):
        target = root / f"page-{request.arg('page', '1')}.html"
        body = target.read_bytes() if target.is_file() else b"<html><body>No such page</body></html>"
        return 200, {"Content-Type": "text/html; charset=utf-8"}, body

    site_server.route("/shop/", page)
    return site_server.url("/shop/")


class KillAfterFirstList(ActionExecutor):
    """The real executor; once the first list step has run, the browser process is killed."""

    def __init__(self, registry: ActionRegistry, browser: Chromium) -> None:
        super().__init__(registry)
        self.browser, self.killed = browser, False

    def execute(self, steps, ctx):
        reports = super().execute(steps, ctx)
        if not self.killed and steps[0]["name"] == "op_list_shallow":
            self.killed = True
            os.kill(self.browser.pid, signal.SIGKILL)
            deadline = time.monotonic() + 10
            while os.waitpid(self.browser.pid, os.WNOHANG) == (0, 0) and time.monotonic() < deadline:
                time.sleep(0.05)
        return reports


def test_browser_killed_during_the_rounds_fails_the_run_with_the_records_so_far(
    site_server, shop, tmp_path, monkeypatch, open_waits
):
    from tarnwick.actions.operators import pagination
    from tarnwick.browser.dorvane import Dorvane
    from tarnwick.browser.navigator import BrowserNavigator
    from tarnwick.crawler.wendle import Wendle
    from tarnwick.llm.kestrum import PlanConfigCache

    patch_sleep(monkeypatch, pagination)
    cache = PlanConfigCache(tmp_path / "plans")
    cache.save(shop, PLAN)
    browser = Chromium()
    try:
        adapter = Dorvane(browser.endpoint)
        registry = ActionRegistry.default(strict=False)
        executor = KillAfterFirstList(registry, browser)
        ctx = CrawlerContext(Wendle(adapter), BrowserNavigator(adapter), registry, executor, kestrum=cache)
        task = CrawlTask(shop, "lamps", CrawlOptions())
        with pytest.raises(RuntimeError, match=r"^浏览器连接已断开: ") as caught:
            CrawlerService(ctx).run("cod_detail", task, page_limit=10, item_limit=0)
    finally:
        browser.close()
    assert executor.killed
    partial = caught.value.partial_result
    assert isinstance(partial, CrawlerResult)
    assert [r["title"] for r in partial.pages] == [
        "Brass desk lamp",
        "Linen floor lamp",
        "Walnut wall sconce",
        "Opal pendant light",
    ]
    assert partial.first["url"] == shop
    assert partial.plan == PLAN.to_dict()
    assert partial.report[0]["name"] == "op_list_shallow"
