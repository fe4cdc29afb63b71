"""Search-site settings: the credential and the per-site configuration of a search client."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from tarnwick.actions.operators.utils import redact
from tarnwick.types import mask_address_password

_MASK = "***"


@dataclass(repr=False)
class ApiCredential:
    """The keys of one search site. repr and str show a set value as "***"."""

    api_key: str | None = None
    secret_key: str | None = None
    token: str | None = None

    def __repr__(self) -> str:
        values = {"api_key": self.api_key, "secret_key": self.secret_key, "token": self.token}
        shown = ", ".join(f"{k}={_MASK if v is not None else None!r}" for k, v in values.items())
        return f"ApiCredential({shown})"

    __str__ = __repr__


@dataclass(kw_only=True, repr=False)
class SearchSiteConfig:
    """Where a search client sends its requests and what it adds to them.

    repr and str show a password in the base URL and the values of secret-named entries (at any depth) as
    "***"; the fields themselves hold what was given.
    """

    base_url: str = ""
    credential: ApiCredential = field(default_factory=ApiCredential)
    default_params: dict[str, Any] = field(default_factory=dict)
    extra: dict[str, Any] = field(default_factory=dict)

    def __repr__(self) -> str:
        base_url = mask_address_password(self.base_url) if isinstance(self.base_url, str) else self.base_url
        return (
            f"SearchSiteConfig(base_url={base_url!r}, credential={self.credential!r}, "
            f"default_params={redact(self.default_params)!r}, extra={redact(self.extra)!r})"
        )
