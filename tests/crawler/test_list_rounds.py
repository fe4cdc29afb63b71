from __future__ import annotations

from types import SimpleNamespace

import pytest

from support.crawl import ListShop, card, messages
from tarnwick.actions.base import ExecContext
from tarnwick.crawler.crawler import (
    CODDetailCrawler,
    CrawlerContext,
    _build_paginate_step_params,
    _dedupe_items,
)
from tarnwick.llm.orchestrator import DetailConfig, ListConfig, PaginationConfig, PlanConfig

PAGED = PlanConfig(
    list=ListConfig(item_selector="div.card", fields=["title", "link"]), pagination=PaginationConfig()
)


def cards(start, stop):
    return [card(i) for i in range(start, stop)]


def run_list_only(shop, plan=PAGED, page_limit=5, item_limit=100):
    exec_ctx = ExecContext(browser=None, fetcher=None)
    ctx = CrawlerContext(None, None, None, shop.executor())
    reports = CODDetailCrawler()._execute_list_only(plan, page_limit, item_limit, ctx, exec_ctx)
    return reports, exec_ctx.scratchpad


STOPS = {
    "growth": "[Crawler] Early stop: no growth detected (list_only)",
    "items": "[Crawler] Item limit reached (list_only)",
    "pages": "[Crawler] Page limit reached (list_only)",
    "pagination": "[Crawler] Pagination disabled, stopping (list_only)",
}


@pytest.mark.parametrize(
    ("batches", "plan", "page_limit", "item_limit", "rounds", "stop"),
    [
        pytest.param([cards(0, 3)], PAGED, 1, 100, 1, "pages", id="page-limit-1"),
        pytest.param([cards(0, 3)], PAGED, 0, 100, 1, "pages", id="page-limit-0"),
        pytest.param([cards(0, 3)], PAGED, -4, 100, 1, "pages", id="page-limit-negative"),
        pytest.param([cards(0, 2), cards(2, 4), cards(4, 6)], PAGED, 3, 0, 3, "pages", id="steady-growth"),
        pytest.param([cards(0, 3), [], [], []], PAGED, 10, 100, 4, "growth", id="no-growth-rounds-2-to-4"),
        pytest.param(
            [cards(0, 1), [], [], cards(1, 2), [], [], []], PAGED, 10, 100, 7, "growth", id="growth-resets"
        ),
        pytest.param([cards(0, 12)], PAGED, 5, 10, 1, "items", id="item-limit"),
        pytest.param(
            [cards(0, 3)], PlanConfig(list=ListConfig()), 5, 100, 1, "pagination", id="no-pagination"
        ),
        pytest.param(
            [cards(0, 3)],
            PlanConfig(list=ListConfig(), pagination=PaginationConfig(enabled=False)),
            5,
            100,
            1,
            "pagination",
            id="pagination-off",
        ),
        pytest.param(
            [cards(0, 3), cards(0, 3), cards(0, 3), cards(0, 3)],
            PAGED,
            10,
            100,
            4,
            "growth",
            id="repeats-only",
        ),
    ],
)
def test_rounds_and_stop_reasons(log_records, batches, plan, page_limit, item_limit, rounds, stop):
    shop = ListShop(*batches)
    reports, scratchpad = run_list_only(shop, plan, page_limit, item_limit)

    assert len(shop.list_calls) == rounds
    assert len(shop.page_calls) == rounds - 1
    names = [r["name"] for r in reports]
    assert names == ["op_list_shallow", "op_paginate"] * (rounds - 1) + ["op_list_shallow"]
    info = messages(log_records, "INFO")
    assert [m for m in info if m in STOPS.values()] == [STOPS[stop]]
    assert info[-2] == f"[Crawler] list_only round {rounds}: {len(scratchpad['list_items'])} items (deduped)"
    assert [c["append"] for c in shop.list_calls] == [False] + [True] * (rounds - 1)


def test_records_are_deduplicated_across_rounds():
    shop = ListShop(cards(0, 3), cards(2, 5), [card(0, title="again"), card(9)])
    _, scratchpad = run_list_only(shop, page_limit=3)
    assert [r["index"] for r in scratchpad["list_items"]] == [0, 1, 2, 3, 4, 9]


def test_item_limit_keeps_every_record():
    shop = ListShop(cards(0, 12))
    _, scratchpad = run_list_only(shop, item_limit=10)
    assert len(scratchpad["list_items"]) == 12


@pytest.mark.parametrize(
    ("list_limit", "item_limit", "sent"),
    [
        pytest.param(None, 30, 30, id="run-limit"),
        pytest.param(None, 0, 100, id="no-limit"),
        pytest.param(7, 30, 7, id="plan-limit-wins"),
    ],
)
def test_list_step_record(list_limit, item_limit, sent):
    shop = ListShop(cards(0, 1))
    plan = PlanConfig(list=ListConfig(item_selector="li", fields=["t"], item_limit=list_limit, as_key="rows"))
    reports, scratchpad = run_list_only(shop, plan, 1, item_limit)
    assert reports[0]["params"] == {
        "item_selector": "li",
        "fields": ["t"],
        "item_limit": sent,
        "as": "rows",
        "append": False,
        "verify_only": False,
    }
    assert list(reports[0]["params"]) == [
        "item_selector",
        "fields",
        "item_limit",
        "as",
        "append",
        "verify_only",
    ]
    assert scratchpad["rows"] == cards(0, 1)


def test_pagination_step_name_and_params():
    shop = ListShop(cards(0, 1), cards(1, 2))
    plan = PlanConfig(list=ListConfig(), pagination=PaginationConfig(operator=None, next_selector="a.next"))
    run_list_only(shop, plan, 2)
    assert shop.page_calls == [{"mode": "auto", "next_selector": "a.next", "click_next_selector": "a.next"}]

    shop = ListShop(cards(0, 1), cards(1, 2))
    plan = PlanConfig(list=ListConfig(), pagination=PaginationConfig(operator="op_click_next"))
    reports, _ = run_list_only(shop, plan, 2)
    assert reports[1]["name"] == "op_click_next"


def test_limits_must_be_numbers():
    with pytest.raises(TypeError, match="page_limit"):
        run_list_only(ListShop(), page_limit="3")
    with pytest.raises(TypeError, match="item_limit"):
        run_list_only(ListShop(), item_limit=None)


@pytest.mark.parametrize(
    ("items", "expected"),
    [
        pytest.param(
            [{"url": "a"}, {"url": "a", "title": "x"}, {"link": "a"}],
            [{"url": "a"}, {"link": "a"}],
            id="field-in-key",
        ),
        pytest.param(
            [{"t": 1, "p": 2}, {"p": 2, "t": 1}, {"t": 1, "p": 3}],
            [{"t": 1, "p": 2}, {"t": 1, "p": 3}],
            id="content",
        ),
        pytest.param(
            [{"url": "", "link": "x"}, {"url": "", "link": "y"}, {"link": "x"}],
            [{"url": "", "link": "x"}, {"url": "", "link": "y"}],
            id="empty-url-skipped",
        ),
        pytest.param(["same", "same", 3, 3], ["same", "same", 3, 3], id="non-maps-kept"),
        pytest.param([{"t": "标题"}, {"t": "标题"}], [{"t": "标题"}], id="non-ascii"),
        pytest.param(
            [{"link": "x\ud800"}, {"link": "x\ud800"}, {"t": "\udc80"}, {"t": "\udc80"}],
            [{"link": "x\ud800"}, {"t": "\udc80"}],
            id="lone-surrogates",
        ),
        pytest.param([{"o": object()}, {"o": 1}, {"o": 1}], None, id="unserialisable"),
    ],
)
def test_dedupe_items(items, expected):
    out = _dedupe_items(items)
    if expected is None:
        assert len(out) == 2 and out[0] is items[0]
    else:
        assert out == expected


def test_dedupe_items_false_values_and_key_fields():
    assert _dedupe_items(None) is None
    empty: list = []
    assert _dedupe_items(empty) is empty
    assert _dedupe_items([{"sku": 1, "u": 1}, {"sku": 1, "u": 2}], ("sku",)) == [{"sku": 1, "u": 1}]


def section(**kwargs):
    return PlanConfig(list=ListConfig(), pagination=PaginationConfig(**kwargs))


@pytest.mark.parametrize(
    ("plan", "expected"),
    [
        pytest.param(
            section(mode=None, strategy="click_next", next_selector="a.n", params={"max_try": 3}),
            [
                ("mode", "click_next"),
                ("max_try", 3),
                ("next_selector", "a.n"),
                ("click_next_selector", "a.n"),
            ],
            id="strategy-and-aliases",
        ),
        pytest.param(
            section(next_selector="S2", params={"next_selector": "S1"}),
            [("mode", "auto"), ("next_selector", "S1"), ("click_next_selector", "S2")],
            id="params-win",
        ),
        pytest.param(
            section(mode="auto", params={"mode": "url_param"}), [("mode", "url_param")], id="params-mode"
        ),
        pytest.param(
            section(click_load_more_selector="M", load_more_selector=""),
            [("mode", "auto"), ("load_more_selector", "M"), ("click_load_more_selector", "M")],
            id="load-more-alias",
        ),
        pytest.param(
            section(url_step=0, drossel=False, scroll_repeat=None, url_param="page"),
            [("mode", "auto"), ("url_param", "page"), ("url_step", 0), ("drossel", False)],
            id="pass-through",
        ),
        pytest.param(PlanConfig(list=ListConfig()), None, id="no-section"),
    ],
)
def test_build_paginate_step_params(plan, expected):
    params = _build_paginate_step_params(plan)
    if expected is None:
        assert params is None
        return
    assert list(params.items()) == expected
    if plan.pagination.params:
        assert params is not plan.pagination.params


def run_list_detail(shop, plan, page_limit=5, item_limit=100):
    exec_ctx = ExecContext(browser=None, fetcher=None)
    ctx = CrawlerContext(None, None, None, shop.executor())
    reports = CODDetailCrawler()._execute_list_detail(plan, page_limit, item_limit, ctx, exec_ctx)
    return reports, exec_ctx.scratchpad


DETAILED = PlanConfig(
    strategy_type="list_detail",
    list=ListConfig(item_selector="div.card"),
    pagination=PaginationConfig(mode="auto", params={"mode": "url_param"}),
    detail=DetailConfig(),
)


def test_list_detail_rounds_then_one_detail_step():
    shop = ListShop(cards(0, 2), cards(2, 4))
    reports, scratchpad = run_list_detail(shop, DETAILED, page_limit=2, item_limit=0)
    assert [r["name"] for r in reports] == [
        "op_list_shallow",
        "op_paginate",
        "op_list_shallow",
        "op_paginate",
        "op_visit_each",
    ]
    assert shop.list_calls[0]["item_limit"] == 200
    assert shop.page_calls[0] == {"mode": "url_param", "next_selector": None}
    assert shop.detail_calls == [{"from": "list_items", "limit": 100, "need_html": True, "as": "child_pages"}]
    assert len(scratchpad["child_pages"]) == 1


def test_list_detail_keys_and_params():
    plan = PlanConfig(
        strategy_type="list_detail",
        list=ListConfig(),
        detail=DetailConfig(from_key="links", params={"limit": 5, "wait": "load"}),
        scratch_keys={"child_pages": "details"},
    )
    shop = ListShop(cards(0, 25))
    reports, _ = run_list_detail(shop, plan, page_limit=1, item_limit=20)
    assert list(shop.detail_calls[0].items()) == [
        ("from", "links"),
        ("limit", 5),
        ("need_html", True),
        ("as", "details"),
        ("wait", "load"),
    ]
    assert [r["name"] for r in reports] == ["op_list_shallow", "op_visit_each"]


def test_list_detail_negative_page_limit_runs_only_the_detail_step():
    shop = ListShop(cards(0, 2))
    reports, _ = run_list_detail(shop, DETAILED, page_limit=-1)
    assert [r["name"] for r in reports] == ["op_visit_each"]


def test_list_detail_refuses_params_that_are_not_maps():
    plan = PlanConfig(strategy_type="list_detail", list=ListConfig(), detail=DetailConfig(params=None))
    with pytest.raises(TypeError, match="detail params"):
        run_list_detail(ListShop(cards(0, 1)), plan, page_limit=1)


def test_list_detail_reads_only_the_plan_attributes_it_needs():
    # A plan with only what the list-to-detail rounds read: its list has no item limit and it has no
    # scratch keys. The same records on both pages are kept twice and count towards the item limit.
    plan = SimpleNamespace(
        list=SimpleNamespace(as_key="rows", operator="op_list_shallow", item_selector="li", fields=["title"]),
        pagination=SimpleNamespace(
            enabled=True, operator="op_click_next", mode="click_next", next_selector="a.next", params={}
        ),
        detail=SimpleNamespace(operator="op_visit_each", from_key="", params={}),
    )
    shop = ListShop(cards(0, 2), cards(0, 2))
    reports, scratchpad = run_list_detail(shop, plan, page_limit=2, item_limit=4)
    assert [r["name"] for r in reports] == [
        "op_list_shallow",
        "op_click_next",
        "op_list_shallow",
        "op_visit_each",
    ]
    assert [call["item_limit"] for call in shop.list_calls] == [4, 4]
    assert shop.page_calls == [{"mode": "click_next", "next_selector": "a.next"}]
    assert len(scratchpad["rows"]) == 4
    assert shop.detail_calls == [{"from": "rows", "limit": 4, "need_html": True, "as": "child_pages"}]
