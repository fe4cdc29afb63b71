from __future__ import annotations

import json
from types import SimpleNamespace
from typing import Any

import openai
import pytest

from support.chat import error_reply, text_reply, tool_call_reply, tool_calls_reply
from tarnwick.actions.base import ActionSpec, HttpFetcher
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.registry import ActionRegistry
from tarnwick.llm.base import LLMConfig, build_backend
from tarnwick.llm.orchestrator import (
    DetailConfig,
    ListConfig,
    Orchestrator,
    PaginationConfig,
    PlanConfig,
    PlannerOptions,
)

SUMMARY = {
    "title": "Lamp shop",
    "dom_for_planning": {
        "repeated_patterns": [{"selector": "div.card", "count": 6}],
        "nodes": [{"tag": "body"}],
    },
    "sample_html": "<div class='card'><h3>Brass lamp</h3></div>",
    "url": "http://127.0.0.1/shop/",
    "limits": {"page_limit": 5, "item_limit": 40},
}


class ProbeShop:
    """Operators the planner may reach; records what each was called with."""

    def __init__(self) -> None:
        self.calls: list[dict[str, Any]] = []

    def list_shallow(self, ctx, p):
        self.calls.append(p)
        if p.get("item_selector") == "boom":
            raise RuntimeError("selector exploded")
        return {"ok": True, "extracted": 6, "as": p["as"], "matched_selector": p.get("item_selector")}

    def registry(self) -> ActionRegistry:
        never = lambda ctx, p: pytest.fail("the planner ran an operator it was not offered")  # noqa: E731
        return ActionRegistry(
            [
                ActionSpec(
                    "op_list_shallow",
                    "CORE – list cards",
                    {
                        "item_selector?": "str  # CSS selector of one card",
                        "fields?": "list[str]",
                        "item_limit?": "int",
                        "as?": "str",
                        "append?": "bool",
                        "verify_only?": "bool",
                    },
                    self.list_shallow,
                ),
                ActionSpec("op_paginate", "CORE – next page", {"mode?": "str"}, never),
                ActionSpec("eval_js", "run script", {"js": "str"}, never),
            ]
        )


@pytest.fixture
def shop():
    return ProbeShop()


@pytest.fixture
def crawl_ctx(shop):
    registry = shop.registry()
    fetcher = SimpleNamespace(browser=object())
    return SimpleNamespace(fetcher=fetcher, registry=registry, executor=ActionExecutor(registry))


@pytest.fixture
def planner(chat_server):
    backend = build_backend(LLMConfig(model="planner-test", api_key="k", base_url=chat_server.base_url))
    return Orchestrator(backend)


def plan_reply(plan: dict[str, Any]) -> str:
    return "Here is the plan:\n```json\n" + json.dumps(plan) + "\n```"


CARD_PLAN = {
    "strategy_type": "list_only",
    "list": {"item_selector": "div.card", "fields": ["title", "price", "cover", "link"]},
}


def run(planner, crawl_ctx, goal="collect lamps"):
    return planner.run_agent_with_tool_calls(
        goal=goal, ctx=crawl_ctx, page_summary=SUMMARY, planning_mode=True
    )


def test_probe_then_plan(planner, crawl_ctx, chat_server, shop):
    chat_server.script(
        tool_call_reply("op_list_shallow", {"item_selector": "div.card", "as": "list_items", "append": True}),
        plan_reply(CARD_PLAN),
    )
    answer = run(planner, crawl_ctx)

    assert list(answer) == ["plan_config", "scratchpad", "final", "observations", "timeout"]
    assert answer["plan_config"] == PlanConfig(
        list=ListConfig(item_selector="div.card", fields=["title", "price", "cover", "link"])
    )
    assert answer["timeout"] is False
    assert answer["final"].startswith("Here is the plan")
    # The probe can never touch the crawl's own entries.
    assert shop.calls == [
        {"item_selector": "div.card", "as": "_planner_probe", "append": False, "verify_only": True}
    ]
    (obs,) = answer["observations"]
    assert obs["tool"] == "op_list_shallow" and obs["result"]["extracted"] == 6

    first, second = chat_server.requests
    prompt = first.messages[1]["content"]
    for text in ("collect lamps", "http://127.0.0.1/shop/", "Lamp shop", "div.card", '"item_limit": 40'):
        assert text in prompt
    (tool,) = first.body["tools"]
    assert tool["function"]["name"] == "op_list_shallow"
    params = tool["function"]["parameters"]
    assert set(params["properties"]) == {"item_selector", "fields", "item_limit"}
    assert params["properties"]["fields"]["type"] == "array"
    selector = params["properties"]["item_selector"]
    assert selector == {"type": "string", "description": "CSS selector of one card"}
    assert first.body["tool_choice"] == "auto"
    assert first.body["max_tokens"] == 2000 and first.body["temperature"] == 0.0
    tool_message = second.messages[-1]
    assert tool_message["role"] == "tool"
    assert json.loads(tool_message["content"])["extracted"] == 6
    assert second.messages[-2]["tool_calls"][0]["function"]["name"] == "op_list_shallow"


def test_tool_errors_become_observations_and_the_loop_goes_on(planner, crawl_ctx, chat_server):
    chat_server.script(
        tool_calls_reply(
            [
                ("op_list_shallow", "{not json"),
                ("eval_js", {"js": "1"}),
                ("op_list_shallow", {"item_selector": "boom"}),
                ("op_list_shallow", ["div.card"]),
            ]
        ),
        plan_reply(CARD_PLAN),
    )
    answer = run(planner, crawl_ctx)

    errors = [obs["error"] for obs in answer["observations"]]
    assert errors[0].startswith("JSONDecodeError: ")
    assert errors[1] == "ValueError: Tool not offered: eval_js"
    assert errors[2] == "RuntimeError: selector exploded"
    assert errors[3] == "ValueError: tool arguments must be a JSON object"
    assert answer["plan_config"] is not None
    tool_messages = [m for m in chat_server.requests[1].messages if m["role"] == "tool"]
    assert len(tool_messages) == 4
    assert json.loads(tool_messages[1]["content"]) == {"error": "ValueError: Tool not offered: eval_js"}


def test_budget_ends_with_one_call_without_tools(chat_server, crawl_ctx):
    backend = build_backend(LLMConfig(model="m", api_key="k", base_url=chat_server.base_url))
    planner = Orchestrator(backend, options=PlannerOptions(planning_max_steps=2, tool_result_chars=10))
    chat_server.script(
        tool_call_reply("op_list_shallow", {"item_selector": "div.card"}),
        tool_call_reply("op_list_shallow", {"item_selector": "li"}),
        plan_reply(CARD_PLAN),
    )
    answer = run(planner, crawl_ctx)

    assert answer["timeout"] is True
    assert answer["plan_config"].list.item_selector == "div.card"
    last = chat_server.requests[-1]
    assert "tools" not in last.body
    assert all(len(m["content"]) <= 10 for m in last.messages if m["role"] == "tool")


def test_time_budget_ends_the_loop_before_any_tool_call(chat_server, crawl_ctx, shop):
    backend = build_backend(LLMConfig(model="m", api_key="k", base_url=chat_server.base_url))
    planner = Orchestrator(backend, options=PlannerOptions(timeout_s=0))
    chat_server.script(plan_reply(CARD_PLAN))
    answer = run(planner, crawl_ctx)

    assert answer["timeout"] is True and answer["observations"] == [] and shop.calls == []
    (only,) = chat_server.requests
    assert "tools" not in only.body
    assert answer["plan_config"].list.item_selector == "div.card"


@pytest.mark.parametrize(
    ("reply", "expected"),
    [
        pytest.param("I cannot plan this page.", None, id="prose"),
        pytest.param('```json\n{"list": [1, 2]}\n```', None, id="bad-section"),
        pytest.param("[1, 2]", None, id="not-an-object"),
        pytest.param(
            json.dumps({"strategy_type": "scrape_everything"}),
            PlanConfig(list=ListConfig(item_limit=40)),
            id="unknown-type-and-no-list",
        ),
        pytest.param(
            json.dumps(
                {
                    "strategy_type": "list_detail",
                    "list": {"operator": "eval_js", "fields": ["title", 3, None, "link"], "as_key": 7},
                    "pagination": {"operator": "navigate", "params": "page=2"},
                    "detail": {"operator": "tool_fetch_page", "params": ["x"]},
                }
            ),
            PlanConfig(
                strategy_type="list_detail",
                list=ListConfig(fields=["title", "link"]),
                pagination=PaginationConfig(),
                detail=DetailConfig(),
            ),
            id="operators-outside-allow-lists",
        ),
        pytest.param(
            json.dumps({"strategy_type": "list_detail", "list": {"item_selector": "li"}}),
            PlanConfig(list=ListConfig(item_selector="li")),
            id="detail-without-section",
        ),
        pytest.param(
            'noise {"list": {"operator": "op_list_shallow", "item_selector": "li"}, '
            '"detail": {"operator": "op_click_each"}} trailing',
            PlanConfig(list=ListConfig(item_selector="li"), detail=DetailConfig(operator="op_click_each")),
            id="unfenced-with-noise",
        ),
    ],
)
def test_answers_are_read_and_sanitised(planner, crawl_ctx, chat_server, reply, expected):
    chat_server.script(text_reply(reply))
    answer = run(planner, crawl_ctx)
    assert answer["plan_config"] == expected
    assert answer["final"] == reply
    assert answer["observations"] == [] and answer["timeout"] is False


def test_chat_errors_propagate(planner, crawl_ctx, chat_server):
    chat_server.script(error_reply(500, "model down", retry=False))
    with pytest.raises(openai.InternalServerError, match="model down"):
        run(planner, crawl_ctx)


def test_backend_is_built_at_first_use(monkeypatch, chat_server, crawl_ctx):
    for name in ("TARNWICK_LLM_MODEL", "OPENAI_API_KEY", "TARNWICK_LLM_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    planner = Orchestrator()  # no settings yet: construction must not fail
    monkeypatch.setenv("TARNWICK_LLM_MODEL", "late-model")
    monkeypatch.setenv("TARNWICK_LLM_API_KEY", "k")
    monkeypatch.setenv("TARNWICK_LLM_BASE_URL", chat_server.base_url)
    chat_server.script(plan_reply(CARD_PLAN))
    assert run(planner, crawl_ctx)["plan_config"].list.item_selector == "div.card"
    assert chat_server.requests[0].model == "late-model"
    assert chat_server.requests[0].body["max_tokens"] == 2000


def test_agent_mode_offers_every_visible_tool_but_the_denied_and_keeps_the_scratchpad(chat_server, crawl_ctx):
    seen: list[Any] = []

    def store(ctx, p):
        seen.append(ctx)
        ctx.scratchpad["child_pages"] = [p["record"]]
        return {"ok": True}

    registry = crawl_ctx.registry
    registry.register(ActionSpec("keep", "keep a record", {"record": "any"}, store))
    registry.register(ActionSpec("hidden", "kept from the model", {}, store, expose_to_llm=False))
    backend = build_backend(LLMConfig(model="m", api_key="k", base_url=chat_server.base_url))
    agent = Orchestrator(backend, options=PlannerOptions(agent_denied_tools=("eval_js", "op_paginate")))
    chat_server.script(tool_call_reply("keep", {"record": {"title": "A"}}), "stored one")
    answer = agent.run_agent_with_tool_calls(goal="collect lamps", ctx=crawl_ctx, page_summary=SUMMARY)

    assert answer == {
        "plan_config": None,
        "scratchpad": {"child_pages": [{"title": "A"}]},
        "final": "stored one",
        "observations": [{"tool": "keep", "params": {"record": {"title": "A"}}, "result": {"ok": True}}],
        "timeout": False,
    }
    (exec_ctx,) = seen
    assert answer["scratchpad"] is exec_ctx.scratchpad
    assert exec_ctx.browser is crawl_ctx.fetcher.browser
    # The fetch tool's fetcher fetches plain URLs and hands everything else to the page fetcher.
    assert isinstance(exec_ctx.fetcher, HttpFetcher) and exec_ctx.fetcher.browser is crawl_ctx.fetcher.browser
    first = chat_server.requests[0].body
    assert [t["function"]["name"] for t in first["tools"]] == ["op_list_shallow", "keep"]
    assert first["tools"][0]["function"]["parameters"]["properties"]["as"] == {"type": "string"}  # not hidden
    assert '"child_pages"' in first["messages"][0]["content"]
    assert first["messages"][1]["content"].startswith("## Goal\ncollect lamps\n\n## Page summary\n")
