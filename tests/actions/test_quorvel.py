"""The agent tool actions: scratchpad store and read, and page fetching through the context's fetcher."""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any

import pytest

from tarnwick.actions import quorvel
from tarnwick.actions.base import ActionSpec, ExecContext, HttpFetcher
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.registry import ActionRegistry


class Fetcher:
    """Answers every fetch with the given response and records the keywords it was called with."""

    def __init__(self, body: Any, *, status: Any = 200, headers: Any = None) -> None:
        self.response = SimpleNamespace(status=status, headers=headers or {"X": "1"}, body=body)
        self.calls: list[dict[str, Any]] = []

    def fetch(self, **kwargs: Any) -> Any:
        self.calls.append(kwargs)
        return self.response


def test_specs_are_the_three_tools_visible_to_the_agent():
    specs = quorvel.actions_agent_tools
    assert [(s.name, s.params_schema, s.expose_to_llm) for s in specs] == [
        ("tool_store_kv", {"key": "str", "value?": "any"}, True),
        ("tool_get_kv", {"key": "str"}, True),
        ("tool_fetch_page", {"url": "str", "method?": "str"}, True),
    ]
    assert [s.description for s in specs] == [
        "在智能体会话中存储一个键值到 scratchpad",
        "从 scratchpad 读取键值",
        "使用注入的 Wendle 抓取页面并返回摘要",
    ]
    assert [s.handler for s in specs] == [
        quorvel._tool_store_kv,
        quorvel._tool_get_kv,
        quorvel._tool_fetch_page,
    ]
    assert all(isinstance(s, ActionSpec) for s in specs)
    assert {"tool_store_kv", "tool_get_kv", "tool_fetch_page"} <= set(ActionRegistry.default().names())


def test_store_and_read_back_through_the_executor():
    ctx = ExecContext()
    executor = ActionExecutor(ActionRegistry(quorvel.actions_agent_tools))
    reports = executor.execute(
        [
            {"name": "tool_store_kv", "params": {"key": "k", "value": 1}},
            {"name": "tool_store_kv", "params": {"key": "k", "value": [2]}},
            {"name": "tool_store_kv", "params": {"key": "empty"}},
            {"name": "tool_get_kv", "params": {"key": "k"}},
            {"name": "tool_get_kv", "params": {"key": "never"}},
        ],
        ctx,
    )
    assert [r["result"] for r in reports] == [
        {"ok": True, "stored": {"k": 1}},
        {"ok": True, "stored": {"k": [2]}},
        {"ok": True, "stored": {"empty": None}},
        {"key": "k", "value": [2]},
        {"key": "never", "value": None},
    ]
    assert list(reports[0]["result"]) == ["ok", "stored"]
    assert ctx.scratchpad == {"k": [2], "empty": None}  # reading never adds a key


def test_fetch_through_the_http_fetcher(site_server):
    site_server.route(
        "/big.bin", lambda request: (200, {"Content-Type": "application/octet-stream"}, b"\0" * 100_000)
    )
    site_server.route("/big.txt", lambda request: (200, {"Content-Type": "text/plain"}, "é" * 100_000))
    ctx = ExecContext(fetcher=HttpFetcher())
    page = quorvel._tool_fetch_page(ctx, {"url": site_server.url("/shop/item.html")})
    head = quorvel._tool_fetch_page(ctx, {"url": site_server.url("/shop/item.html"), "method": "HEAD"})

    assert list(page) == ["status", "headers", "url", "body_excerpt"]
    assert page["status"] == 200 and page["url"] == site_server.url("/shop/item.html")
    assert page["body_excerpt"] == (site_server.root / "shop" / "item.html").read_text("utf-8")
    assert head["status"] == 200 and head["body_excerpt"] == ""
    assert (
        quorvel._tool_fetch_page(ctx, {"url": site_server.url("/big.bin")})["body_excerpt"] == b"\0" * 64_000
    )
    assert quorvel._tool_fetch_page(ctx, {"url": site_server.url("/big.txt")})["body_excerpt"] == "é" * 64_000
    # The host fetcher itself fetches http(s) with GET or HEAD only.
    with pytest.raises(ValueError, match="GET or HEAD only"):
        quorvel._tool_fetch_page(ctx, {"url": site_server.url("/shop/item.html"), "method": "POST"})


@pytest.mark.parametrize(
    ("body", "excerpt"),
    [
        pytest.param(None, "None", id="none"),
        pytest.param({"a": 1}, "{'a': 1}", id="parsed-object"),
        pytest.param(bytearray(b"xy"), "bytearray(b'xy')", id="bytearray"),
        pytest.param("short", "short", id="short-text"),
    ],
)
def test_fetch_body_forms(body, excerpt):
    fetcher = Fetcher(body, status="301", headers=[("Location", "/elsewhere")])
    result = quorvel._tool_fetch_page(ExecContext(fetcher=fetcher), {"url": "http://127.0.0.1:9/a"})
    assert result == {
        "status": "301",
        "headers": [("Location", "/elsewhere")],
        "url": "http://127.0.0.1:9/a",
        "body_excerpt": excerpt,
    }
    assert fetcher.calls == [{"url": "http://127.0.0.1:9/a", "method": "GET"}]


def test_fetch_passes_the_method_as_given():
    fetcher = Fetcher("")
    quorvel._tool_fetch_page(ExecContext(fetcher=fetcher), {"url": "u", "method": None})
    quorvel._tool_fetch_page(ExecContext(fetcher=fetcher), {"url": "u", "method": "DELETE"})
    assert fetcher.calls == [{"url": "u", "method": None}, {"url": "u", "method": "DELETE"}]


@pytest.mark.parametrize("fetcher", [None, "", []], ids=["none", "empty-text", "empty-list"])
def test_fetch_without_a_fetcher_answers_an_error(fetcher):
    ctx = ExecContext(fetcher=fetcher)
    assert quorvel._tool_fetch_page(ctx, {}) == {"error": "fetcher_not_available"}


HANDLERS = {"store": quorvel._tool_store_kv, "get": quorvel._tool_get_kv, "fetch": quorvel._tool_fetch_page}


@pytest.mark.parametrize(
    ("handler", "params", "error", "match"),
    [
        *(
            pytest.param(
                name, params, TypeError, rf"^params must be a dict, not {kind}$", id=f"{name}-{kind}"
            )
            for name in HANDLERS
            for params, kind in [(None, "NoneType"), ([("key", "k")], "list")]
        ),
        pytest.param("store", {"value": 1}, KeyError, "'key'", id="store-no-key"),
        pytest.param("get", {}, KeyError, "'key'", id="get-no-key"),
        pytest.param("fetch", {"method": "GET"}, KeyError, "'url'", id="fetch-no-url"),
        pytest.param("store", {"key": ["unhashable"]}, TypeError, "unhashable", id="store-unhashable-key"),
    ],
)
def test_bad_input(handler, params, error, match):
    fetcher = Fetcher("")
    ctx = ExecContext(fetcher=fetcher, scratchpad={"kept": 1})
    with pytest.raises(error, match=match):
        HANDLERS[handler](ctx, params)
    assert ctx.scratchpad == {"kept": 1} and fetcher.calls == []
