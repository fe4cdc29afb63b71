from typing import Any

from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.logging.manager import TarnwickLogger

logger: TarnwickLogger

def _tool_store_kv(ctx: ExecContext, params: dict[str, Any]) -> dict[str, Any]: ...
def _tool_get_kv(ctx: ExecContext, params: dict[str, Any]) -> dict[str, Any]: ...
def _tool_fetch_page(ctx: ExecContext, params: dict[str, Any]) -> dict[str, Any]: ...

actions_agent_tools: list[ActionSpec]
