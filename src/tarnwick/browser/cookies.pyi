from typing import Any

from tarnwick.types import LoginProfile

class CookieVault:
    def __init__(self) -> None: ...
    def resolve(self, source: LoginProfile) -> list[dict[str, Any]]: ...
