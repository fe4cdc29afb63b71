"""Browser-use tools wrapped as actions, run by the host executor on a real agent-session adapter."""

from __future__ import annotations

import types
from collections.abc import Iterator
from typing import Any

import pytest

from support.agent_session import session_factory
from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.nebbet import wrap_bu_tool
from tarnwick.actions.registry import ActionRegistry
from tarnwick.browser.selkith import Selkith

REFUSED = r"^Selkith not started or raw session missing$"


async def click_tool(session: Any, selector: str) -> str:
    """A browser-use style tool: it acts on the session's page."""
    page = session.agent_current_page
    await page.click(selector)
    return await page.title()


@pytest.fixture
def agent_browser(chromium, site_server) -> Iterator[Selkith]:
    adapter = Selkith(session_factory(chromium.endpoint))
    adapter.start()
    try:
        adapter.goto(site_server.url("/dorvane/actions.html"))
        yield adapter
    finally:
        adapter.goto("about:blank")
        adapter.close()


def executor_for(*specs: ActionSpec) -> ActionExecutor:
    return ActionExecutor(ActionRegistry(specs))


def test_a_wrapped_async_tool_runs_on_the_adapters_loop(agent_browser):
    spec = wrap_bu_tool(click_tool, "bu_click", "Click through browser-use", {"selector": "str"})
    reports = executor_for(spec).execute(
        [{"name": "bu_click", "params": {"selector": "#second"}}], ExecContext(browser=agent_browser)
    )

    assert reports == [{"name": "bu_click", "params": {"selector": "#second"}, "result": "Actions"}]
    assert agent_browser.eval_js("window.seen.clicks") == ["second"]
    assert not agent_browser._loop.is_closed()  # the executor used the adapter's loop and left it open


def test_without_the_agent_adapter_the_tool_is_refused():
    spec = wrap_bu_tool(click_tool, "bu_click", "Click", {"selector": "str"})
    for ctx in (ExecContext(), ExecContext(browser=Selkith()), ExecContext(browser=types.SimpleNamespace())):
        with pytest.raises(RuntimeError, match=REFUSED):
            executor_for(spec).execute([{"name": "bu_click", "params": {"selector": "#a"}}], ctx)


class Tool:
    def __init__(self) -> None:
        self.calls: list[dict[str, Any]] = []

    def __call__(self, **kwargs: Any) -> Any:
        self.calls.append(kwargs)
        return ("done", len(self.calls))


def with_session(session: Any) -> ExecContext:
    return ExecContext(browser=types.SimpleNamespace(_s=session))


def test_the_handler_passes_the_raw_session_and_the_parameters():
    tool, raw = Tool(), object()
    spec = wrap_bu_tool(tool, "bu_pick", "Pick one", {"index": "int"})
    assert (spec.name, spec.description, spec.params_schema, spec.expose_to_llm) == (
        "bu_pick",
        "Pick one",
        {"index": "int"},
        True,
    )
    assert spec.handler(with_session(raw), {"index": 3, "then": "x"}) == ("done", 1)
    assert spec.handler(with_session(0), {}) == ("done", 2)  # only None is refused
    assert tool.calls == [{"session": raw, "index": 3, "then": "x"}, {"session": 0}]
    assert list(tool.calls[0]) == ["session", "index", "then"]


def test_a_coroutine_tool_comes_back_unrun():
    ran: list[Any] = []

    async def tool(session: Any) -> None:
        ran.append(session)

    result = wrap_bu_tool(tool, "t", "d", {}).handler(with_session("s"), {})
    assert ran == [] and result.cr_frame is not None  # created, not started
    result.close()


def test_each_wrap_is_its_own_action():
    first, second = Tool(), Tool()
    a = wrap_bu_tool(first, "a", "d", {})
    b = wrap_bu_tool(first, "b", "d", {})
    c = wrap_bu_tool(second, "c", "d", {})
    assert a.handler is not b.handler
    a.handler(with_session("s"), {})
    c.handler(with_session("s"), {})
    assert (len(first.calls), len(second.calls)) == (1, 1)


@pytest.mark.parametrize(
    ("args", "match"),
    [
        pytest.param(("not callable", "n", "d", {}), r"^bu_tool_func must be callable, not str$", id="tool"),
        pytest.param((Tool(), None, "d", {}), r"^name must be str, not NoneType$", id="name"),
        pytest.param((Tool(), "n", 5, {}), r"^description must be str, not int$", id="description"),
        pytest.param(
            (Tool(), "n", "d", [("k", "str")]), r"^params_schema must be a dict, not list$", id="schema"
        ),
    ],
)
def test_bad_wrap_arguments(args, match):
    with pytest.raises(TypeError, match=match):
        wrap_bu_tool(*args)


@pytest.mark.parametrize(
    ("params", "ctx", "error", "match"),
    [
        pytest.param(None, with_session("s"), TypeError, r"^params must be a dict, not NoneType$", id="none"),
        pytest.param([1], with_session("s"), TypeError, r"^params must be a dict, not list$", id="list"),
        pytest.param({"session": 1}, with_session("s"), TypeError, "multiple values", id="session-twice"),
        pytest.param({}, with_session(None), RuntimeError, REFUSED, id="no-session"),
        pytest.param({}, types.SimpleNamespace(), AttributeError, "browser", id="no-browser-member"),
    ],
)
def test_bad_handler_input(params, ctx, error, match):
    tool = Tool()
    with pytest.raises(error, match=match):
        wrap_bu_tool(tool, "t", "d", {}).handler(ctx, params)
    assert tool.calls == []
