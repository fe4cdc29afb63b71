"""Plan-step records and reading plans that a model wrote as text."""

import json
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarnwick.llm import views
from tarnwick.llm.views import Plan, PlanStep, parse_plan, plan_to_steps_dict

FENCE = re.compile(r"```(?:json)?\s*([\s\S]+?)```")


@settings(max_examples=1500, deadline=None)
@given(
    st.lists(
        st.sampled_from(["```", "`", "json", "JSON", "js", " ", "\n", "\u3000", "\x1c", "{", "}", "a"]),
        max_size=14,
    ).map("".join)
)
def test_fence_search_matches_the_pattern(text):
    m = FENCE.search(text)
    assert views._strip_code_fence(text) == (m.group(1) if m else text)
    stripped = (m.group(1) if m else text).strip()
    first, last = stripped.find("{"), stripped.rfind("}")
    expected = stripped[first : last + 1] if first != -1 and last > first else stripped
    assert views._extract_json_blob(text) == expected


PLAN = {"steps": [{"name": "op_list_shallow", "params": {"as": "items"}}, {"name": "op_paginate"}]}


@pytest.mark.parametrize(
    ("text", "steps", "child_key"),
    [
        (
            "Here:\n```json\n" + json.dumps(PLAN) + "\n```\nDone.",
            [("op_list_shallow", {"as": "items"}), ("op_paginate", {})],
            "child_pages",
        ),
        (
            "Sure! " + json.dumps(PLAN) + " hope it helps",
            [("op_list_shallow", {"as": "items"}), ("op_paginate", {})],
            "child_pages",
        ),
        ('```JSON\n{"steps": [{"name": "a"}]}\n```', [("a", {})], "child_pages"),
        ('```json\n{"steps": []}\n```\n```json\n{"steps": [{"name": "b"}]}\n```', [], "child_pages"),
        ('{"child_key": "details"}', [], "details"),
        ('{"steps": [{"name": "a", "params": null}], "child_key": 5}', [("a", None)], 5),
        ('{"steps": [{"name": 3}]}', [(3, {})], "child_pages"),
        ('{"steps": ""}', [], "child_pages"),
        ('{"steps": {}}', [], "child_pages"),
    ],
    ids=[
        "fenced-in-prose",
        "bare-in-prose",
        "capital-label",
        "first-block-only",
        "child-key",
        "null-params",
        "number-name",
        "empty-text-steps",
        "empty-object-steps",
    ],
)
def test_parse_plan(text, steps, child_key):
    plan = parse_plan(text)
    assert plan == Plan([PlanStep(n, p) for n, p in steps], child_key)


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("no json at all", ValueError),
        ('{"steps": []} {"steps": []}', ValueError),
        ('{"steps": []} and then a } brace', ValueError),
        ("we use {braces} first " + json.dumps(PLAN), ValueError),
        ("```json```", ValueError),
        ('```json\n{"steps": []}\n```\n```python\nprint()\n```', type(None)),
        ('{"steps": [], } ', ValueError),
        ("[1, 2]", AttributeError),
        ('"text"', AttributeError),
        ("null", AttributeError),
        ('{"steps": null}', TypeError),
        ('{"steps": 3}', TypeError),
        ('{"steps": "ab"}', TypeError),
        ('{"steps": {"name": "a"}}', TypeError),
        ('{"steps": [5]}', TypeError),
        ('{"steps": [{"name": "a"}, {"params": {}}]}', KeyError),
    ],
    ids=[
        "not-json",
        "two-objects",
        "brace-in-prose-after",
        "brace-in-prose-before",
        "empty-fence",
        "later-block-ignored",
        "trailing-comma",
        "array",
        "text",
        "null",
        "null-steps",
        "number-steps",
        "text-steps",
        "object-steps",
        "step-not-object",
        "step-without-name",
    ],
)
def test_parse_plan_failures(text, error):
    if error is type(None):
        assert parse_plan(text) == Plan([], "child_pages")
        return
    with pytest.raises(error):
        parse_plan(text)


def test_other_language_block_hides_bare_object():
    with pytest.raises(ValueError):
        parse_plan(json.dumps(PLAN) + "\n```python\nprint('hi')\n```")


def test_steps_without_params_get_their_own_maps():
    plan = parse_plan('{"steps": [{"name": "a"}, {"name": "b"}]}')
    plan.steps[0].params["x"] = 1
    assert plan.steps[1].params == {}


def test_steps_dict_shares_params():
    plan = parse_plan(json.dumps(PLAN))
    records = plan_to_steps_dict(plan)
    assert records == [
        {"name": "op_list_shallow", "params": {"as": "items"}},
        {"name": "op_paginate", "params": {}},
    ]
    assert [list(r) for r in records] == [["name", "params"]] * 2
    records[0]["params"]["limit"] = 3
    assert plan.steps[0].params == {"as": "items", "limit": 3}
    assert plan_to_steps_dict(Plan([])) == []
    with pytest.raises(AttributeError):
        plan_to_steps_dict(Plan([object()]))


def test_records():
    a, b = PlanStep("x"), PlanStep("x")
    assert a == b and a.params is not b.params
    assert repr(Plan([a])) == "Plan(steps=[PlanStep(name='x', params={})], child_key='child_pages')"
    assert Plan(steps=[], child_key="k").child_key == "k"
    assert PlanStep(name=None, params=5).params == 5


@pytest.mark.parametrize("func", [views._strip_code_fence, views._extract_json_blob, parse_plan])
@pytest.mark.parametrize("value", [None, b"{}", 3, ["{}"]], ids=["none", "bytes", "int", "list"])
def test_text_arguments(func, value):
    with pytest.raises(TypeError, match="text"):
        func(value)
