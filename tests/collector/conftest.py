from __future__ import annotations

from collections.abc import Iterator

import pytest

from support.serp import APP_KEY, SECRET, TOKEN, SerpServer
from tarnwick.collector.config import ApiCredential, SearchSiteConfig


@pytest.fixture(scope="session")
def _serp_session() -> Iterator[SerpServer]:
    with SerpServer(SECRET) as server:
        yield server


@pytest.fixture
def serp(_serp_session: SerpServer) -> Iterator[SerpServer]:
    """The search services' stand-in, with no scripted answers and no recorded requests."""
    _serp_session.reset()
    yield _serp_session
    _serp_session.reset()


@pytest.fixture
def site(serp: SerpServer):
    """A site configuration for the stand-in: make(**fields) with the test secret as credential."""

    def make(*, default_params=None, extra=None, credential=None) -> SearchSiteConfig:
        return SearchSiteConfig(
            base_url=serp.origin,
            credential=credential or ApiCredential(api_key=APP_KEY, secret_key=SECRET, token=TOKEN),
            default_params=dict(default_params or {}),
            extra=dict(extra or {}),
        )

    return make
