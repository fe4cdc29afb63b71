"""Per-call cost of a function decorated with log_call when its DEBUG lines are filtered out.

The sink accepts INFO and above, so every call and return line is built and handed to loguru, which drops
it by level. Beside it: the same decorator written in Python (same lines, same masking rule), and the bare
function. Prints the medians of several rounds and the ratio native / Python. Goal: ratio <= 1.

Run:  python bench/log_call.py [--calls 200000] [--rounds 7]
"""

from __future__ import annotations

import argparse
import io
import statistics
import time
from collections.abc import Callable
from functools import wraps
from typing import Any

from loguru import logger

from tarnwick.actions.operators.utils import redact
from tarnwick.logging.decorators import log_call

GOAL_RATIO = 1.0


def python_log_call(name: str | None = None, *, include_args: bool = True, include_ret: bool = False):
    """The decorator as a Python developer would write it."""

    def deco(fn: Callable[..., Any]) -> Callable[..., Any]:
        nm = name or fn.__qualname__

        @wraps(fn)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            t0 = time.perf_counter()
            if include_args:
                try:
                    logger.debug(f"[CALL] {nm} args={redact(kwargs)}")
                except Exception:
                    logger.debug(f"[CALL] {nm}")
            try:
                result = fn(*args, **kwargs)
                cost = (time.perf_counter() - t0) * 1000
                if include_ret:
                    logger.debug(f"[RET ] {nm} cost={cost:.2f}ms ret={result}")
                else:
                    logger.debug(f"[RET ] {nm} cost={cost:.2f}ms")
                return result
            except Exception as exc:
                cost = (time.perf_counter() - t0) * 1000
                logger.exception(f"[ERR ] {nm} cost={cost:.2f}ms err={exc}")
                raise

        return wrapper

    return deco


def fetch(page: int, url: str = "", token: str = "") -> int:
    return page


def per_call_ns(fn: Callable[..., Any], calls: int) -> float:
    start = time.perf_counter_ns()
    for i in range(calls):
        fn(i, url="https://shop.test/list", token="t0k")
    return (time.perf_counter_ns() - start) / calls


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    logger.remove()
    logger.add(io.StringIO(), level="INFO", diagnose=False)

    candidates = {
        "bare function": fetch,
        "python decorator": python_log_call()(fetch),
        "native log_call": log_call()(fetch),
    }
    samples: dict[str, list[float]] = {label: [] for label in candidates}
    for _ in range(args.rounds):
        for label, fn in candidates.items():
            samples[label].append(per_call_ns(fn, args.calls))

    medians = {label: statistics.median(values) for label, values in samples.items()}
    for label, value in medians.items():
        print(f"{label:>18}: {value:8.0f} ns per call (median of {args.rounds} rounds of {args.calls})")
    ratio = medians["native log_call"] / medians["python decorator"]
    verdict = "met" if ratio <= GOAL_RATIO else "missed"
    print(f"native / python: {ratio:.2f}x (goal <= {GOAL_RATIO:.0f}x: {verdict})")


if __name__ == "__main__":
    main()
