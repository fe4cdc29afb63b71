"""Shared records of a crawl: tasks, their options, login profiles and page snapshots."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any, Literal, TypedDict, get_args

# Plain strings rather than an Enum: adapters hand str(value) to their drivers, and an
# Enum member would print as its class-qualified name.
WaitFor = Literal["load", "domcontentloaded", "networkidle", "commit"]
WAIT_FOR_VALUES: tuple[str, ...] = get_args(WaitFor)


class Saffrel(TypedDict, total=False):
    """Page snapshot returned by ``get_saffrel`` of a browser adapter.

    ``screenshot_png`` is base64 text from the CDP adapter and PNG bytes from the others;
    ``scroll_height`` and ``total_nodes`` are filled by the CDP adapter only.
    """

    html: str | None
    dom_serialized: dict[str, Any] | None
    url: str
    title: str
    screenshot_png: str | bytes
    scroll_height: int
    total_nodes: int


@dataclass
class LoginProfile:
    """How a browser session gets logged in. Cookies and storage never show in ``repr``."""

    kind: str = "cookie_jar"  # "cookie_jar", "chrome_profile" or "cloud_profile"
    cookies: list[dict[str, Any]] | dict[str, str] | None = field(default=None, repr=False)
    storage: dict[str, dict[str, str]] | None = field(default=None, repr=False)
    user_data_dir: str | None = None
    profile_dir: str | None = None


@dataclass
class CrawlOptions:
    profile: LoginProfile | None = None
    # "load" rather than "networkidle": pages that keep a connection open never go idle.
    wait_for: WaitFor = "load"
    pause_after_open_ms: int = 0
    wait_human_verification: bool = False
    human_verification_wait_ms: int = 0
    need_html: bool = True
    need_dom: bool = True
    need_screenshot: bool = False
    use_llm_planner: bool = True


def mask_address_password(text: str) -> str:
    """``text`` with the password of an address's user part shown as "***" ("https://user:***@host/...").

    Everything else, the query included, is kept; text that is no such address comes back unchanged.
    """
    mark = text.find("://")
    if mark < 0:
        return text
    host_start = mark + 3
    ends = [i for i in (text.find(c, host_start) for c in "/?#\\") if i >= 0]
    end = min(ends) if ends else len(text)
    at = text.rfind("@", host_start, end)
    if at < 0:
        return text
    colon = text.find(":", host_start, at)
    if colon < 0:
        return text  # a user name without password
    return text[: colon + 1] + "***" + text[at:]


# Where an address's authority ends inside running text: its own delimiters, a blank, quotes, brackets and
# control characters (the native toolkit's in-text masking stops at the same characters).
_AUTHORITY_END = re.compile(r"[/?#\\\"'<>` \x00-\x1f\x7f]")


def mask_address_passwords(text: str) -> str:
    """``text`` with the password of every "scheme://user:password@" address inside it shown as "***".

    For error texts and tracebacks, which may quote an address anywhere; ``mask_address_password`` takes
    one whole address.
    """
    if "@" not in text:  # the usual line: nothing to look for
        return text
    pieces: list[str] = []
    copied = 0
    mark = text.find("://")
    while mark >= 0:
        host_start = mark + 3
        stop = _AUTHORITY_END.search(text, host_start)
        end = stop.start() if stop else len(text)
        at = text.rfind("@", host_start, end)
        colon = text.find(":", host_start, at) if at >= 0 else -1
        if colon >= 0:  # else no user part, or a user name without password
            pieces += [text[copied : colon + 1], "***"]
            copied = mark = at
        mark = text.find("://", mark + 3)
    return "".join(pieces) + text[copied:] if pieces else text


@dataclass
class CrawlTask:
    url: str
    what: str = ""
    options: CrawlOptions = field(default_factory=CrawlOptions)

    def __repr__(self) -> str:
        # The address's password stays out of logs and tracebacks; the field itself is unchanged.
        url = mask_address_password(self.url) if isinstance(self.url, str) else self.url
        return f"{type(self).__qualname__}(url={url!r}, what={self.what!r}, options={self.options!r})"
