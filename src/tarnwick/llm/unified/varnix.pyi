from typing import Any

from openai import OpenAI

from tarnwick.llm.unified.base import BaseLLM
from tarnwick.utils.image import _maybe_convert_to_data_url as _maybe_convert_to_data_url
from tarnwick.utils.image import _normalize_images_in_messages as _normalize_images_in_messages

logger: Any

class Varnix(BaseLLM):
    client: OpenAI
    def __init__(self, api_key: str, api_base: str) -> None: ...
    def chat(self, messages: list[Any], **kwargs: Any) -> str | None: ...
    def get_usage(self, response: Any) -> int: ...
    @staticmethod
    def _read_usage_total(usage: Any) -> int: ...
