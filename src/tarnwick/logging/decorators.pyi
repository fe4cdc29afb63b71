from collections.abc import Callable, Collection, Iterable
from types import TracebackType
from typing import Any, TypeVar

_F = TypeVar("_F", bound=Callable[..., Any])

def _redact(
    d: dict[Any, Any], keys: Collection[str] = ("password", "api_key", "token", "cookie")
) -> dict[Any, Any]: ...
def log_call(
    name: str | None = None,
    *,
    include_args: object = True,
    include_ret: object = False,
    redact_keys: Iterable[str] = (),
) -> Callable[[_F], _F]: ...

class ScopedTimer:
    name: str
    level: str
    _t0: float
    def __init__(self, name: str, level: str = "DEBUG") -> None: ...
    def __enter__(self) -> ScopedTimer: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> bool: ...
