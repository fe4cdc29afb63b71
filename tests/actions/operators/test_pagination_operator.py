"""op_paginate on the fixture shops: pages reached, the success judgement, stop reasons, its record."""

from __future__ import annotations

import pytest

from support.paging import FailingBrowser, card_titles, messages, read_counter
from support.sleeps import patch_sleep
from tarnwick.actions.base import ActionSpec, ExecContext
from tarnwick.actions.executor import ActionExecutor
from tarnwick.actions.operators import drossel, pagination
from tarnwick.actions.registry import ActionRegistry

# No render waits and no pauses between scroll steps: the tests wait only for what they cause.
QUIET = {"drossel": False, "wait_after_scroll": 0}

RESULT_KEYS = [
    "success",
    "strategy",
    "url_changed",
    "content_changed",
    "clicks",
    "scrolled",
    "nodes_before",
    "nodes_after",
    "nodes_delta",
    "nodes_added",
    "stopped_reason",
    "diagnostic",
]


def paginate(ctx: ExecContext, **params) -> dict:
    result = pagination.op_paginate(ctx, {**QUIET, **params})
    assert list(result) == RESULT_KEYS
    assert result["nodes_delta"] == result["nodes_after"] - result["nodes_before"]
    assert result["nodes_added"] == max(0, result["nodes_delta"])
    return result


@pytest.mark.parametrize(
    ("path", "params", "strategy", "clicks", "landed"),
    [
        ("paged.html", {"mode": "url_param"}, "url_param", 0, "paged.html?page=2"),
        ("paged-p.html?p=1", {"mode": "  URL_PARAM "}, "url_param", 0, "paged-p.html?p=2"),
        ("paged.html", {"strategy": "click_next"}, "click_next", 1, "paged.html?page=2"),
        (
            "paged.html",
            {"mode": "", "strategy": "click_next", "next_selector": "a.next"},
            "click_next",
            1,
            "paged.html?page=2",
        ),
        ("decoys.html", {}, "click_next", 1, "decoys.html?page=2"),
        (
            "paged.html",
            {"url_param": "page", "next_selector": "#next", "load_more_selector": "#next"},
            "url_param",
            0,
            "paged.html?page=2",
        ),
        (
            "template/page-1.html",
            {"url_next_template": "/pagination/template/page-{page}.html"},
            "url_param",
            0,
            "template/page-2.html",
        ),
    ],
    ids=[
        "url-param",
        "mode-normalised",
        "strategy-key",
        "empty-mode-falls-to-strategy",
        "auto-keyword-search",
        "auto-url-param-never-clicks",
        "auto-template",
    ],
)
def test_paginate_reaches_the_next_page(
    shop, dorvane, site_server, navigating, path, params, strategy, clicks, landed
):
    ctx = shop(path)
    result = paginate(ctx, **params)
    assert dorvane.current_url() == site_server.url("pagination/" + landed)
    assert (result["success"], result["strategy"], result["clicks"]) == (True, strategy, clicks)
    assert (result["url_changed"], result["stopped_reason"]) == (True, "success")
    assert result["scrolled"] >= 2


def test_paginate_walks_every_page_then_stops_at_the_disabled_control(shop, dorvane, navigating):
    ctx = shop("paged-p.html")
    pages = [card_titles(dorvane)]
    while (result := paginate(ctx, mode="click_next"))["success"]:
        pages.append(card_titles(dorvane))
    assert pages == [
        ["Item 1-1", "Item 1-2", "Item 1-3", "Item 1-4"],
        ["Item 2-1", "Item 2-2", "Item 2-3", "Item 2-4"],
        ["Item 3-1", "Item 3-2"],
    ]
    assert result == {
        **result,
        "strategy": "click_next",
        "clicks": 0,
        "url_changed": False,
        "content_changed": False,
        "stopped_reason": "disabled",
        "diagnostic": "下一页按钮已禁用: Next",
    }
    assert navigating.calls == [2.0, 2.0]  # no wait after the disabled control


def test_paginate_judges_an_in_place_swap_by_the_page_not_by_the_click(shop, dorvane, sleeps, log_records):
    ctx = shop("swap.html")
    first = paginate(ctx, mode="click_next", wait_after_click=0)
    # Same number of cards and the same height: the click worked, but nothing measurable changed.
    assert (first["success"], first["stopped_reason"], first["clicks"]) == (False, "no_change", 1)
    assert first["diagnostic"] == "点击下一页成功: Next（操作成功执行，但 URL 未变化且节点数无增长）"
    assert card_titles(dorvane)[0] == "Item 2-1" and read_counter(dorvane) == 2

    second = paginate(ctx, mode="click_next", wait_after_click=0)
    assert (second["success"], second["stopped_reason"], second["url_changed"]) == (True, "success", False)
    assert (second["content_changed"], second["nodes_delta"], second["nodes_added"]) == (True, -6, 0)
    assert second["diagnostic"] == "点击下一页成功: Next"
    assert read_counter(dorvane) == 3

    third = paginate(ctx, mode="click_next")
    assert (third["success"], third["stopped_reason"], read_counter(dorvane)) == (False, "disabled", 3)

    summaries = messages(log_records, "[op_paginate] ✓") + messages(log_records, "[op_paginate] ✗")
    n = second["nodes_before"]
    assert (
        f"[op_paginate] ✓ Success | strategy=click_next | nodes: {n}→{n - 6}(+0) | url_changed=False "
        "content_changed=True | reason=success diag=点击下一页成功: Next" in summaries
    )
    assert [r["level"].name for r in log_records if r["message"].startswith("[op_paginate] ✗")] == [
        "WARNING"
    ] * 2


def test_paginate_reports_a_control_text_with_a_broken_character(shop, dorvane, sleeps, log_records):
    ctx = shop("plain.html")
    # Script-cut text can end in half a surrogate pair; the click happened, so a result must come back.
    dorvane.eval_js(
        "(() => { const b = document.createElement('button'); b.textContent = 'Next \\ud83d';"
        " b.onclick = () => document.body.append(document.createElement('p')); document.body.prepend(b); })()"
    )
    result = paginate(ctx, mode="click_next", wait_after_click=0)
    assert (result["success"], result["clicks"], result["nodes_added"]) == (True, 1, 1)
    assert result["diagnostic"] == "点击下一页成功: Next \\ud83d"
    assert messages(log_records, "[op_paginate] ✓ Success")[0].endswith("diag=点击下一页成功: Next \\ud83d")


@pytest.mark.parametrize(
    ("params", "cards", "clicks", "reason"),
    [
        (
            {"mode": "click_load_more", "load_more_selector": "button.load-more", "max_try": 1},
            8,
            1,
            "success",
        ),
        (
            {"next_selector": "#no-such-control", "click_load_more_selector": "button.load-more"},
            10,
            2,
            "success",
        ),
        ({}, 8, 1, "success"),
    ],
    ids=["load-more", "auto-falls-back-to-load-more", "auto-keyword-finds-load-more"],
)
def test_paginate_loads_more_in_place(shop, dorvane, sleeps, params, cards, clicks, reason):
    ctx = shop("load-more.html")
    result = paginate(ctx, wait_after_click=0, **params)
    assert len(card_titles(dorvane)) == cards
    assert (result["success"], result["clicks"], result["stopped_reason"]) == (True, clicks, reason)
    assert (result["url_changed"], result["content_changed"]) == (False, True)
    assert result["nodes_added"] > 0
    expected = "click_next" if not params else "click_load_more"
    assert result["strategy"] == expected


def test_paginate_auto_does_not_fall_back_after_a_failed_click(shop, dorvane, sleeps):
    ctx = shop("load-more.html")
    dorvane.eval_js(
        "(() => { const b = document.createElement('button'); b.textContent = 'Next';"
        " b.click = b.dispatchEvent = () => { throw new Error('no'); }; document.body.prepend(b); })()"
    )
    result = paginate(ctx, click_load_more_selector="button.load-more")
    assert (result["strategy"], result["stopped_reason"], result["success"]) == (
        "click_next",
        "click_failed",
        False,
    )
    assert len(card_titles(dorvane)) == 4


@pytest.mark.parametrize(
    ("path", "params", "success", "strategy", "reason", "diagnostic"),
    [
        ("plain.html", {"mode": "bogus"}, False, "bogus", "invalid_strategy", "未知策略: bogus"),
        ("plain.html", {"mode": "   "}, False, "auto", "invalid_strategy", "未知策略: "),
        ("plain.html", {"mode": "click_next"}, False, "click_next", "not_found", "未找到下一页按钮"),
        (
            "plain.html",
            {"mode": "click_load_more"},
            False,
            "click_load_more",
            "no_selector",
            "未提供 load_more_selector / click_load_more_selector",
        ),
        (
            "plain.html",
            {"mode": "click_load_more", "load_more_selector": ".load-more"},
            False,
            "click_load_more",
            "not_found",
            "未找到加载更多按钮: .load-more",
        ),
        (
            "paged.html?page=3",
            {"mode": "click_next"},
            False,
            "click_next",
            "disabled",
            "下一页按钮已禁用: 下一页",
        ),
    ],
    ids=["unknown-mode", "blank-mode", "no-next-control", "no-load-selector", "no-load-control", "disabled"],
)
def test_paginate_stop_reasons_when_nothing_changes(
    shop, sleeps, path, params, success, strategy, reason, diagnostic
):
    result = paginate(shop(path), **params)
    assert result == {
        **result,
        "success": success,
        "strategy": strategy,
        "url_changed": False,
        "content_changed": False,
        "clicks": 0,
        "nodes_delta": 0,
        "stopped_reason": reason,
        "diagnostic": diagnostic,
    }


def test_paginate_same_address_is_no_change(shop, dorvane, sleeps):
    ctx = shop("paged.html?page=2")
    dorvane.eval_js("window.__op_paginate_page = 1")
    template = dorvane.current_url().replace("page=2", "page={page}")
    result = paginate(ctx, mode="url_param", url_next_template=template)
    assert (result["success"], result["stopped_reason"]) == (False, "no_change")
    assert result["diagnostic"] == "新旧 URL 一致，未执行跳转（可能站点重写了 URL）"


def test_paginate_lazy_loading_counts_even_without_a_strategy(shop, dorvane):
    ctx = shop("infinite.html")
    # One real short step per pass: the page appends on its scroll events, and only the second pass
    # comes near enough to the bottom.
    result = paginate(ctx, mode="scroll", wait_after_scroll=60, scroll_repeat=1)
    assert (result["success"], result["stopped_reason"], result["strategy"]) == (True, "success", "scroll")
    assert result["nodes_added"] > 0


def test_paginate_no_growth_of_the_strategy_is_overruled_by_the_post_scroll(shop, dorvane):
    ctx = shop("infinite.html")
    dorvane.eval_js(
        "document.body.prepend(Object.assign(document.createElement('button'),"
        " {className: 'noop', textContent: 'x', style: 'position: fixed; top: 0'}))"
    )
    result = paginate(
        ctx,
        mode="click_load_more",
        load_more_selector=".noop",
        wait_after_click=0,
        wait_after_scroll=60,
        scroll_repeat=1,
    )
    assert (result["success"], result["stopped_reason"], result["clicks"]) == (True, "success", 1)


class CountlessBrowser:
    """The real page behind an adapter whose snapshots carry no node count or height (like Playwright's)."""

    def __init__(self, browser):
        self.browser = browser

    def eval_js(self, script):
        return self.browser.eval_js(script)

    def get_saffrel(self, **kwargs):
        record = dict(self.browser.get_saffrel(**kwargs))
        record.pop("total_nodes", None)
        record.pop("scroll_height", None)
        return record


def test_paginate_without_node_counts_only_an_address_change_succeeds(shop, dorvane, sleeps, navigating):
    shop("load-more.html")
    countless = ExecContext(browser=CountlessBrowser(dorvane))
    result = paginate(
        countless, mode="click_load_more", load_more_selector="button.load-more", wait_after_click=0
    )
    assert len(card_titles(dorvane)) == 8  # the click worked
    assert (result["success"], result["nodes_before"], result["nodes_after"]) == (False, 0, 0)
    assert result["stopped_reason"] == "no_growth"

    shop("paged.html")
    result = paginate(countless, mode="url_param")
    assert (result["success"], result["url_changed"], result["nodes_after"]) == (True, True, 0)


def test_paginate_render_waits(shop, sleeps, monkeypatch, log_records):
    assert pagination.op_drossel is drossel.op_drossel
    calls = []
    monkeypatch.setattr(pagination, "op_drossel", lambda ctx, p: calls.append(p))
    ctx = shop("plain.html")
    pagination.op_paginate(ctx, {"mode": "bogus", "wait_after_scroll": 0})
    pagination.op_paginate(
        ctx,
        {
            "mode": "bogus",
            "wait_after_scroll": 0,
            "drossel": "false",
            "drossel_timeout": "3000",
            "drossel_idle": "0.5",
        },
    )
    pagination.op_paginate(ctx, {"mode": "bogus", "wait_after_scroll": 0, "drossel": 0})
    assert calls == [{"timeout": 8000, "idle_secs": 1.0}] * 2 + [{"timeout": 3000, "idle_secs": 0.5}] * 2

    def broken(ctx, p):
        raise RuntimeError("boom")

    monkeypatch.setattr(pagination, "op_drossel", broken)
    assert (
        pagination.op_paginate(ctx, {"mode": "bogus", "wait_after_scroll": 0})["stopped_reason"]
        == "invalid_strategy"
    )
    assert messages(log_records, "[op_paginate] op_drossel", "WARNING") == [
        "[op_paginate] op_drossel after pre-scroll failed: boom",
        "[op_paginate] op_drossel after action failed: boom",
    ]
    monkeypatch.setattr(pagination, "op_drossel", None)  # the render-wait module missing
    assert pagination.op_paginate(ctx, {"mode": "bogus", "wait_after_scroll": 0})["success"] is False


def test_paginate_real_render_wait_runs_its_fixed_pause(shop, sleeps, monkeypatch):
    drossel_sleeps = patch_sleep(monkeypatch, drossel)
    pagination.op_paginate(shop("plain.html"), {"mode": "bogus", "wait_after_scroll": 0})
    assert drossel_sleeps.calls == [5.0, 5.0]


def test_paginate_scroll_controls_are_clamped(shop, sleeps, log_records):
    ctx = shop("plain.html")
    result = pagination.op_paginate(
        ctx,
        {"mode": "bogus", "drossel": False, "scroll_repeat": 0, "wait_after_scroll": -5, "no_growth_stop": 0},
    )
    assert result["scrolled"] == 2
    assert (
        messages(log_records, "[_hard_scroll_to_bottom] start")
        == ["[_hard_scroll_to_bottom] start(bottom-detect): max_repeat=1, wait_ms=0"] * 2
    )
    (line,) = messages(log_records, "[op_paginate] after pre-scroll")
    assert line == (
        f"[op_paginate] after pre-scroll: nodes_before={result['nodes_before']}, "
        f"url_before={ctx.browser.current_url()}, scrolled=1"
    )


@pytest.mark.parametrize(
    ("params", "error", "match"),
    [
        ([("mode", "auto")], TypeError, "p must be a dict"),
        ({"mode": 5}, TypeError, "mode must be str"),
        ({"strategy": ["click_next"]}, TypeError, "strategy must be str"),
        ({"scroll_repeat": "lots"}, ValueError, "invalid literal"),
        ({"wait_after_scroll": None}, TypeError, "wait_after_scroll"),
        ({"no_growth_stop": "1.5"}, ValueError, "invalid literal"),
        ({"drossel": True, "drossel_timeout": "soon"}, ValueError, "invalid literal"),
        ({"drossel": True, "drossel_idle": "idle"}, ValueError, "could not convert"),
        ({"mode": "click_next", "wait_after_click": "2s"}, ValueError, "invalid literal"),
        ({"mode": "click_load_more", "load_more_selector": "b", "max_try": []}, TypeError, "max_try"),
        ({"mode": "url_param", "url_increment": "next"}, ValueError, "invalid literal"),
    ],
    ids=[
        "params-not-dict",
        "mode-number",
        "strategy-list",
        "scroll-repeat-text",
        "wait-after-scroll-none",
        "no-growth-fraction-text",
        "drossel-timeout-text",
        "drossel-idle-text",
        "wait-after-click-text",
        "max-try-list",
        "url-increment-text",
    ],
)
def test_paginate_bad_parameters(shop, sleeps, params, error, match):
    with pytest.raises(error, match=match):
        pagination.op_paginate(
            shop("plain.html"), {**QUIET, **params} if isinstance(params, dict) else params
        )


def test_paginate_adapter_failure_in_a_strategy_propagates(shop, dorvane, sleeps):
    ctx = shop("paged.html")
    dorvane.close()
    with pytest.raises(RuntimeError, match="Dorvane not started"):
        pagination.op_paginate(ctx, {**QUIET, "mode": "click_next"})
    # The scrolls and snapshots absorb the same failure: an unknown mode still ends in a result.
    assert pagination.op_paginate(ctx, {**QUIET, "mode": "bogus"})["stopped_reason"] == "invalid_strategy"
    broken = ExecContext(browser=FailingBrowser())
    assert (
        pagination.op_paginate(broken, {**QUIET, "mode": "click_load_more"})["stopped_reason"]
        == "no_selector"
    )


SCHEMA = {
    "mode?": "str  # 'auto' | 'url_param' | 'click_next' | 'click_load_more'（同 strategy）",
    "strategy?": "str  # 同 mode，向后兼容",
    "next_selector?": "str  # CSS 选择器，指向“下一页”按钮",
    "click_next_selector?": "str  # 同 next_selector，优先级略低",
    "load_more_selector?": "str  # CSS 选择器，指向“加载更多”按钮",
    "click_load_more_selector?": "str  # 同 load_more_selector，优先级略低",
    "max_try?": "int  # click_load_more 最大点击次数，默认 15",
    "wait_after_click?": "int  # 每次点击/URL 跳转后等待的毫秒数，默认 2000",
    "scroll_repeat?": "int  # 预滚动到页面底部的最大次数，默认 30",
    "wait_after_scroll?": "int  # 每次预滚动后等待的毫秒数，默认 1200",
    "no_growth_stop?": "int  # 预滚动时连续 N 次高度无增长则停止，默认 5",
    "initial_wait?": "int  # （预留）首次滚动前等待 ms，可不填",
    "growth_threshold?": "int  # click_load_more 时判定“有增长”的最小节点增量，默认 1",
    "url_param?": "str | List[str]  # URL page 参数名候选，如 'page|p' 或 ['page','p']",
    "url_next_template?": "str  # 自定义 URL 模板，包含 '{page}' 占位符",
    "url_increment?": "int  # page 自增步长，默认 1",
    "url_step?": "int  # （兼容占位）可视为 url_increment 的别名",
    "item_selector?": "str  # （保留字段，目前未使用）",
    "detect_change?": "bool  # （保留字段，目前未使用）",
    "drossel?": "bool  # 是否在操作前后调用 op_drossel，默认 True",
    "drossel_timeout?": "int  # op_drossel timeout ms，默认 8000",
    "drossel_idle?": "float  # op_drossel idle 秒，默认 1.0",
}


def test_action_record_and_executor(shop, dorvane, site_server, navigating):
    spec = pagination.PAGINATE_SPEC
    assert isinstance(spec, ActionSpec)
    assert (spec.name, spec.handler, spec.expose_to_llm) == ("op_paginate", pagination.op_paginate, True)
    assert spec.description.startswith(
        "CORE – Load more content based on the current page (加载更多信息算子)."
    )
    assert list(spec.params_schema.items()) == list(SCHEMA.items())
    assert ActionRegistry.default().get("op_paginate") is spec

    ctx = shop("paged.html")
    (report,) = ActionExecutor(ActionRegistry([spec])).execute(
        [{"name": "op_paginate", "params": {**QUIET, "mode": "url_param"}}], ctx
    )
    assert report["result"]["success"] is True
    assert dorvane.current_url() == site_server.url("pagination/paged.html?page=2")
    assert ctx.scratchpad == {}
