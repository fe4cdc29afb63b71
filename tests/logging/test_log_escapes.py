"""Log lines that quote caller or page text holding a code point UTF-8 cannot carry (a lone surrogate, as page
JSON yields one): a file sink writes every such line, with the code point as its backslash escape. Each case
writes its line and gives the line as it must stand in the file (or its start, when an error text follows)."""

from __future__ import annotations

import asyncio
from collections.abc import Callable

import pytest
from loguru import logger

from support.crawl import PageFetcher
from support.serp import APP_KEY, SECRET, TOKEN, SerpServer
from support.sleeps import patch_sleep
from tarnwick.actions.operators import drossel
from tarnwick.collector.config import ApiCredential, SearchSiteConfig
from tarnwick.collector.serp.jd import JDSearchClient
from tarnwick.crawler.crawler import CrawlerContext
from tarnwick.crawler.strategies import quillet
from tarnwick.logging.decorators import log_call
from tarnwick.logging.manager import configure_logging, get_logger
from tarnwick.types import CrawlOptions, CrawlTask

LAMP = "lamp \udc00"
LAMP_SHOWN = "lamp \\udc00"


def strategy_start(monkeypatch) -> str:
    patch_sleep(monkeypatch, quillet)
    url = "http://shop.test/search?q=lamp"
    ctx = CrawlerContext(PageFetcher({url: ConnectionError("offline")}), None, None, None)
    with pytest.raises(ConnectionError):
        quillet.XHSQuilletCrawler().run(
            CrawlTask(url, LAMP, CrawlOptions()), page_limit=1, item_limit=1, ctx=ctx
        )
    return f"[XHSQuilletCrawler] Target: {LAMP_SHOWN}"


def collector_query(monkeypatch) -> str:
    with SerpServer(SECRET) as serp:
        credential = ApiCredential(api_key=APP_KEY, secret_key=SECRET, token=TOKEN)
        client = JDSearchClient(SearchSiteConfig(base_url=serp.origin, credential=credential))
        # The query cannot go on the wire (that is the search's own failure); its error line quotes it.
        with pytest.raises(UnicodeEncodeError):
            asyncio.run(client.search(LAMP))
    return f"JD 搜索出错: query={LAMP_SHOWN}, error="


def decorator_call(monkeypatch) -> str:
    @log_call(LAMP)
    def lookup(**kw):
        return None

    lookup(q=1)
    return f"[CALL] {LAMP_SHOWN} args={{'q': 1}}"


def operator_start(monkeypatch) -> str:
    drossel.op_drossel(None, {"wait_ms": 0, "note": LAMP})
    return '[op_drossel] start params={"wait_ms": 0, "note": "' + LAMP_SHOWN + '"}'


@pytest.mark.parametrize("write", [strategy_start, collector_query, decorator_call, operator_start])
def test_every_line_reaches_a_file_sink_with_the_escape(
    write: Callable[[pytest.MonkeyPatch], str], monkeypatch, tmp_path, capsys
):
    path = tmp_path / "run.log"
    sink_id = logger.add(path, level="DEBUG", format="{message}")
    try:
        expected = write(monkeypatch)
    finally:
        logger.remove(sink_id)
    lines = path.read_text(encoding="utf-8").splitlines()
    assert any(line.startswith(expected) for line in lines), lines
    assert "Logging error" not in capsys.readouterr().err


def test_a_traceback_whose_error_text_utf8_cannot_carry_reaches_the_projects_file_sink(tmp_path, capsys):
    path = tmp_path / "run.log"
    configure_logging("DEBUG", str(path))
    try:
        try:
            raise ValueError("bad text \ud800")
        except ValueError:
            get_logger().exception("line A")
        get_logger().info("line B")
    finally:
        configure_logging()
    text = path.read_text(encoding="utf-8")
    assert "line A\nTraceback (most recent call last):" in text
    assert "ValueError: bad text \\ud800\n" in text and "line B" in text
    assert "Logging error" not in capsys.readouterr().err
