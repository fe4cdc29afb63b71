"""Real browser-use sessions on the test Chromium, for the agent-session adapter.

A browser-use session cannot launch a browser here (that needs a browser downloaded by Playwright), so the
adapter is handed a factory that connects the library's own session class to the running Chromium over the
DevTools endpoint, with ``keep_alive`` so that closing it never stops the shared browser.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from browser_use import BrowserSession


def session_factory(
    endpoint: str, calls: list[Any] | None = None, *, keep_alive: bool = True
) -> Callable[..., Any]:
    """A factory of connected sessions; the profiles it is called with are appended to ``calls``."""

    def factory(*, profile: Any = None) -> BrowserSession:
        if calls is not None:
            calls.append(profile)
        return BrowserSession(cdp_url=endpoint, keep_alive=keep_alive)

    return factory
