"""Fixtures of the crawl tests: the open wait, the login site and a browser with no login state left over."""

from __future__ import annotations

from typing import Any

import pytest

from support.crawl import open_waits
from support.login_site import LoginSite
from support.servers import SiteServer

__all__ = ["open_waits"]


@pytest.fixture
def login_site(site_server: SiteServer) -> LoginSite:
    return LoginSite(site_server).install()


@pytest.fixture
def browser(dorvane: Any, site_server: SiteServer) -> Any:
    """The session browser's adapter, with the cookies and storage of earlier tests wiped."""
    dorvane._tab.call_method("Network.clearBrowserCookies")
    dorvane._tab.call_method("Storage.clearDataForOrigin", origin=site_server.origin, storageTypes="all")
    return dorvane
