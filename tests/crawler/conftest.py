from __future__ import annotations

from support.crawl import open_waits

__all__ = ["open_waits"]
