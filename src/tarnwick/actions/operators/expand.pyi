from typing import Any

from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.logging.manager import TarnwickLogger

logger: TarnwickLogger
op_drossel: Any

def op_click_load_more(ctx: ExecContext, p: dict[str, Any]) -> dict[str, int]: ...
def op_scroll_smart(ctx: ExecContext, p: dict[str, Any]) -> dict[str, Any]: ...
def op_expand(ctx: ExecContext, p: dict[str, Any]) -> dict[str, Any]: ...

EXPAND_SPECS: list[ActionSpec]
