from typing import Any

from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.logging.manager import TarnwickLogger

logger: TarnwickLogger

# In-page waits of op_click_each, in milliseconds: for the detail view or the list address, and the poll step.
_PAGE_WAIT_MS: int
_URL_POLL_MS: int

def op_visit_each(ctx: ExecContext, p: dict[str, Any]) -> dict[str, Any]: ...
def op_click_each(ctx: ExecContext, p: dict[str, Any]) -> dict[str, Any]: ...

VISIT_SPECS: list[ActionSpec]
