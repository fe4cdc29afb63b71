"""Stand-ins for the crawl tests: scripted list operators, a recording page fetcher, the open wait."""

from __future__ import annotations

from typing import Any

import pytest

from support.sleeps import patch_sleep
from tarnwick.actions.base import ActionSpec
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.registry import ActionRegistry


def card(i: int, **extra: Any) -> dict[str, Any]:
    return {"index": i, "title": f"Lamp {i}", "link": f"http://127.0.0.1:9/p/{i}", **extra}


class ListShop:
    """List and pagination operators that hand out scripted batches, one batch per list step.

    They are registered as real actions and run by the real executor, so the rounds see exactly
    what the executor reports and what the scratchpad holds.
    """

    def __init__(self, *batches: list[Any]) -> None:
        self.batches = list(batches)
        self.list_calls: list[dict[str, Any]] = []
        self.page_calls: list[dict[str, Any]] = []
        self.detail_calls: list[dict[str, Any]] = []

    def op_list(self, ctx, p):
        self.list_calls.append(dict(p))
        batch = self.batches.pop(0) if self.batches else []
        key = p["as"]
        before = list(ctx.scratchpad.get(key) or []) if p["append"] else []
        ctx.scratchpad[key] = before + batch
        return {"ok": True, "extracted": len(batch), "as": key}

    def op_paginate(self, ctx, p):
        self.page_calls.append(dict(p))
        return {"success": True}

    def op_detail(self, ctx, p):
        self.detail_calls.append(dict(p))
        ctx.scratchpad[p["as"]] = [{"url": "http://127.0.0.1:9/p/0", "html": "<p>detail</p>"}]
        return {"visited": 1}

    def executor(self) -> ActionExecutor:
        specs = [
            ActionSpec("op_list_shallow", "list", {}, self.op_list),
            ActionSpec("op_paginate", "paginate", {}, self.op_paginate),
            ActionSpec("op_click_next", "click next", {}, self.op_paginate),
            ActionSpec("op_visit_each", "visit", {}, self.op_detail),
        ]
        return ActionExecutor(ActionRegistry(specs))


class PageFetcher:
    """Records each open and returns the snapshot given for the address (or raises it)."""

    def __init__(self, pages: dict[str, Any] | None = None) -> None:
        self.pages = pages or {}
        self.opened: list[tuple[str, Any]] = []
        self.closed = 0
        self.browser = object()

    def open(self, url, options):
        self.opened.append((url, options))
        snapshot = self.pages.get(url)
        if isinstance(snapshot, BaseException):
            raise snapshot
        if snapshot is None:
            snapshot = {"url": url, "title": "", "html": "<html></html>", "dom_serialized": None}
        return dict(snapshot)

    def close(self):
        self.closed += 1


@pytest.fixture
def open_waits(monkeypatch):
    """The seconds that the site-strategy module's open wait sleeps, recorded instead of slept."""
    from tarnwick.crawler.strategies import quillet

    return patch_sleep(monkeypatch, quillet).calls


def messages(log_records, level=None):
    return [r["message"] for r in log_records if level is None or r["level"].name == level]


def paged_shop(site_server: Any) -> str:
    """Routes the fixture shop's list at /shop/, whose pages answer ?page=N, and returns its address."""
    root = site_server.root / "shop"

    def page(request):
        target = root / f"page-{request.arg('page', '1')}.html"
        if not target.is_file():
            return 404, {"Content-Type": "text/html; charset=utf-8"}, "<html><body>No such page</body></html>"
        return 200, {"Content-Type": "text/html; charset=utf-8"}, target.read_bytes()

    site_server.route("/shop/", page)
    return site_server.url("/shop/")
