"""The test rig: local web sites, a real headless Chromium and a scripted chat-model server.

Servers and the browser are started once per session; per-test state (registered routes,
scripted replies, recorded requests) is reset around each test that uses them.
"""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from loguru import logger

from support.chat import ChatServer
from support.chromium import Chromium, clear_browser_cookies
from support.postgres import pg_schema, postgres  # noqa: F401  (fixtures: a throwaway PostgreSQL cluster)
from support.servers import SiteServer

TESTS_DIR = Path(__file__).resolve().parent
SITES_DIR = TESTS_DIR / "fixtures" / "sites"


@pytest.fixture(scope="session")
def site_server() -> Iterator[SiteServer]:
    """Static fixture sites from tests/fixtures/sites/ plus routes a test registers."""
    with SiteServer(SITES_DIR) as server:
        yield server


@pytest.fixture(autouse=True)
def _site_routes_per_test(request: pytest.FixtureRequest) -> Iterator[None]:
    """Routes a test registers are dropped when it ends; wider-scoped fixtures' routes stay."""
    if "site_server" not in request.fixturenames:
        yield
        return
    server: SiteServer = request.getfixturevalue("site_server")
    before = server.routes()
    yield
    server.restore_routes(before)


@pytest.fixture(scope="session")
def chromium() -> Iterator[Chromium]:
    """One headless Chromium for the session (see support.chromium for its flags)."""
    with Chromium() as browser:
        yield browser


@pytest.fixture
def dorvane(chromium: Chromium) -> Iterator[Any]:
    """A started ``Dorvane`` on a fresh tab of the session Chromium; the tab is closed after the test.

    The browser's cookie jar is shared by every test of the session, so it is emptied afterwards.
    """
    from tarnwick.browser.dorvane import Dorvane  # native: imported only by tests that drive a browser

    adapter = Dorvane(chromium.endpoint)
    adapter.start()
    try:
        yield adapter
    finally:
        try:
            clear_browser_cookies(adapter)
        finally:
            adapter.close()


@pytest.fixture(scope="session")
def _chat_server_session() -> Iterator[ChatServer]:
    with ChatServer() as server:
        yield server


@pytest.fixture
def chat_server(_chat_server_session: ChatServer) -> Iterator[ChatServer]:
    """The scripted chat-model server, with an empty script and no recorded requests."""
    _chat_server_session.reset()
    yield _chat_server_session
    _chat_server_session.reset()


@pytest.fixture
def log_records() -> Iterator[list[dict[str, Any]]]:
    """Every loguru record written during the test (all levels)."""
    records: list[dict[str, Any]] = []
    sink_id = logger.add(lambda message: records.append(message.record), level="DEBUG", format="{message}")
    yield records
    logger.remove(sink_id)
