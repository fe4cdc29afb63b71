"""Bases of the storage adapters: the results writer and the raw-page cache.

Plain classes whose operations raise NotImplementedError. They are not ABCs: the native adapters build
their classes with ``type()`` and never call these initialisers.
"""

from __future__ import annotations

from typing import Any


class DatabaseAdapter:
    """Stores lists of records; ``write`` answers the number of rows written."""

    def write(self, result: list[dict[str, Any]], drop_dup: bool = False, drop_dup_on: Any = None) -> int:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError


class CacheAdapter:
    """Keeps raw page records and hands them back one at a time or in batches."""

    def cache_single(self, record: dict[str, Any], drop_dup: bool = True, drop_dup_on: str = "hash") -> int:
        raise NotImplementedError

    def get_single(self, status: str = "pending", mark_processing: bool = True) -> dict[str, Any] | None:
        raise NotImplementedError

    def get_batch(
        self,
        limit: int = 10,
        status: str = "pending",
        filters: dict[str, Any] | None = None,
        mark_processing: bool = True,
        offset: int = 0,
    ) -> list[dict[str, Any]]:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError
