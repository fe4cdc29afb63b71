"""Extraction rules derived by a chat model, against the scripted chat server: the prompts, the DOM
excerpt, every kind of reply, one call per generate, and bad input."""

from __future__ import annotations

import openai
import pytest

from support.chat import Reply, error_reply
from tarnwick.llm.base import LLMConfig
from tarnwick.parser import sondrel
from tarnwick.parser.sondrel import LlmRuleGenerator

from .conftest import sampling

SYSTEM = """你是一名“网页解析规则生成器”。给定“需求描述（要抽取的字段）”和“网页HTML片段/结构化页面摘要”，
请输出一份严格JSON，描述如何通过 CSS/XPath/正则 抽取这些字段，供解析器执行。
要求：
1) 仅输出JSON，不要任何解释/注释/Markdown围栏。
2) JSON结构：
{
  "fields": {
    "<字段名>": {
      "css": "<选择器>" | null,
      "xpath": "<表达式>" | null,
      "attr": "text" | "href" | "src" | "<任意属性名>",
      "multi": false | true
    },
    ...
  },
  "fallback": [
    {"regex": {"pattern":"...", "flags":"im", "group":1, "field":"<字段名>"}}
  ]
}
3) 如字段有多张图片可用 multi=true 返回列表；否则返回单值。
4) 尽量选择稳定、语义明确的选择器；当无法稳定定位时，可给出 XPath。
"""
NO_DOM = "(未提供紧凑DOM，仅HTML截断)"


def user_prompt(what, dom_excerpt, html_snippet, hint_selector="无", require_substring="无"):
    return (
        f"需求：\n{what}\n\n页面摘要（结构化简版）：\n{dom_excerpt}\n\n"
        f"HTML 片段（截断）：\n{html_snippet}\n\n"
        f"可选提示：\n- 列表项选择器：{hint_selector}\n- URL 需要包含：{require_substring}\n\n"
        "请只输出上面规定的 JSON 结构。"
    )


RULES = (
    '{"fields": {"title": {"css": "h3.title", "xpath": null, "attr": "text", "multi": false}}, '
    '"fallback": []}'
)


def test_prompts_settings_and_rules(chat):
    chat.reply_text(RULES)
    html = "<html><script>x()</script>" + "y" * 30000
    dom = {
        "title": "Lamps",
        "url": "http://shop/",
        "nodes": [{"text": " Brass lamp ", "selector": "h3.title"}],
    }
    rules = LlmRuleGenerator().generate(
        html, "标题 {不是占位}", hint_selector="div.card", require_substring="/item", dom_for_planning=dom
    )
    assert rules == {
        "fields": {"title": {"css": "h3.title", "xpath": None, "attr": "text", "multi": False}},
        "fallback": [],
    }
    [request] = chat.requests
    excerpt = "[DOM摘要] title=Lamps url=http://shop/\nh3.title: Brass lamp"
    assert request.messages == [
        {"role": "system", "content": SYSTEM},
        {
            "role": "user",
            "content": user_prompt("标题 {不是占位}", excerpt, html[:20000], "div.card", "/item"),
        },
    ]
    assert sampling(request.body) == (0.0, 1200, 1.0, 0.0, 0.0)


@pytest.mark.parametrize(
    ("dom", "summary"),
    [
        pytest.param(None, NO_DOM, id="none"),
        pytest.param({}, NO_DOM, id="empty"),
        pytest.param({"nodes": [1]}, NO_DOM, id="unreadable"),
        pytest.param([{"text": "x"}], NO_DOM, id="not-a-map"),
        pytest.param({"title": "T", "nodes": [{"text": "  "}]}, "[DOM摘要] title=T url=", id="no-node-text"),
    ],
)
def test_summary_section(chat, dom, summary):
    chat.reply_text(RULES)
    LlmRuleGenerator().generate("", "", dom_for_planning=dom)
    assert chat.requests[0].messages[1]["content"] == user_prompt("", summary, "")


def test_a_caller_config(chat):
    cfg = LLMConfig(temperature=0.7, max_tokens=50, top_p=0.2)
    generator = LlmRuleGenerator(cfg=cfg)
    assert generator.cfg is cfg
    chat.reply_text(RULES)
    generator.generate("<p>", "标题")
    assert sampling(chat.requests[0].body) == (0.7, 50, 0.2, 0.0, 0.0)


EMPTY = {"fields": {}, "fallback": []}


@pytest.mark.parametrize(
    ("reply", "rules"),
    [
        pytest.param("```json\n" + RULES + "\n```", "parsed", id="json-fence"),
        pytest.param("```\n" + RULES + "\n```", "parsed", id="plain-fence"),
        pytest.param("Rules:\n```json\n" + RULES + "\n```\nEnjoy.", "parsed", id="prose-around-fence"),
        pytest.param('{"fields": {"a": 1}}', {"fields": {"a": 1}}, id="no-fallback"),
        pytest.param('{"rules": {}}', EMPTY, id="object-without-fields"),
        pytest.param("[" + RULES + "]", EMPTY, id="array"),
        pytest.param('"fields"', EMPTY, id="scalar"),
        pytest.param("null", EMPTY, id="json-null"),
        pytest.param("Rules: " + RULES, EMPTY, id="invalid"),
        pytest.param("", EMPTY, id="empty"),
        pytest.param(Reply({"role": "assistant", "content": None}), EMPTY, id="null-content"),
    ],
)
def test_replies(chat, reply, rules):
    chat.script(reply)
    got = LlmRuleGenerator().generate("<p>", "标题")
    if rules == "parsed":
        assert got["fields"]["title"]["css"] == "h3.title" and got["fallback"] == []
    else:
        assert got == rules
    assert len(chat.requests) == 1


def test_each_empty_rule_set_is_new(chat):
    chat.script("x", "y")
    generator = LlmRuleGenerator()
    first = generator.generate("", "")
    first["fields"]["a"] = 1
    first["fallback"].append(1)
    assert generator.generate("", "") == EMPTY


def test_chat_errors_and_a_missing_model_reach_the_caller(chat, monkeypatch):
    chat.script(error_reply(500, "model down", retry=False))
    with pytest.raises(openai.InternalServerError, match="model down"):
        LlmRuleGenerator().generate("<p>", "标题")
    assert len(chat.requests) == 1
    monkeypatch.delenv("TARNWICK_LLM_MODEL")
    with pytest.raises(ValueError, match="No chat model configured"):
        LlmRuleGenerator()


@pytest.mark.parametrize(
    ("args", "kwargs", "name"),
    [
        pytest.param((None, "标题"), {}, "html", id="html-none"),
        pytest.param((b"<p>", "标题"), {}, "html", id="html-bytes"),
        pytest.param(("<p>", None), {}, "what", id="what-none"),
        pytest.param(("<p>",), {"what": ["标题"]}, "what", id="what-list"),
    ],
)
def test_bad_input(chat, args, kwargs, name):
    with pytest.raises(TypeError, match=name):
        LlmRuleGenerator().generate(*args, **kwargs)
    assert chat.requests == []


def nodes(*texts, **extra):
    return [{"text": t, "selector": f".n{i}", **extra} for i, t in enumerate(texts)]


@pytest.mark.parametrize(
    ("state", "excerpt"),
    [
        pytest.param({}, "", id="empty"),
        pytest.param(None, "", id="none"),
        pytest.param({"title": "T", "url": "u"}, "[DOM摘要] title=T url=u", id="no-nodes"),
        pytest.param({"title": None, "url": 5, "nodes": None}, "[DOM摘要] title= url=5", id="null-title"),
        pytest.param(
            {
                "nodes": [
                    {"text": "a", "selector": "", "tag": "div"},
                    {"text": "b"},
                    {"text": " c ", "tag": "p"},
                ]
            },
            "[DOM摘要] title= url=\ndiv: a\n: b\np: c",
            id="labels",
        ),
        pytest.param({"nodes": [{"text": "a"}, "node"]}, "", id="node-not-a-map"),
        pytest.param({"nodes": 5}, "", id="nodes-not-walkable"),
        pytest.param({"nodes": [{"text": 5}]}, "", id="text-not-text"),
        pytest.param(["title"], "", id="record-not-a-map"),
    ],
)
def test_dom_excerpt(state, excerpt):
    assert sondrel._dom_excerpt_from_state(state) == excerpt


def test_dom_excerpt_counts_only_nodes_with_text():
    state = {"title": "T", "url": "u", "nodes": nodes(*([""] * 5), *[f"t{i}" for i in range(100)])}
    lines = sondrel._dom_excerpt_from_state(state).split("\n")
    assert len(lines) == 81 and lines[1] == ".n5: t0" and lines[-1] == ".n84: t79"
    assert sondrel._dom_excerpt_from_state(state, max_nodes=2).split("\n")[1:] == [".n5: t0", ".n6: t1"]
    assert sondrel._dom_excerpt_from_state(state, max_nodes=0) == "[DOM摘要] title=T url=u"
