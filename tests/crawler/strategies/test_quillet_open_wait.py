"""The pause after a list page opens, and the one-step expand plan of the site strategies."""

from __future__ import annotations

import pytest

from support.sleeps import SleepRecorder, patch_sleep
from tarnwick.crawler.strategies import quillet


@pytest.fixture
def sleeps(monkeypatch) -> SleepRecorder:
    return patch_sleep(monkeypatch, quillet)


def messages(records):
    return [(r["level"].name, r["message"]) for r in records]


@pytest.mark.parametrize(
    ("kwargs", "slept", "shown"),
    [
        ({}, 10.0, 10),
        ({"seconds": 3}, 3.0, 3),
        ({"seconds": 0}, 0.0, 0),
        ({"seconds": 2.9}, 2.0, 2),
        ({"seconds": -5}, 0.0, 0),
        ({"seconds": True}, 1.0, 1),
    ],
    ids=["default", "three", "zero", "fraction", "negative", "bool"],
)
def test_wait_after_open_sleeps_and_logs(sleeps, log_records, kwargs, slept, shown):
    assert quillet._wait_after_open(object(), **kwargs) is None
    assert sleeps.calls == [slept]
    assert messages(log_records) == [("INFO", f"[Quillet] Sleep {shown}s after open for full rendering...")]


def test_wait_after_open_consumes_ctrl_c_only(sleeps, log_records):
    def interrupt(seconds):
        raise KeyboardInterrupt

    sleeps.on_sleep = interrupt
    assert quillet._wait_after_open(None, seconds=3) is None
    assert messages(log_records)[-1] == ("WARNING", "[Quillet] Sleep interrupted by user")

    def fail(seconds):
        raise OSError("clock gone")

    sleeps.on_sleep = fail
    with pytest.raises(OSError, match="clock gone"):
        quillet._wait_after_open(None, seconds=3)


@pytest.mark.parametrize("seconds", ["10", None, [1]], ids=["text", "none", "list"])
def test_wait_after_open_refuses_non_numbers_before_logging(sleeps, log_records, seconds):
    with pytest.raises(TypeError, match="seconds"):
        quillet._wait_after_open(None, seconds=seconds)
    assert sleeps.calls == [] and log_records == []


@pytest.mark.parametrize(
    ("page_limit", "scroll_repeat", "max_try"),
    [(1, 3, 3), (5, 15, 15), (0, 1, 0), (-2, 1, -6), (2.9, 6, 6)],
    ids=["one", "five", "zero", "negative", "fraction"],
)
def test_expand_steps(page_limit, scroll_repeat, max_try):
    plan = quillet._build_expand_steps(page_limit)
    assert plan == {
        "steps": [
            {
                "name": "op_expand",
                "params": {
                    "scroll_repeat": scroll_repeat,
                    "max_try": max_try,
                    "load_more_selector": None,
                    "wait_after_scroll": 5000,
                    "initial_wait": 10,
                    "no_growth_stop": 10,
                    "growth_threshold": 1,
                },
            }
        ]
    }
    step = plan["steps"][0]
    assert list(step) == ["name", "params"]
    assert list(step["params"]) == [
        "scroll_repeat",
        "max_try",
        "load_more_selector",
        "wait_after_scroll",
        "initial_wait",
        "no_growth_stop",
        "growth_threshold",
    ]


def test_expand_steps_are_fresh_maps():
    first, second = quillet._build_expand_steps(1), quillet._build_expand_steps(1)
    first["steps"][0]["params"]["scroll_repeat"] = 99
    assert second["steps"][0]["params"]["scroll_repeat"] == 3


@pytest.mark.parametrize("page_limit", ["5", None], ids=["text", "none"])
def test_expand_steps_refuse_non_numbers(page_limit):
    with pytest.raises(TypeError, match="page_limit"):
        quillet._build_expand_steps(page_limit)
