from typing import Any

from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.logging.manager import TarnwickLogger

logger: TarnwickLogger

AUTO_ITEM_SELECTORS: list[str]
FIELD_ALIASES: dict[str, str]
FIELD_SELECTORS: dict[str, list[str]]
DEFAULT_TEXT_SELECTORS: list[str]

def _is_css_selector(s: str) -> bool: ...
def _infer_css_extract_type(selector: str) -> str: ...
def _normalize_fields(fields: list[str]) -> list[dict[str, Any]]: ...
def op_list_shallow(ctx: ExecContext, p: dict[str, Any]) -> dict[str, Any]: ...

CASPEN_SPECS: list[ActionSpec]
