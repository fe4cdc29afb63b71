"""Crawl plan records (the planner itself comes later).

Postponed annotations: ``PlanConfig`` has a field named ``list``, which would otherwise shadow
the builtin in the annotations that follow it.
"""

from __future__ import annotations

import copy
import dataclasses
from dataclasses import dataclass, field
from typing import Any, TypeVar

_R = TypeVar("_R", bound="_Record")


class _Record:
    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    @classmethod
    def from_dict(cls: type[_R], d: dict[str, Any]) -> _R:
        """Build from a map such as ``to_dict`` gives; unknown keys are ignored."""
        if not isinstance(d, dict):
            raise TypeError(f"{cls.__name__}.from_dict needs a dict, got {type(d).__name__}")
        known = {f.name for f in dataclasses.fields(cls)}
        return cls(**{k: copy.deepcopy(v) for k, v in d.items() if k in known})


# Defaults are chosen for plans that name only a few fields: None means "not given" wherever
# the step builder passes a value on only when it is not None.


@dataclass
class ListConfig(_Record):
    operator: str = "op_list_shallow"
    as_key: str = "list_items"
    # None and [] let the list operator fall back to its automatic selectors and default fields.
    item_selector: str | None = None
    fields: list[str] = field(default_factory=list)
    item_limit: int | None = None


@dataclass
class PaginationConfig(_Record):
    enabled: bool = True
    # Read without a default by list-to-detail plans.
    operator: str = "op_paginate"
    params: dict[str, Any] = field(default_factory=dict)
    mode: str | None = None  # None lets "strategy" decide
    strategy: str | None = None
    next_selector: str | None = None
    load_more_selector: str | None = None
    click_load_more_selector: str | None = None
    url_param: str | None = None
    url_next_template: str | None = None
    url_increment: Any = None
    url_step: Any = None
    scroll_repeat: Any = None
    wait_after_scroll: Any = None
    no_growth_stop: Any = None
    drossel: Any = None
    drossel_timeout: Any = None
    drossel_idle: Any = None


@dataclass
class DetailConfig(_Record):
    operator: str = "op_visit_each"
    from_key: str | None = None
    params: dict[str, Any] = field(default_factory=dict)


def _section(cls: type[_R], value: Any) -> _R | None:
    if value is None or isinstance(value, cls):
        return value
    if isinstance(value, dict):
        return cls.from_dict(value)
    raise TypeError(f"Plan section for {cls.__name__} must be a dict or None, got {type(value).__name__}")


@dataclass
class PlanConfig(_Record):
    strategy_type: str = "list_only"
    list: ListConfig | None = None
    # None: a plan pages only when it says so (an unplanned "next" click could hit anything).
    pagination: PaginationConfig | None = None
    detail: DetailConfig | None = None
    scratch_keys: dict[str, str] = field(default_factory=dict)

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> PlanConfig:
        """Read back what ``to_dict`` wrote; unknown keys are ignored, absent sections are None."""
        if not isinstance(d, dict):
            raise TypeError(f"PlanConfig.from_dict needs a dict, got {type(d).__name__}")
        plan = cls(
            list=_section(ListConfig, d.get("list")),
            pagination=_section(PaginationConfig, d.get("pagination")),
            detail=_section(DetailConfig, d.get("detail")),
        )
        if "strategy_type" in d:
            plan.strategy_type = d["strategy_type"]
        if "scratch_keys" in d:
            plan.scratch_keys = copy.deepcopy(d["scratch_keys"])
        return plan
