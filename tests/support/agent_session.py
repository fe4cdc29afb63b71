"""Real browser-use sessions on the test Chromium, for the agent-session adapter.

A browser-use session cannot launch a browser here (that needs a browser downloaded by Playwright), so the
adapter is handed a factory that connects the library's own session class to the running Chromium over the
DevTools endpoint, with ``keep_alive`` so that closing it never stops the shared browser. browser-use starts a
Playwright driver per event loop and leaves it running when a kept-alive session closes; the session class
used here stops its own driver on close, so cycles of start and close leave no driver process behind.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from browser_use import BrowserSession


class ConnectedSession(BrowserSession):
    async def close(self) -> None:
        driver = self.playwright
        try:
            await super().close()
        finally:
            if driver is not None:
                await driver.stop()
                self.playwright = None


def session_factory(endpoint: str, calls: list[Any] | None = None) -> Callable[..., Any]:
    """A factory of connected sessions; the profiles it is called with are appended to ``calls``."""

    def factory(*, profile: Any = None) -> ConnectedSession:
        if calls is not None:
            calls.append(profile)
        return ConnectedSession(cdp_url=endpoint, keep_alive=True)

    return factory
