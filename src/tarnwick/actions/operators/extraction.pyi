from typing import Any

from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.logging.manager import TarnwickLogger

logger: TarnwickLogger

def op_select_items(ctx: ExecContext, p: dict[str, Any]) -> dict[str, Any]: ...
def op_extract_links(ctx: ExecContext, p: dict[str, Any]) -> dict[str, Any]: ...
def op_extract_items(ctx: ExecContext, p: dict[str, Any]) -> dict[str, Any]: ...

EXTRACTION_SPECS: list[ActionSpec]
