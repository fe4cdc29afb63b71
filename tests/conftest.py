"""The test rig: local web sites, a real headless Chromium and a scripted chat-model server.

Servers and the browser are started once per session; per-test state (registered routes,
scripted replies, recorded requests) is reset around each test that uses them.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from loguru import logger

from support.chat import ChatServer
from support.chromium import Chromium, clear_browser_cookies
from support.login_site import LoginSite
from support.postgres import pg_schema, postgres  # noqa: F401  (fixtures: a throwaway PostgreSQL cluster)
from support.servers import SiteServer

# browser-use: no usage reports over the network, and no takeover of the logging setup.
os.environ.setdefault("ANONYMIZED_TELEMETRY", "false")
os.environ.setdefault("BROWSER_USE_SETUP_LOGGING", "false")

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


@pytest.fixture
def sink_text() -> Iterator[Any]:
    """The project's text sink at DEBUG (diagnose off) for one test; search its whole text afterwards."""
    import io

    from tarnwick.logging.manager import configure_logging

    sink = io.StringIO()
    configure_logging(level="DEBUG", sink=sink)
    yield sink
    configure_logging()


@pytest.fixture
def login_site(site_server: SiteServer) -> LoginSite:
    """The fixture site whose account page checks a session cookie."""
    return LoginSite(site_server).install()


@pytest.fixture(scope="session")
def _image_server_session(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Any]:
    from support.images import RED, ImageServer, png

    local_file = tmp_path_factory.mktemp("image-server") / "local-red.png"
    local_file.write_bytes(png((16, 16), RED))
    with ImageServer(local_file) as server:
        yield server


@pytest.fixture
def image_server(_image_server_session: Any) -> Iterator[Any]:
    """The local image server (support.images), with its own routes only and no recorded requests."""
    _image_server_session.reset()
    yield _image_server_session
    _image_server_session.reset()


@pytest.fixture(scope="session")
def model_server() -> Iterator[Any]:
    """`transformers serve` from .venv-model on a free port, for the tests against a real chat model."""
    from support.model_server import ModelServer

    with ModelServer() as server:
        yield server


@pytest.fixture
def short_tmpdir() -> Iterator[Path]:
    """A temporary folder with a short path, for a browser's temporary folder: the browser puts its
    single-instance socket in a folder under it and refuses to start when that path is too long for a socket
    address (about 107 bytes), as pytest's own folders nearly are."""
    folder = Path(tempfile.mkdtemp(prefix="tw-", dir="/tmp"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)
