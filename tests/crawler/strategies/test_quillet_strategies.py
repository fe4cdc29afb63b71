"""The site strategies of JD, Taobao, Xiaohongshu and Douyin end to end through the crawl service (real
Chromium, page fetcher, executor and op_expand), and the frame around every strategy with a recording
fetcher."""

from __future__ import annotations

import asyncio
import time

import pytest

from support.crawl import PageFetcher
from support.quillet import lines
from support.sleeps import patch_sleep
from tarnwick.crawler.crawler import CrawlerContext, CrawlerResult, CrawlerService
from tarnwick.crawler.strategies import quillet
from tarnwick.types import CrawlOptions, CrawlTask

GOAL = "台灯 商品列表"
NOTES = {
    "jd_quillet": "pages 字段为京东商品结构化数据，无需后续 parser",
    "tb_quillet": "pages 字段为淘宝商品结构化数据，无需后续 parser",
    "xhs_quillet": "pages 字段为小红书笔记结构化数据，无需后续 parser",
    "dy_quillet": "pages 字段为抖音视频结构化数据，无需后续 parser",
}
EXPAND_PARAMS = {
    "scroll_repeat": 3,
    "max_try": 3,
    "load_more_selector": None,
    "wait_after_scroll": 5000,
    "initial_wait": 10,
    "no_growth_stop": 10,
    "growth_threshold": 1,
}
REAL_SLEEP = time.sleep


class Waits:
    """The sleeps of quillet, expand and drossel, recorded; each really waits up to 0.2 s for the page."""

    def __init__(self, monkeypatch) -> None:
        from tarnwick.actions.operators import drossel, expand

        self.quillet = patch_sleep(monkeypatch, quillet)
        self.expand = patch_sleep(monkeypatch, expand)
        self.drossel = patch_sleep(monkeypatch, drossel)
        for recorder in (self.quillet, self.expand, self.drossel):
            recorder.on_sleep = lambda seconds: REAL_SLEEP(min(seconds, 0.2))


@pytest.fixture
def waits(monkeypatch, crawl_ctx) -> Waits:
    return Waits(monkeypatch)


def run(ctx, name, path, site_server, **limits):
    task = CrawlTask(site_server.url(path), GOAL, CrawlOptions(need_dom=False))
    return CrawlerService(ctx).run(name, task, **{"page_limit": 5, "item_limit": 100, **limits})


def frame_lines(cls, name_word, url, page_limit=5, item_limit=100):
    return [
        f"[{cls}] Starting {name_word} quillet: {url}",
        f"[{cls}] Target: {GOAL}",
        f"[{cls}] Limits: page_limit={page_limit}, item_limit={item_limit}",
    ]


def body(log_records, cls):
    """The strategy's own info lines after the frame's opening ones."""
    own = [m for level, m in lines(log_records, "INFO") if m.startswith(f"[{cls}] ")]
    return own[4:]


def paged_body(cls, pages, stop=None):
    out = []
    total = 0
    for n, (found, added) in enumerate(pages, start=1):
        total += added
        out += [
            f"[{cls}] Processing page {n}",
            f"[{cls}] Page {n}: found {found} items, added {added} new, total unique: {total}",
        ]
        if stop == "limit" and n == len(pages):
            break
        out.append(f"[{cls}] Trying next page...")
    if stop == "no_more":
        out.append(f"[{cls}] No more pages")
    out += [f"[{cls}] Finished: {total} items from {len(pages)} pages", f"[{cls}] Fetcher closed"]
    return out


def paged_tables(name, page_limit, item_limit, pages_crawled, total):
    return (
        {"strategy": name, "page_limit": page_limit, "item_limit": item_limit},
        {"pages_crawled": pages_crawled, "extracted_items": total},
        {"strategy": name, "total_items": total, "note": NOTES[name]},
    )


def check_tables(result, expected):
    for got, want in zip((result.plan, result.report, result.extras), expected, strict=True):
        assert got == want and list(got) == list(want)


# --- JD and Taobao ------------------------------------------------------------------------------------------


def test_jd_over_three_pages(crawl_ctx, site_server, waits, log_records):
    result = run(crawl_ctx, "jd_quillet", "/quillet/jd/", site_server)

    assert isinstance(result, CrawlerResult)
    # page 1 grows on scroll; 1002 and 2002 have no cover; 1004 comes again on page 2
    assert [r["sku"] for r in result.pages] == ["1001", "1004", "1005", "1006", "2001", "2003", "3001"]
    assert result.pages[0]["jd_tags"] == ["京东物流 自营", "京东物流", "自营"]
    assert result.first["url"] == site_server.url("/quillet/jd/") and result.first["title"] == "京东 - 台灯"
    check_tables(result, paged_tables("jd_quillet", 5, 100, 3, 7))
    cls = "JDQuilletCrawler"
    info = [m for _, m in lines(log_records, "INFO") if m.startswith(f"[{cls}]")]
    assert info[:3] == frame_lines(cls, "JD", site_server.url("/quillet/jd/"))
    assert info[3].startswith(f"[{cls}] Opened page: {site_server.url('/quillet/jd/')} (html ")
    assert body(log_records, cls) == paged_body(cls, [(5, 4), (4, 2), (1, 1)], stop="no_more")
    assert ("WARNING", "[op_click_next_page_jd_tb] Failed: jd_disabled") in lines(log_records)
    # the open wait, then one pause after each of the two clicks that moved on
    assert waits.quillet.calls == [10, 3.0, 3.0]
    # op_expand on every page: its render wait, then 10 ms and three scrolls of 5 s
    assert waits.drossel.calls == [5.0] * 3
    assert waits.expand.calls == [0.01, 5.0, 5.0, 5.0] * 3
    assert crawl_ctx.fetcher._opened is False


@pytest.mark.parametrize(
    ("name", "path", "limits", "keys", "tables", "clicks", "pages", "stop"),
    [
        # the item limit is reached in the middle of page 2: the rest of that page is left, no click
        pytest.param(
            "tb_quillet",
            "/quillet/tb/",
            {"item_limit": 5},
            ["7001", "7002", None, "7005", "8001"],
            paged_tables("tb_quillet", 5, 5, 2, 5),
            1,
            [(4, 4), (4, 1)],
            "limit",
            id="item-limit",
        ),
        # the page limit allows one page, whose next click is still made
        pytest.param(
            "jd_quillet",
            "/quillet/jd/",
            {"page_limit": 1},
            ["1001", "1004", "1005", "1006"],
            paged_tables("jd_quillet", 1, 100, 1, 4),
            1,
            [(5, 4)],
            None,
            id="page-limit",
        ),
        # the control throws: the run ends with the records it has
        pytest.param(
            "jd_quillet",
            "/quillet/jd/?mode=throw",
            {},
            ["1001", "1004", "1005", "1006"],
            paged_tables("jd_quillet", 5, 100, 1, 4),
            0,
            [(5, 4)],
            "no_more",
            id="throwing-control",
        ),
        pytest.param(
            "jd_quillet",
            "/quillet/jd/",
            {"page_limit": 0},
            [],
            paged_tables("jd_quillet", 0, 100, 0, 0),
            0,
            [],
            None,
            id="page-limit-zero",
        ),
        pytest.param(
            "tb_quillet",
            "/quillet/tb/",
            {"item_limit": 0},
            [],
            paged_tables("tb_quillet", 5, 0, 0, 0),
            0,
            [],
            None,
            id="item-limit-zero",
        ),
        # the limits are truncated; the extractor examines only item_limit cards per page
        pytest.param(
            "jd_quillet",
            "/quillet/jd/",
            {"item_limit": 2.9, "page_limit": 2.2},
            ["1001", "1004"],
            paged_tables("jd_quillet", 2, 2, 2, 2),
            1,
            [(2, 1), (2, 1)],
            "limit",
            id="fractions",
        ),
    ],
)
def test_paged_stops(
    crawl_ctx, site_server, waits, log_records, name, path, limits, keys, tables, clicks, pages, stop
):
    result = run(crawl_ctx, name, path, site_server, **limits)
    key = "sku" if name == "jd_quillet" else "item_id"
    assert [r[key] for r in result.pages] == keys
    check_tables(result, tables)
    cls = "JDQuilletCrawler" if name == "jd_quillet" else "TBQuilletCrawler"
    assert body(log_records, cls) == paged_body(cls, pages, stop=stop)
    assert waits.quillet.calls == [10] + [3.0] * clicks
    assert len(waits.drossel.calls) == len(pages)  # one expansion per page read
    if stop == "no_more":
        assert ("WARNING", "[op_click_next_page_jd_tb] Failed: js_error") in lines(log_records)


@pytest.mark.parametrize("mode", ["", "?mode=swap"], ids=["navigating", "swapping-in-place"])
def test_taobao_over_three_pages(crawl_ctx, site_server, waits, log_records, mode):
    result = run(crawl_ctx, "tb_quillet", "/quillet/tb/" + mode, site_server)

    # 7004 has neither title nor cover; 7005 comes again on page 2; 8002 has no cover
    assert [r["item_id"] for r in result.pages] == ["7001", "7002", None, "7005", "8001", "8003", "9001"]
    assert [r["platform"] for r in result.pages] == ["taobao"] * 7
    check_tables(result, paged_tables("tb_quillet", 5, 100, 3, 7))
    cls = "TBQuilletCrawler"
    info = [m for _, m in lines(log_records, "INFO") if m.startswith(f"[{cls}]")]
    assert info[:3] == frame_lines(cls, "TB", site_server.url("/quillet/tb/" + mode))
    assert body(log_records, cls) == paged_body(cls, [(4, 4), (4, 2), (1, 1)], stop="no_more")
    assert ("WARNING", "[op_click_next_page_jd_tb] Failed: tb_disabled") in lines(log_records)
    assert waits.quillet.calls == [10, 3.0, 3.0]


@pytest.mark.parametrize("crawl_ctx", ["fennick"], indirect=True)
def test_jd_over_playwright(crawl_ctx, site_server, waits, log_records):
    result = run(crawl_ctx, "jd_quillet", "/quillet/jd/", site_server)
    assert [r["sku"] for r in result.pages] == ["1001", "1004", "1005", "1006", "2001", "2003", "3001"]
    check_tables(result, paged_tables("jd_quillet", 5, 100, 3, 7))
    assert "[JDQuilletCrawler] Fetcher closed" in [m for _, m in lines(log_records)]


# --- Xiaohongshu and Douyin ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "path", "field", "values"),
    [
        pytest.param(
            "xhs_quillet",
            "/quillet/xhs/",
            "title",
            ["宿舍台灯推荐", "占位封面的笔记", "作者主页", "滚动后出现的笔记"],
            id="xhs",
        ),
        pytest.param(
            "dy_quillet",
            "/quillet/dy/",
            "link",
            [
                "/video/7301",
                "/note/7302",
                "/video/7304",
                "https://www.douyin.example/video/7305",
                "/quillet/dy/video/7306",
            ],
            id="dy",
        ),
    ],
)
def test_single_page_after_one_expansion(
    crawl_ctx, site_server, waits, log_records, name, path, field, values
):
    result = run(crawl_ctx, name, path, site_server, page_limit=1, item_limit=50)

    got = [r[field] for r in result.pages]
    assert got == [site_server.url(v) if v.startswith("/") else v for v in values]
    steps = [{"name": "op_expand", "params": EXPAND_PARAMS}]
    assert result.plan == {"strategy": name, "page_limit": 1, "item_limit": 50, "expand_steps": steps}
    assert list(result.plan) == ["strategy", "page_limit", "item_limit", "expand_steps"]
    (report,) = result.report["expand"]
    assert report["name"] == "op_expand" and report["params"] == EXPAND_PARAMS
    assert report["result"]["scrolled"] == 3
    assert list(result.report) == ["expand", "extracted_items"] and result.report["extracted_items"] == len(
        values
    )
    check_tables(
        result,
        (result.plan, result.report, {"strategy": name, "total_items": len(values), "note": NOTES[name]}),
    )
    cls, word = ("XHSQuilletCrawler", "XHS") if name == "xhs_quillet" else ("DYQuilletCrawler", "DY")
    info = [m for _, m in lines(log_records, "INFO") if m.startswith(f"[{cls}]")]
    assert info[:3] == frame_lines(cls, word, site_server.url(path), 1, 50)
    assert body(log_records, cls) == [
        f"[{cls}] Expand (op_expand) finished",
        f"[{cls}] Extracted {len(values)} {word} items from list page",
        f"[{cls}] Fetcher closed",
    ]
    assert waits.quillet.calls == [10]


# --- the frame, with a recording fetcher --------------------------------------------------------------------


class Executor:
    def __init__(self, answer="expanded"):
        self.answer = answer
        self.calls = []

    def execute(self, steps, exec_ctx):
        self.calls.append((steps, exec_ctx))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def recording_ctx(fetcher, executor=None):
    return CrawlerContext(fetcher, None, None, executor or Executor())


@pytest.fixture
def open_wait(monkeypatch):
    return patch_sleep(monkeypatch, quillet)


def xhs(ctx, task, **limits):
    return quillet.XHSQuilletCrawler().run(task, **{"page_limit": 2, "item_limit": 10, "ctx": ctx, **limits})


def test_frame_with_a_recording_fetcher(open_wait, log_records):
    url = "http://user:secret@shop.test/search?q=lamp"
    fetcher = PageFetcher({url: {"title": "no address, no markup"}})
    executor = Executor()
    ctx = recording_ctx(fetcher, executor)

    async def later_task():
        return CrawlTask(url, "notes", CrawlOptions(need_html=False))

    result = xhs(ctx, later_task(), page_limit=2.9)

    assert fetcher.opened == [(url, CrawlOptions(need_html=False))] and fetcher.closed == 1
    assert result.first == {"title": "no address, no markup"}
    assert result.pages == [] and result.report == {"expand": "expanded", "extracted_items": 0}
    ((steps, exec_ctx),) = executor.calls
    assert steps == result.plan["expand_steps"] and steps[0]["params"]["scroll_repeat"] == 6
    assert exec_ctx.browser is fetcher.browser and exec_ctx.fetcher is fetcher
    assert exec_ctx.scratchpad["xhs_items"] is result.pages
    cls = "[XHSQuilletCrawler] "
    assert [m for _, m in lines(log_records) if m.startswith(cls)] == [
        cls + "Starting XHS quillet: http://user:***@shop.test/search?q=lamp",
        cls + "Target: notes",
        cls + "Limits: page_limit=2, item_limit=10",
        cls + "Opened page:  (html 0 bytes)",
        cls + "Expand (op_expand) finished",
        cls + "Extracted 0 XHS items from list page",
        cls + "Fetcher closed",
    ]
    assert open_wait.calls == [10]


def test_a_failing_close_is_reported(open_wait, log_records):
    fetcher = PageFetcher()

    def close():
        fetcher.closed += 1
        raise OSError("browser already gone")

    fetcher.close = close
    result = xhs(recording_ctx(fetcher), CrawlTask("http://shop.test/", "notes"))
    assert isinstance(result, CrawlerResult) and fetcher.closed == 1
    assert lines(log_records)[-1] == (
        "WARNING",
        "[XHSQuilletCrawler] Error closing fetcher: browser already gone",
    )


@pytest.mark.parametrize(
    ("where", "error"),
    [
        pytest.param("open", RuntimeError("CDP navigate 失败: net::ERR_CONNECTION_REFUSED"), id="open"),
        pytest.param("body", ValueError("executor broke"), id="body"),
    ],
)
def test_a_failed_run_still_closes(open_wait, log_records, where, error):
    fetcher = PageFetcher({"http://shop.test/": error} if where == "open" else None)
    ctx = recording_ctx(fetcher, Executor(error if where == "body" else "ok"))
    with pytest.raises(type(error), match=str(error)):
        xhs(ctx, CrawlTask("http://shop.test/", "notes"))
    assert fetcher.closed == 1
    assert lines(log_records)[-1] == ("INFO", "[XHSQuilletCrawler] Fetcher closed")
    assert open_wait.calls == ([] if where == "open" else [10])


def test_an_interrupt_in_the_close_goes_through(open_wait):
    fetcher = PageFetcher()

    def close():
        raise KeyboardInterrupt

    fetcher.close = close
    with pytest.raises(KeyboardInterrupt):
        xhs(recording_ctx(fetcher), CrawlTask("http://shop.test/", "notes"))


def test_failed_open_with_the_real_fetcher(crawl_ctx, site_server, waits, log_records):
    from support.chromium import free_port

    closed_port = f"http://127.0.0.1:{free_port()}/"
    with pytest.raises(RuntimeError, match="navigate"):
        CrawlerService(crawl_ctx).run("jd_quillet", CrawlTask(closed_port, GOAL), page_limit=1, item_limit=1)
    assert crawl_ctx.fetcher._opened is False
    assert lines(log_records)[-1] == ("INFO", "[JDQuilletCrawler] Fetcher closed")
    assert waits.quillet.calls == []


# --- bad input and the declared strategies ------------------------------------------------------------------

ALL_CLASSES = [
    quillet.JDQuilletCrawler,
    quillet.TBQuilletCrawler,
    quillet.XHSQuilletCrawler,
    quillet.DYQuilletCrawler,
    quillet.AmazonQuilletCrawler,
    quillet.JYSKQuilletCrawler,
    quillet.XXXLutzATQuilletCrawler,
    quillet.VigFurnitureQuilletCrawler,
    quillet.VentureDesignQuilletCrawler,
]
NAMES = [
    "jd_quillet",
    "tb_quillet",
    "xhs_quillet",
    "dy_quillet",
    "amazon_quillet",
    "jysk_quillet",
    "xxxlutz_at_quillet",
    "vigfurniture_quillet",
    "venturedesign_quillet",
]


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=NAMES)
@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda s, t, c: s.run(t, page_limit="3", item_limit=5, ctx=c), "page_limit must be int, not str"),
        (
            lambda s, t, c: s.run(t, page_limit=3, item_limit=None, ctx=c),
            "item_limit must be int, not NoneType",
        ),
        (lambda s, t, c: s.run(t, 3, item_limit=5, ctx=c), "incompatible function arguments"),
        (
            lambda s, t, c: s.run(t, page_limit=3, item_limit=5, ctx=c, extra=1),
            "incompatible function arguments",
        ),
        (lambda s, t, c: s.run(t, page_limit=3, item_limit=5), "incompatible function arguments"),
    ],
    ids=["page-limit-text", "item-limit-none", "limit-by-position", "unknown-keyword", "no-ctx"],
)
def test_bad_run_arguments_touch_nothing(open_wait, log_records, cls, call, match):
    fetcher = PageFetcher()
    with pytest.raises(TypeError, match=match):
        call(cls(), CrawlTask("http://shop.test/"), recording_ctx(fetcher))
    assert fetcher.opened == [] and fetcher.closed == 0 and log_records == []


def test_the_nine_classes_are_registered_by_name(crawl_ctx):
    service = CrawlerService(crawl_ctx)
    for cls, name in zip(ALL_CLASSES, NAMES, strict=True):
        assert cls.name == name and type(service.registry.get(name)) is cls
        assert cls.__bases__ == (quillet.CrawlerStrategy,) and isinstance(cls(), quillet.CrawlerStrategy)


def test_a_coroutine_task_is_awaited_on_a_fresh_loop(open_wait):
    async def task():
        assert asyncio.get_running_loop() is not None
        return CrawlTask("http://shop.test/")

    fetcher = PageFetcher()
    quillet.JDQuilletCrawler().run(task(), page_limit=0, item_limit=10, ctx=recording_ctx(fetcher))
    assert fetcher.opened[0][0] == "http://shop.test/"
