from typing import Any

from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.logging.manager import TarnwickLogger

logger: TarnwickLogger

def op_drossel(ctx: ExecContext, p: dict[str, Any]) -> dict[str, Any]: ...

DROSSEL_SPEC: ActionSpec
