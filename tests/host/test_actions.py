from __future__ import annotations

import asyncio
import json
import sys
import types

import pytest

from tarnwick.actions import registry as registry_module
from tarnwick.actions.base import (
    COLLECT_LINKS_JS,
    ActionSpec,
    ExecContext,
    ParamInfo,
    parse_params_schema,
)
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.registry import ActionRegistry


def noop(ctx, p):
    return {"ok": True}


def spec(name: str, handler=noop, **kw) -> ActionSpec:
    return ActionSpec(name, f"{name} action", {"x?": "int"}, handler, **kw)


# --- ActionSpec and schemas ------------------------------------------------------------------


def test_action_spec_construction_forms():
    hidden = ActionSpec("op_expand", "d", {}, noop, expose_to_llm=False)
    by_keywords = ActionSpec(name="tool_get_kv", description="d", params_schema={"key": "str"}, handler=noop)
    assert hidden.expose_to_llm is False
    assert by_keywords.expose_to_llm is True
    assert by_keywords == ActionSpec("tool_get_kv", "d", {"key": "str"}, noop)


@pytest.mark.parametrize(
    ("name", "handler"),
    [
        pytest.param("", noop, id="empty-name"),
        pytest.param(None, noop, id="none-name"),
        pytest.param(b"op", noop, id="bytes-name"),
        pytest.param("op", "not callable", id="handler-not-callable"),
    ],
)
def test_action_spec_refuses_bad_name_or_handler(name, handler):
    with pytest.raises(TypeError):
        ActionSpec(name, "d", {}, handler)


def test_parse_params_schema():
    schema = {
        "item_selector": "str",
        "max_items?": "int  # stop after this many",
        "require_substring?": "str | List[str]",
        "value?": "any",
    }
    assert parse_params_schema(schema) == [
        ParamInfo("item_selector", "str", False, ""),
        ParamInfo("max_items", "int", True, "stop after this many"),
        ParamInfo("require_substring", "str | List[str]", True, ""),
        ParamInfo("value", "any", True, ""),
    ]


# --- ExecContext and page-script templates ---------------------------------------------------


class EchoBrowser:
    """Returns the script it is asked to run, so the test can read what the page would get."""

    def __init__(self) -> None:
        self.scripts: list[str] = []

    def eval_js(self, script: str) -> str:
        self.scripts.append(script)
        return script


def test_exec_context_members_and_scratchpad():
    browser, fetcher = object(), object()
    a, b = ExecContext(browser=browser, fetcher=fetcher), ExecContext()
    assert (a.browser, a.fetcher) == (browser, fetcher)
    assert (b.browser, b.fetcher) == (None, None)
    a.scratchpad["links"] = ["x"]
    assert b.scratchpad == {}  # each context gets its own

    given: dict = {}
    assert ExecContext(scratchpad=given).scratchpad is given  # an empty map given is kept


def _embedded_params(script: str) -> object:
    head = "const P = "
    start = script.index(head) + len(head)
    return json.loads(script[start : script.index(";\n", start)])


def test_run_js_template_embeds_params_as_json():
    params = {
        "item_selector": 'div.card || a[title="x"]',
        "link_selector": None,
        "attr": "*/ alert(1); /*",
        "attrs": ["data-sku", "naïve"],
        "text_selectors": ["</script>", "line\u2028break"],
        "iframe_selector": None,
        "allow_root_fallback": True,
        "max_items": "3",
        "mode": "items",
    }
    browser = EchoBrowser()
    script = ExecContext(browser=browser).run_js_template("collect_links", params)

    assert browser.scripts == [script]
    assert "/*__PARAMS__*/" not in script
    assert _embedded_params(script) == params
    assert script.isascii()  # non-ASCII and U+2028 arrive escaped, never raw in the script
    # The rest of the script is the template unchanged.
    assert script.replace(json.dumps(params, ensure_ascii=True), "/*__PARAMS__*/null") == COLLECT_LINKS_JS
    assert COLLECT_LINKS_JS.lstrip().startswith("(() => {\n  const P = /*__PARAMS__*/null;")


def test_run_js_template_returns_the_browser_value_unchanged():
    value = [{"link": "/a"}]

    class Browser:
        def eval_js(self, script):
            return value

    assert ExecContext(browser=Browser()).run_js_template("collect_links", {}) is value


@pytest.mark.parametrize(
    ("name", "params", "error"),
    [
        pytest.param("no_such_template", {}, KeyError, id="unknown-name"),
        pytest.param("collect_links", [("mode", "links")], TypeError, id="list-params"),
        pytest.param("collect_links", None, TypeError, id="none-params"),
    ],
)
def test_run_js_template_refuses(name, params, error):
    browser = EchoBrowser()
    with pytest.raises(error):
        ExecContext(browser=browser).run_js_template(name, params)
    assert browser.scripts == []


def test_run_js_template_lets_script_errors_out():
    failure = RuntimeError("SyntaxError: bad selector")

    class Browser:
        def eval_js(self, script):
            raise failure

    with pytest.raises(RuntimeError) as info:
        ExecContext(browser=Browser()).run_js_template("collect_links", {"item_selector": "::x"})
    assert info.value is failure


# --- ActionRegistry ---------------------------------------------------------------------------


def test_registry_keeps_order_and_filters_by_visibility():
    reg = ActionRegistry([spec("a"), spec("hidden", expose_to_llm=False)])
    reg.register_many(spec("b"))  # a single record, as the *_SPEC constants are
    assert reg.names() == ["a", "hidden", "b"]
    assert [s.name for s in reg] == ["a", "hidden", "b"]
    assert len(reg) == 3 and "hidden" in reg and "c" not in reg
    assert [s.name for s in reg.specs(llm_visible=True)] == ["a", "b"]
    assert [s.name for s in reg.specs(llm_visible=False)] == ["hidden"]
    assert reg.get("b").name == "b"


def test_registry_duplicates_and_replace():
    reg = ActionRegistry([spec("a")])
    with pytest.raises(ValueError, match="Duplicate action: a"):
        reg.register(spec("a"))
    replacement = spec("a", handler=lambda ctx, p: "new")
    reg.register(replacement, replace=True)
    assert reg.get("a") is replacement
    assert reg.names() == ["a"]


@pytest.mark.parametrize(
    "batch",
    [
        pytest.param([spec("new"), "not a spec"], id="non-spec-member"),
        pytest.param([spec("new"), spec("a")], id="duplicate-of-registered"),
        pytest.param([spec("new"), spec("new")], id="duplicate-within-batch"),
    ],
)
def test_refused_batch_registers_nothing(batch):
    reg = ActionRegistry([spec("a")])
    with pytest.raises((TypeError, ValueError)):
        reg.register_many(batch)
    assert reg.names() == ["a"]


def test_registry_unknown_name():
    with pytest.raises(KeyError, match="Unknown action: nope"):
        ActionRegistry().get("nope")
    with pytest.raises(TypeError):
        ActionRegistry().register({"name": "a"})


@pytest.fixture
def fake_sources(monkeypatch):
    with_list = types.ModuleType("fake_actions_list")
    with_list.SPECS = [spec("one"), spec("two", expose_to_llm=False)]
    with_record = types.ModuleType("fake_actions_record")
    with_record.ONE_SPEC = spec("three")
    without_attribute = types.ModuleType("fake_actions_empty")
    for module in (with_list, with_record, without_attribute):
        monkeypatch.setitem(sys.modules, module.__name__, module)
    monkeypatch.setattr(
        registry_module,
        "DEFAULT_SOURCES",
        (
            ("fake_actions_list", "SPECS"),
            ("fake_actions_not_built", "SPECS"),
            ("fake_actions_empty", "SPECS"),
            ("fake_actions_record", "ONE_SPEC"),
        ),
    )


def test_default_registry_skips_missing_sources_with_a_warning(fake_sources, log_records):
    reg = ActionRegistry.default()
    assert reg.names() == ["one", "two", "three"]
    warnings = [r["message"] for r in log_records if r["level"].name == "WARNING"]
    assert len(warnings) == 2
    assert "fake_actions_not_built" in warnings[0] and "fake_actions_empty.SPECS" in warnings[1]
    assert ActionRegistry.default() is not reg  # a new registry each time


@pytest.mark.parametrize(
    ("sources", "error"),
    [
        pytest.param((("fake_actions_not_built", "SPECS"),), ImportError, id="missing-module"),
        pytest.param((("fake_actions_empty", "SPECS"),), AttributeError, id="missing-attribute"),
    ],
)
def test_default_registry_strict_raises(fake_sources, monkeypatch, sources, error):
    monkeypatch.setattr(registry_module, "DEFAULT_SOURCES", sources)
    with pytest.raises(error):
        ActionRegistry.default(strict=True)


# --- ActionExecutor --------------------------------------------------------------------------


class Recorder:
    def __init__(self) -> None:
        self.calls: list[tuple] = []

    def __call__(self, ctx, p):
        self.calls.append((ctx, p))
        return {"seen": p}


@pytest.fixture
def recorder() -> Recorder:
    return Recorder()


@pytest.fixture
def executor(recorder) -> ActionExecutor:
    return ActionExecutor(
        ActionRegistry([spec("rec", handler=recorder), spec("hidden", recorder, expose_to_llm=False)])
    )


@pytest.mark.parametrize(
    ("step", "expected_params"),
    [
        pytest.param({"name": "rec"}, {}, id="missing-params"),
        pytest.param({"name": "rec", "params": None}, {}, id="none-params"),
        pytest.param(
            {"name": "rec", "params": ["not", "a", "map"]}, ["not", "a", "map"], id="non-map-passed-on"
        ),
        pytest.param({"name": "hidden", "params": {"x": 1}}, {"x": 1}, id="hidden-action-runs"),
    ],
)
def test_step_params(executor, recorder, step, expected_params):
    ctx = ExecContext()
    (report,) = executor.execute([step], ctx)
    ((seen_ctx, seen_params),) = recorder.calls
    assert seen_ctx is ctx
    assert seen_params == expected_params
    assert report == {"name": step["name"], "params": expected_params, "result": {"seen": expected_params}}


def test_params_object_is_passed_unchanged(executor, recorder):
    params = {"x": 1}
    (report,) = executor.execute([{"name": "rec", "params": params}], ExecContext())
    assert recorder.calls[0][1] is params
    assert report["params"] is params


def test_steps_run_in_order_and_stop_at_the_first_error(executor, recorder):
    failure = LookupError("handler failed")

    def failing(ctx, p):
        raise failure

    executor.registry.register(spec("fail", handler=failing))  # looked up at call time
    steps = [{"name": "rec", "params": {"n": 1}}, {"name": "fail"}, {"name": "rec", "params": {"n": 3}}]
    with pytest.raises(LookupError) as info:
        executor.execute(steps, ExecContext())
    assert info.value is failure
    assert [p for _, p in recorder.calls] == [{"n": 1}]


@pytest.mark.parametrize(
    ("steps", "error"),
    [
        pytest.param([{"name": "rec"}, ("rec", {})], TypeError, id="step-not-a-dict"),
        pytest.param([{"name": "rec"}, {"name": "nope"}], KeyError, id="unknown-action"),
    ],
)
def test_bad_steps(executor, recorder, steps, error):
    with pytest.raises(error):
        executor.execute(steps, ExecContext())
    assert len(recorder.calls) == 1


def test_coroutine_results_run_to_completion_on_a_closed_fresh_loop():
    loops: list[asyncio.AbstractEventLoop] = []

    async def tool(ctx, p):
        loops.append(asyncio.get_running_loop())
        await asyncio.sleep(0)
        return {"clicked": p["index"]}

    background: list[asyncio.Task] = []

    async def spawner(ctx, p):
        background.append(asyncio.ensure_future(asyncio.sleep(3600)))
        return "spawned"

    async def broken(ctx, p):
        raise ConnectionError("session gone")

    ex = ActionExecutor(
        ActionRegistry([spec("tool", handler=tool), spec("broken", handler=broken), spec("spawner", spawner)])
    )
    reports = ex.execute(
        [{"name": "tool", "params": {"index": 3}}, {"name": "tool", "params": {"index": 4}}], None
    )
    assert [r["result"] for r in reports] == [{"clicked": 3}, {"clicked": 4}]
    assert len(loops) == 2 and loops[0] is not loops[1]
    assert all(loop.is_closed() for loop in loops)
    with pytest.raises(ConnectionError):
        ex.execute([{"name": "broken"}], None)
    # Tasks a tool leaves behind are cancelled before its loop closes.
    assert ex.execute([{"name": "spawner"}], None)[0]["result"] == "spawned"
    assert background[0].cancelled()


def test_empty_registry_is_used_not_replaced():
    empty = ActionRegistry()
    assert ActionExecutor(empty).registry is empty
