from __future__ import annotations

from collections.abc import Callable

import pytest

from support.paging import mark_document, wait_new_document
from support.sleeps import SleepRecorder, patch_sleep
from tarnwick.actions.base import ExecContext
from tarnwick.actions.operators import pagination


@pytest.fixture
def sleeps(monkeypatch: pytest.MonkeyPatch) -> SleepRecorder:
    """The pagination module's sleeps, recorded instead of waited."""
    return patch_sleep(monkeypatch, pagination)


@pytest.fixture
def shop(dorvane, site_server) -> Callable[[str], ExecContext]:
    """Opens a fixture shop page (path under /pagination/) and returns a run context over the browser."""

    def open_page(path: str) -> ExecContext:
        dorvane.goto(site_server.url("pagination/" + path))
        mark_document(dorvane)
        return ExecContext(browser=dorvane)

    return open_page


@pytest.fixture
def navigating(sleeps: SleepRecorder, dorvane) -> SleepRecorder:
    """Like `sleeps`, but a wait lasts until a new document has loaded: for actions that navigate."""

    def until_loaded(seconds: float) -> None:
        wait_new_document(dorvane)
        mark_document(dorvane)

    sleeps.on_sleep = until_loaded
    return sleeps
