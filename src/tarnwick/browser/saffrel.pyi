from dataclasses import dataclass
from typing import Any

from tarnwick.types import Saffrel as Saffrel

@dataclass
class Snapshot:
    url: str
    title: str
    html: str | None = None
    dom_serialized: dict[str, Any] | None = None
    screenshot_png: bytes | None = None
    def to_dict(self) -> Saffrel: ...
