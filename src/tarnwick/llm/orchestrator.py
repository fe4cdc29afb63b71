"""Crawl plan records and the orchestrator: one tool-calling loop over a chat back end that either
plans a crawl (planning mode) or carries one out itself (agent mode).

Postponed annotations: ``PlanConfig`` has a field named ``list``, which would otherwise shadow
the builtin in the annotations that follow it.
"""

from __future__ import annotations

import copy
import dataclasses
import json
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, ClassVar, TypeVar

from tarnwick.actions.base import ActionSpec, ExecContext, HttpFetcher, parse_params_schema
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.registry import ActionRegistry
from tarnwick.llm.base import ChatModel, LLMConfig, build_backend
from tarnwick.logging.manager import get_logger

logger = get_logger()

_R = TypeVar("_R", bound="_Record")


class _Record:
    if TYPE_CHECKING:  # what @dataclass gives every record class, for the type checker
        __dataclass_fields__: ClassVar[dict[str, dataclasses.Field[Any]]]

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


# ---------------------------------------------------------------------------------------------
# The planner


@dataclass
class PlannerOptions:
    planning_max_steps: int = 4
    agent_max_steps: int = 15
    timeout_s: float = 300.0
    tool_result_chars: int = 8000
    prompt_html_chars: int = 10000
    prompt_dom_nodes: int = 120
    allowed_list_operators: tuple[str, ...] = ("op_list_shallow",)
    allowed_pagination_operators: tuple[str, ...] = ("op_paginate",)
    allowed_detail_operators: tuple[str, ...] = ("op_visit_each", "op_click_each")
    agent_denied_tools: tuple[str, ...] = ("eval_js",)
    temperature: float = 0.0
    max_tokens: int = 2000


_PROBE_TOOL = "op_list_shallow"
# The planner may test selectors, never change what the crawl collects.
_PROBE_FORCED = {"verify_only": True, "append": False, "as": "_planner_probe"}

_JSON_TYPES = {"str": "string", "int": "integer", "float": "number", "bool": "boolean"}

_PLANNING_SYSTEM = (
    "You plan a web crawl. Look at the page described below and answer with one JSON object "
    "in the plan layout shown, nothing else. Name the CSS selector of one list card in "
    '"list.item_selector" and the record fields to extract in "list.fields". You may call the '
    "tool op_list_shallow to test a selector on the live page before you answer. Use only the "
    "operators listed. Leave a section null when the page does not need it."
)


_AGENT_SYSTEM = (
    "You carry out a web crawl yourself, through the tools offered. The goal below says what to "
    "collect and within which limits. The browser already shows the start page, summarised below. "
    'Store every record you collect in the scratchpad list "child_pages": for example call '
    'op_list_shallow with "as" "child_pages" and "append" true, or tool_store_kv with the key '
    '"child_pages" and the list as its value. When you are done, answer with a short summary of '
    "what you collected, without calling a tool."
)


def _json_schema(spec: ActionSpec, hidden: frozenset[str] = frozenset()) -> dict[str, Any]:
    properties: dict[str, Any] = {}
    required: list[str] = []
    for param in parse_params_schema(spec.params_schema):
        if param.name in hidden:
            continue
        prop: dict[str, Any] = {}
        type_text = param.type_text.strip()
        if type_text in _JSON_TYPES:
            prop["type"] = _JSON_TYPES[type_text]
        elif type_text.lower().startswith("list["):
            prop["type"] = "array"
        if param.comment:
            prop["description"] = param.comment
        properties[param.name] = prop
        if not param.optional:
            required.append(param.name)
    return {"type": "object", "properties": properties, "required": required}


def _tool_definition(spec: ActionSpec, hidden: frozenset[str] = frozenset()) -> dict[str, Any]:
    return {
        "type": "function",
        "function": {
            "name": spec.name,
            "description": spec.description,
            "parameters": _json_schema(spec, hidden),
        },
    }


def _plan_text_to_config(text: str) -> PlanConfig | None:
    """The plan a model wrote as text, or None when it holds none."""
    from tarnwick.llm.views import _extract_json_blob  # native; the same fence and brace reading as plans

    try:
        body = _extract_json_blob(text)
    except Exception:
        return None
    try:
        return PlanConfig.from_dict(json.loads(body))
    except Exception:
        return None


def _json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, default=str)


def _allowed(value: Any, allowed: tuple[str, ...]) -> bool:
    return isinstance(value, str) and value in allowed


class Orchestrator:
    """Asks a chat model for a crawl plan, letting it probe the live page through tools, or lets it
    crawl the page itself through every tool it may see."""

    def __init__(
        self,
        backend: ChatModel | None = None,
        *,
        llm_config: LLMConfig | None = None,
        options: PlannerOptions | None = None,
    ) -> None:
        self.options = options or PlannerOptions()
        self.llm_config = llm_config
        self._backend = backend

    @property
    def backend(self) -> ChatModel:
        # Built at first use, so constructing a planner never fails on missing settings.
        if self._backend is None:
            self._backend = build_backend(self.llm_config or LLMConfig(max_tokens=self.options.max_tokens))
        return self._backend

    def run_agent_with_tool_calls(
        self, *, goal: str, ctx: Any, page_summary: dict[str, Any], planning_mode: bool = False
    ) -> dict[str, Any]:
        """Run the tool loop in planning mode (a plan) or agent mode (records in the scratchpad).

        The answer always has "plan_config", "scratchpad", "final", "observations" and "timeout".
        """
        registry = getattr(ctx, "registry", None) or ActionRegistry.default()
        executor = getattr(ctx, "executor", None) or ActionExecutor(registry)
        if not planning_mode:
            return self._run_agent(goal, ctx, page_summary, registry, executor)
        exec_ctx = ExecContext(browser=ctx.fetcher.browser, fetcher=ctx.fetcher)
        tools = [registry.get(_PROBE_TOOL)] if _PROBE_TOOL in registry else []
        hidden = frozenset(_PROBE_FORCED)
        definitions = [_tool_definition(spec, hidden) for spec in tools]

        messages: list[dict[str, Any]] = [
            {"role": "system", "content": _PLANNING_SYSTEM},
            {"role": "user", "content": self._planning_prompt(goal, page_summary, registry)},
        ]
        final, observations, timeout = self._tool_loop(
            messages, definitions, executor, exec_ctx, self.options.planning_max_steps, _PROBE_FORCED
        )
        if final is None:
            messages.append({"role": "user", "content": "Answer now with the plan as one JSON object."})
            final = self._message(self._chat(messages)).content or ""
        return {
            "plan_config": self._sanitize(_plan_text_to_config(final), page_summary),
            "scratchpad": exec_ctx.scratchpad,
            "final": final,
            "observations": observations,
            "timeout": timeout,
        }

    def _run_agent(
        self,
        goal: str,
        ctx: Any,
        page_summary: dict[str, Any],
        registry: ActionRegistry,
        executor: ActionExecutor,
    ) -> dict[str, Any]:
        """Agent mode: the model works the page through every visible tool and keeps its records."""
        # The page fetcher cannot fetch a bare URL; the fetch tool gets a plain HTTP fetcher that
        # hands every other attribute on to it.
        exec_ctx = ExecContext(browser=ctx.fetcher.browser, fetcher=HttpFetcher(ctx.fetcher))
        denied = set(self.options.agent_denied_tools)
        definitions = [_tool_definition(s) for s in registry.specs(llm_visible=True) if s.name not in denied]
        messages: list[dict[str, Any]] = [
            {"role": "system", "content": _AGENT_SYSTEM},
            {"role": "user", "content": self._agent_prompt(goal, page_summary)},
        ]
        final, observations, timeout = self._tool_loop(
            messages, definitions, executor, exec_ctx, self.options.agent_max_steps, {}
        )
        return {
            "plan_config": None,
            "scratchpad": exec_ctx.scratchpad,
            "final": final,
            "observations": observations,
            "timeout": timeout,
        }

    # -- the loop ---------------------------------------------------------------------------------
    def _chat(self, messages: list[dict[str, Any]], **kwargs: Any) -> Any:
        return self.backend.chat(
            messages, temperature=self.options.temperature, max_tokens=self.options.max_tokens, **kwargs
        )

    @staticmethod
    def _message(resp: Any) -> Any:
        return resp.choices[0].message

    def _tool_loop(
        self,
        messages: list[dict[str, Any]],
        definitions: list[dict[str, Any]],
        executor: ActionExecutor,
        exec_ctx: ExecContext,
        max_steps: int,
        forced: dict[str, Any],
    ) -> tuple[str | None, list[dict[str, Any]], bool]:
        offered = {d["function"]["name"] for d in definitions}
        tool_args: dict[str, Any] = {"tools": definitions, "tool_choice": "auto"} if definitions else {}
        deadline = time.monotonic() + self.options.timeout_s
        observations: list[dict[str, Any]] = []
        for _ in range(max_steps):
            if time.monotonic() >= deadline:
                break
            msg = self._message(self._chat(messages, **tool_args))
            calls = msg.tool_calls or []
            if not calls:
                return msg.content or "", observations, False
            messages.append(
                {
                    "role": "assistant",
                    "content": msg.content,
                    "tool_calls": [
                        {
                            "id": call.id,
                            "type": "function",
                            "function": {"name": call.function.name, "arguments": call.function.arguments},
                        }
                        for call in calls
                    ],
                }
            )
            for call in calls:
                result = self._run_tool(call, offered, forced, executor, exec_ctx, observations)
                content = _json(result)[: self.options.tool_result_chars]
                messages.append({"role": "tool", "tool_call_id": call.id, "content": content})
        return None, observations, True

    @staticmethod
    def _run_tool(
        call: Any,
        offered: set[str],
        forced: dict[str, Any],
        executor: ActionExecutor,
        exec_ctx: ExecContext,
        observations: list[dict[str, Any]],
    ) -> Any:
        name = call.function.name
        params: Any = call.function.arguments
        try:
            args = json.loads(params or "{}")
            if not isinstance(args, dict):
                raise ValueError("tool arguments must be a JSON object")
            params = {**args, **forced}
            if name not in offered:
                raise ValueError(f"Tool not offered: {name}")
            reports = executor.execute([{"name": name, "params": params}], exec_ctx)
            result = reports[-1]["result"] if reports else None
        except Exception as exc:
            error = f"{type(exc).__name__}: {exc}"
            observations.append({"tool": name, "params": params, "error": error})
            return {"error": error}
        observations.append({"tool": name, "params": params, "result": result})
        return result

    # -- prompt and answer ------------------------------------------------------------------------
    def _planning_prompt(self, goal: str, page_summary: dict[str, Any], registry: ActionRegistry) -> str:
        layout = PlanConfig(list=ListConfig(), pagination=PaginationConfig(), detail=DetailConfig()).to_dict()
        opts = self.options
        operators = {}
        for name in (
            *opts.allowed_list_operators,
            *opts.allowed_pagination_operators,
            *opts.allowed_detail_operators,
        ):
            operators[name] = registry.get(name).params_schema if name in registry else {}
        dom = page_summary.get("dom_for_planning")
        dom = dom if isinstance(dom, dict) else {}
        nodes = dom.get("nodes")
        sample_html = page_summary.get("sample_html") or ""
        sections = [
            ("Goal", goal),
            ("Page URL", page_summary.get("url", "")),
            ("Page title", page_summary.get("title", "")),
            ("Limits", page_summary.get("limits", {})),
            ("Plan layout", layout),
            ("Allowed operators and their parameters", operators),
            ("Repeated patterns on the page", dom.get("repeated_patterns", [])),
            ("First DOM nodes", nodes[: opts.prompt_dom_nodes] if isinstance(nodes, list) else []),
            ("Sample HTML", str(sample_html)[: opts.prompt_html_chars]),
        ]
        return "\n\n".join(
            f"## {title}\n{value if isinstance(value, str) else _json(value)}" for title, value in sections
        )

    def _agent_prompt(self, goal: str, page_summary: dict[str, Any]) -> str:
        """The goal, then the page summary as JSON with its DOM nodes and HTML sample cut to size."""
        opts = self.options
        summary = dict(page_summary)
        dom = summary.get("dom_for_planning")
        if isinstance(dom, dict) and isinstance(dom.get("nodes"), list):
            summary["dom_for_planning"] = {**dom, "nodes": dom["nodes"][: opts.prompt_dom_nodes]}
        if "sample_html" in summary:
            summary["sample_html"] = str(summary["sample_html"] or "")[: opts.prompt_html_chars]
        return f"## Goal\n{goal}\n\n## Page summary\n{_json(summary)}"

    def _sanitize(self, plan: PlanConfig | None, page_summary: dict[str, Any]) -> PlanConfig | None:
        """Keep a model's plan to the allowed operators and well-formed sections."""
        if plan is None:
            return None
        opts = self.options
        if plan.strategy_type not in ("list_only", "list_detail"):
            plan.strategy_type = "list_only"
        if plan.list is None:
            limits = page_summary.get("limits")
            plan.list = ListConfig(item_limit=limits.get("item_limit") if isinstance(limits, dict) else None)
        lst = plan.list
        if not _allowed(lst.operator, opts.allowed_list_operators):
            lst.operator = ListConfig.operator
        if not isinstance(lst.as_key, str) or not lst.as_key:
            lst.as_key = ListConfig.as_key
        if lst.item_selector is not None and not isinstance(lst.item_selector, str):
            lst.item_selector = None
        lst.fields = [f for f in lst.fields if isinstance(f, str)] if isinstance(lst.fields, list) else []
        if plan.pagination is not None:
            if not _allowed(plan.pagination.operator, opts.allowed_pagination_operators):
                plan.pagination.operator = PaginationConfig.operator
            if not isinstance(plan.pagination.params, dict):
                plan.pagination.params = {}
        if plan.detail is not None:
            if not _allowed(plan.detail.operator, opts.allowed_detail_operators):
                plan.detail.operator = DetailConfig.operator
            if not isinstance(plan.detail.params, dict):
                plan.detail.params = {}
        if plan.strategy_type == "list_detail" and plan.detail is None:
            plan.strategy_type = "list_only"
        if not isinstance(plan.scratch_keys, dict):
            plan.scratch_keys = {}
        return plan
