"""Runs step lists: each step names a registered action and carries its parameter map."""

from __future__ import annotations

import asyncio
import inspect
from collections.abc import Coroutine, Iterable
from typing import Any

from tarnwick.actions.base import ExecContext
from tarnwick.actions.registry import ActionRegistry


def _run_coroutine(coro: Coroutine[Any, Any, Any], loop: asyncio.AbstractEventLoop | None = None) -> Any:
    """Run ``coro`` to completion on ``loop``, or on a fresh event loop closed afterwards.

    The thread's own loop is left alone either way. A loop that is given stays open: it belongs to
    its owner (the agent-session adapter runs its session on one loop from start to close).
    """
    # Refused before any loop exists: a loop cannot run inside a running one, and cleaning up a
    # half-started one would only leave more un-awaited work behind.
    if asyncio.events._get_running_loop() is not None:
        raise RuntimeError("Cannot run a coroutine to completion while this thread's event loop is running")
    if loop is not None:
        return loop.run_until_complete(coro)
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coro)
    finally:
        try:
            pending = asyncio.all_tasks(loop)
            for task in pending:
                task.cancel()
            if pending:
                loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()


class ActionExecutor:
    def __init__(self, registry: ActionRegistry | None = None) -> None:
        # "is None", not "or": an empty registry is falsy and must still be used.
        self.registry = ActionRegistry.default() if registry is None else registry

    def execute(self, steps: Iterable[dict[str, Any]], ctx: ExecContext) -> list[dict[str, Any]]:
        """Run the steps in order and report each as {"name", "params", "result"}.

        Handler errors propagate unchanged and stop the run. Parameters go to the handler as
        given (missing or None as {}), so each handler applies its own checks.
        """
        reports: list[dict[str, Any]] = []
        for step in steps:
            if not isinstance(step, dict):
                raise TypeError(f"Step must be a dict, got {type(step).__name__}")
            spec = self.registry.get(step["name"])
            params = step.get("params")
            if params is None:
                params = {}
            result = spec.handler(ctx, params)
            if inspect.iscoroutine(result):  # wrapped async tools hand back a coroutine
                # An async session is bound to its loop: run on the adapter's own loop when it has one.
                result = _run_coroutine(result, getattr(getattr(ctx, "browser", None), "_loop", None))
            reports.append({"name": spec.name, "params": params, "result": result})
        return reports
