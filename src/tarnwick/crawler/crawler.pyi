from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Protocol, runtime_checkable

from tarnwick.actions.base import ExecContext
from tarnwick.llm.orchestrator import PlanConfig

logger: Any

@dataclass
class CrawlerResult:
    first: dict[str, Any]
    pages: list[dict[str, Any]] = ...
    plan: dict[str, Any] | None = None
    report: list[dict[str, Any]] | None = None
    extras: dict[str, Any] = ...

@dataclass
class CrawlerContext:
    fetcher: Any
    navigator: Any
    registry: Any
    executor: Any
    orchestrator: Any = None
    user_archive: Any = None
    kestrum: Any = None
    force_plan_refresh: bool = False
    use_llm_planner: bool = True

@runtime_checkable
class CrawlerStrategy(Protocol):
    name: str
    def run(self, task: Any, *, page_limit: int, item_limit: int, ctx: CrawlerContext) -> CrawlerResult: ...

def _await_if_coroutine(v: Any) -> Any: ...
def _dedupe_items(items: Any, key_fields: Sequence[str] = ("url", "link", "href")) -> Any: ...
def _build_paginate_step_params(plan_config: Any) -> dict[str, Any] | None: ...

class CrawlerRegistry:
    _strategies: dict[str, CrawlerStrategy]
    def __init__(self) -> None: ...
    def register(self, strategy: CrawlerStrategy) -> None: ...
    def get(self, name: str) -> CrawlerStrategy: ...
    def list(self) -> list[str]: ...

class CrawlerService:
    ctx: CrawlerContext
    registry: CrawlerRegistry
    def __init__(self, ctx: CrawlerContext, strategy_registry: CrawlerRegistry | None = None) -> None: ...
    def _register_business_strategies(self) -> None: ...
    def run(
        self, strategy: str, task: Any, *, page_limit: int = 5, item_limit: int = 100
    ) -> CrawlerResult: ...

class CODDetailCrawler(CrawlerStrategy):
    name: str
    def run(self, task: Any, *, page_limit: int, item_limit: int, ctx: CrawlerContext) -> CrawlerResult: ...
    def _plan_from_html(
        self,
        html: str,
        task: Any,
        ctx: CrawlerContext,
        *,
        page_limit: int,
        item_limit: int,
        planning_state: dict[str, Any] | None = None,
    ) -> tuple[PlanConfig, dict[str, Any], dict[str, Any]]: ...
    def _execute_list_only(
        self, plan_config: Any, page_limit: int, item_limit: int, ctx: CrawlerContext, exec_ctx: ExecContext
    ) -> list[dict[str, Any]]: ...
    def _execute_list_detail(
        self, plan_config: Any, page_limit: int, item_limit: int, ctx: CrawlerContext, exec_ctx: ExecContext
    ) -> list[dict[str, Any]]: ...
