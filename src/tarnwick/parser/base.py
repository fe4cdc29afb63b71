"""The parser contract: pages in, records out."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

# One input record: a page snapshot ("url", "html", ...) or an item record of a list crawl.
Page = dict[str, Any]


@dataclass
class ParseOptions:
    """What a parser does with its rows: drop repeats of one field, and pass each row through a hook."""

    dedupe_on: str | None = None
    post_hook: Callable[[dict[str, Any]], Any] | None = None


class Parser:
    """A parser turns pages into the records a user asked for.

    Subclasses are built without calling this constructor; the class holds no state of its own.
    """

    def parse(
        self, pages: Iterable[Page], what: str | None = None, schema: Any = None, **kw: Any
    ) -> list[dict[str, Any]]:
        raise NotImplementedError
