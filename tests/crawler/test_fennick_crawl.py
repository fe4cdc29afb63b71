"""Crawl sessions and the crawl service over the Playwright adapter, on Debian's Chromium."""

from __future__ import annotations

import html
from collections.abc import Iterator

import pytest

from support.chromium import find_chromium
from support.login_site import ACCOUNT, LoginSite, page_text
from support.servers import SiteServer
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.registry import ActionRegistry
from tarnwick.browser.fennick import Fennick
from tarnwick.browser.navigator import BrowserNavigator
from tarnwick.crawler.crawler import CrawlerContext, CrawlerService
from tarnwick.crawler.wendle import Wendle
from tarnwick.llm.kestrum import PlanConfigCache
from tarnwick.llm.orchestrator import ListConfig, PlanConfig
from tarnwick.types import CrawlOptions, CrawlTask, LoginProfile


@pytest.fixture
def fennick() -> Iterator[Fennick]:
    adapter = Fennick(executable_path=find_chromium())
    yield adapter
    adapter.close()


@pytest.mark.parametrize(
    "cookies",
    [[{"name": "session", "value": "s-ada-7f3c"}], {"session": "s-ada-7f3c"}],
    ids=["cookie-list", "name-to-value"],
)
def test_wendle_opens_the_login_gated_site_with_a_cookie_jar(fennick, login_site: LoginSite, cookies):
    profile = LoginProfile(kind="cookie_jar", cookies=cookies, storage={"localStorage": {"token": "t-ada"}})
    fetcher = Wendle(fennick)
    snapshot = fetcher.open(login_site.url(ACCOUNT), CrawlOptions(profile=profile))

    assert f"signed in as {login_site.user}" in snapshot["html"]
    assert (snapshot["url"], snapshot["dom_serialized"]) == (login_site.url(ACCOUNT), None)
    # Set on the opened page, which is then loaded again.
    assert login_site.account_requests == [{}, {"session": login_site.session_id}]
    assert page_text(fennick, "page-cookie") == f"session={login_site.session_id}"
    assert fennick.eval_js("localStorage.getItem('token')") == "t-ada"
    fetcher.close()
    assert fennick.is_running() is False


def test_cod_detail_runs_end_to_end_over_fennick(fennick, site_server: SiteServer, open_waits, tmp_path):
    def item(request):
        name = html.escape(f"Item {request.arg('id')}")
        return 200, {}, f"<!doctype html><title>{name}</title><h1>{name}</h1>"

    site_server.route("/fennick/item", item)
    start = site_server.url("/fennick/shop.html")
    cache = PlanConfigCache(tmp_path / "plans")
    cache.save(start, PlanConfig(list=ListConfig(item_selector="div.card", fields=["title", "link"])))
    registry = ActionRegistry.default()
    ctx = CrawlerContext(
        Wendle(fennick), BrowserNavigator(fennick), registry, ActionExecutor(registry), kestrum=cache
    )

    result = CrawlerService(ctx).run(
        "cod_detail", CrawlTask(start, "collect lamps"), page_limit=1, item_limit=10
    )

    links = [site_server.url(f"/fennick/item?id={i}") for i in (1, 2, 3)]
    assert result.pages == [
        {"index": i, "title": f"Lamp {i + 1}", "link": link} for i, link in enumerate(links)
    ]
    assert (result.first["url"], result.first["title"]) == (start, "Fennick shop")
    assert [step["result"]["extracted"] for step in result.report] == [3]
    # The first record's page was opened through the same adapter for the detail planner.
    assert result.extras["first_detail_dom_for_planning"] == {"url": links[0], "title": "Item 1", "nodes": []}
    assert open_waits == [3, 3]
    assert fennick.is_running() is False  # the run closed the fetcher
