from typing import Any

from tarnwick.logging.manager import TarnwickLogger

logger: TarnwickLogger

def _wait_after_open(ctx: Any, seconds: float = 10) -> None: ...
def _build_expand_steps(page_limit: float) -> dict[str, list[dict[str, Any]]]: ...
