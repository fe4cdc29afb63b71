"""Action records, the run context of a step list, and the plain HTTP fetcher for agent tools."""

from __future__ import annotations

import json
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NamedTuple
from urllib.parse import urlsplit

import requests

from tarnwick.utils.js_loader import load_js

# ---------------------------------------------------------------------------------------------
# Action records


@dataclass
class ActionSpec:
    """One named action.

    ``params_schema`` maps parameter names to type texts ("str", "int", "bool", "float",
    "any", "list[str]", ...); a trailing "?" on the name marks an optional parameter, and a
    type text may carry a comment after two blanks and "#". Actions with ``expose_to_llm``
    false still run; they are only kept from the planner.
    """

    name: str
    description: str
    params_schema: dict[str, str]
    handler: Callable[..., Any]
    expose_to_llm: bool = True

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name:
            raise TypeError(f"ActionSpec name must be a non-empty str, got {self.name!r}")
        if not callable(self.handler):
            raise TypeError(f"ActionSpec handler of {self.name!r} must be callable")


class ParamInfo(NamedTuple):
    name: str
    type_text: str
    optional: bool
    comment: str


def parse_params_schema(schema: Mapping[str, Any]) -> list[ParamInfo]:
    """Read a ``params_schema`` into one ``ParamInfo`` per parameter, in schema order."""
    params = []
    for key, value in schema.items():
        optional = key.endswith("?")
        name = key[:-1] if optional else key
        type_text, _, comment = (value if isinstance(value, str) else "any").partition("  #")
        params.append(ParamInfo(name, type_text.strip() or "any", optional, comment.strip()))
    return params


# ---------------------------------------------------------------------------------------------
# Page-script templates, run through ExecContext.run_js_template

PARAMS_TOKEN = "/*__PARAMS__*/null"

_JS_DIR = Path(__file__).resolve().parent / "js"

# The item reader is shared with the older item extractor, which embeds the same file.
COLLECT_LINKS_JS = load_js(str(_JS_DIR / "collect_links.js")).replace(
    "/*__ITEM_READER__*/", load_js(str(_JS_DIR / "item_reader.js")), 1
)

JS_TEMPLATES: dict[str, str] = {"collect_links": COLLECT_LINKS_JS}


class ExecContext:
    """State of one step-list run; ``scratchpad`` is shared by all its steps."""

    def __init__(self, browser: Any = None, fetcher: Any = None, *, scratchpad: dict[str, Any] | None = None):
        self.browser = browser
        self.fetcher = fetcher
        self.scratchpad: dict[str, Any] = {} if scratchpad is None else scratchpad

    def run_js_template(self, name: str, params: dict[str, Any]) -> Any:
        """Run the named page-script template with ``params`` and return the script's value."""
        template = JS_TEMPLATES.get(name)
        if template is None:
            raise KeyError(f"Unknown JS template: {name}")
        if not isinstance(params, dict):
            raise TypeError(f"JS template params must be a dict, got {type(params).__name__}")
        # A real encoder, never concatenation: page-derived text must not change the script.
        script = template.replace(PARAMS_TOKEN, json.dumps(params, ensure_ascii=True), 1)
        return self.browser.eval_js(script)


# ---------------------------------------------------------------------------------------------
# Plain HTTP fetching for the agent's fetch tool (the page fetcher has no ``fetch``)


@dataclass
class FetchResponse:
    status: int
    headers: dict[str, str]
    body: str | bytes


_TEXTUAL_MARKERS = ("json", "xml", "javascript", "x-www-form-urlencoded")


def _is_textual(content_type: str) -> bool:
    media = content_type.split(";", 1)[0].strip().lower()
    return media.startswith("text/") or any(marker in media for marker in _TEXTUAL_MARKERS)


class HttpFetcher:
    """GET/HEAD of absolute http(s) URLs with a size cap; other attributes come from ``delegate``."""

    def __init__(self, delegate: Any = None, *, timeout_s: float = 20.0, max_bytes: int = 2_000_000):
        self.delegate = delegate
        self.timeout_s = timeout_s
        self.max_bytes = max_bytes

    def __getattr__(self, name: str) -> Any:
        # Only reached for attributes this object lacks.
        delegate = self.__dict__.get("delegate")
        if delegate is None or name.startswith("__"):
            raise AttributeError(name)
        return getattr(delegate, name)

    def fetch(self, *, url: str, method: str = "GET") -> FetchResponse:
        verb = method.upper() if isinstance(method, str) else method
        if verb not in ("GET", "HEAD"):
            raise ValueError(f"Unsupported method: {method!r} (GET or HEAD only)")
        parts = urlsplit(url) if isinstance(url, str) else None
        if parts is None or parts.scheme not in ("http", "https") or not parts.netloc:
            raise ValueError(f"Not an absolute http(s) URL: {url!r}")

        with requests.request(verb, url, timeout=self.timeout_s, stream=True) as resp:
            raw = bytearray()
            for chunk in resp.iter_content(chunk_size=65536):
                raw += chunk
                if len(raw) >= self.max_bytes:
                    break
            body_bytes = bytes(raw[: self.max_bytes])
            headers = dict(resp.headers)
            content_type = resp.headers.get("Content-Type", "")
            charset = resp.encoding if "charset=" in content_type.lower() else None
            status = resp.status_code

        body: str | bytes = body_bytes
        if _is_textual(content_type):
            try:
                body = body_bytes.decode(charset or "utf-8", errors="replace")
            except LookupError:  # unknown charset name
                body = body_bytes.decode("utf-8", errors="replace")
        return FetchResponse(status, headers, body)
