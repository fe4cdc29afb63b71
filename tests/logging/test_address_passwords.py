"""A password inside an address that a log line quotes (a caller's argument, a library's error text) reaches
no sink: the project's own, and one an application adds with loguru's `logger.add`, show it as "***"; so do
the tracebacks on the project's sink. Each case writes its lines and gives the starts of the lines it wrote,
and the last line of the traceback that goes with them (None: none)."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import pytest
from loguru import logger

from tarnwick.crawler.wendle import Wendle
from tarnwick.logging.decorators import log_call
from tarnwick.utils import image

PASSWORD = "s3cret-71c0"
ADDRESS = f"http://user:{PASSWORD}@127.0.0.1:9/list"
SHOWN = "http://user:***@127.0.0.1:9/list"


Written = tuple[list[str], str | None]


def call_and_error_lines(tmp_path: Path) -> Written:
    @log_call("fetch")
    def fetch(**kw):
        raise ConnectionError("failed for " + kw["url"])

    with pytest.raises(ConnectionError):
        fetch(url=ADDRESS)
    return [
        "[CALL] fetch args={'url': '" + SHOWN + "'}",
        "[ERR ] fetch cost=",
    ], "ConnectionError: failed for " + SHOWN


class UnreachableBrowser:
    """A browser adapter whose DevTools endpoint does not answer."""

    def start(self, profile=None):
        raise ConnectionError("no DevTools answer at " + ADDRESS)

    def goto(self, url, wait=None):
        raise AssertionError("never reached")


def crawler_error_line(tmp_path: Path) -> Written:
    with pytest.raises(ConnectionError):
        Wendle(UnreachableBrowser()).open("http://shop.test/", None)
    return ["[Wendle] 浏览器启动失败: no DevTools answer at " + SHOWN], None


def image_cache_line(tmp_path: Path) -> Written:
    # requests refuses the scheme with an error that quotes the whole address, password included.
    source = f"ftp://user:{PASSWORD}@127.0.0.1:9/a.png"
    assert image._download_and_validate_images([{"url": source}], str(tmp_path), logger) == []
    shown = "ftp://user:***@127.0.0.1:9/a.png"
    return [f"download error: {shown} err=No connection adapters were found for '{shown}'"], None


@pytest.mark.parametrize("write", [call_and_error_lines, crawler_error_line, image_cache_line])
def test_a_planted_password_reaches_no_sink(
    write: Callable[[Path], Written], sink_text, log_records, tmp_path
):
    starts, traceback_end = write(tmp_path)
    messages = [r["message"] for r in log_records]
    text = sink_text.getvalue()
    for start in starts:
        assert any(m.startswith(start) for m in messages), messages
        assert start in text
    if traceback_end is not None:
        assert "Traceback (most recent call last):" in text and traceback_end in text
    assert not [m for m in messages if PASSWORD in m]
    assert PASSWORD not in text
