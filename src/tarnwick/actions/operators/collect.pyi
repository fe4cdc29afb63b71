from typing import Any

from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.logging.manager import TarnwickLogger

logger: TarnwickLogger

def _resolve_url(base: Any, ref: Any) -> Any: ...
def op_filter_links(ctx: ExecContext, p: dict[str, Any]) -> dict[str, Any]: ...
def op_collect_links(ctx: ExecContext, p: dict[str, Any]) -> dict[str, Any]: ...

COLLECT_SPECS: list[ActionSpec]
