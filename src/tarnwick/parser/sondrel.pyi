from typing import Any

from tarnwick.llm.base import ChatModel as ChatModel
from tarnwick.llm.base import LLMConfig as LLMConfig
from tarnwick.llm.base import build_backend as build_backend

SYSTEM_ZH: str
USER_TMPL_ZH: str

def _dom_excerpt_from_state(dom_state: dict[str, Any], max_nodes: int = 80) -> str: ...
def _strip_fence(s: str) -> str: ...

class LlmRuleGenerator:
    cfg: LLMConfig
    backend: ChatModel
    def __init__(self, cfg: LLMConfig | None = None) -> None: ...
    def generate(
        self,
        html: str,
        what: str,
        *,
        hint_selector: str = "",
        require_substring: str = "",
        dom_for_planning: dict[str, Any] | None = None,
    ) -> dict[str, Any]: ...
