from __future__ import annotations

from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from support.links_site import LINKS_HOST
from support.paging import mark_document, wait_new_document
from support.servers import SiteServer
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


# ---------------------------------------------------------------------------------------------------------
# The link list fixture site (tests/fixtures/sites/links/), for the link and item operators

SITES_DIR = Path(__file__).resolve().parents[2] / "fixtures" / "sites"


@pytest.fixture(scope="session")
def frame_server() -> Iterator[SiteServer]:
    """A second fixture server: its port makes a frame of another origin."""
    with SiteServer(SITES_DIR) as server:
        yield server


@pytest.fixture
def links_page(dorvane, site_server, frame_server) -> Callable[..., ExecContext]:
    """Opens a page of the links site under LINKS_HOST and returns a run context over the browser."""

    def open_page(path: str = "index.html", host: str = LINKS_HOST) -> ExecContext:
        dorvane.goto(f"http://{host}:{site_server.port}/links/{path}?frame_port={frame_server.port}")
        return ExecContext(browser=dorvane)

    return open_page


@pytest.fixture
def links_names(site_server, frame_server) -> dict[str, str]:
    """Placeholders in expected links: B the page's origin, L that server as localhost, F the frame port."""
    return {
        "B": f"http://{LINKS_HOST}:{site_server.port}",
        "L": f"http://localhost:{site_server.port}",
        "F": str(frame_server.port),
    }
