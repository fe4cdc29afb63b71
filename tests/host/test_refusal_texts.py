"""The refusal texts of the argument checks that no other test reads in full."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from tarnwick.actions.base import ExecContext
from tarnwick.actions.operators import caspen
from tarnwick.browser.dorvane import Dorvane
from tarnwick.browser.fennick import Fennick
from tarnwick.collector.serp.jd import JDSearchClient
from tarnwick.crawler.crawler import CODDetailCrawler, CrawlerContext
from tarnwick.crawler.tobrel import SingleUserArchive
from tarnwick.types import CrawlTask


def plan_with_state(_: Path) -> Any:
    ctx = CrawlerContext(None, None, None, None)
    task = CrawlTask("http://shop.test/", "collect lamps")
    return CODDetailCrawler()._plan_from_html(
        "<html></html>", task, ctx, page_limit=5, item_limit=100, planning_state=["not", "a", "map"]
    )


def inject_listed_storage(folder: Path) -> Any:
    return SingleUserArchive(str(folder / "a.json"))._inject_storage(object(), ["localStorage"])


REFUSALS: list[tuple[str, Callable[[Path], Any], str]] = [
    ("dict", lambda _: JDSearchClient._sign([("a", "1")], "secret"), "params must be a dict, not list"),
    ("dict-storage", inject_listed_storage, "storage must be a dict, not list"),
    ("dict-or-none", plan_with_state, "planning_state must be a dict or None, not list"),
    ("list-or-none", lambda _: Dorvane("http://x", ("--a",)), "launch_args must be list or None, not tuple"),
    (
        "map",
        lambda _: Fennick(launch_options=[("headless", True)]),
        "launch_options must be a map, not list",
    ),
    (
        "not-text",
        lambda _: caspen.op_list_shallow(ExecContext(scratchpad={}), {"fields": "title"}),
        "fields must be a list of str, not str",
    ),
]


@pytest.mark.parametrize(("call", "text"), [row[1:] for row in REFUSALS], ids=[row[0] for row in REFUSALS])
def test_refusal_text(tmp_path, call, text):
    with pytest.raises(TypeError) as caught:
        call(tmp_path)
    assert str(caught.value) == text
