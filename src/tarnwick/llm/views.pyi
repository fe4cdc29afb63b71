from dataclasses import dataclass, field
from typing import Any

@dataclass
class PlanStep:
    name: str
    params: dict[str, Any] = field(default_factory=dict)

@dataclass
class Plan:
    steps: list[PlanStep]
    child_key: str = "child_pages"

def plan_to_steps_dict(plan: Plan) -> list[dict[str, Any]]: ...
def _strip_code_fence(text: str) -> str: ...
def _extract_json_blob(text: str) -> str: ...
def parse_plan(text: str) -> Plan: ...
