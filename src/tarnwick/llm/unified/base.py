"""The base of the chat clients: connection settings and the model name."""

from __future__ import annotations

import os


def _masked_url(url: object) -> str:
    """``url`` as text, with a password in its user part shown as "***"."""
    text = str(url)
    mark = text.find("://")
    if mark < 0:
        return text
    host_start = mark + 3
    ends = [i for i in (text.find(c, host_start) for c in "/?#\\") if i >= 0]
    authority_end = min(ends) if ends else len(text)
    at = text.rfind("@", host_start, authority_end)
    colon = text.find(":", host_start, at) if at >= 0 else -1
    if colon < 0:
        return text
    return text[: colon + 1] + "***" + text[at:]


class BaseLLM:
    """API key, base URL and model of a chat client.

    The model is the one given, else the ``TARNWICK_LLM_MODEL`` environment variable, else the
    class's ``default_model``. The key never shows in ``repr``.
    """

    default_model: str | None = None

    def __init__(
        self, api_key: str | None = None, api_base: str | None = None, model: str | None = None
    ) -> None:
        self.api_key = api_key
        self.api_base = api_base
        self.model = model or os.environ.get("TARNWICK_LLM_MODEL") or type(self).default_model

    def __repr__(self) -> str:
        base = getattr(self, "api_base", None)
        shown = None if base is None else _masked_url(base)
        return f"{type(self).__name__}(api_base={shown!r}, model={getattr(self, 'model', None)!r})"
