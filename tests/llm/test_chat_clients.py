"""The text and multimodal chat clients through the real openai client against the scripted chat server."""

from __future__ import annotations

import base64
import copy
import inspect
import io
import json
from types import SimpleNamespace

import openai
import pytest
from PIL import Image

from support.chat import Reply, error_reply, text_reply, tool_calls_reply
from tarnwick.llm.unified import varnix, zantor

Zantor = zantor.Zantor
Varnix = varnix.Varnix

CLIENTS = [Zantor, Varnix]
MESSAGES = [{"role": "user", "content": "hello"}]
TOOL = {
    "type": "function",
    "function": {"name": "lookup", "parameters": {"type": "object", "properties": {}}},
}
USAGE = {"prompt_tokens": 11, "completion_tokens": 4}


@pytest.fixture(autouse=True)
def _model_name(monkeypatch) -> None:
    monkeypatch.setenv("TARNWICK_LLM_MODEL", "test-model")


def client_for(cls, chat_server):
    return cls("sk-test", chat_server.base_url)


def raw(body: dict) -> Reply:
    return Reply(body=body, headers=(("Content-Type", "application/json"),))


EMPTY_CHOICES = {
    "id": "c1",
    "object": "chat.completion",
    "created": 1,
    "model": "m",
    "choices": [],
    "usage": None,
}
NULL_CONTENT = Reply({"role": "assistant", "content": None}, usage=None)


def dumped(body: dict) -> dict:
    return {k: v for k, v in body.items() if v is not None}


@pytest.mark.parametrize(
    ("reply", "zantor_result", "varnix_result"),
    [
        (text_reply("the answer"), "the answer", "the answer"),
        (text_reply(""), "", ""),
        (
            tool_calls_reply([("lookup", {"q": 1})], content="let me look", call_ids=["c-1"]),
            {
                "content": "let me look",
                "tool_calls": [
                    {"id": "c-1", "type": "function", "function": {"name": "lookup", "arguments": '{"q": 1}'}}
                ],
            },
            "let me look",
        ),
        (
            tool_calls_reply([("a", "{}"), ("b", "not json")], call_ids=["c-1", "c-2"]),
            {
                "content": None,
                "tool_calls": [
                    {"id": "c-1", "type": "function", "function": {"name": "a", "arguments": "{}"}},
                    {"id": "c-2", "type": "function", "function": {"name": "b", "arguments": "not json"}},
                ],
            },
            "json",
        ),
        (raw(EMPTY_CHOICES), "json", "json"),
        (NULL_CONTENT, "json", "json"),
    ],
    ids=["text", "empty-text", "tools-with-text", "tools-only", "empty-choices", "null-content"],
)
@pytest.mark.parametrize("cls", CLIENTS)
def test_answers(chat_server, cls, reply, zantor_result, varnix_result) -> None:
    chat_server.script(reply)
    client = client_for(cls, chat_server)
    expected = zantor_result if cls is Zantor else varnix_result
    result = client.chat(MESSAGES)
    if expected == "json":
        # the whole response, serialised without its null members
        assert isinstance(result, str)
        parsed = json.loads(result)
        assert "usage" not in parsed or parsed["usage"] is not None
        assert all(v is not None for v in parsed.values())
        if reply.message is None:
            assert parsed == dumped(reply.body)
        else:
            assert parsed["choices"][0]["message"]["role"] == "assistant"
    else:
        assert result == expected


@pytest.mark.parametrize("cls", CLIENTS)
def test_usage_of_a_real_response(chat_server, cls) -> None:
    client = client_for(cls, chat_server)
    chat_server.script(text_reply("a", usage=USAGE), text_reply("b", usage={**USAGE, "total_tokens": 0}))
    first = client.client.chat.completions.create(messages=MESSAGES, model="m")
    second = client.client.chat.completions.create(messages=MESSAGES, model="m")
    assert (client.get_usage(first), client.get_usage(second)) == (15, 15)


@pytest.mark.parametrize("cls", CLIENTS)
def test_request_body(chat_server, cls) -> None:
    client = client_for(cls, chat_server)
    chat_server.script(*["ok"] * 6)
    client.chat(MESSAGES, temperature=0.2, max_tokens=50, timeout=30)
    client.chat(MESSAGES, tools=[TOOL], tool_choice="auto")
    client.chat(MESSAGES, tool_choice="auto")
    client.chat(MESSAGES, tools=[], tool_choice="auto", json_mode=True, response_format={"type": "text"})
    client.chat(MESSAGES, thinking_mode={"type": "enabled"}, extra_body={"seed_hint": 3})
    callers_extra = {"seed_hint": 3}
    client.chat(MESSAGES, thinking="light", thinking_mode=False, extra_body=callers_extra)
    assert callers_extra == {"seed_hint": 3}
    bodies = [r.body for r in chat_server.requests]
    assert [b["messages"] for b in bodies] == [MESSAGES] * 6
    assert {b["model"] for b in bodies} == {"test-model"}
    assert (bodies[0]["temperature"], bodies[0]["max_tokens"]) == (0.2, 50)
    assert "timeout" not in bodies[0]
    assert (bodies[1]["tools"], bodies[1]["tool_choice"]) == ([TOOL], "auto")
    assert "tools" not in bodies[2] and "tool_choice" not in bodies[2]
    assert "tools" not in bodies[3] and "tool_choice" not in bodies[3]
    assert bodies[3]["response_format"] == {"type": "json_object"}
    assert (bodies[4]["thinking"], bodies[4]["seed_hint"]) == ({"type": "enabled"}, 3)
    assert (bodies[5]["thinking"], bodies[5]["seed_hint"]) == ("light", 3)
    for body in bodies:
        assert not {"json_mode", "thinking_mode", "extra_body"} & set(body)
    assert set(bodies[0]) == {"messages", "model", "temperature", "max_tokens"}


@pytest.mark.parametrize("cls", CLIENTS)
def test_service_errors_reach_the_caller(chat_server, cls) -> None:
    chat_server.script(error_reply(500, "broken", retry=False))
    with pytest.raises(openai.InternalServerError, match="broken"):
        client_for(cls, chat_server).chat(MESSAGES)
    assert len(chat_server.requests) == 1


@pytest.mark.parametrize("cls", CLIENTS)
def test_model_keyword_fails_before_any_request(chat_server, cls) -> None:
    with pytest.raises(TypeError, match="multiple values for keyword argument 'model'"):
        client_for(cls, chat_server).chat(MESSAGES, model="other")
    assert chat_server.requests == []


# A stand-in for the client whose `create` has the installed openai's keyword-only signature, so a keyword the
# library would refuse fails here too.
REAL_CREATE = inspect.signature(
    openai.OpenAI(api_key="x", base_url="http://127.0.0.1:9").chat.completions.create
)


class FakeCompletions:
    def __init__(self, response) -> None:
        self.response = response
        self.calls: list[dict] = []

    def create(self, **kwargs):
        REAL_CREATE.bind(**kwargs)
        self.calls.append(kwargs)
        return self.response


def fake_client(cls, response):
    client = cls("sk-test", "http://127.0.0.1:9/v1")
    completions = FakeCompletions(response)
    client.client = SimpleNamespace(chat=SimpleNamespace(completions=completions))
    return client, completions


class Raising:
    @property
    def id(self):
        raise RuntimeError("broken member")

    def __str__(self) -> str:
        return "<raising tool call>"


def typed(content=None, tool_calls=None, dump="{}"):
    message = SimpleNamespace(content=content, tool_calls=tool_calls)
    return SimpleNamespace(
        choices=[SimpleNamespace(message=message)], model_dump_json=lambda exclude_none: dump
    )


class NoDump:
    def __str__(self) -> str:
        return "<response>"


PLAIN_CALL = {"id": "x", "function": {"name": "n"}}
MISSING = SimpleNamespace(id="c9", type="", function=None)
STAND_IN = [
    (
        typed(tool_calls=[PLAIN_CALL]),
        {
            "content": None,
            "tool_calls": [{"id": None, "type": "function", "function": {"name": None, "arguments": None}}],
        },
        "{}",
    ),
    (
        typed(content="t", tool_calls=[Raising(), MISSING]),
        {
            "content": "t",
            "tool_calls": [
                "<raising tool call>",
                {"id": "c9", "type": "function", "function": {"name": None, "arguments": None}},
            ],
        },
        "t",
    ),
    (typed(content="only text", tool_calls=[]), "only text", "only text"),
    (SimpleNamespace(choices=[{"message": {"content": "from a map"}}]), "from a map", "namespace"),
    (SimpleNamespace(choices=[{"message": None}]), "namespace", "namespace"),
    ("raw text", "raw text", "raw text"),
    (NoDump(), "<response>", "<response>"),
    (typed(dump=None), None, None),
    (typed(dump=b"bytes"), b"bytes", "namespace"),
]


@pytest.mark.parametrize(
    ("response", "zantor_result", "varnix_result"),
    STAND_IN,
    ids=[
        "plain-map-tool-call",
        "raising-tool-call",
        "empty-tool-calls",
        "plain-map-response",
        "plain-map-without-message",
        "text-response",
        "no-model-dump-json",
        "dump-none",
        "dump-not-text",
    ],
)
@pytest.mark.parametrize("cls", CLIENTS)
def test_reading_other_response_shapes(cls, response, zantor_result, varnix_result) -> None:
    client, _ = fake_client(cls, response)
    expected = zantor_result if cls is Zantor else varnix_result
    if expected == "namespace":
        expected = str(response)
    assert client.chat(MESSAGES) == expected


@pytest.mark.parametrize("cls", CLIENTS)
def test_keyword_order(cls) -> None:
    client, completions = fake_client(cls, typed(content="ok"))
    client.chat(
        MESSAGES,
        temperature=0.1,
        tools=[TOOL],
        json_mode=1,
        top_p=0.5,
        thinking_mode={"t": 1},
        tool_choice="auto",
        extra_headers={"X-A": "1"},
    )
    client.chat(MESSAGES, thinking="x", response_format={"type": "text"}, extra_body={"k": 1})
    first, second = completions.calls
    assert list(first) == [
        "messages",
        "model",
        "temperature",
        "top_p",
        "extra_headers",
        "tools",
        "tool_choice",
        "response_format",
        "extra_body",
    ]
    assert first["extra_body"] == {"thinking": {"t": 1}} and first["response_format"] == {
        "type": "json_object"
    }
    assert list(second) == ["messages", "model", "response_format", "extra_body"]
    assert second["extra_body"] == {"k": 1, "thinking": "x"} and second["response_format"] == {"type": "text"}
    if cls is Zantor:
        assert first["messages"] is MESSAGES


@pytest.mark.parametrize(
    ("usage", "expected"),
    [
        ({"total_tokens": 120}, 120),
        ({"total_tokens": 0, "prompt_tokens": 100, "completion_tokens": 20}, 120),
        ({"total_tokens": "15"}, 15),
        ({"total_tokens": "x", "prompt_tokens": 2.9}, 2),
        (None, 0),
        ({}, 0),
        (SimpleNamespace(total_tokens=0, prompt_tokens=7, completion_tokens=1), 8),
        (type("Broken", (dict,), {"get": lambda self, *a: 1 / 0})({"total_tokens": 5}), 0),
    ],
    ids=["total", "sum", "digits", "no-number", "none", "empty", "attributes", "raising-lookup"],
)
@pytest.mark.parametrize("cls", CLIENTS)
def test_read_usage_total(cls, usage, expected: int) -> None:
    assert cls._read_usage_total(usage) == expected
    assert cls("k", "http://b/")._read_usage_total(usage) == expected


@pytest.mark.parametrize(
    "response", [None, 5, "text", object(), SimpleNamespace(usage={"total_tokens": "9"})]
)
@pytest.mark.parametrize("cls", CLIENTS)
def test_get_usage_of_any_value(cls, response) -> None:
    result = cls("k", "http://b/").get_usage(response)
    assert type(result) is int and result == (9 if isinstance(response, SimpleNamespace) else 0)


def ours(record) -> bool:
    return record["extra"].get("component") == "tarnwick"


# Images.
def decode(data_url: str) -> Image.Image:
    prefix = "data:image/png;base64,"
    assert data_url.startswith(prefix)
    return Image.open(io.BytesIO(base64.b64decode(data_url[len(prefix) :])))


def test_varnix_sends_images_inline(chat_server, image_server, log_records) -> None:
    bad = image_server.url("/missing.png")
    messages = [
        {"role": "system", "content": "describe"},
        {
            "role": "user",
            "content": [
                {"type": "text", "text": "what is this?"},
                {
                    "type": "image_url",
                    "image_url": {"url": image_server.url("/3000x2000.png"), "detail": "high"},
                },
                {"type": "image_url", "image_url": {"url": bad}},
                {"type": "image_url", "image_url": {"url": image_server.url("/photo.webp")}},
            ],
        },
    ]
    before = copy.deepcopy(messages)
    chat_server.script(
        tool_calls_reply([("lookup", "{}")], content="a red picture"), tool_calls_reply([("a", "{}")])
    )
    client = client_for(Varnix, chat_server)
    assert client.chat(messages) == "a red picture"
    assert messages == before
    parts = chat_server.requests[0].messages[1]["content"]
    assert [p["type"] for p in parts] == ["text", "image_url", "image_url"]
    for part in parts[1:]:
        im = decode(part["image_url"]["url"])
        assert im.format == "PNG" and im.mode == "RGB" and max(im.size) <= 2048
    assert decode(parts[1]["image_url"]["url"]).size == (2048, 1365)
    warnings = [r["message"] for r in log_records if r["level"].name == "WARNING"]
    assert warnings == [f"[image-sanitize] 跳过不可识别图片: {bad}"]
    only_tools = json.loads(client.chat(messages))
    assert only_tools["choices"][0]["message"]["tool_calls"][0]["function"]["name"] == "a"


def test_debug_lines(chat_server, log_records) -> None:
    chat_server.script("a", "b")
    Zantor("sk-test", chat_server.base_url).chat(MESSAGES, temperature=0)
    Varnix("sk-test", chat_server.base_url).chat(MESSAGES, json_mode=True)
    lines = [r["message"] for r in log_records if r["level"].name == "DEBUG" and ours(r)]
    assert lines == [
        f"[txt_llm] model=test-model, base={chat_server.base_url}",
        f"messages:\n {MESSAGES}",
        "kwargs:\n {'temperature': 0}",
        f"[muti_llm] model=test-model, base={chat_server.base_url}",
        f"messages:\n {MESSAGES}",
        "kwargs:\n {'json_mode': True}",
    ]


@pytest.mark.parametrize("cls", CLIENTS)
def test_secrets_stay_out_of_logs_and_repr(chat_server, log_records, cls) -> None:
    base = chat_server.base_url.replace("http://", "http://tester:pw-789-secret@")
    client = cls("sk-planted-123", base)
    chat_server.script("fine")
    assert client.chat(MESSAGES, extra_headers={"Authorization": "Bearer tok-456-secret"}) == "fine"
    shown = [r["message"] for r in log_records] + [repr(client), str(client)]
    for secret in ("sk-planted-123", "tok-456-secret", "pw-789-secret"):
        assert not any(secret in text for text in shown)
    assert any("'Authorization': '***'" in text for text in shown)
    assert any("tester:***@" in text for text in shown)


@pytest.mark.parametrize("cls", CLIENTS)
@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((None, "http://b/"), "api_key must be str, not NoneType"),
        (("k", 5), "api_base must be str, not int"),
        ((b"k", "http://b/"), "api_key must be str, not bytes"),
    ],
    ids=["key-none", "base-int", "key-bytes"],
)
def test_constructor_refuses_non_text(monkeypatch, cls, args, message: str) -> None:
    module = zantor if cls is Zantor else varnix
    calls = []
    monkeypatch.setattr(module, "BaseLLM", SimpleNamespace(__init__=lambda *a: calls.append(a)))
    with pytest.raises(TypeError, match=f"^{message}$"):
        cls(*args)
    with pytest.raises(TypeError, match=f"^{message}$"):
        cls(api_key=args[0], api_base=args[1])
    assert calls == []


@pytest.mark.parametrize("cls", CLIENTS)
@pytest.mark.parametrize(
    "call",
    [
        lambda c, url: c.chat(
            ({"role": "user", "content": [{"type": "image_url", "image_url": {"url": url}}]},)
        ),
        lambda c, url: c.chat(None),
        lambda c, url: c.chat(
            [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": url}}]}], []
        ),
    ],
    ids=["tuple", "none", "second-positional"],
)
def test_chat_refuses_bad_messages_before_anything(chat_server, image_server, log_records, cls, call) -> None:
    with pytest.raises(TypeError):
        call(client_for(cls, chat_server), image_server.url("/100x50.png"))
    assert chat_server.requests == [] and image_server.requests == []
    assert [r for r in log_records if ours(r)] == []


@pytest.mark.parametrize(
    "messages",
    [["not a map"], [{"role": "user", "content": [{"type": "image_url", "image_url": "http://x/a.png"}]}]],
    ids=["text-message", "text-image-url"],
)
def test_varnix_refuses_malformed_messages(chat_server, messages) -> None:
    with pytest.raises(TypeError, match="must be a map"):
        client_for(Varnix, chat_server).chat(messages)
    assert chat_server.requests == []
