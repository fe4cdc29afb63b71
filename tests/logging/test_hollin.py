from __future__ import annotations

import inspect
import logging
from pathlib import Path

import pytest
import requests
import urllib3.connectionpool

from tarnwick.logging.hollin import InterceptHandler

QUIETED = ("uvicorn", "uvicorn.error", "uvicorn.access", "asyncio", "selenium", "httpx")
THIS_FILE = str(Path(__file__).resolve())


@pytest.fixture(autouse=True)
def standard_logging():
    """The root logger and the quieted loggers are put back as they were after each test."""
    root = logging.root
    saved_root = (list(root.handlers), root.level)
    saved = {
        name: (list(logging.getLogger(name).handlers), logging.getLogger(name).propagate) for name in QUIETED
    }
    yield
    root.handlers = saved_root[0]
    root.setLevel(saved_root[1])
    for name, (handlers, propagate) in saved.items():
        logging.getLogger(name).handlers = handlers
        logging.getLogger(name).propagate = propagate


def test_urllib3_connection_record_reaches_loguru(site_server, log_records):
    site_server.route("/ping", lambda request: (200, {"Content-Type": "text/plain"}, "pong"))
    InterceptHandler.install("DEBUG")

    assert requests.get(site_server.url("/ping"), timeout=10).text == "pong"

    connection = [r for r in log_records if r["message"].startswith("Starting new HTTP connection")]
    assert [r["message"] for r in connection] == [
        f"Starting new HTTP connection (1): 127.0.0.1:{site_server.port}"
    ]
    record = connection[0]
    assert record["level"].name == "DEBUG"
    assert record["file"].path == urllib3.connectionpool.__file__
    assert record["function"] == "_new_conn"
    assert any(r["message"].endswith('"GET /ping HTTP/1.1" 200 4') for r in log_records)


def test_records_keep_their_text_caller_and_traceback(log_records):
    InterceptHandler.install()
    library = logging.getLogger("shoplib")
    try:
        {}["sku"]
    except KeyError:
        line = inspect.currentframe().f_lineno + 1
        library.exception("lookup of %s failed", "sku")
    library.warning("stock {low} %d%%", 5)

    failed, warned = log_records
    assert (failed["message"], failed["level"].name) == ("lookup of sku failed", "ERROR")
    assert isinstance(failed["exception"].value, KeyError) and failed["exception"].traceback is not None
    assert (failed["file"].path, failed["line"], failed["function"]) == (
        THIS_FILE,
        line,
        "test_records_keep_their_text_caller_and_traceback",
    )
    assert (warned["message"], warned["level"].name, warned["exception"]) == (
        "stock {low} 5%",
        "WARNING",
        None,
    )


def test_a_malformed_library_call_is_written_not_raised(log_records):
    InterceptHandler.install()
    library = logging.getLogger("shoplib")
    library.warning("%s and %s", "one")
    try:
        {}["sku"]
    except KeyError:
        line = inspect.currentframe().f_lineno + 1
        library.exception("lookup of %d failed", "sku")

    warned, failed = log_records
    assert (warned["message"], warned["level"].name, warned["exception"]) == (
        "%s and %s ('one',)",
        "WARNING",
        None,
    )
    assert (failed["message"], failed["level"].name) == ("lookup of %d failed ('sku',)", "ERROR")
    assert isinstance(failed["exception"].value, KeyError)
    assert (failed["file"].path, failed["line"]) == (THIS_FILE, line)


@pytest.fixture
def notice_level():
    logging.addLevelName(33, "NOTICE")
    yield
    del logging._levelToName[33], logging._nameToLevel["NOTICE"]


@pytest.mark.parametrize(("level", "expected"), [(35, "INFO"), (33, "INFO"), (logging.ERROR, "ERROR")])
def test_levels_loguru_does_not_know_write_at_info(log_records, notice_level, level, expected):
    InterceptHandler.install()
    logging.getLogger("shoplib").log(level, "priced")
    assert [(r["message"], r["level"].name) for r in log_records] == [("priced", expected)]


def test_default_install_drops_debug_records(log_records):
    InterceptHandler.install()
    assert logging.root.level == logging.INFO
    logging.getLogger("shoplib").debug("noise")
    assert log_records == []
    InterceptHandler.install("warning")
    assert logging.root.level == logging.WARNING


def test_install_leaves_one_handler_and_quiets_the_named_loggers(log_records):
    earlier = logging.StreamHandler()
    logging.root.addHandler(earlier)
    logging.getLogger("uvicorn.access").addHandler(logging.NullHandler())
    logging.getLogger("asyncio").propagate = False
    levels = {name: logging.getLogger(name).level for name in QUIETED}

    InterceptHandler.install()
    InterceptHandler.install()

    assert len(logging.root.handlers) == 1 and type(logging.root.handlers[0]) is InterceptHandler
    assert earlier.stream is not None  # dropped, not closed
    for name in QUIETED:
        quieted = logging.getLogger(name)
        assert (quieted.handlers, quieted.propagate, quieted.level) == ([], True, levels[name])

    seen = []
    later = logging.Handler()
    later.emit = seen.append
    logging.getLogger("uvicorn.access").addHandler(later)
    logging.getLogger("uvicorn.access").info("GET / 200")
    assert [r.getMessage() for r in seen] == ["GET / 200"]
    assert [r["message"] for r in log_records] == ["GET / 200"]


def test_unknown_level_name_fails_after_the_handlers_changed():
    logging.getLogger("httpx").addHandler(logging.NullHandler())
    with pytest.raises(ValueError, match="LOUD"):
        InterceptHandler.install("loud")
    assert type(logging.root.handlers[0]) is InterceptHandler
    assert len(logging.getLogger("httpx").handlers) == 1
