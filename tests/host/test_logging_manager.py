from __future__ import annotations

import _thread
import io
import subprocess
import threading
from pathlib import Path

import pytest
from loguru import logger as loguru_logger

from support.subproc import SRC, run_python
from tarnwick.logging import manager
from tarnwick.logging.manager import configure_logging, get_logger


def _boom() -> None:
    raise ValueError("boom")


def _exc_info_forms():
    """(id, how to log) pairs; each call runs inside or outside an except block as noted."""

    def inside(call):
        def run(log):
            try:
                _boom()
            except ValueError:
                call(log)

        return run

    def outside(call):
        def run(log):
            try:
                _boom()
            except ValueError as exc:
                caught = exc
            call(log, caught)

        return run

    return [
        pytest.param(inside(lambda log: log.warning("w", exc_info=True)), True, id="true-in-handler"),
        pytest.param(outside(lambda log, exc: log.error("e", exc_info=exc)), True, id="exception-object"),
        pytest.param(
            outside(lambda log, exc: log.error("e", exc_info=(type(exc), exc, exc.__traceback__))),
            True,
            id="tuple",
        ),
        pytest.param(inside(lambda log: log.exception("x")), True, id="exception-defaults-true"),
        pytest.param(inside(lambda log: log.error("e")), False, id="default-false"),
        pytest.param(
            outside(lambda log, exc: log.warning("w", exc_info=True)), False, id="true-no-active-error"
        ),
    ]


@pytest.mark.parametrize(("run", "attached"), _exc_info_forms())
def test_exc_info_forms_attach_the_traceback(log_records, run, attached):
    run(get_logger("exc-test"))

    (record,) = log_records
    if attached:
        assert record["exception"] is not None
        assert isinstance(record["exception"].value, ValueError)
        assert record["exception"].traceback is not None
    else:
        assert record["exception"] is None


@pytest.mark.parametrize(
    ("msg", "args", "expected"),
    [
        pytest.param(
            'payload={"a": {"b": 1}} {0} {x}', (), 'payload={"a": {"b": 1}} {0} {x}', id="json-braces"
        ),
        pytest.param("count=%d of %s", (3, "x"), "count=3 of x", id="percent-args"),
        pytest.param("rate %d", ("n/a",), "rate %d", id="bad-percent-args-keep-text"),
        pytest.param({"k": "v"}, (), "{'k': 'v'}", id="non-text"),
    ],
)
def test_message_text_is_never_str_formatted(log_records, msg, args, expected):
    try:
        _boom()
    except ValueError:
        get_logger().warning(msg, *args, exc_info=True)

    (record,) = log_records
    assert record["message"] == expected
    assert record["exception"] is not None


def test_levels_component_and_caller(log_records):
    log = get_logger("comp")
    log.debug("d")
    log.info("i")
    log.warn("w")
    log.critical("c", stack_info=True)  # unknown standard-logging keywords are ignored

    assert [(r["level"].name, r["message"]) for r in log_records] == [
        ("DEBUG", "d"),
        ("INFO", "i"),
        ("WARNING", "w"),
        ("CRITICAL", "c"),
    ]
    assert {r["extra"]["component"] for r in log_records} == {"comp"}
    # The record points at the code that logged, not at the adapter.
    assert {r["function"] for r in log_records} == {"test_levels_component_and_caller"}
    assert log_records[0]["file"].name == Path(__file__).name


def test_get_logger_is_cached_per_name_and_truthy():
    assert get_logger() is get_logger(None)
    assert get_logger("a") is get_logger("a")
    assert get_logger("a") is not get_logger("b")
    assert get_logger()


def test_caller_without_python_frame():
    # A thread started by _thread runs its target with no Python frame beneath it: with the
    # bound method as the target, `info` has no caller frame, as when native code calls it.
    seen: list[dict] = []
    arrived = threading.Event()

    def sink(message) -> None:
        seen.append(message.record)
        arrived.set()

    sink_id = loguru_logger.add(sink, level="DEBUG", filter=lambda r: r["message"] == "frameless info")
    try:
        _thread.start_new_thread(get_logger("bare").info, ("frameless info",))
        assert arrived.wait(30)
    finally:
        loguru_logger.remove(sink_id)

    (record,) = seen
    assert record["function"] == "info"
    assert record["extra"]["component"] == "bare"


@pytest.fixture
def restore_project_sink():
    yield
    configure_logging()


def test_configure_logging_replaces_its_own_sink_and_hides_locals(restore_project_sink):
    first, second = io.StringIO(), io.StringIO()
    configure_logging("DEBUG", first)
    sink_id = configure_logging("DEBUG", second)
    assert sink_id == manager._sink_id

    def leaky() -> None:
        password = "hunter2-secret"
        raise RuntimeError("failed after " + str(len(password)))

    try:
        leaky()
    except RuntimeError:
        get_logger().exception("login failed")

    assert first.getvalue() == ""
    out = second.getvalue()
    assert "login failed" in out and "RuntimeError: failed after 14" in out
    assert "hunter2-secret" not in out


def _fail_on_address() -> None:
    try:
        raise ConnectionError("refused: http://gw:hunter2@gw.test/a and 'https://x:pw2@y.test'")
    except ConnectionError as exc:
        raise RuntimeError("search failed for http://gw:hunter2@gw.test/a") from exc


@pytest.mark.parametrize("diagnose", [False, True], ids=["plain", "diagnose"])
def test_tracebacks_mask_address_passwords_and_keep_the_exception(
    restore_project_sink, log_records, diagnose
):
    sink = io.StringIO()
    configure_logging("DEBUG", sink, diagnose=diagnose)
    try:
        _fail_on_address()
    except RuntimeError as exc:
        caught = exc
        get_logger().exception("search failed")

    out = sink.getvalue()
    assert "search failed\nTraceback (most recent call last):" in out
    assert "ConnectionError: refused: http://gw:***@gw.test/a and 'https://x:***@y.test'" in out
    assert "RuntimeError: search failed for http://gw:***@gw.test/a" in out
    assert "hunter2" not in out and "pw2" not in out
    assert ("diagnose = True" in out) is diagnose  # frame locals only when asked for
    (record,) = log_records
    assert record["exception"].value is caught and "hunter2" in str(caught)


def _run(code: str) -> subprocess.CompletedProcess[str]:
    return run_python(code, pythonpath=SRC)


def test_import_swaps_loguru_default_handler_for_diagnose_free_sink():
    result = _run(
        "import tarnwick.logging.manager as m\n"
        "from loguru import logger\n"
        "try:\n"
        "    logger.remove(0)\n"
        "    print('default handler still installed')\n"
        "except ValueError:\n"
        "    pass\n"
        "def f():\n"
        "    token = 'tok-123-secret'\n"
        "    raise KeyError(len(token))\n"
        "try:\n"
        "    f()\n"
        "except KeyError:\n"
        "    logger.exception('direct loguru call')\n"
    )
    assert result.stdout == ""
    assert "direct loguru call" in result.stderr and "KeyError: 14" in result.stderr
    assert "tok-123-secret" not in result.stderr


def test_import_leaves_an_application_configuration_alone():
    result = _run(
        "import sys\n"
        "from loguru import logger\n"
        "logger.remove(0)\n"
        "logger.add(sys.stdout, format='{message}')\n"
        "import tarnwick.logging.manager as m\n"
        "m.get_logger().info('once')\n"
        "print(m._sink_id)\n"
    )
    assert result.stdout.splitlines() == ["once", "None"]
    assert result.stderr == ""
