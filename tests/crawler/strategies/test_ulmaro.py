"""The agent strategy "ulmaro" end to end: real Chromium through the CDP adapter, the page fetcher, the
default action registry and executor, and the orchestrator's agent over the scripted chat server."""

from __future__ import annotations

import json
from typing import Any

import openai
import pytest

from support.chat import error_reply, text_reply, tool_call_reply, tool_calls_reply
from support.chromium import page_ids, settled_page_ids
from tarnwick.crawler.crawler import CrawlerResult, CrawlerService
from tarnwick.crawler.strategies.ulmaro import UlmaroCrawler
from tarnwick.crawler.wendle import Wendle
from tarnwick.llm.orchestrator import PlannerOptions
from tarnwick.types import CrawlOptions, CrawlTask

GOAL = "Collect every lamp with its title and price"
CARD_FIELDS = ["title", "price", "link"]
SHOP_TITLES = ["Brass desk lamp", "Linen floor lamp", "Walnut wall sconce", "Opal pendant light"]
EXTRAS_KEYS = [
    "agent_final",
    "agent_observations",
    "agent_timeout",
    "agent_child_key",
    "agent_pages_visited",
    "limits",
]


def goal_text(url: str, pages: int = 5, items: int = 100) -> str:
    return f"{GOAL}（请在不超过 {pages} 页、约 {items} 条数据的前提下完成采集） crawl: {url}"


@pytest.fixture
def shop(site_server) -> str:
    return site_server.url("/shop/page-1.html")


@pytest.fixture
def agent_ctx(crawl_ctx, planner):
    crawl_ctx.orchestrator = planner
    return crawl_ctx


def run(ctx, url, **limits):
    return CrawlerService(ctx).run("ulmaro", CrawlTask(url, GOAL, CrawlOptions()), **limits)


def observations(result: CrawlerResult) -> list[dict[str, Any]]:
    return result.extras["agent_observations"]


def first_prompt(chat_server) -> tuple[str, dict[str, Any], list[str]]:
    """The goal and page summary of the first request, and the names of the tools it offered."""
    body = chat_server.requests[0].body
    user = body["messages"][1]["content"]
    goal_part, summary_part = user.split("\n\n## Page summary\n", 1)
    tools = [tool["function"]["name"] for tool in body["tools"]]
    return goal_part.removeprefix("## Goal\n"), json.loads(summary_part), tools


def test_agent_lists_the_cards_into_child_pages(agent_ctx, shop, chat_server, chromium):
    before = page_ids(chromium.endpoint)
    chat_server.script(
        tool_call_reply(
            "op_list_shallow",
            {"item_selector": "div.product-card", "fields": CARD_FIELDS, "as": "child_pages", "append": True},
        ),
        tool_call_reply("tool_store_kv", {"key": "note", "value": "four lamps"}),
        text_reply("Collected four lamps."),
    )
    result = run(agent_ctx, shop)

    assert [page["title"] for page in result.pages] == SHOP_TITLES
    assert (result.first["url"], result.first["title"]) == (shop, "Lamp shop – page 1")
    assert (result.plan, result.report) == (None, None)
    assert list(result.extras) == EXTRAS_KEYS
    assert result.extras["agent_final"] == "Collected four lamps."
    assert result.extras["agent_timeout"] is False
    assert result.extras["agent_child_key"] == "child_pages"
    assert result.extras["agent_pages_visited"] == 1
    assert result.extras["limits"] == {"page_limit": 5, "item_limit": 100}
    assert [o["tool"] for o in observations(result)] == ["op_list_shallow", "tool_store_kv"]
    assert observations(result)[1]["result"] == {"ok": True, "stored": {"note": "four lamps"}}

    goal, summary, tools = first_prompt(chat_server)
    assert goal == goal_text(shop)
    assert list(summary) == ["title", "dom_for_planning", "sample_html", "url", "limits"]
    assert (summary["title"], summary["url"]) == ("Lamp shop – page 1", shop)
    assert summary["limits"] == {"page_limit": 5, "item_limit": 100}
    registry = agent_ctx.registry
    visible = [spec.name for spec in registry.specs(llm_visible=True) if spec.name != "eval_js"]
    assert tools == visible
    assert "eval_js" not in tools
    assert not set(tools) & {spec.name for spec in registry.specs(llm_visible=False)}
    # The run closed the fetcher: its tab is gone.
    assert agent_ctx.fetcher._opened is False
    assert settled_page_ids(chromium.endpoint, before) <= before


def test_records_under_a_child_key_the_agent_names(agent_ctx, shop, chat_server):
    chat_server.script(
        tool_calls_reply(
            [
                ("tool_store_kv", {"key": "child_key", "value": "lamps"}),
                ("tool_store_kv", {"key": "lamps", "value": [{"title": "A"}, {"title": "B"}]}),
            ]
        ),
        "done",
    )
    result = run(agent_ctx, shop, page_limit=2.9, item_limit=7)

    assert result.pages == [{"title": "A"}, {"title": "B"}]
    assert result.extras["agent_child_key"] == "lamps"
    assert result.extras["limits"] == {"page_limit": 2, "item_limit": 7}
    assert first_prompt(chat_server)[0] == goal_text(shop, 2, 7)


def test_nothing_stored_gives_the_start_page(agent_ctx, site_server, chat_server):
    filler = "".join(f"<p>Lamp note {i:05d}</p>" for i in range(1200))
    html = f"<html><head><title>Long page</title></head><body>{filler}</body></html>"
    url = site_server.url("/long.html")
    site_server.route("/long.html", lambda request: (200, {"Content-Type": "text/html; charset=utf-8"}, html))
    chat_server.script("I found nothing to keep.")
    result = run(agent_ctx, url)

    snapshot_html = result.first["html"]
    assert len(snapshot_html) > 10_000
    assert result.pages == [{"url": url, "title": "Long page", "html": snapshot_html[:8000]}]
    assert first_prompt(chat_server)[1]["sample_html"] == snapshot_html[:10_000]
    assert result.extras["agent_final"] == "I found nothing to keep."
    assert observations(result) == []


def test_fetch_and_read_back_through_the_agent_tools(agent_ctx, shop, site_server, chat_server):
    big = "x" * 100_000
    site_server.route("/big.txt", lambda request: (200, {"Content-Type": "text/plain; charset=utf-8"}, big))
    item = site_server.url("/shop/item.html?id=2")
    chat_server.script(
        tool_call_reply("tool_store_kv", {"key": "seen", "value": [1, 2]}),
        tool_calls_reply(
            [
                ("tool_get_kv", {"key": "seen"}),
                ("tool_fetch_page", {"url": item}),
                ("tool_fetch_page", {"url": site_server.url("/big.txt"), "method": "GET"}),
            ]
        ),
        "done",
    )
    result = run(agent_ctx, shop)

    read, page, large = (o["result"] for o in observations(result)[1:])
    assert read == {"key": "seen", "value": [1, 2]}
    assert list(page) == ["status", "headers", "url", "body_excerpt"]
    assert (page["status"], page["url"]) == (200, item)
    assert page["headers"]["Content-Type"].startswith("text/html")
    assert page["body_excerpt"] == (site_server.root / "shop" / "item.html").read_text("utf-8")
    assert large["body_excerpt"] == "x" * 64_000
    # What goes back to the model is cut to the tool-result size.
    tool_messages = [m for m in chat_server.requests[2].body["messages"] if m["role"] == "tool"]
    assert len(tool_messages[-1]["content"]) == PlannerOptions().tool_result_chars


def test_tool_errors_are_observations_and_the_step_budget_ends_the_loop(agent_ctx, shop, chat_server):
    agent_ctx.orchestrator.options = PlannerOptions(agent_max_steps=3)
    chat_server.script(
        tool_call_reply("click", {"selector": "div[[unclosed"}),
        tool_call_reply("eval_js", {"script": "document.title"}),
        tool_call_reply("tool_get_kv", "[1, 2]"),
    )
    result = run(agent_ctx, shop)

    errors = [(o["tool"], o["error"]) for o in observations(result)]
    assert [tool for tool, _ in errors] == ["click", "eval_js", "tool_get_kv"]
    assert errors[0][1].startswith("RuntimeError: ")
    assert errors[1][1] == "ValueError: Tool not offered: eval_js"
    assert errors[2][1] == "ValueError: tool arguments must be a JSON object"
    assert result.extras["agent_timeout"] is True
    assert result.extras["agent_final"] is None
    assert len(chat_server.requests) == 3  # the budget, not the script, ended the loop
    assert result.pages[0]["url"] == shop  # nothing stored: the start page


class CloseFails(Wendle):
    def close(self):
        super().close()
        raise RuntimeError("close failed")


@pytest.mark.parametrize("failing_close", [False, True], ids=["close-ok", "close-fails"])
def test_a_failing_agent_closes_the_fetcher_and_keeps_its_error(
    agent_ctx, shop, chat_server, chromium, failing_close
):
    if failing_close:
        agent_ctx.fetcher = CloseFails(agent_ctx.fetcher.browser)
    before = page_ids(chromium.endpoint)
    chat_server.script(error_reply(500, "model down", retry=False))
    with pytest.raises(openai.InternalServerError, match="model down"):
        run(agent_ctx, shop)

    assert agent_ctx.fetcher._opened is False
    assert settled_page_ids(chromium.endpoint, before) <= before


def test_a_failing_close_after_success_propagates(agent_ctx, shop, chat_server):
    agent_ctx.fetcher = CloseFails(agent_ctx.fetcher.browser)
    chat_server.script("done")
    with pytest.raises(RuntimeError, match=r"^close failed$"):
        run(agent_ctx, shop)


# ---- call order and result assembly, with recording stand-ins -------------------------------------------


class Recorder:
    """A page fetcher and an orchestrator in one, recording every call in order."""

    def __init__(
        self, snapshot: Any = None, answer: Any = None, *, fail_on: frozenset[str] | set[str] = frozenset()
    ):
        self.snapshot = {"url": "http://127.0.0.1:9/list", "title": "List", "html": "<p>x</p>"}
        if snapshot is not None:
            self.snapshot = snapshot
        self.answer = {} if answer is None else answer
        self.fail_on = fail_on
        self.calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []
        self.fetcher = self
        self.orchestrator = self

    def _record(self, name: str, *args: Any, **kwargs: Any) -> None:
        self.calls.append((name, args, kwargs))
        if name in self.fail_on:
            raise RuntimeError(f"{name} failed")

    def open(self, *args: Any, **kwargs: Any) -> Any:
        self._record("open", *args, **kwargs)
        return self.snapshot

    def run_agent_with_tool_calls(self, *args: Any, **kwargs: Any) -> Any:
        self._record("agent", *args, **kwargs)
        return self.answer

    def close(self, *args: Any, **kwargs: Any) -> None:
        self._record("close", *args, **kwargs)


TASK = CrawlTask("http://127.0.0.1:9/list", "lamps", CrawlOptions(need_screenshot=True))


def run_direct(recorder: Recorder, page_limit: Any = 3, item_limit: Any = 40) -> CrawlerResult:
    return UlmaroCrawler().run(TASK, page_limit=page_limit, item_limit=item_limit, ctx=recorder)


def test_calls_open_the_agent_once_then_close():
    recorder = Recorder(answer={"scratchpad": {"child_pages": [{"title": "A"}]}})
    result = run_direct(recorder, page_limit=3.0)

    assert [name for name, _, _ in recorder.calls] == ["open", "agent", "close"]
    assert recorder.calls[0][1:] == ((TASK.url, TASK.options), {})
    args, kwargs = recorder.calls[1][1:]
    assert args == () and list(kwargs) == ["goal", "ctx", "page_summary"]
    assert (
        kwargs["goal"]
        == "lamps（请在不超过 3 页、约 40 条数据的前提下完成采集） crawl: http://127.0.0.1:9/list"
    )
    assert kwargs["ctx"] is recorder
    assert kwargs["page_summary"] == {
        "title": "List",
        "dom_for_planning": {"url": "http://127.0.0.1:9/list", "title": "List", "nodes": []},
        "sample_html": "<p>x</p>",
        "url": "http://127.0.0.1:9/list",
        "limits": {"page_limit": 3, "item_limit": 40},
    }
    assert recorder.calls[2][1:] == ((), {})
    assert result.first is recorder.snapshot
    assert result.pages == [{"title": "A"}]


A, B = {"title": "A"}, {"title": "B"}
FALLBACK = {"url": "http://127.0.0.1:9/list", "title": "List", "html": "<p>x</p>"}


@pytest.mark.parametrize(
    ("answer", "pages", "extras"),
    [
        pytest.param(
            {},
            [FALLBACK],
            {
                "agent_final": None,
                "agent_observations": [],
                "agent_timeout": False,
                "agent_child_key": "child_pages",
            },
            id="empty-answer",
        ),
        pytest.param(
            {"scratchpad": {"child_key": "list_items", "list_items": [A, B]}, "final": "ok", "timeout": True},
            [A, B],
            {"agent_final": "ok", "agent_timeout": True, "agent_child_key": "list_items"},
            id="named-child-key",
        ),
        pytest.param(
            {"scratchpad": {"child_key": "list_items", "list_items": [], "child_pages": [A]}},
            [A],
            {"agent_child_key": "list_items"},
            id="empty-named-list-falls-to-child-pages",
        ),
        pytest.param(
            {"observations": None, "timeout": None},
            [FALLBACK],
            {"agent_observations": None, "agent_timeout": None},
            id="present-none-kept",
        ),
        pytest.param(
            {"scratchpad": {"child_pages": [{"i": i} for i in range(500)]}},
            [{"i": i} for i in range(500)],
            {},
            id="no-item-limit-applied",
        ),
    ],
)
def test_pages_and_extras_from_the_agent_answer(answer, pages, extras):
    result = run_direct(Recorder(answer=answer), item_limit=100)

    assert result.pages == pages
    assert list(result.extras) == EXTRAS_KEYS
    assert result.extras["agent_pages_visited"] == 1
    assert result.extras["limits"] == {"page_limit": 3, "item_limit": 100}
    assert {key: result.extras[key] for key in extras} == extras


@pytest.mark.parametrize(
    ("snapshot", "summary_part", "fallback"),
    [
        pytest.param(
            {"html": None},
            {
                "title": "",
                "dom_for_planning": {"url": "", "title": "", "nodes": []},
                "url": TASK.url,
                "sample_html": "",
            },
            {"url": None, "title": None, "html": ""},
            id="bare-snapshot",
        ),
        pytest.param(
            {
                "url": "http://127.0.0.1:9/x",
                "title": "T",
                "html": "h" * 25_000,
                "dom_serialized": {"url": "", "title": "Dom", "nodes": [1]},
            },
            {
                "title": "Dom",
                "dom_for_planning": {"url": "", "title": "Dom", "nodes": [1]},
                "url": TASK.url,
                "sample_html": "h" * 10_000,
            },
            {"url": "http://127.0.0.1:9/x", "title": "T", "html": "h" * 8000},
            id="light-dom-and-long-html",
        ),
    ],
)
def test_summary_and_fallback_from_the_snapshot(snapshot, summary_part, fallback):
    recorder = Recorder(snapshot=snapshot)
    result = run_direct(recorder)

    summary = recorder.calls[1][2]["page_summary"]
    assert {key: summary[key] for key in summary_part} == summary_part
    assert result.pages == [fallback]


NO_GET = r"'list' object has no attribute 'get'"


@pytest.mark.parametrize(
    ("kwargs", "error", "match", "calls"),
    [
        pytest.param(
            {"page_limit": "3"}, TypeError, r"^page_limit must be a number, not str$", [], id="text-limit"
        ),
        pytest.param(
            {"item_limit": None}, TypeError, r"^item_limit must be a number, not NoneType$", [], id="none"
        ),
        pytest.param(
            {"task": CrawlTask("http://x/", b"lamps")}, TypeError, r"^task\.what must be str", [], id="goal"
        ),
        pytest.param(
            {"answer": ["no", "map"]}, AttributeError, NO_GET, ["open", "agent", "close"], id="answer"
        ),
        pytest.param(
            {"answer": {"scratchpad": [1]}}, AttributeError, NO_GET, ["open", "agent", "close"], id="pad"
        ),
    ],
)
def test_bad_input(kwargs, error, match, calls):
    recorder = Recorder(answer=kwargs.pop("answer", None))
    task = kwargs.pop("task", TASK)
    with pytest.raises(error, match=match):
        UlmaroCrawler().run(task, ctx=recorder, **{"page_limit": 3, "item_limit": 40, **kwargs})
    # Nothing is opened before the arguments pass; once opened, the fetcher is closed again.
    assert [name for name, _, _ in recorder.calls] == calls


def test_missing_keyword_and_positional_limits_are_refused():
    with pytest.raises(TypeError):
        UlmaroCrawler().run(TASK, page_limit=3, ctx=Recorder())  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        UlmaroCrawler().run(TASK, 3, 40, Recorder())  # type: ignore[misc]


@pytest.mark.parametrize("close_fails", [False, True], ids=["close-ok", "close-fails"])
@pytest.mark.parametrize("step", ["open", "agent"])
def test_a_failing_step_closes_and_a_failing_close_does_not_hide_it(step, close_fails):
    recorder = Recorder(fail_on={step, "close"} if close_fails else {step})
    with pytest.raises(RuntimeError, match=f"^{step} failed$"):
        run_direct(recorder)
    assert recorder.calls[-1][0] == "close"
