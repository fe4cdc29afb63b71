from collections.abc import Callable
from typing import Any

from tarnwick.actions.base import ActionSpec

def wrap_bu_tool(
    bu_tool_func: Callable[..., Any], name: str, description: str, params_schema: dict[str, str]
) -> ActionSpec: ...
