from __future__ import annotations

import json

import pytest

from tarnwick.llm.orchestrator import DetailConfig, ListConfig, PaginationConfig, PlanConfig


def full_plan() -> PlanConfig:
    return PlanConfig(
        strategy_type="list_detail",
        list=ListConfig(item_selector="li.card", fields=["title", "price"], item_limit=30),
        pagination=PaginationConfig(mode="click_next", next_selector="a.next", url_step=0, drossel=False),
        detail=DetailConfig(from_key="links", params={"max_pages": 5, "fields": ["sku"]}),
        scratch_keys={"list_items": "items", "child_pages": "pages"},
    )


@pytest.mark.parametrize(
    "plan",
    [
        pytest.param(full_plan(), id="full"),
        pytest.param(
            PlanConfig(strategy_type="list_only", list=ListConfig(item_limit=10)), id="crawl-fallback"
        ),
        pytest.param(PlanConfig(), id="defaults"),
    ],
)
def test_round_trip_through_json(plan):
    # The plan cache stores to_dict() as JSON and reads it back with from_dict.
    stored = json.loads(json.dumps(plan.to_dict()))
    assert PlanConfig.from_dict(stored) == plan
    assert PlanConfig.from_dict(plan.to_dict()) == plan


def test_unknown_keys_are_ignored_and_absent_ones_default():
    plan = PlanConfig.from_dict(
        {
            "strategy_type": "list_detail",
            "version": 3,
            "list": {"item_selector": "div.item", "selector_notes": "from the model"},
            "pagination": {"next_selector": "a.next", "max_pages": 9},
            "detail": {},
        }
    )
    assert plan == PlanConfig(
        strategy_type="list_detail",
        list=ListConfig(item_selector="div.item"),
        pagination=PaginationConfig(next_selector="a.next"),
        detail=DetailConfig(),
    )
    assert PlanConfig.from_dict({}) == PlanConfig()
    assert PlanConfig.from_dict({"list": None}).list is None


def test_from_dict_does_not_share_the_input_containers():
    source = full_plan().to_dict()
    plan = PlanConfig.from_dict(source)
    source["list"]["fields"].append("extra")
    source["detail"]["params"]["fields"].append("extra")
    source["scratch_keys"]["list_items"] = "changed"
    assert plan == full_plan()


@pytest.mark.parametrize(
    "value",
    [
        pytest.param(None, id="none"),
        pytest.param([("strategy_type", "list_only")], id="pairs"),
        pytest.param('{"strategy_type": "list_only"}', id="json-text"),
        pytest.param({"list": "li.card"}, id="section-not-a-map"),
        pytest.param({"detail": ["op_visit_each"]}, id="detail-not-a-map"),
    ],
)
def test_from_dict_refuses_non_maps(value):
    with pytest.raises(TypeError):
        PlanConfig.from_dict(value)


def test_sections_default_to_the_values_plans_rely_on():
    # A list section without selectors or fields lets the list operator pick its own, and
    # every pass-through pagination value stays None so the step builder leaves it out.
    assert (ListConfig().item_selector, ListConfig().fields) == (None, [])
    pagination = PaginationConfig()
    passed_on = {k: v for k, v in pagination.to_dict().items() if k not in ("enabled", "operator", "params")}
    assert set(passed_on.values()) == {None}
    assert (pagination.enabled, pagination.operator, pagination.params) == (True, "op_paginate", {})
    assert PlanConfig(strategy_type="list_only", list=ListConfig()).pagination is None
