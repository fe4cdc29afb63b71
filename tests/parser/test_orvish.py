"""The page parser assisted by a chat model, against the scripted chat server: prompts, settings, every
kind of reply, one call per page, post hook, schema and de-duplication, and bad input."""

from __future__ import annotations

import openai
import pytest

from support.chat import Reply, error_reply
from tarnwick.llm.base import ChatModel, LLMConfig
from tarnwick.parser import orvish
from tarnwick.parser.base import ParseOptions
from tarnwick.parser.orvish import OrvishParser
from tarnwick.parser.schema import FieldSpec, Schema

from .conftest import sampling

SYSTEM = (
    "你是一个结构化抽取器。给定“需求描述”和“网页 HTML 摘要”，\n"
    "请返回符合字段 Schema 的 JSON 数组，每个元素是一条记录。严格要求：\n"
    "1) 仅输出 JSON（不含任何解释、注释、Markdown 围栏）。\n"
    "2) 字段名必须与 Schema 一致，缺失字段可置空字符串或空列表。\n"
    "3) URL 字段请返回绝对地址；图片字段返回图片直链（若可用）。\n"
)


def user_prompt(what: str, schema_spec: str, url: str, snippet: str) -> str:
    return (
        f"需求：\n{what}\n\n字段 Schema（字段名: 类型）：\n{schema_spec}\n\n"
        f"页面来源：{url}\nHTML 摘要（截断）：\n"
        f'{snippet}\n\n请仅输出 JSON 数组，例如：\n[{{"sku":"...", "title":"...", "img":"..."}}]\n'
    )


SCHEMA = Schema(fields={"title": FieldSpec("str", required=True), "price": FieldSpec("float")})
SCHEMA_TEXT = "- title: str（必填）\n- price: float（可选）"


def test_prompts_settings_and_rows(chat):
    chat.script('[{"title": "Lamp", "price": "49.5", "extra": 1}, {"title": "Sconce"}]', '{"title": "Desk"}')
    pages = [
        {"url": "http://shop/1", "html": "<p>a</p><script>x()</script>\n\n<!-- c --><b> {x} </b>"},
        {"url": "http://shop/2", "html": "<p>b</p>"},
    ]
    out = OrvishParser().parse(iter(pages), what="商品标题和价格", schema=SCHEMA, ignored=True)
    assert out == [
        {"title": "Lamp", "price": 49.5},
        {"title": "Sconce", "price": ""},
        {"title": "Desk", "price": ""},
    ]
    first, second = chat.requests
    assert first.messages == [
        {"role": "system", "content": SYSTEM},
        {
            "role": "user",
            "content": user_prompt("商品标题和价格", SCHEMA_TEXT, "http://shop/1", "<p>a</p> <b> {x} </b>"),
        },
    ]
    assert second.messages[1]["content"] == user_prompt(
        "商品标题和价格", SCHEMA_TEXT, "http://shop/2", "<p>b</p>"
    )
    assert sampling(first.body) == sampling(second.body) == (0.0, 1200, 1.0, 0.0, 0.0)
    assert first.model == "parser-model"


@pytest.mark.parametrize(
    ("what", "page", "goal", "url", "snippet"),
    [
        pytest.param(None, {"url": "u"}, "从页面中抽取关键信息", "u", "", id="no-what-no-html"),
        pytest.param("", None, "从页面中抽取关键信息", "", "", id="empty-what-null-page"),
        pytest.param("标题", {}, "标题", "", "", id="empty-page"),
        pytest.param("标题", {"url": None, "html": "x" * 60000}, "标题", "", "x" * 50000, id="cut-at-50000"),
    ],
)
def test_goal_and_page_entries_in_the_prompt(chat, what, page, goal, url, snippet):
    chat.script("[]")
    assert OrvishParser().parse([page], what=what) == []
    [request] = chat.requests
    assert request.messages[1]["content"] == user_prompt(goal, "", url, snippet)


def test_a_caller_config_is_used_for_every_request(chat):
    cfg = LLMConfig(temperature=0.3, max_tokens=77, top_p=0.5, presence_penalty=0.1, frequency_penalty=0.2)
    parser = OrvishParser(cfg)
    assert parser.cfg is cfg and parser.options == ParseOptions()
    chat.script("[]", "[]")
    parser.parse([{}, {}])
    assert [sampling(r.body) for r in chat.requests] == [(0.3, 77, 0.5, 0.1, 0.2)] * 2


ROW = {"title": "a"}


@pytest.mark.parametrize(
    ("reply", "rows"),
    [
        pytest.param('```json\n[{"title": "a"}]\n```', [ROW], id="json-fence"),
        pytest.param('```\n[{"title": "a"}]\n```', [ROW], id="plain-fence"),
        pytest.param(
            'Here you are:\n```json\n[{"title": "a"}]\n```\nThanks!', [ROW], id="prose-around-fence"
        ),
        pytest.param(
            '```json\n[{"title": "a"}]\n``` and ```json\n[{"title": "b"}]\n```', [ROW], id="two-fences"
        ),
        pytest.param('Rows: [{"title": "a"}, 3] as asked', [ROW], id="prose-around-array"),
        pytest.param(
            '{"title": "a", "items": [{"title": "b"}]}',
            [{"title": "a", "items": [{"title": "b"}]}],
            id="object",
        ),
        pytest.param('[{"title": "a"}, 1, "x", null, [2]]', [ROW], id="array-with-non-maps"),
        pytest.param("[]", [], id="empty-array"),
        pytest.param("[1, 2]", [], id="numbers"),
        pytest.param('"a text"', [], id="scalar-text"),
        pytest.param("42", [], id="scalar-number"),
        pytest.param("not json at all", [], id="invalid"),
        pytest.param('] {"title": "a"} [', [], id="brackets-reversed"),
        pytest.param("", [], id="empty"),
        pytest.param(Reply({"role": "assistant", "content": None}), [], id="null-content"),
    ],
)
def test_replies(chat, reply, rows):
    chat.script(reply)
    assert OrvishParser().parse([{"url": "u", "html": "<p>"}], what="标题") == rows
    assert len(chat.requests) == 1


def test_a_chat_error_leaves_parse_unchanged_and_loses_earlier_pages(chat):
    chat.script('[{"title": "a"}]', error_reply(500, "model down", retry=False))
    with pytest.raises(openai.InternalServerError, match="model down"):
        OrvishParser().parse([{"html": "1"}, {"html": "2"}, {"html": "3"}])
    assert len(chat.requests) == 2


def test_construction_fails_when_no_model_is_configured(no_model, chat_server):
    with pytest.raises(ValueError, match="No chat model configured"):
        OrvishParser()
    assert chat_server.requests == []


def test_one_request_per_page_and_none_for_no_pages(chat):
    parser = OrvishParser()
    assert parser.parse([]) == []
    assert chat.requests == []
    chat.script("[]", "[]", "[]")
    parser.parse({"html": str(i)} for i in range(3))
    assert len(chat.requests) == 3 and chat.pending == 0


@pytest.mark.parametrize(
    ("replies", "key", "kept"),
    [
        pytest.param(
            ['[{"k": "a", "n": 1}, {"k": "a", "n": 2}]', '[{"k": "b", "n": 3}]'], "k", [1, 3], id="a-a-b"
        ),
        pytest.param(['[{"n": 1}, {"n": 2}, {"k": null, "n": 3}]'], "k", [1], id="missing-is-null"),
        pytest.param(
            ['[{"k": [1, {"x": 1, "y": 2}], "n": 1}, {"k": [1, {"y": 2, "x": 1}], "n": 2}]'],
            "k",
            [1],
            id="list-values-by-json",
        ),
        pytest.param(
            ['[{"k": "[1]", "n": 1}, {"k": [1], "n": 2}, {"k": {"a": 1}, "n": 3}]'],
            "k",
            [1, 2, 3],
            id="json-text-is-not-the-list",
        ),
        pytest.param(['[{"k": "a", "n": 1}, {"k": "a", "n": 2}]'], None, [1, 2], id="off"),
    ],
)
def test_dedupe_on(chat, replies, key, kept):
    chat.script(*replies)
    parser = OrvishParser(options=ParseOptions(dedupe_on=key))
    assert [r["n"] for r in parser.parse([{}] * len(replies))] == kept


def test_post_hook_results_and_failures(chat):
    chat.script('[{"n": 1}, {"n": 2}, {"n": 3}]')

    def hook(row):
        if row["n"] == 2:
            raise ValueError("bad row")
        return None if row["n"] == 3 else {**row, "hooked": True}

    out = OrvishParser(options=ParseOptions(post_hook=hook)).parse(
        [{}], schema=Schema.from_types({"n": "int"})
    )
    assert out == [{"n": 1, "hooked": True}, {"n": 2}, None]


def test_dedupe_needs_keyed_records(chat):
    chat.script('[{"n": 1}]')
    parser = OrvishParser(options=ParseOptions(dedupe_on="n", post_hook=lambda row: None))
    with pytest.raises(AttributeError):
        parser.parse([{}])


def test_a_failing_normalize_aborts_the_parse(chat):
    class Strict(Schema):
        def normalize(self, row):
            if "title" not in row:
                raise KeyError("title")
            return dict(row)

    chat.script('[{"title": "a"}]', '[{"name": "b"}]', "[]")
    with pytest.raises(KeyError, match="title"):
        OrvishParser().parse([{}, {}, {}], schema=Strict())
    assert len(chat.requests) == 2


@pytest.mark.parametrize(
    ("page", "error"),
    [
        pytest.param(["url", "html"], AttributeError, id="list"),
        pytest.param("page", AttributeError, id="text"),
    ],
)
def test_pages_without_keyed_lookup(chat, page, error):
    with pytest.raises(error):
        OrvishParser().parse([page])
    assert chat.requests == []


class PlainTextBackend(ChatModel):
    """A back end that answers plain text and records the keywords of each call."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def chat(self, messages, **kwargs):
        self.calls.append((messages, kwargs))
        return self.answer


def test_a_back_end_answering_plain_text_serves(monkeypatch):
    backend = PlainTextBackend('[{"title": "plain"}]')
    built = []
    monkeypatch.setattr(orvish, "build_backend", lambda cfg: built.append(cfg) or backend)
    parser = OrvishParser()
    assert parser.backend is backend
    assert [(c.model_family, c.temperature, c.max_tokens) for c in built] == [("text", 0.0, 1200)]
    assert parser.parse([{"html": "<p>x</p>"}]) == [{"title": "plain"}]
    [(messages, kwargs)] = backend.calls
    assert [m["role"] for m in messages] == ["system", "user"]
    assert kwargs == {
        "temperature": 0.0,
        "max_tokens": 1200,
        "top_p": 1.0,
        "presence_penalty": 0.0,
        "frequency_penalty": 0.0,
    }


def test_a_content_that_is_not_text_is_a_type_error(monkeypatch):
    message = type("M", (), {"content": 7})()
    odd = type("Odd", (), {"choices": (type("C", (), {"message": message})(),)})()

    monkeypatch.setattr(orvish, "build_backend", lambda cfg: PlainTextBackend(odd))
    with pytest.raises(TypeError):
        OrvishParser().parse([{}])


def test_schema_text():
    assert orvish._schema_to_text(Schema()) == ""
    schema = Schema(fields={"图片": FieldSpec("list[str]", required=1), "n": FieldSpec(ftype=3)})
    assert orvish._schema_to_text(schema) == "- 图片: list[str]（必填）\n- n: 3（可选）"
