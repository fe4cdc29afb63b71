"""Recording the sleeps of a module instead of waiting them out."""

from __future__ import annotations

import types
from collections.abc import Callable
from typing import Any

import pytest


class SleepRecorder:
    """Stands in for a module's ``time``: ``sleep`` records its argument and returns at once.

    ``on_sleep`` (optional) runs at each sleep, for tests that change the page while "time passes".
    """

    def __init__(self) -> None:
        self.calls: list[float] = []
        self.on_sleep: Callable[[float], Any] | None = None

    def sleep(self, seconds: float) -> None:
        self.calls.append(seconds)
        if self.on_sleep is not None:
            self.on_sleep(seconds)


def patch_sleep(monkeypatch: pytest.MonkeyPatch, module: types.ModuleType) -> SleepRecorder:
    """Replace ``module.time`` (read by the module at call time) with a recorder."""
    recorder = SleepRecorder()
    monkeypatch.setattr(module, "time", recorder)
    return recorder
