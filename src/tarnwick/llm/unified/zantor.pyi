from typing import Any

from openai import OpenAI

from tarnwick.llm.unified.base import BaseLLM

logger: Any

class Zantor(BaseLLM):
    client: OpenAI
    def __init__(self, api_key: str, api_base: str) -> None: ...
    def chat(self, messages: list[Any], **kwargs: Any) -> str | dict[str, Any]: ...
    def get_usage(self, response: Any) -> int: ...
    @staticmethod
    def _read_usage_total(usage: Any) -> int: ...
