"""Fixtures of the parser tests: the chat back end pointed at the scripted server, by environment."""

from __future__ import annotations

import pytest

from support.chat import ChatServer

_ENV = (
    "TARNWICK_LLM_MODEL",
    "TARNWICK_LLM_API_KEY",
    "TARNWICK_LLM_BASE_URL",
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
)


@pytest.fixture
def chat(chat_server: ChatServer, monkeypatch: pytest.MonkeyPatch) -> ChatServer:
    """The scripted chat server, reached by every back end that `build_backend` makes in the test."""
    for name in _ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("TARNWICK_LLM_BASE_URL", chat_server.base_url)
    monkeypatch.setenv("TARNWICK_LLM_MODEL", "parser-model")
    monkeypatch.setenv("TARNWICK_LLM_API_KEY", "k-test")
    return chat_server


@pytest.fixture
def no_model(monkeypatch: pytest.MonkeyPatch) -> None:
    """No chat model configured anywhere: `build_backend` refuses."""
    for name in _ENV:
        monkeypatch.delenv(name, raising=False)


def sampling(body: dict) -> tuple:
    """The five sampling settings of a recorded request body."""
    return tuple(
        body.get(k) for k in ("temperature", "max_tokens", "top_p", "presence_penalty", "frequency_penalty")
    )
