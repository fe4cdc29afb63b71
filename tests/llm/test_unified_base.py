"""The chat clients' base: settings, model choice and a repr without secrets."""

from __future__ import annotations

import pytest

from tarnwick.llm.unified.base import BaseLLM


class WithDefault(BaseLLM):
    default_model = "class-default"


@pytest.mark.parametrize(
    ("cls", "model", "env", "expected"),
    [
        (BaseLLM, "given", "from-env", "given"),
        (WithDefault, None, "from-env", "from-env"),
        (WithDefault, "", None, "class-default"),
        (BaseLLM, None, None, None),
    ],
    ids=["argument", "environment", "class-default", "none"],
)
def test_model_choice(monkeypatch, cls, model, env, expected) -> None:
    if env is None:
        monkeypatch.delenv("TARNWICK_LLM_MODEL", raising=False)
    else:
        monkeypatch.setenv("TARNWICK_LLM_MODEL", env)
    llm = cls("sk-key", "https://api.example/v1", model)
    assert (llm.api_key, llm.api_base, llm.model) == ("sk-key", "https://api.example/v1", expected)


@pytest.mark.parametrize(
    ("base", "shown"),
    [
        ("https://user:pa55@api.example/v1?x=1", "https://user:***@api.example/v1?x=1"),
        ("https://user@api.example/v1", "https://user@api.example/v1"),
        ("https://api.example/v1/a@b:c", "https://api.example/v1/a@b:c"),
        (None, None),
    ],
    ids=["password", "user-only", "at-in-path", "none"],
)
def test_repr_shows_no_secret(base, shown) -> None:
    text = repr(BaseLLM("sk-very-secret", base, "m"))
    assert "sk-very-secret" not in text
    assert text == f"BaseLLM(api_base={shown!r}, model='m')"


def test_repr_of_a_subclass_that_skipped_the_constructor() -> None:
    assert repr(type("Bare", (BaseLLM,), {})()) == "Bare(api_base=None, model=None)"
