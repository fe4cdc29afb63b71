from collections.abc import Iterable
from typing import Any

from tarnwick.llm.base import ChatModel as ChatModel
from tarnwick.llm.base import LLMConfig as LLMConfig
from tarnwick.llm.base import build_backend as build_backend
from tarnwick.parser.base import Page as Page
from tarnwick.parser.base import ParseOptions as ParseOptions
from tarnwick.parser.base import Parser as Parser
from tarnwick.parser.schema import Schema as Schema
from tarnwick.utils.html import _clean_html_for_llm as _clean_html_for_llm

SYSTEM_ZH: str
USER_TEMPLATE_ZH: str

def _schema_to_text(schema: Schema) -> str: ...
def _strip_code_fence(s: str) -> str: ...

class OrvishParser(Parser):
    cfg: LLMConfig
    backend: ChatModel
    options: ParseOptions
    def __init__(self, llm_cfg: LLMConfig | None = None, *, options: ParseOptions | None = None) -> None: ...
    def parse(
        self, pages: Iterable[Page], what: str | None = None, schema: Schema | None = None, **kwargs: Any
    ) -> list[Any]: ...
    def _fallback_json_array(self, text: str) -> list[Any]: ...
