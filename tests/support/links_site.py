"""The link list fixture site (tests/fixtures/sites/links/) and a recording browser for page-script tests."""

from __future__ import annotations

from typing import Any

# Chromium resolves every *.localhost name to the loopback address, so the page can have subdomains.
LINKS_HOST = "www.shop.localhost"

# The addresses the link operators read from the site: "{B}" stands for the page's origin under LINKS_HOST,
# "{F}" for the port of the second server that serves the cross-origin frame (`fill` puts them in).
HOME = "{B}/"
ITEM1 = "{B}/links/item-1.html"
ITEM2 = "{B}/links/item-2.html"
DETAIL1 = "{B}/links/detail-1.html"
REVIEWS = "{B}/links/index.html?frame_port={F}#reviews"
FRAMED = "{B}/links/framed-1.html"
# Links to other hosts: two under the same registrable domain, one elsewhere.
IMG = "http://img.shop.localhost/r1"
MOBILE = "http://m.www.shop.localhost/r2"
OTHER = "https://other.test/r3"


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
