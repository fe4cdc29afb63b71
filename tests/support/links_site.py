"""The link list fixture site (tests/fixtures/sites/links/) and a recording browser for page-script tests."""

from __future__ import annotations

from typing import Any

# Chromium resolves every *.localhost name to the loopback address, so the page can have subdomains.
LINKS_HOST = "www.shop.localhost"


def fill(value: Any, **names: str) -> Any:
    """`value` with "{name}" placeholders filled in every text, at any depth of lists and maps."""
    if isinstance(value, str):
        return value.format(**names)
    if isinstance(value, list):
        return [fill(v, **names) for v in value]
    if isinstance(value, dict):
        return {fill(k, **names): fill(v, **names) for k, v in value.items()}
    return value


class RecordingBrowser:
    """A browser adapter that records every page script and answers from a script of replies."""

    def __init__(self, *answers: Any, url: str = "http://shop.test/list/page.html") -> None:
        self.answers = list(answers)
        self.scripts: list[str] = []
        self.url = url

    def eval_js(self, script: str) -> Any:
        self.scripts.append(script)
        return self.answers.pop(0) if self.answers else None

    def current_url(self) -> str:
        return self.url
