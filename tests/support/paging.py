"""Helpers for tests that page through the fixture shops under fixtures/sites/pagination/."""

from __future__ import annotations

import json
import time
from typing import Any

COUNTER = "window.__op_paginate_page"


def read_counter(browser: Any) -> Any:
    """The page counter as the page holds it (None when absent)."""
    return browser.eval_js(COUNTER)


def mark_document(browser: Any) -> None:
    """Tag the current document, so wait_new_document can tell when another one has replaced it."""
    browser.eval_js("window.__test_old_document = true")


def wait_new_document(browser: Any, timeout: float = 10.0) -> None:
    """Block until a fresh document (one without the mark) has finished loading."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if browser.eval_js(
                "window.__test_old_document === undefined && document.readyState === 'complete'"
            ):
                return
        except Exception:  # the page is between documents
            pass
        time.sleep(0.02)
    raise AssertionError("no new document loaded")


def card_titles(browser: Any) -> list[str]:
    return json.loads(
        browser.eval_js(
            "JSON.stringify([...document.querySelectorAll('.card .title')].map(a => a.textContent))"
        )
    )


def messages(records: list[dict[str, Any]], prefix: str = "", level: str | None = None) -> list[str]:
    """Logged texts that start with `prefix` (optionally of one level)."""
    return [
        r["message"]
        for r in records
        if r["message"].startswith(prefix) and (level is None or r["level"].name == level)
    ]


class FailingBrowser:
    """An adapter whose every call fails, as a broken connection would."""

    def __init__(self) -> None:
        self.calls: list[str] = []

    def __getattr__(self, name: str) -> Any:
        def fail(*args: Any, **kwargs: Any) -> Any:
            self.calls.append(name)
            raise RuntimeError(f"{name} failed")

        return fail
