"""Chat-model settings and the factory of chat back ends over an OpenAI-compatible service."""

from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass, field
from typing import Any

from tarnwick.types import mask_address_password

_FAMILIES = ("text", "vision")
# Settings handed on to the service when they are set (None leaves the service's default).
_SAMPLING = ("temperature", "max_tokens", "top_p", "presence_penalty", "frequency_penalty")


@dataclass(kw_only=True)
class LLMConfig:
    """Which model to ask and how; the API key, and a password in the base URL, show as "***" in ``repr``
    and ``str``."""

    model_family: str = "text"
    temperature: float | None = 0.0
    max_tokens: int | None = 1200
    top_p: float | None = 1.0
    presence_penalty: float | None = 0.0
    frequency_penalty: float | None = 0.0
    model: str | None = None
    api_key: str | None = field(default=None, repr=False)
    base_url: str | None = None
    timeout_s: float = 60.0

    def __repr__(self) -> str:
        shown = []
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if f.name == "api_key" and value is not None:
                text = repr("***")
            elif f.name == "base_url":
                text = _shown_url(value)
            else:
                text = repr(value)
            shown.append(f"{f.name}={text}")
        return f"{type(self).__name__}({', '.join(shown)})"


def _shown_url(url: Any) -> str:
    """repr of a base URL, with a password in its user part as "***"."""
    return repr(mask_address_password(url) if isinstance(url, str) else url)


class ChatModel:
    """A chat back end: ``chat`` sends messages and returns the service's response."""

    def chat(
        self,
        messages: list[dict[str, Any]],
        *,
        temperature: float | None = None,
        max_tokens: int | None = None,
        top_p: float | None = None,
        presence_penalty: float | None = None,
        frequency_penalty: float | None = None,
        **kwargs: Any,
    ) -> Any:
        raise NotImplementedError


class OpenAIChatModel(ChatModel):
    """Chat completions through the ``openai`` client, synchronously."""

    def __init__(self, cfg: LLMConfig) -> None:
        from openai import OpenAI  # imported here: the package is needed only once a model is used

        self.cfg = cfg
        self.client = OpenAI(api_key=cfg.api_key, base_url=cfg.base_url, timeout=cfg.timeout_s)

    def chat(
        self,
        messages: list[dict[str, Any]],
        *,
        temperature: float | None = None,
        max_tokens: int | None = None,
        top_p: float | None = None,
        presence_penalty: float | None = None,
        frequency_penalty: float | None = None,
        **kwargs: Any,
    ) -> Any:
        given = {
            "temperature": temperature,
            "max_tokens": max_tokens,
            "top_p": top_p,
            "presence_penalty": presence_penalty,
            "frequency_penalty": frequency_penalty,
        }
        # The model name and the messages go to the service as given: the service checks them.
        request: dict[str, Any] = {"model": self.cfg.model, "messages": messages}
        for name in _SAMPLING:
            value = given[name] if given[name] is not None else getattr(self.cfg, name)
            if value is not None:
                request[name] = value
        return self.client.chat.completions.create(**request, **kwargs)

    def __repr__(self) -> str:
        return f"OpenAIChatModel(model={self.cfg.model!r}, base_url={_shown_url(self.cfg.base_url)})"


def _env(*names: str) -> str | None:
    for name in names:
        value = os.environ.get(name)
        if value:
            return value
    return None


def build_backend(cfg: LLMConfig) -> ChatModel:
    """The chat back end for ``cfg``; settings left None come from the environment.

    ``TARNWICK_LLM_MODEL`` (``TARNWICK_VLM_MODEL`` first for the "vision" family),
    ``TARNWICK_LLM_API_KEY`` / ``TARNWICK_LLM_BASE_URL``, else openai's own
    ``OPENAI_API_KEY`` / ``OPENAI_BASE_URL``. No model, or an unknown family, is a ValueError.
    """
    if cfg.model_family not in _FAMILIES:
        raise ValueError(f"Unknown model family: {cfg.model_family!r} (expected one of {_FAMILIES})")
    model_vars = ("TARNWICK_VLM_MODEL", "TARNWICK_LLM_MODEL") if cfg.model_family == "vision" else ()
    model = cfg.model or _env(*model_vars, "TARNWICK_LLM_MODEL")
    if not model:
        raise ValueError("No chat model configured: set LLMConfig.model or TARNWICK_LLM_MODEL")
    resolved = dataclasses.replace(
        cfg,
        model=model,
        api_key=cfg.api_key or _env("TARNWICK_LLM_API_KEY", "OPENAI_API_KEY"),
        base_url=cfg.base_url or _env("TARNWICK_LLM_BASE_URL", "OPENAI_BASE_URL"),
    )
    return OpenAIChatModel(resolved)
