"""Fixtures of the crawl tests: the open wait, a browser with no login state left over, and
a crawl context over real parts (either adapter, page fetcher, default operators, plan cache on disk)."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import pytest

from support.chromium import find_chromium
from support.crawl import open_waits
from support.servers import SiteServer
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.registry import ActionRegistry
from tarnwick.crawler.crawler import CrawlerContext
from tarnwick.llm.base import LLMConfig, build_backend
from tarnwick.llm.kestrum import PlanConfigCache
from tarnwick.llm.orchestrator import Orchestrator

__all__ = ["open_waits"]


@pytest.fixture
def browser(dorvane: Any, site_server: SiteServer) -> Any:
    """The session browser's adapter, with the cookies and storage of earlier tests wiped."""
    dorvane._tab.call_method("Network.clearBrowserCookies")
    dorvane._tab.call_method("Storage.clearDataForOrigin", origin=site_server.origin, storageTypes="all")
    return dorvane


@pytest.fixture
def cache(tmp_path) -> PlanConfigCache:
    return PlanConfigCache(tmp_path / "plans")


@pytest.fixture
def crawl_ctx(request, cache, open_waits) -> Iterator[CrawlerContext]:
    """Over the session's browser through the CDP adapter, or (parametrised indirectly with "fennick")
    over a browser of its own launched through Playwright."""
    from tarnwick.browser.navigator import BrowserNavigator
    from tarnwick.crawler.wendle import Wendle

    if getattr(request, "param", "dorvane") == "fennick":
        from tarnwick.browser.fennick import Fennick

        adapter = Fennick(executable_path=find_chromium())
    else:
        from tarnwick.browser.dorvane import Dorvane

        adapter = Dorvane(request.getfixturevalue("chromium").endpoint)
    fetcher = Wendle(adapter)
    registry = ActionRegistry.default(strict=False)
    ctx = CrawlerContext(
        fetcher, BrowserNavigator(adapter), registry, ActionExecutor(registry), kestrum=cache
    )
    try:
        yield ctx
    finally:
        fetcher.close()  # a failed run leaves the browser to its caller


@pytest.fixture
def planner(chat_server) -> Orchestrator:
    return Orchestrator(build_backend(LLMConfig(model="planner", api_key="k", base_url=chat_server.base_url)))
