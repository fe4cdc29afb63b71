"""The base of the chat clients: connection settings and the model name."""

from __future__ import annotations

import os

from tarnwick.types import mask_address_password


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
        shown = None if base is None else mask_address_password(str(base))
        return f"{type(self).__name__}(api_base={shown!r}, model={getattr(self, 'model', None)!r})"
