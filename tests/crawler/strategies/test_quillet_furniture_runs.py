"""The Amazon, JYSK, XXXLutz Austria, VIG Furniture and Venture Design strategies end to end through the
crawl service, over real Chromium and the page fetcher, on the fixture shops."""

from __future__ import annotations

import time

import pytest

from support.quillet import Scripted, lines
from support.sleeps import patch_sleep
from tarnwick.crawler.crawler import CrawlerService
from tarnwick.crawler.strategies import quillet
from tarnwick.crawler.wendle import Wendle
from tarnwick.types import CrawlOptions, CrawlTask

GOAL = "sofas"
REAL_SLEEP = time.sleep
AMAZON_NOTE = "pages 字段为亚马逊商品结构化数据，无需后续 parser"
CLASSES = {
    "amazon_quillet": "AmazonQuilletCrawler",
    "jysk_quillet": "JYSKQuilletCrawler",
    "xxxlutz_at_quillet": "XXXLutzATQuilletCrawler",
    "vigfurniture_quillet": "VigFurnitureQuilletCrawler",
    "venturedesign_quillet": "VentureDesignQuilletCrawler",
}
# the load-more click's script, and the fallback's, which looks only for links to another page
LUTZ_CLICK = "document.querySelector('a[data-purpose=\"listing.loadMore.next.button\"]')"
LUTZ_FALLBACK = '[href*="page="]'


@pytest.fixture
def waits(monkeypatch, crawl_ctx):
    """quillet's sleeps, recorded; pauses after clicks and pushes really wait 0.2 s, scroll pauses 0.05 s."""
    recorder = patch_sleep(monkeypatch, quillet)
    recorder.on_sleep = lambda seconds: REAL_SLEEP(min(seconds, 0.2 if seconds >= 2 else 0.05))
    return recorder


def wrap(crawl_ctx, **kwargs):
    """Puts a scripted wrapper between the run's fetcher and its adapter."""
    adapter = Scripted(crawl_ctx.fetcher.browser, **kwargs)
    crawl_ctx.fetcher = Wendle(adapter)
    return adapter


def run(ctx, name, path, site_server, **limits):
    task = CrawlTask(site_server.url(path), GOAL, CrawlOptions(need_dom=False))
    return CrawlerService(ctx).run(name, task, **{"page_limit": 5, "item_limit": 100, **limits})


def check_result(result, name, page_limit, item_limit, pages_crawled=None):
    plan = {"strategy": name, "page_limit": page_limit, "item_limit": item_limit}
    total = len(result.pages)
    if name == "amazon_quillet":
        report = {"pages_crawled": pages_crawled, "extracted_items": total}
        extras = {"strategy": name, "total_items": total, "note": AMAZON_NOTE}
    else:
        report = {"extracted_items": total}
        extras = {"strategy": name}
    for got, want in ((result.plan, plan), (result.report, report), (result.extras, extras)):
        assert got == want and list(got) == list(want)


def own_lines(log_records, name):
    prefix = f"[{CLASSES[name]}] "
    return [m for _, m in lines(log_records, "INFO") if m.startswith(prefix)]


def frame_lines(log_records, name, url, page_limit=5, item_limit=100):
    cls = CLASSES[name]
    shown = own_lines(log_records, name)
    assert shown[:3] == [
        f"[{cls}] Starting: {url}",
        f"[{cls}] Target: {GOAL}",
        f"[{cls}] Limits: page_limit={page_limit}, item_limit={item_limit}",
    ]
    assert shown[3].startswith(f"[{cls}] Opened page: {url} (html ")
    assert shown[-1] == f"[{cls}] Fetcher closed"
    return shown[4:-1]


def scrolls(wait_s, cycles=6):
    return [wait_s] * cycles


# --- Amazon -------------------------------------------------------------------------------------------------


def test_amazon_over_three_pages(crawl_ctx, site_server, waits, log_records, monkeypatch):
    real = quillet.extract_amazon_list_items

    def blank_later_asins(ctx, **kwargs):
        items = real(ctx, **kwargs)
        for record in items:
            if record["asin"].startswith("B0B"):
                record["asin"] = "  "  # keyed by the link; without a link the record is dropped
        return items

    monkeypatch.setattr(quillet, "extract_amazon_list_items", blank_later_asins)
    result = run(crawl_ctx, "amazon_quillet", "/quillet/amazon/", site_server)

    keys = [r["asin"].strip() or r["link"] for r in result.pages]
    assert keys == ["B0A1", "B0A2", "B0A4", site_server.url("/dp/B0B1?ref=sr_1"), "B0C1"]
    check_result(result, "amazon_quillet", 5, 100, pages_crawled=3)
    cls = "[AmazonQuilletCrawler] "
    assert frame_lines(log_records, "amazon_quillet", site_server.url("/quillet/amazon/")) == [
        cls + "Processing page 1",
        cls + "Page 1: found 3 items, added 3 new, total unique: 3",
        cls + "Trying next page...",
        cls + "Processing page 2",
        # the ASIN seen on page 1 is found again, not added; the record with neither key is dropped
        cls + "Page 2: found 3 items, added 1 new, total unique: 4",
        cls + "Trying next page...",
        cls + "Processing page 3",
        cls + "Page 3: found 1 items, added 1 new, total unique: 5",
        cls + "Trying next page...",
        cls + "Pagination stopped: disabled",
        cls + "Finished: 5 items from 3 pages",
    ]
    assert waits.calls == [10, *scrolls(1.2), 3.5, *scrolls(1.2), 3.5, *scrolls(1.2)]
    assert crawl_ctx.fetcher._opened is False


@pytest.mark.parametrize(
    ("limits", "asins", "pages_crawled", "clicks"),
    [
        pytest.param({"page_limit": 0}, [], 0, 0, id="page-limit-zero"),
        pytest.param({"item_limit": 0}, [], 0, 0, id="item-limit-zero"),
        # the limit is reached on page 1: no click
        pytest.param({"item_limit": 2}, ["B0A1", "B0A2"], 1, 0, id="item-limit-mid-page"),
        # one page read, its next link still clicked
        pytest.param({"page_limit": 1}, ["B0A1", "B0A2", "B0A4"], 1, 1, id="page-limit-one"),
    ],
)
def test_amazon_limits(crawl_ctx, site_server, waits, log_records, limits, asins, pages_crawled, clicks):
    result = run(crawl_ctx, "amazon_quillet", "/quillet/amazon/", site_server, **limits)
    assert [r["asin"] for r in result.pages] == asins
    check_result(
        result, "amazon_quillet", limits.get("page_limit", 5), limits.get("item_limit", 100), pages_crawled
    )
    assert waits.calls.count(3.5) == clicks
    assert own_lines(log_records, "amazon_quillet")[-2] == (
        f"[AmazonQuilletCrawler] Finished: {len(asins)} items from {pages_crawled} pages"
    )


# --- JYSK ---------------------------------------------------------------------------------------------------

JYSK_ALL = ["3600101", "3600102", "3600103", "3600104", "3600202", "3600301"]


@pytest.mark.parametrize(
    ("limits", "skus", "clicks"),
    [
        # the first page whole (a shared cover, an empty one); later a repeated and an empty cover dropped;
        # page 3's next link carries aria-disabled
        pytest.param({}, JYSK_ALL, 2, id="three-pages"),
        pytest.param({"page_limit": 0}, JYSK_ALL[:4], 0, id="page-limit-zero"),
        pytest.param({"page_limit": 1}, JYSK_ALL[:4], 0, id="page-limit-one"),
        pytest.param({"item_limit": 1}, JYSK_ALL[:1], 0, id="item-limit-one"),
        pytest.param({"item_limit": 5}, JYSK_ALL[:5], 1, id="item-limit-on-page-2"),
    ],
)
def test_jysk(crawl_ctx, site_server, waits, log_records, limits, skus, clicks):
    result = run(crawl_ctx, "jysk_quillet", "/quillet/jysk/", site_server, **limits)
    assert [r["sku"] for r in result.pages] == skus
    check_result(result, "jysk_quillet", limits.get("page_limit", 5), limits.get("item_limit", 100))
    url = site_server.url("/quillet/jysk/")
    assert (
        frame_lines(
            log_records, "jysk_quillet", url, limits.get("page_limit", 5), limits.get("item_limit", 100)
        )
        == []
    )  # the flow writes no lines of its own
    assert waits.calls[:7] == [10, *scrolls(1.5)]
    assert waits.calls.count(3.0) == clicks


def test_jysk_snapshot_failure_mid_run_closes_the_fetcher(crawl_ctx, site_server, waits, log_records):
    wrap(crawl_ctx, fail_snapshot_from=9)  # the open's snapshot, six of the first scroll, then the second
    with pytest.raises(RuntimeError, match="snapshot failed"):
        run(crawl_ctx, "jysk_quillet", "/quillet/jysk/", site_server)
    assert crawl_ctx.fetcher._opened is False
    assert own_lines(log_records, "jysk_quillet")[-1] == "[JYSKQuilletCrawler] Fetcher closed"


# --- XXXLutz Austria ----------------------------------------------------------------------------------------

LUTZ_ALL = ["A100", "A101", "A102", "B201", "C300"]


def lutz_ids(result):
    return [r["link"].rsplit("/", 1)[1].split("?")[0] for r in result.pages]


@pytest.mark.parametrize(
    ("path", "answers", "ids", "fallbacks"),
    [
        pytest.param("/quillet/xxxlutz/", {}, LUTZ_ALL, 1, id="by-click"),
        # the click script answers nothing: the fallback clicks the page= link instead
        pytest.param("/quillet/xxxlutz/", {LUTZ_CLICK: None}, LUTZ_ALL, 3, id="by-fallback"),
        # a load-more answer that is not a map is no click: the run keeps what it has
        pytest.param(
            "/quillet/xxxlutz/",
            {LUTZ_CLICK: None, LUTZ_FALLBACK: [{"success": True}]},
            LUTZ_ALL[:3],
            1,
            id="list-answer",
        ),
        pytest.param("/quillet/xxxlutz/?mode=nolink", {}, LUTZ_ALL[:3], 1, id="no-link"),
    ],
)
def test_xxxlutz(crawl_ctx, site_server, waits, log_records, path, answers, ids, fallbacks):
    adapter = wrap(crawl_ctx, answers=answers)
    result = run(crawl_ctx, "xxxlutz_at_quillet", path, site_server)
    assert lutz_ids(result) == ids
    assert result.pages[0]["product_id"] == "" and result.pages[1]["product_id"] == "A101"
    check_result(result, "xxxlutz_at_quillet", 5, 100)
    assert sum(LUTZ_FALLBACK in s for s in adapter.scripts) == fallbacks
    assert frame_lines(log_records, "xxxlutz_at_quillet", site_server.url(path)) == []
    assert crawl_ctx.fetcher._opened is False


# --- VIG Furniture ------------------------------------------------------------------------------------------

VIG_FIRST = ["501", "VG502", "503"]


def pushes(adapter):
    return [s.split("'")[3] for s in adapter.scripts if s.startswith("window.history.pushState(")]


@pytest.mark.parametrize(
    ("query", "limits", "ids", "pushed"),
    [
        # two show-more clicks, then the fallback every further iteration up to the page limit
        pytest.param("", {}, [*VIG_FIRST, "601", "701"], ["?p=2", "?p=3"], id="button-then-fallback"),
        # no button: the page loads the batch of every pushed p
        pytest.param(
            "?mode=pushed",
            {},
            [*VIG_FIRST, "601", "701"],
            ["?mode=pushed&p=2", "?mode=pushed&p=3", "?mode=pushed&p=4", "?mode=pushed&p=5"],
            id="pushed-address",
        ),
        # the page ignores the address: every iteration falls back, page_limit - 1 of them
        pytest.param(
            "?mode=ignore",
            {"page_limit": 4},
            VIG_FIRST,
            ["?mode=ignore&p=2", "?mode=ignore&p=3", "?mode=ignore&p=4"],
            id="ignored-address",
        ),
        pytest.param("?mode=ignore", {"page_limit": 1}, VIG_FIRST, [], id="page-limit-one"),
    ],
)
def test_vig(crawl_ctx, site_server, waits, log_records, query, limits, ids, pushed):
    adapter = wrap(crawl_ctx)
    result = run(crawl_ctx, "vigfurniture_quillet", "/quillet/vig/" + query, site_server, **limits)
    assert [r["item_id"] for r in result.pages] == ids
    check_result(result, "vigfurniture_quillet", limits.get("page_limit", 5), 100)
    assert pushes(adapter) == [site_server.url("/quillet/vig/" + p) for p in pushed]
    assert crawl_ctx.fetcher._opened is False


# --- Venture Design -----------------------------------------------------------------------------------------


def venture_ids(result):
    return [r["link"].rsplit("/", 1)[1] for r in result.pages]


@pytest.mark.parametrize(
    ("query", "limits", "ids", "pushed"),
    [
        # the first page grows on scroll to five articles; each pass that brings nothing new moves the
        # address on, and the page shows that page's articles
        pytest.param("", {}, ["11", "12", "14", "15", "21", "31"], [2, 3, 4, 5], id="scroll-then-address"),
        pytest.param(
            "?mode=ignore", {"page_limit": 3}, ["11", "12", "14", "15"], [2, 3], id="address-ignored"
        ),
        pytest.param("", {"page_limit": 1}, ["11", "12", "14", "15"], [], id="page-limit-one"),
        pytest.param("", {"item_limit": 0}, [], [], id="item-limit-zero"),
        # the limit is reached in the merge after the first address change
        pytest.param("", {"item_limit": 5}, ["11", "12", "14", "15", "21"], [2], id="item-limit-mid-merge"),
    ],
)
def test_venture(crawl_ctx, site_server, waits, log_records, query, limits, ids, pushed):
    adapter = wrap(crawl_ctx)
    result = run(crawl_ctx, "venturedesign_quillet", "/quillet/venture/" + query, site_server, **limits)
    assert venture_ids(result) == ids
    check_result(result, "venturedesign_quillet", limits.get("page_limit", 5), limits.get("item_limit", 100))
    sep = "&" if query else "?"
    assert pushes(adapter) == [site_server.url(f"/quillet/venture/{query}{sep}page={n}") for n in pushed]
    assert waits.calls[:2] == [10, 1.8]
    assert waits.calls.count(2.0) == len(pushed)
    assert crawl_ctx.fetcher._opened is False
