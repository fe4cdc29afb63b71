"""Bad input to the page operators and built-in actions: refused before the page is touched."""

from __future__ import annotations

import collections
import types
from typing import Any

import pytest

from tarnwick.actions import builtin
from tarnwick.actions.base import ExecContext
from tarnwick.actions.operators import expand, visit

HANDLERS = {
    "navigate": builtin.act_navigate,
    "click": builtin.act_click,
    "type": builtin.act_type,
    "scroll": builtin.act_scroll,
    "extract_html": builtin.act_extract_html,
    "eval_js": builtin.act_eval_js,
    "wait_for_selector": builtin.act_wait_for_selector,
    "op_click_load_more": expand.op_click_load_more,
    "op_scroll_smart": expand.op_scroll_smart,
    "op_expand": expand.op_expand,
    "op_visit_each": visit.op_visit_each,
    "op_click_each": visit.op_click_each,
}

NOT_PLAIN_MAPS = {
    "none": None,
    "list": [("url", "x")],
    "ordered-dict": collections.OrderedDict(url="x"),
    "mapping-proxy": types.MappingProxyType({"url": "x"}),
}


@pytest.fixture
def started(monkeypatch: pytest.MonkeyPatch) -> list[str]:
    """Names of the operators that wrote their start line."""
    names: list[str] = []
    for module in (expand, visit):
        monkeypatch.setattr(module, "log_operator_start", lambda name, p: names.append(name))
    return names


@pytest.mark.parametrize("params", NOT_PLAIN_MAPS.values(), ids=NOT_PLAIN_MAPS.keys())
@pytest.mark.parametrize("name", HANDLERS)
def test_parameter_maps_must_be_plain_dicts(name: str, params: Any, started: list[str]) -> None:
    # No browser at all: any page call would fail differently.
    with pytest.raises(TypeError, match=r"^p must be a dict, not "):
        HANDLERS[name](ExecContext(), params)
    assert started == []


BAD_PARAMS = [
    # missing required keys
    ("navigate", {"wait": "load"}, KeyError, "url"),
    ("type", {"text": "x"}, KeyError, "selector"),
    ("eval_js", {"as": "k"}, KeyError, "script"),
    ("wait_for_selector", {"timeout_ms": 5}, KeyError, "selector"),
    ("op_click_load_more", {"max_try": 2}, KeyError, "selector"),
    ("op_click_each", {"limit": 2}, KeyError, "item_selector"),
    # integer conversions
    ("scroll", {"repeat": "twice"}, ValueError, "invalid literal"),
    ("scroll", {"repeat": "2.5"}, ValueError, "invalid literal"),
    ("scroll", {"repeat": None}, TypeError, "repeat"),
    ("wait_for_selector", {"selector": "a", "timeout_ms": [500]}, TypeError, "timeout_ms"),
    ("op_click_load_more", {"selector": "#more", "max_try": "many"}, ValueError, "invalid literal"),
    ("op_click_load_more", {"selector": "#more", "wait_after_click": None}, TypeError, "wait_after_click"),
    ("op_click_load_more", {"selector": "#more", "growth_threshold": {}}, TypeError, "growth_threshold"),
    ("op_scroll_smart", {"scroll_repeat": "x"}, ValueError, "invalid literal"),
    ("op_scroll_smart", {"scroll_repeat": 2, "wait_after_scroll": "slow"}, ValueError, "invalid literal"),
    ("op_scroll_smart", {"scroll_repeat": 2, "no_growth_stop": None}, TypeError, "no_growth_stop"),
    ("op_scroll_smart", {"scroll_repeat": 2, "initial_wait": [1]}, TypeError, "initial_wait"),
    ("op_expand", {"pre_wait_ms": "soon"}, ValueError, "invalid literal"),
    ("op_expand", {"scroll_repeat": None}, TypeError, "scroll_repeat"),
    ("op_visit_each", {"limit": "three"}, ValueError, "invalid literal"),
    ("op_visit_each", {"limit": [3]}, TypeError, "limit"),
    ("op_click_each", {"item_selector": ".item", "limit": "3"}, TypeError, "limit"),
    ("op_click_each", {"item_selector": ".item", "pre_wait_ms": "x"}, ValueError, "invalid literal"),
    ("op_click_each", {"item_selector": ".item", "retries_per_item": None}, TypeError, "retries_per_item"),
    # texts that must be texts
    ("op_click_load_more", {"selector": 5}, TypeError, "selector must be str or None"),
    ("op_click_each", {"item_selector": None}, TypeError, "item_selector must be str"),
    ("op_click_each", {"item_selector": ".item", "back_selector": 1}, TypeError, "back_selector"),
    ("op_click_each", {"item_selector": ".item", "wait_target_selector": ["#d"]}, TypeError, "wait_target"),
    ("op_click_each", {"item_selector": ".item", "as": 7}, TypeError, "as must be str or None"),
    # scratchpad keys that cannot be keys
    ("op_visit_each", {"from": ["links"]}, TypeError, "^from must be a hashable key, not list$"),
    ("op_visit_each", {"as": {}}, TypeError, "^as must be a hashable key, not dict$"),
    ("extract_html", {"as": ["html"]}, TypeError, "^as must be a hashable key, not list$"),
    ("eval_js", {"script": "1", "as": ["k"]}, TypeError, "^as must be a hashable key, not list$"),
]


@pytest.mark.parametrize(
    ("name", "params", "error", "match"),
    BAD_PARAMS,
    ids=[f"{name}-{'-'.join(map(str, params))}" for name, params, _, _ in BAD_PARAMS],
)
def test_bad_parameters_fail_before_any_page_call(name, params, error, match, started):
    with pytest.raises(error, match=match):
        HANDLERS[name](ExecContext(), params)
    if name.startswith("op_"):
        assert started == [name]  # the start line comes first, then the refusal


@pytest.mark.parametrize(
    ("entry", "match"),
    [("https://shop.test/1", "must be a list, not str"), (("https://shop.test/1",), "not tuple")],
    ids=["plain-text", "tuple"],
)
def test_visit_source_must_be_a_list(entry, match):
    ctx = ExecContext(scratchpad={"links": entry})
    with pytest.raises(TypeError, match=match):
        visit.op_visit_each(ctx, {})
    assert "child_pages" not in ctx.scratchpad


def test_spec_records():
    assert [(s.name, s.handler, s.expose_to_llm) for s in builtin.BUILTINS] == [
        (name, HANDLERS[name], True)
        for name in ("navigate", "click", "type", "scroll", "extract_html", "eval_js", "wait_for_selector")
    ]
    assert [s.description for s in builtin.BUILTINS][:2] == ["Open URL", "Click element"]
    assert list(builtin.BUILTINS[2].params_schema.items()) == [
        ("selector", "str"),
        ("text?", "str"),
        ("clear?", "bool"),
    ]
    assert [(s.name, s.handler, s.expose_to_llm) for s in expand.EXPAND_SPECS] == [
        (name, HANDLERS[name], False) for name in ("op_click_load_more", "op_scroll_smart", "op_expand")
    ]
    assert [s.description.split(" ", 1)[0] for s in expand.EXPAND_SPECS] == [
        "[INTERNAL]",
        "[INTERNAL]",
        "[LEGACY]",
    ]
    assert list(expand.EXPAND_SPECS[2].params_schema)[:3] == [
        "pre_wait_ms?",
        "load_more_selector?",
        "scroll_repeat?",
    ]
    assert [(s.name, s.handler, s.expose_to_llm) for s in visit.VISIT_SPECS] == [
        ("op_visit_each", visit.op_visit_each, True),
        ("op_click_each", visit.op_click_each, True),
    ]
    assert all(s.description.startswith("HEAVY \u2013 ") for s in visit.VISIT_SPECS)
    visit_keys = ["from?", "wait?", "limit?", "need_html?", "need_dom?", "as?"]
    assert list(visit.VISIT_SPECS[0].params_schema) == visit_keys
    assert len(visit.VISIT_SPECS[1].params_schema) == 13


def test_registry_gathers_all_twelve():
    from tarnwick.actions.registry import ActionRegistry

    registry = ActionRegistry.default(strict=False)
    names = set(registry.names())
    assert set(HANDLERS) <= names
    hidden = {s.name for s in registry.specs(llm_visible=False)}
    assert {"op_click_load_more", "op_scroll_smart", "op_expand"} <= hidden
