from __future__ import annotations

import pytest

from tarnwick.llm.base import ChatModel, LLMConfig, OpenAIChatModel, build_backend

_ENV = (
    "TARNWICK_LLM_MODEL",
    "TARNWICK_VLM_MODEL",
    "TARNWICK_LLM_API_KEY",
    "TARNWICK_LLM_BASE_URL",
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
)


@pytest.fixture
def clean_env(monkeypatch):
    for name in _ENV:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def test_config_defaults_and_key_kept_out_of_repr():
    cfg = LLMConfig(api_key="sk-secret")
    assert (cfg.model_family, cfg.temperature, cfg.max_tokens, cfg.top_p, cfg.timeout_s) == (
        "text",
        0.0,
        1200,
        1.0,
        60.0,
    )
    assert "sk-secret" not in repr(cfg) and "sk-secret" not in str(cfg)
    assert "api_key='***'" in repr(cfg) and "api_key=None" in repr(LLMConfig())
    with pytest.raises(TypeError):
        LLMConfig("text")  # keyword-only


@pytest.mark.parametrize(
    ("base", "shown"),
    [
        ("https://me:pa55@llm.test/v1?x=1", "'https://me:***@llm.test/v1?x=1'"),
        ("https://me@llm.test/v1", "'https://me@llm.test/v1'"),
        (None, "None"),
    ],
    ids=["password", "user-only", "none"],
)
def test_text_forms_mask_a_base_url_password(base, shown):
    cfg = LLMConfig(api_key="sk-secret", base_url=base, model="m")
    assert f"base_url={shown}," in repr(cfg) and str(cfg) == repr(cfg)
    assert repr(OpenAIChatModel(cfg)) == f"OpenAIChatModel(model='m', base_url={shown})"
    assert cfg.base_url == base


def test_chat_model_interface_is_abstract():
    with pytest.raises(NotImplementedError):
        ChatModel().chat([{"role": "user", "content": "hi"}])


@pytest.mark.parametrize(
    ("family", "env", "expected_model"),
    [
        pytest.param("text", {"TARNWICK_LLM_MODEL": "m-text"}, "m-text", id="text-from-env"),
        pytest.param(
            "vision",
            {"TARNWICK_LLM_MODEL": "m-text", "TARNWICK_VLM_MODEL": "m-vis"},
            "m-vis",
            id="vision-own",
        ),
        pytest.param("vision", {"TARNWICK_LLM_MODEL": "m-text"}, "m-text", id="vision-falls-back-to-text"),
    ],
)
def test_build_backend_reads_model_from_environment(clean_env, family, env, expected_model):
    for name, value in env.items():
        clean_env.setenv(name, value)
    clean_env.setenv("OPENAI_API_KEY", "k-openai")
    clean_env.setenv("TARNWICK_LLM_BASE_URL", "http://127.0.0.1:9/v1")
    backend = build_backend(LLMConfig(model_family=family))
    assert isinstance(backend, OpenAIChatModel)
    assert backend.cfg.model == expected_model
    assert backend.cfg.api_key == "k-openai"
    assert str(backend.client.base_url).rstrip("/") == "http://127.0.0.1:9/v1"


@pytest.mark.parametrize(
    ("cfg", "message"),
    [
        pytest.param(LLMConfig(), "No chat model", id="no-model"),
        pytest.param(LLMConfig(model="m", model_family="audio"), "Unknown model family", id="unknown-family"),
    ],
)
def test_build_backend_refuses(clean_env, cfg, message):
    with pytest.raises(ValueError, match=message):
        build_backend(cfg)


def test_chat_sends_settings_from_call_then_config_and_leaves_none_out(chat_server, clean_env):
    chat_server.script("first", "second")
    cfg = LLMConfig(model="m-1", api_key="k", base_url=chat_server.base_url, top_p=None, max_tokens=50)
    backend = build_backend(cfg)

    resp = backend.chat([{"role": "user", "content": "hi"}])
    assert resp.choices[0].message.content == "first"
    backend.chat(
        [{"role": "user", "content": "again"}],
        temperature=0.7,
        top_p=0.5,
        response_format={"type": "json_object"},
    )

    first, second = (r.body for r in chat_server.requests)
    assert first["model"] == "m-1"
    assert first["max_tokens"] == 50 and first["temperature"] == 0.0
    assert "top_p" not in first
    assert second["temperature"] == 0.7 and second["top_p"] == 0.5
    assert second["response_format"] == {"type": "json_object"}
    assert chat_server.requests[0].headers["authorization"] == "Bearer k"
