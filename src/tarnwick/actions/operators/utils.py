"""Helpers shared by the page operators: start logging, URL filtering and its parameters."""

from __future__ import annotations

import ipaddress
import json
import re
from collections.abc import Mapping
from typing import Any
from urllib.parse import urlsplit

from tarnwick.logging.manager import get_logger
from tarnwick.types import mask_address_password

logger = get_logger()

MASK = "***"

_SECRET_WORDS = (
    "password",
    "passwd",
    "secret",
    "token",
    "api_key",
    "apikey",
    "access_key",
    "cookie",
    "cookies",
    "authorization",
    "auth",
    "session",
    "sessionid",
)

_MAX_LOGGED_PARAMS = 500
_MAX_REGEX_LEN = 500

# Public suffixes of two labels, where the registrable domain has three labels.
_TWO_LABEL_SUFFIXES = frozenset(
    {
        "co.uk", "org.uk", "ac.uk", "gov.uk", "me.uk",
        "com.cn", "net.cn", "org.cn", "gov.cn", "edu.cn",
        "com.hk", "com.tw", "com.sg", "com.my",
        "co.jp", "ne.jp", "or.jp",
        "co.kr", "co.in", "co.nz", "co.za",
        "com.au", "net.au", "org.au",
        "co.at", "or.at",
        "com.br", "com.mx", "com.tr",
    }
)  # fmt: skip


def _is_secret_key(key: Any) -> bool:
    # Whole words between "_" separators only: masks "access_token" and "X-Auth-Token",
    # leaves "max_tokens" and "author" readable.
    k = str(key).lower().replace("-", "_")
    return any(k == w or k.startswith(w + "_") or k.endswith("_" + w) or f"_{w}_" in k for w in _SECRET_WORDS)


def redact(value: Any) -> Any:
    """A copy of ``value`` with the values of secret-named keys shown as "***", at every depth, and the
    password of every address in a text value shown as "***"."""
    if isinstance(value, str):
        return mask_address_password(value)
    if isinstance(value, Mapping):
        return {k: MASK if _is_secret_key(k) else redact(v) for k, v in value.items()}
    if isinstance(value, list):
        return [redact(v) for v in value]
    if isinstance(value, tuple):
        return tuple(redact(v) for v in value)
    return value


def log_operator_start(op_name: str, p: Any) -> None:
    """Log an operator's start with its (redacted) parameters; never raises."""
    try:
        try:
            text = json.dumps(redact(p), ensure_ascii=False, default=str)
        except Exception:  # circular or otherwise unprintable parameters
            text = "<unprintable>"
        if len(text) > _MAX_LOGGED_PARAMS:
            text = text[:_MAX_LOGGED_PARAMS] + "..."
        logger.info("[" + str(op_name) + "] start params=" + text)
    except Exception:
        pass


def parse_require_substring(s: Any) -> tuple[list[str], re.Pattern[str] | None]:
    """Read a "require_substring" value into (required substrings, required pattern).

    "a|b" needs one of the substrings; "regex:<pattern>" needs a match of the pattern. The
    pattern may come from a model-written plan, so it is length-capped and checked here.
    """
    if not s:
        return [], None
    if isinstance(s, str):
        if s.startswith("regex:"):
            pattern = s[len("regex:") :]
            if len(pattern) > _MAX_REGEX_LEN:
                raise ValueError(f"require_substring pattern longer than {_MAX_REGEX_LEN} characters")
            try:
                return [], re.compile(pattern)
            except re.error as exc:
                raise ValueError(f"Invalid require_substring pattern: {exc}") from exc
        return [piece.strip() for piece in s.split("|") if piece.strip()], None
    if isinstance(s, list | tuple):
        if not all(isinstance(piece, str) for piece in s):
            raise TypeError("require_substring list must hold texts only")
        return list(s), None
    raise TypeError(f"require_substring must be text or a list of texts, got {type(s).__name__}")


def get_base_url_and_host(ctx: Any) -> tuple[str, str]:
    """(current page URL, its host), or ("", "") when the page is not an http(s) page."""
    url = ctx.browser.current_url()
    if not isinstance(url, str):
        return "", ""
    try:
        parts = urlsplit(url)
        host = parts.hostname or ""
    except ValueError:
        return "", ""
    if parts.scheme not in ("http", "https"):
        return "", ""
    return url, host


def _is_ip(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


def _registrable(host: str) -> str:
    labels = host.split(".")
    keep = 3 if len(labels) >= 3 and ".".join(labels[-2:]) in _TWO_LABEL_SUFFIXES else 2
    return ".".join(labels[-keep:])


def _same_host(host: str, base_host: str, host_mode: Any) -> bool:
    host = host.lower().rstrip(".")
    base = base_host.lower().strip("[]").rstrip(".")
    mode = host_mode.lower() if isinstance(host_mode, str) else None
    if not host:
        return False
    if mode == "exact":
        return host == base
    if mode == "prefix":  # the page host and its subdomains
        return host == base or host.endswith("." + base)
    if _is_ip(host) or _is_ip(base):
        return host == base
    return _registrable(host) == _registrable(base)


def accept_url(
    url: Any,
    base_host: str,
    same_host_only: Any,
    host_mode: Any,
    req_list: list[str] | None,
    req_regex: re.Pattern[str] | str | None,
) -> bool:
    """Whether an absolute link passes the operators' URL filter.

    Only http(s) links pass. With ``same_host_only`` and a known page host, the link's host
    must match by ``host_mode``: "exact", "prefix" (the page host or a subdomain of it) or
    "registrable" (the same registrable domain; also for None and unknown modes).
    """
    if not isinstance(url, str):
        return False
    try:
        parts = urlsplit(url)
        host = parts.hostname or ""
    except ValueError:
        return False
    if parts.scheme not in ("http", "https"):
        return False
    if same_host_only and base_host and not _same_host(host, base_host, host_mode):
        return False
    if req_list and not any(piece in url for piece in req_list):
        return False
    if req_regex is not None:
        pattern = re.compile(req_regex) if isinstance(req_regex, str) else req_regex
        if not pattern.search(url):
            return False
    return True
