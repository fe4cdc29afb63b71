"""Site and agent crawl strategies, registered by name by the crawl service.

Each native module is imported on its own, so one that is not built does not hide the others;
``__all__`` lists only the strategy classes that imported.
"""

from __future__ import annotations

from tarnwick.logging.manager import get_logger

__all__: list[str] = []

try:
    from .quillet import (
        AmazonQuilletCrawler,
        DYQuilletCrawler,
        JDQuilletCrawler,
        JYSKQuilletCrawler,
        TBQuilletCrawler,
        VentureDesignQuilletCrawler,
        VigFurnitureQuilletCrawler,
        XHSQuilletCrawler,
        XXXLutzATQuilletCrawler,
    )
except ImportError as exc:
    get_logger().warning(f"[strategies] Site strategies unavailable: {exc}")
else:
    __all__ += [  # noqa: RUF022 - the registry keeps this order
        "JDQuilletCrawler",
        "TBQuilletCrawler",
        "XHSQuilletCrawler",
        "DYQuilletCrawler",
        "AmazonQuilletCrawler",
        "JYSKQuilletCrawler",
        "XXXLutzATQuilletCrawler",
        "VigFurnitureQuilletCrawler",
        "VentureDesignQuilletCrawler",
    ]

try:
    from .ulmaro import UlmaroCrawler
except ImportError as exc:
    get_logger().warning(f"[strategies] Agent strategy unavailable: {exc}")
else:
    __all__ += ["UlmaroCrawler"]
