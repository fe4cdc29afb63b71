from __future__ import annotations

from typing import Any

import pytest

from support.crawl import ListShop, PageFetcher, card, messages
from tarnwick.crawler.crawler import CODDetailCrawler, CrawlerContext, CrawlerResult
from tarnwick.llm.kestrum import PlanConfigCache
from tarnwick.llm.orchestrator import DetailConfig, ListConfig, PlanConfig
from tarnwick.types import CrawlOptions, CrawlTask

START = "http://127.0.0.1:9/shop/"
FULL_FALLBACK = PlanConfig(list=ListConfig(item_selector="a", fields=["title", "link"], item_limit=100))
MINIMAL_FALLBACK = PlanConfig(list=ListConfig(item_limit=100))
CARD_PLAN = PlanConfig(list=ListConfig(item_selector="div.card", fields=["title", "link"]))


class Planner:
    """Answers the planning call with a scripted answer and records its arguments."""

    def __init__(self, answer: Any = None) -> None:
        self.answer = {"plan_config": CARD_PLAN} if answer is None else answer
        self.calls: list[dict[str, Any]] = []

    def run_agent_with_tool_calls(self, **kwargs):
        self.calls.append(kwargs)
        return self.answer


@pytest.fixture
def cache(tmp_path):
    return PlanConfigCache(tmp_path / "plans")


def context(fetcher=None, shop=None, **kwargs):
    shop = shop or ListShop()
    return CrawlerContext(fetcher or PageFetcher(), None, None, shop.executor(), **kwargs)


def plan_from_html(ctx, html="<html></html>", task=None, page_limit=5, item_limit=100, state=None):
    task = task or CrawlTask(START, "collect lamps")
    return CODDetailCrawler()._plan_from_html(
        html, task, ctx, page_limit=page_limit, item_limit=item_limit, planning_state=state
    )


# --- plan acquisition --------------------------------------------------------------------------


def test_cache_hit_skips_the_planner(cache, log_records):
    cache.save("http://127.0.0.1:9/other", CARD_PLAN)
    planner = Planner()
    plan, list_schema, detail_schema = plan_from_html(context(orchestrator=planner, kestrum=cache))
    assert plan == CARD_PLAN and planner.calls == []
    assert list_schema == {"item_selector": "div.card", "fields": ["title", "link"]}
    assert detail_schema == {"fields": {}}
    assert "[Crawler] Loaded plan_config from cache" in messages(log_records, "INFO")


def test_planner_plan_is_saved_and_gets_the_page_summary(cache):
    planner = Planner()
    state = {"url": "http://127.0.0.1:9/shop/?from=dom", "title": "Lamps", "nodes": [{"tag": "div"}]}
    html = "x" * 25_000
    plan, _, _ = plan_from_html(context(orchestrator=planner, kestrum=cache), html=html, state=state)

    assert plan == CARD_PLAN and cache.load(START) == CARD_PLAN
    (call,) = planner.calls
    assert call["goal"] == "collect lamps" and call["planning_mode"] is True
    assert isinstance(call["ctx"], CrawlerContext)
    summary = call["page_summary"]
    assert list(summary) == ["title", "dom_for_planning", "sample_html", "url", "limits"]
    assert summary["dom_for_planning"] is state
    assert summary["sample_html"] == "x" * 10_000
    assert (summary["title"], summary["url"]) == ("Lamps", "http://127.0.0.1:9/shop/?from=dom")
    assert summary["limits"] == {"page_limit": 5, "item_limit": 100}


@pytest.mark.parametrize(
    "state",
    [
        pytest.param(None, id="none"),
        pytest.param({}, id="empty"),
        pytest.param({"title": ""}, id="blank-title"),
    ],
)
def test_minimal_planning_state(state):
    planner = Planner()
    plan_from_html(context(orchestrator=planner), html="", state=state)
    summary = planner.calls[0]["page_summary"]
    assert summary["title"] == "" and summary["url"] == START and summary["sample_html"] == ""
    if not state:
        assert summary["dom_for_planning"] == {"url": START, "title": "", "nodes": []}


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param({"plan_config": None}, id="none"),
        pytest.param({}, id="missing"),
        pytest.param({"plan_config": {}}, id="empty"),
    ],
)
def test_planner_without_plan_gives_saved_minimal_fallback(cache, answer):
    plan, list_schema, _ = plan_from_html(context(orchestrator=Planner(answer), kestrum=cache))
    assert plan == MINIMAL_FALLBACK and cache.load(START) == MINIMAL_FALLBACK
    assert list_schema == {"item_selector": None, "fields": []}


def test_force_refresh_removes_and_plans_again(cache):
    cache.save(START, MINIMAL_FALLBACK)
    planner = Planner()
    plan, _, _ = plan_from_html(context(orchestrator=planner, kestrum=cache, force_plan_refresh=True))
    assert plan == CARD_PLAN and len(planner.calls) == 1
    assert cache.load(START) == CARD_PLAN


def test_force_refresh_without_cache():
    planner = Planner()
    assert plan_from_html(context(orchestrator=planner, force_plan_refresh=True))[0] == CARD_PLAN


DISABLED = "[Crawler] LLM planning disabled by context/task, using fallback plan"


@pytest.mark.parametrize(
    ("ctx_allows", "options", "cached", "expected"),
    [
        pytest.param(False, CrawlOptions(), None, FULL_FALLBACK, id="context-off"),
        pytest.param(True, CrawlOptions(use_llm_planner=False), None, FULL_FALLBACK, id="task-off"),
        pytest.param(False, CrawlOptions(), CARD_PLAN, CARD_PLAN, id="context-off-cached"),
    ],
)
def test_planner_switched_off(cache, log_records, ctx_allows, options, cached, expected):
    if cached:
        cache.save(START, cached)
    planner = Planner()
    ctx = context(orchestrator=planner, kestrum=cache, use_llm_planner=ctx_allows)
    plan, _, _ = plan_from_html(ctx, task=CrawlTask(START, "goal", options))
    assert plan == expected and planner.calls == []
    assert cache.load(START) == expected
    assert DISABLED in messages(log_records, "INFO")


def test_no_planner_gives_saved_full_fallback(cache, log_records):
    plan, list_schema, _ = plan_from_html(context(kestrum=cache), item_limit=40.9)
    assert plan == PlanConfig(list=ListConfig(item_selector="a", fields=["title", "link"], item_limit=40))
    assert cache.load(START) == plan
    assert list_schema == {"item_selector": "a", "fields": ["title", "link"]}
    assert DISABLED not in messages(log_records)


class BareTask:
    url = START
    what = "goal"


def test_task_without_options_allows_the_planner():
    planner = Planner()
    plan_from_html(context(orchestrator=planner), task=BareTask())
    assert len(planner.calls) == 1


def test_task_options_that_fail_to_read_propagate():
    # Only a missing attribute falls back to the default, as getattr(task, "options", None) does.
    class BrokenOptions(BareTask):
        @property
        def options(self):
            raise RuntimeError("options unavailable")

    planner = Planner()
    with pytest.raises(RuntimeError, match="options unavailable"):
        plan_from_html(context(orchestrator=planner), task=BrokenOptions())
    assert planner.calls == []


@pytest.mark.parametrize(
    ("plan", "schema"),
    [
        pytest.param(PlanConfig(), {"item_selector": "a", "fields": []}, id="no-list"),
        pytest.param(
            PlanConfig(list=ListConfig(fields=None)), {"item_selector": None, "fields": []}, id="no-fields"
        ),
    ],
)
def test_schemas_of_odd_plans(plan, schema):
    assert plan_from_html(context(orchestrator=Planner({"plan_config": plan})))[1] == schema


@pytest.mark.parametrize(
    ("kwargs", "match"),
    [
        pytest.param({"html": None}, "html", id="html-none"),
        pytest.param({"page_limit": "5"}, "page_limit", id="page-limit-text"),
        pytest.param({"state": ["not", "a", "map"]}, "planning_state", id="state-list"),
    ],
)
def test_plan_argument_checks(kwargs, match):
    planner = Planner()
    with pytest.raises(TypeError, match=match):
        plan_from_html(context(orchestrator=planner), **kwargs)
    assert planner.calls == []


def test_planner_errors_propagate():
    class Broken:
        def run_agent_with_tool_calls(self, **kwargs):
            raise ConnectionError("model unreachable")

    with pytest.raises(ConnectionError):
        plan_from_html(context(orchestrator=Broken()))


# --- the run -----------------------------------------------------------------------------------


def crawl(ctx, task=None, page_limit=5, item_limit=100):
    return CODDetailCrawler().run(
        task or CrawlTask(START, "collect lamps"), page_limit=page_limit, item_limit=item_limit, ctx=ctx
    )


def test_run_opens_plans_reopens_and_collects(cache, open_waits, log_records):
    cache.save(START, CARD_PLAN)
    first_page = {"url": START, "title": "Lamps", "html": "<html>1</html>", "dom_serialized": None}
    fetcher = PageFetcher({START: first_page})
    shop = ListShop([card(0), card(1)])
    ctx = context(fetcher, shop, kestrum=cache)
    task = CrawlTask(START, "collect lamps")

    result = crawl(ctx, task)

    assert isinstance(result, CrawlerResult)
    assert result.first == first_page
    assert result.pages == [card(0), card(1)]
    assert result.plan == CARD_PLAN.to_dict()
    assert [r["name"] for r in result.report] == ["op_list_shallow"]
    assert list(result.extras) == ["schemas", "first_detail_dom_for_planning"]
    assert result.extras["schemas"] == {
        "list": {"item_selector": "div.card", "fields": ["title", "link"]},
        "detail": {"fields": {}},
    }
    # start page, re-open, then the first record's page for the planning DOM
    assert [url for url, _ in fetcher.opened] == [START, START, card(0)["link"]]
    assert all(options is task.options for _, options in fetcher.opened)
    assert result.extras["first_detail_dom_for_planning"] == {
        "url": card(0)["link"],
        "title": "",
        "nodes": [],
    }
    assert fetcher.closed == 1
    assert open_waits == [3, 3]

    info = messages(log_records, "INFO")
    for line in (
        f"[CODDetailCrawler] Starting crawl for URL: {START}",
        "[CODDetailCrawler] What to crawl: collect lamps",
        "[CODDetailCrawler] Page limit: 5, Item limit: 100",
        f"[Crawler] Opened first page: {START}",
        f"[Crawler] Generating plan from HTML... {START} Lamps",
        "[Crawler] Generated plan_config: strategy_type=list_only",
        "[CODDetailCrawler] Re-opening start URL for execution...",
        f"[CODDetailCrawler] Re-opened: {START}",
        "[Quillet] Sleep 3s after open for full rendering...",
        "[Crawler] Collected 2 items (list_only mode).",
        f"[Crawler] Building planning DOM for first child: {card(0)['link']}",
    ):
        assert line in info


def test_run_resolves_a_coroutine_task_and_reads_light_dom(open_waits):
    dom = {"url": START, "title": "From DOM", "nodes": [{"tag": "div"}]}
    fetcher = PageFetcher({START: {"url": START, "dom_serialized": dom}})
    planner = Planner()

    async def make_task():
        return CrawlTask(START, "async goal")

    crawl(context(fetcher, orchestrator=planner), make_task())
    call = planner.calls[0]
    assert call["goal"] == "async goal"
    assert call["page_summary"]["dom_for_planning"] is not None
    assert call["page_summary"]["dom_for_planning"] == dom
    assert call["page_summary"]["sample_html"] == ""  # the snapshot had no html


def test_run_without_url_or_title_gives_empty_planning_record(open_waits):
    fetcher = PageFetcher({START: {"html": "<p>"}})
    planner = Planner()
    crawl(context(fetcher, orchestrator=planner))
    assert planner.calls[0]["page_summary"]["dom_for_planning"] == {"url": "", "title": "", "nodes": []}


@pytest.mark.parametrize(
    ("plan", "scratch", "pages"),
    [
        pytest.param(
            PlanConfig(list=ListConfig(as_key="rows"), scratch_keys={"list_items": "kept"}),
            {"kept": [{"n": 1}, {"n": 2}]},
            [{"n": 1}, {"n": 2}],
            id="list-only-mapped-key",
        ),
        pytest.param(
            PlanConfig(list=ListConfig(as_key="rows"), scratch_keys="not a map"),
            {},
            [card(0)],
            id="list-only-as-key",
        ),
        pytest.param(
            PlanConfig(strategy_type="scrape", list=ListConfig()),
            {"child_pages": [{"n": 9}]},
            [],  # no step runs, so nothing reaches the run's fresh scratchpad
            id="unknown-type",
        ),
    ],
)
def test_pages_are_read_from_the_plans_key(cache, open_waits, monkeypatch, plan, scratch, pages):
    cache.save(START, plan)
    shop = ListShop([card(0)])
    original = shop.op_list

    def op_list(ctx, p):
        ctx.scratchpad.update(scratch)
        return original(ctx, p)

    monkeypatch.setattr(shop, "op_list", op_list)
    result = crawl(context(PageFetcher(), shop, kestrum=cache))
    assert result.pages == pages
    if plan.strategy_type == "scrape":
        assert result.report == [] and result.plan["strategy_type"] == "scrape"


def test_list_detail_run_reads_child_pages(cache, open_waits, log_records):
    plan = PlanConfig(strategy_type="list_detail", list=ListConfig(), detail=DetailConfig(), pagination=None)
    cache.save(START, plan)
    result = crawl(context(PageFetcher(), ListShop([card(0)]), kestrum=cache), page_limit=1)
    assert [r["name"] for r in result.report] == ["op_list_shallow", "op_visit_each"]
    assert result.pages == [{"url": "http://127.0.0.1:9/p/0", "html": "<p>detail</p>"}]
    assert "[Crawler] Collected 1 detail pages (list_detail mode)." in messages(log_records, "INFO")


@pytest.mark.parametrize(
    ("record", "opened"),
    [
        pytest.param(
            {"url": "", "href": "http://127.0.0.1:9/h", "link": "http://127.0.0.1:9/l"},
            "http://127.0.0.1:9/h",
            id="href",
        ),
        pytest.param({"url": None, "link": "http://127.0.0.1:9/l"}, "http://127.0.0.1:9/l", id="link"),
        pytest.param({"title": "no address"}, None, id="none"),
    ],
)
def test_first_record_address(cache, open_waits, record, opened):
    cache.save(START, CARD_PLAN)
    fetcher = PageFetcher()
    result = crawl(context(fetcher, ListShop([record]), kestrum=cache))
    extra = [url for url, _ in fetcher.opened[2:]]
    assert extra == ([opened] if opened else [])
    assert (result.extras["first_detail_dom_for_planning"] is None) == (opened is None)


@pytest.mark.parametrize(
    "address", ["file:///etc/passwd", "javascript:alert(1)", "chrome://settings", "/relative/p/1"]
)
def test_first_record_that_is_not_a_web_page_is_not_opened(cache, open_waits, log_records, address):
    cache.save(START, CARD_PLAN)
    fetcher = PageFetcher()
    result = crawl(context(fetcher, ListShop([{"link": address}]), kestrum=cache))
    assert [url for url, _ in fetcher.opened] == [START, START]
    assert result.extras["first_detail_dom_for_planning"] is None
    (warning,) = messages(log_records, "WARNING")
    assert warning.startswith("[Crawler] Skipping planning DOM") and address in warning
    assert fetcher.closed == 1


def test_failed_first_record_open_is_a_warning(cache, open_waits, log_records):
    cache.save(START, CARD_PLAN)
    fetcher = PageFetcher({card(0)["link"]: RuntimeError("CDP navigate 失败: boom")})
    result = crawl(context(fetcher, ListShop([card(0)]), kestrum=cache))
    assert result.extras["first_detail_dom_for_planning"] is None
    assert "[Crawler] Failed to build planning DOM: CDP navigate 失败: boom" in messages(
        log_records, "WARNING"
    )
    assert fetcher.closed == 1


def test_empty_pages_open_nothing_more(cache, open_waits):
    cache.save(START, CARD_PLAN)
    fetcher = PageFetcher()
    result = crawl(context(fetcher, ListShop([]), kestrum=cache))
    assert result.pages == [] and len(fetcher.opened) == 2
    assert result.extras["first_detail_dom_for_planning"] is None


def test_failures_leave_the_fetcher_open(open_waits):
    class Crawler(CODDetailCrawler):
        def _plan_from_html(self, *args, **kwargs):
            return CARD_PLAN, {}

    fetcher = PageFetcher()
    with pytest.raises(ValueError, match="3 values"):
        Crawler().run(CrawlTask(START), page_limit=1, item_limit=1, ctx=context(fetcher))
    assert fetcher.closed == 0

    fetcher = PageFetcher({START: ConnectionError("no route")})
    with pytest.raises(ConnectionError):
        crawl(context(fetcher))
    assert fetcher.closed == 0


def test_passwords_in_addresses_stay_out_of_the_log(open_waits, log_records):
    url = "http://buyer:hunter2@127.0.0.1:9/shop/?q=lamp"
    crawl(context(PageFetcher({url: {"url": url}})), CrawlTask(url))
    text = "\n".join(messages(log_records))
    assert "hunter2" not in text
    assert "[CODDetailCrawler] Starting crawl for URL: http://buyer:***@127.0.0.1:9/shop/?q=lamp" in text
