"""The search-client frame: hits, the base client and its HTTP transport.

The transport writes every form and query value as ``str(value)`` ("True", "None", "5"): the search
platforms sign exactly that text, so a sender that wrote booleans or nothing differently would break
their signatures.
"""

from __future__ import annotations

import asyncio
import json
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import urlencode, urlsplit, urlunsplit

import requests
from requests.utils import get_auth_from_url

from tarnwick.collector.config import SearchSiteConfig

Params = dict[Any, Any]
Headers = dict[str, str]

FORM_CONTENT_TYPE = "application/x-www-form-urlencoded; charset=UTF-8"


@dataclass(kw_only=True)
class SearchResult:
    """One search hit."""

    title: Any = ""
    url: Any = ""
    snippet: Any = ""
    source: Any = ""
    rank: Any = 0
    raw: Any = None
    image: Any = ""
    extra: dict[str, Any] = field(default_factory=dict)


def _as_text(value: Any) -> str:
    return value if isinstance(value, str) else str(value)


def _encoded_pairs(data: dict[Any, Any] | None) -> str:
    return urlencode([(_as_text(k), _as_text(v)) for k, v in (data or {}).items()])


def _without_credentials(url: str) -> tuple[str, tuple[str, str] | None]:
    """The address without its user information, and the basic credentials requests would read from it.

    A password left inside the address would reach every error text and traceback that quotes it (requests'
    "... for url: ..."); sent as a header, it reaches the server alone, with the same header requests
    builds from the address itself.
    """
    if "@" not in url:
        return url, None
    parts = urlsplit(url)
    if "@" not in parts.netloc:
        return url, None
    credentials = get_auth_from_url(url)
    address = urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))
    return address, credentials if any(credentials) else None


def _header(headers: dict[str, str], name: str) -> str | None:
    for key, value in headers.items():
        if key.lower() == name.lower():
            return value
    return None


class AsyncHttpClient:
    """requests in a worker thread, behind coroutines; one session, TLS verification always on."""

    def __init__(self, base_url: str, *, timeout_s: float = 20.0) -> None:
        self.base_url = base_url
        self.timeout_s = timeout_s
        self._session = requests.Session()

    def _target(self, path: str) -> tuple[str, tuple[str, str] | None]:
        return _without_credentials(self.base_url.rstrip("/") + path)

    @staticmethod
    def _decode(response: requests.Response) -> dict[str, Any]:
        response.raise_for_status()
        body = json.loads(response.content)
        if not isinstance(body, dict):
            raise ValueError(f"expected a JSON object from {response.url}, got {type(body).__name__}")
        return body

    def _post(self, path: str, data: Params | None, headers: Headers | None) -> dict[str, Any]:
        headers = dict(headers or {})
        content_type = _header(headers, "Content-Type")
        if content_type is not None and "json" in content_type.lower():
            body = json.dumps(data, ensure_ascii=False).encode("utf-8")
        else:
            body = _encoded_pairs(data).encode("ascii")
            if content_type is None:
                headers["Content-Type"] = FORM_CONTENT_TYPE
        url, auth = self._target(path)
        response = self._session.post(url, data=body, headers=headers, auth=auth, timeout=self.timeout_s)
        return self._decode(response)

    def _get(self, path: str, params: Params | None, headers: Headers | None) -> dict[str, Any]:
        url, auth = self._target(path)
        query = _encoded_pairs(params)
        if query:
            url += ("&" if "?" in url else "?") + query
        response = self._session.get(url, headers=dict(headers or {}), auth=auth, timeout=self.timeout_s)
        return self._decode(response)

    async def post(
        self, path: str, data: dict[Any, Any] | None = None, headers: dict[str, str] | None = None
    ) -> dict[str, Any]:
        return await asyncio.to_thread(self._post, path, data, headers)

    async def get(
        self, path: str, params: dict[Any, Any] | None = None, headers: dict[str, str] | None = None
    ) -> dict[str, Any]:
        return await asyncio.to_thread(self._get, path, params, headers)

    def close(self) -> None:
        self._session.close()


class BaseSearchClient:
    """A search client: hooks build one request and read its answer; ``search`` runs them."""

    def __init__(self, config: SearchSiteConfig, *, http_client: AsyncHttpClient | None = None) -> None:
        self.config = config
        self.http_client = http_client if http_client is not None else AsyncHttpClient(config.base_url)

    def _get_search_path(self) -> str:
        raise NotImplementedError

    def _build_request_params(self, query: str, page: int = 1, size: int = 10, **kw: Any) -> dict[str, Any]:
        raise NotImplementedError

    def _build_request_headers(self) -> dict[str, str]:
        return {}

    async def _parse_response(self, data: dict[str, Any]) -> list[SearchResult]:
        raise NotImplementedError

    async def search(self, query: str, page: int = 1, size: int = 10, **kw: Any) -> list[SearchResult]:
        path = self._get_search_path()
        params = self._build_request_params(query, page=page, size=size, **kw)
        headers = self._build_request_headers()
        if self.config.extra.get("http_method") == "GET":
            data = await self.http_client.get(path, params=params, headers=headers)
        else:
            data = await self.http_client.post(path, data=params, headers=headers)
        return await self._parse_response(data)
