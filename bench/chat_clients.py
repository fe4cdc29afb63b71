"""Benchmark of the native chat clients against the bare openai call with the same reading in Python.

  1. 200 calls of `Zantor.chat` and of `Varnix.chat` (small messages, no images, module logger off)
     beside 200 calls of `client.chat.completions.create` read in Python, against the local scripted
     chat server;
  2. the same with a 1 MB message list and the module logger on (a sink that drops the lines), which
     shows what the prescribed debug lines (the whole message list as text) cost.

Ratio = Python time / native time, medians of interleaved rounds; the goal for (1) is at least 0.95.

Run:  python bench/chat_clients.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from loguru import logger as loguru_logger
from openai import OpenAI

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support.chat import ChatServer, text_reply
from tarnwick.llm.unified import varnix, zantor

MODEL = "bench-model"
CALLS = 200


def python_chat(client: OpenAI, messages: list[dict[str, Any]], **kwargs: Any) -> Any:
    """The bare call with the text client's reading, written in Python."""
    response = client.chat.completions.create(messages=messages, model=MODEL, **kwargs)
    try:
        message = response.choices[0].message
        tool_calls, content = getattr(message, "tool_calls", None), getattr(message, "content", None)
        if tool_calls:
            return {"content": content, "tool_calls": [str(t) for t in tool_calls]}
        if isinstance(content, str):
            return content
    except Exception:
        pass
    return response.model_dump_json(exclude_none=True)


def compare(name: str, variants: dict[str, Callable[[], object]], server: ChatServer, rounds: int) -> None:
    def run(fn: Callable[[], object]) -> float:
        server.reset()
        server.script(*[text_reply("fine", usage={"prompt_tokens": 3, "completion_tokens": 1})] * CALLS)
        start = time.perf_counter()
        for _ in range(CALLS):
            fn()
        return time.perf_counter() - start

    names = list(variants)
    for label in names:  # warm up
        run(variants[label])
    times: dict[str, list[float]] = {label: [] for label in names}
    for i in range(rounds):
        order = names if i % 2 == 0 else names[::-1]
        for label in order:
            times[label].append(run(variants[label]))
    medians = {label: statistics.median(values) for label, values in times.items()}
    reference = medians["python"]
    print(name)
    for label in names:
        per_call = medians[label] / CALLS * 1e6
        if label == "python":
            print(f"  {label:<8} {per_call:9.1f} us/call")
        else:
            ratio = reference / medians[label]
            print(f"  {label:<8} {per_call:9.1f} us/call   ratio {ratio:5.2f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    rounds = 3 if parser.parse_args().quick else 7

    os.environ["TARNWICK_LLM_MODEL"] = MODEL
    with ChatServer() as server:
        text = zantor.Zantor("sk-bench", server.base_url)
        vision = varnix.Varnix("sk-bench", server.base_url)
        bare = OpenAI(api_key="sk-bench", base_url=server.base_url)
        small = [{"role": "user", "content": "hello"}]
        print(f"{CALLS} calls per run, {rounds} interleaved rounds, medians\n")

        saved = zantor.logger, varnix.logger
        zantor.logger = varnix.logger = None  # a logger that tests false writes no lines
        try:
            compare(
                "small messages, logger off",
                {
                    "python": lambda: python_chat(bare, small, temperature=0),
                    "Zantor": lambda: text.chat(small, temperature=0),
                    "Varnix": lambda: vision.chat(small, temperature=0),
                },
                server,
                rounds,
            )
        finally:
            zantor.logger, varnix.logger = saved

        loguru_logger.remove()
        loguru_logger.add(lambda message: None, level="DEBUG", format="{message}")
        large = [{"role": "user", "content": "x" * 1_000_000}]
        compare(
            "1 MB message list, logger on (the debug lines render it in full)",
            {
                "python": lambda: python_chat(bare, large),
                "Zantor": lambda: text.chat(large),
                "Varnix": lambda: vision.chat(large),
            },
            server,
            max(2, rounds // 2),
        )


if __name__ == "__main__":
    main()
