"""Render waiting: the fixed pause, the element-count rounds, parameters and the action record."""

from __future__ import annotations

import pytest

from support.sleeps import SleepRecorder, patch_sleep
from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.operators import drossel
from tarnwick.actions.registry import ActionRegistry


@pytest.fixture
def sleeps(monkeypatch) -> SleepRecorder:
    return patch_sleep(monkeypatch, drossel)


def messages(records, level=None):
    return [r["message"] for r in records if level is None or r["level"].name == level]


# With the check off the context is never touched, so None stands in for it.
@pytest.mark.parametrize(
    ("params", "slept", "waited"),
    [
        ({}, [5.0], 5000),
        ({"wait_ms": 0}, [], 0),
        ({"wait_ms": -250}, [], 0),
        ({"wait_ms": "1500"}, [1.5], 1500),
        ({"wait_ms": 2.9}, [0.002], 2),
        ({"wait_ms": True}, [0.001], 1),
        ({"timeout": 30, "idle_secs": 2}, [5.0], 5000),
        ({"wait_ms": 10, "check_dom_stable": True, "stable_rounds": 0}, [0.01], 10),
        ({"wait_ms": 10, "check_dom_stable": True, "stable_rounds": -3}, [0.01], 10),
        ({"wait_ms": 10, "check_dom_stable": 0, "stable_rounds": 9}, [0.01], 10),
    ],
    ids=[
        "defaults",
        "zero",
        "negative",
        "text",
        "fraction",
        "bool",
        "paginate-keys-ignored",
        "no-rounds",
        "negative-rounds",
        "check-falsy",
    ],
)
def test_fixed_wait(sleeps, params, slept, waited):
    assert drossel.op_drossel(None, params) == {"waited_ms": waited, "stable": True}
    assert sleeps.calls == slept


def test_logs_start_and_closing_line(sleeps, log_records):
    drossel.op_drossel(None, {"wait_ms": 0})
    assert messages(log_records) == [
        '[op_drossel] start params={"wait_ms": 0}',
        "[op_drossel] waited=0ms stable=True (check_dom_stable=False)",
    ]
    log_records.clear()
    drossel.op_drossel(None, {"wait_ms": 20})
    assert "[op_drossel] fixed wait 20ms done" in messages(log_records, "DEBUG")


@pytest.mark.parametrize(
    ("params", "error"),
    [
        ({"wait_ms": None}, TypeError),
        ({"wait_ms": "soon"}, ValueError),
        ({"wait_ms": "1.5"}, ValueError),
        ({"wait_ms": [100]}, TypeError),
        ({"stable_rounds": None}, TypeError),
        ({"stable_interval_ms": "4s"}, ValueError),
        ({"stable_threshold": {}}, TypeError),
    ],
    ids=["none", "word", "decimal-text", "list", "rounds-none", "interval-text", "threshold-map"],
)
def test_bad_parameters_raise_before_any_wait(sleeps, params, error):
    # All five are read before the first pause, also those the call would not use.
    with pytest.raises(error):
        drossel.op_drossel(None, params)
    assert sleeps.calls == []


@pytest.mark.parametrize(
    "params", [None, [], "wait_ms=5", (("wait_ms", 5),)], ids=["none", "list", "text", "pairs"]
)
def test_non_map_parameters_are_refused_before_the_start_log(sleeps, log_records, params):
    with pytest.raises(TypeError, match="dict"):
        drossel.op_drossel(None, params)
    assert sleeps.calls == [] and log_records == []


def test_action_record():
    spec = drossel.DROSSEL_SPEC
    assert isinstance(spec, ActionSpec)
    assert spec.name == "op_drossel" and spec.handler is drossel.op_drossel and spec.expose_to_llm is True
    assert spec.description == (
        "CORE – Wait for page rendering and optionally check DOM stability.\n"
        "Use only at the first step or before heavy pagination when list content is not visible."
    )
    assert list(spec.params_schema.items()) == [
        ("wait_ms?", "int"),
        ("check_dom_stable?", "bool"),
        ("stable_rounds?", "int"),
        ("stable_interval_ms?", "int"),
        ("stable_threshold?", "int"),
    ]


def test_runs_as_a_registered_step(sleeps):
    registry = ActionRegistry.default()
    assert registry.get("op_drossel") is drossel.DROSSEL_SPEC
    reports = ActionExecutor(registry).execute(
        [{"name": "op_drossel", "params": {"wait_ms": 40}}], ExecContext()
    )
    assert reports == [
        {"name": "op_drossel", "params": {"wait_ms": 40}, "result": {"waited_ms": 40, "stable": True}}
    ]


# ---------------------------------------------------------------------------------------------------------
# On a page that renders late: each pause lets one batch of cards arrive.


@pytest.fixture
def late_page(dorvane, site_server, sleeps):
    dorvane.goto(site_server.url("/drossel/late.html"))

    def arrive(batches: list[int]) -> None:
        pending = iter(batches)
        sleeps.on_sleep = lambda seconds: dorvane.eval_js(f"renderBatch({next(pending)})")

    return ExecContext(browser=dorvane), arrive


def round_deltas(records) -> list[int]:
    lines = [m for m in messages(records, "DEBUG") if m.startswith("[op_drossel] round ")]
    return [int(m.rsplit("delta=", 1)[1]) for m in lines]


@pytest.mark.parametrize(
    ("params", "batches", "result", "slept"),
    [
        (
            {"wait_ms": 0, "check_dom_stable": True},
            [3, 7, 0],
            {"waited_ms": 12000, "stable": False},
            [4.0] * 3,
        ),
        (
            {"wait_ms": 0, "check_dom_stable": True},
            [5, 5, 5],
            {"waited_ms": 12000, "stable": True},
            [4.0] * 3,
        ),
        (
            {"wait_ms": 0, "check_dom_stable": 1, "stable_rounds": 2, "stable_threshold": 0},
            [0, 1],
            {"waited_ms": 8000, "stable": False},
            [4.0] * 2,
        ),
        (
            {"check_dom_stable": "false"},
            [0, 0, 0, 0],
            {"waited_ms": 17000, "stable": True},
            [5.0, 4.0, 4.0, 4.0],
        ),
        (
            {"wait_ms": 0, "check_dom_stable": True, "stable_interval_ms": -100},
            [2, 0, 0],
            {"waited_ms": 0, "stable": True},
            [0.0] * 3,
        ),
    ],
    ids=[
        "late-jump-not-undone",
        "growth-at-threshold",
        "threshold-zero",
        "text-false-runs-check",
        "negative-interval",
    ],
)
def test_stability_rounds(late_page, sleeps, log_records, params, batches, result, slept):
    ctx, arrive = late_page
    arrive(batches)
    assert drossel.op_drossel(ctx, params) == result
    assert sleeps.calls == slept
    # The batch of a fixed wait lands before the first count; each later batch is one round's growth.
    assert round_deltas(log_records) == batches[-params.get("stable_rounds", 3) :]
    closing = messages(log_records, "INFO")[-1]
    assert closing.startswith(f"[op_drossel] waited={result['waited_ms']}ms stable={result['stable']}")


def test_logs_every_count(late_page, log_records):
    ctx, arrive = late_page
    arrive([3, 7])
    drossel.op_drossel(ctx, {"wait_ms": 0, "check_dom_stable": True, "stable_rounds": 2})
    debug = messages(log_records, "DEBUG")
    initial = int(debug[0].rsplit("=", 1)[1])
    assert debug == [
        f"[op_drossel] start dom stable check, initial nodes={initial}",
        f"[op_drossel] round 1/2: nodes={initial + 3} delta=3",
        f"[op_drossel] round 2/2: nodes={initial + 10} delta=7",
        "[op_drossel] DOM not stable (delta=7 > 5)",
    ]
    assert (
        messages(log_records, "INFO")[-1] == "[op_drossel] waited=8000ms stable=False (check_dom_stable=True)"
    )


def test_check_without_a_browser_fails_on_the_first_count(sleeps, log_records):
    with pytest.raises(AttributeError, match="eval_js"):
        drossel.op_drossel(ExecContext(), {"wait_ms": 0, "check_dom_stable": True})
    assert not any("waited=" in m for m in messages(log_records))
