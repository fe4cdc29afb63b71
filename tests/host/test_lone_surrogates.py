"""Text that UTF-8 cannot carry (a lone surrogate, as page JSON yields) on the paths that tolerate a failure.

Log lines and error texts show such a character as its backslash escape; data bound for a file fails with
Python's own UnicodeEncodeError, which the path's failure handling then takes like any other error.
"""

from __future__ import annotations

from typing import Any

import pytest

from support.sleeps import patch_sleep
from tarnwick.actions.base import ExecContext
from tarnwick.actions.operators import pagination, visit
from tarnwick.crawler.tobrel import SingleUserArchive
from tarnwick.llm.kestrum import PlanConfigCache

LONE = "\ud800"


def messages(records: list[dict[str, Any]], level: str) -> list[str]:
    return [r["message"] for r in records if r["level"].name == level]


class Fetcher:
    """Opens every address it is given, as the page fetcher would."""

    def open(self, url: str, options: Any) -> dict[str, str]:
        return {"url": url, "html": "<p>ok</p>"}


class Plan:
    def __init__(self, value: str) -> None:
        self.value = value

    def to_dict(self) -> dict[str, str]:
        return {"strategy_type": "list_only", "note": self.value}


class AddressBrowser:
    def __init__(self, href: str) -> None:
        self.href, self.scripts = href, []

    def eval_js(self, script: str) -> Any:
        self.scripts.append(script)
        return self.href if script == "window.location.href" else None


class CookieBrowser:
    def get_cookies_sync(self) -> list[dict[str, str]]:
        return [{"name": "sid", "value": "1", "domain": "x"}]

    def eval_js(self, script: str) -> str:
        return "{}"


def visit_each(tmp_path, records):
    ctx = ExecContext(scratchpad={"links": ["http://ok.test/1", f"http://x/{LONE}", f"file:///{LONE}"]})
    ctx.fetcher = Fetcher()
    assert visit.op_visit_each(ctx, {"as": "pages"}) == {"visited": 1, "as": "pages"}
    assert [page["url"] for page in ctx.scratchpad["pages"]] == ["http://ok.test/1"]
    return messages(records, "WARNING"), [
        "[op_visit_each] Skipping non-web address: http://x/\\ud800",
        "[op_visit_each] Skipping non-web address: file:///\\ud800",
    ]


def plan_cache_save(tmp_path, records):
    cache = PlanConfigCache(tmp_path / "plans")
    cache.save("http://shop.test/", Plan(f"bad {LONE}"))
    assert list((tmp_path / "plans").iterdir()) == []  # nothing written, no temporary file left
    (warning,) = messages(records, "WARNING")
    assert "'utf-8' codec can't encode character '\\ud800'" in warning
    return [warning.split(": ")[0]], [
        f"[PlanConfigCache] Failed to persist cache {tmp_path / 'plans' / 'shop.test.json'}"
    ]


def url_paging_template(tmp_path, records, monkeypatch):
    patch_sleep(monkeypatch, pagination)
    browser = AddressBrowser("http://shop.test/list")
    result = pagination._do_url_param_paginate(
        ExecContext(browser=browser), {"url_next_template": f"http://shop.test/{LONE}?p={{page}}"}, ""
    )
    assert result["stopped_reason"] == "success"
    assert 'window.location.assign("http://shop.test/\\ud800?p=2");' in browser.scripts
    lines = [m for m in messages(records, "INFO") if m.startswith("[_do_url_param_paginate] current_url=")]
    return lines, [
        "[_do_url_param_paginate] current_url=http://shop.test/list, page=1→2, new_url=http://shop.test/\\ud800?p=2"
    ]


def archive_capture(tmp_path, records):
    archive = SingleUserArchive(str(tmp_path / "archive.json"))
    assert archive.capture_from(CookieBrowser(), f"x{LONE}") is False
    assert archive.data["domains"] == {}  # nothing the file cannot hold stays behind in memory
    assert SingleUserArchive(str(tmp_path / "archive.json")).data["domains"] == {}
    (error,) = messages(records, "ERROR")
    return [error.split(" codec")[0]], ["[SingleUserArchive] 捕获会话失败: 'utf-8'"]


@pytest.mark.parametrize(
    "case",
    [visit_each, plan_cache_save, url_paging_template, archive_capture],
    ids=["op_visit_each-skip", "plan-cache-save", "url-paging-log", "archive-capture"],
)
def test_lone_surrogate_is_a_tolerated_failure_shown_as_its_escape(case, tmp_path, log_records, monkeypatch):
    args = (tmp_path, log_records, monkeypatch) if case is url_paging_template else (tmp_path, log_records)
    shown, expected = case(*args)
    assert shown == expected


def test_domain_of_an_address_with_a_lone_surrogate():
    assert SingleUserArchive.domain_from_url(f"http://User:pw@X{LONE}:8080/") == f"x{LONE}"
    assert SingleUserArchive.domain_from_url(f"https://[::1]:443/{LONE}") == "[::1]"
