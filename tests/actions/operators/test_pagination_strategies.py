"""The three loading strategies on the fixture shops: URL parameter, next-page click, load-more rounds."""

from __future__ import annotations

import json

import pytest

from support.paging import (
    COUNTER,
    FailingBrowser,
    card_titles,
    messages,
    read_counter,
)
from tarnwick.actions.base import ExecContext
from tarnwick.actions.operators import pagination

# --- URL-parameter paging -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("path", "params", "landed", "pages"),
    [
        ("paged.html", {}, "paged.html?page=2", "1→2"),
        ("paged.html?page=2&sort=new", {}, "paged.html?page=3&sort=new", "2→3"),
        ("paged-p.html?p=2", {}, "paged-p.html?p=3", "2→3"),
        ("paged.html?page=&p=2", {}, "paged.html?page=&p=3", "2→3"),
        ("paged.html?page=0&p=2", {}, "paged.html?page=0&p=3", "2→3"),
        ("paged-p.html?p=1", {"url_param": "page|p"}, "paged-p.html?p=2", "1→2"),
        ("paged-p.html?p=1", {"url_param": [" page ", None, "", "p"]}, "paged-p.html?p=2", "1→2"),
        ("paged.html?page=1", {"url_param": "p"}, "paged.html?page=1&p=2", "1→2"),
        ("paged-p.html?p=1", {"url_param": []}, "paged-p.html?p=2", "1→2"),
        ("paged-p.html?p=1", {"url_param": " | |"}, "paged-p.html?p=2", "1→2"),
        ("paged-p.html?p=1", {"url_param": 7}, "paged-p.html?p=2", "1→2"),
        ("paged.html?page=1", {"url_increment": 2}, "paged.html?page=3", "1→3"),
        ("paged.html?page=3", {"url_increment": -1}, "paged.html?page=2", "3→2"),
        ("paged.html?page=1", {"url_increment": 0}, "paged.html?page=2", "1→2"),
        ("paged.html?page=1", {"url_increment": "2", "wait_after_click": 1.5}, "paged.html?page=3", "1→3"),
        (
            "paged.html?page=99999999999999999999",
            {},
            "paged.html?page=100000000000000000000",
            "99999999999999999999→100000000000000000000",
        ),
        (
            "template/page-1.html",
            {"url_next_template": "/pagination/template/page-{page}.html"},
            "template/page-2.html",
            "1→2",
        ),
        (
            "template/page-1.html?page=2",
            {"url_next_template": "/pagination/template/page-{page}.html?again={page}"},
            "template/page-3.html?again=3",
            "2→3",
        ),
        (
            "paged.html?page=1",
            {"url_next_template": "/pagination/paged.html?n=2"},
            "paged.html?page=2",
            "1→2",
        ),
    ],
    ids=[
        "no-parameter-added",
        "page-replaced-in-place",
        "p-advanced-not-page-added",
        "blank-passed-over",
        "zero-passed-over",
        "names-by-bar",
        "names-by-list",
        "first-name-written",
        "empty-list-defaults",
        "separators-only-defaults",
        "other-kind-defaults",
        "increment-2",
        "increment-negative",
        "increment-0",
        "text-and-fraction",
        "page-beyond-64-bits",
        "template",
        "template-twice",
        "template-without-placeholder",
    ],
)
def test_url_param_paging_lands_on_the_next_page(
    shop, dorvane, site_server, navigating, path, params, landed, pages
):
    ctx = shop(path)
    result = pagination._do_url_param_paginate(ctx, params, "")
    assert result == {
        "strategy": "url_param",
        "attempted": True,
        "stopped_reason": "success",
        "diagnostic": f"URL 翻页已执行: page {pages}",
    }
    assert dorvane.current_url() == site_server.url("pagination/" + landed)
    assert navigating.calls == [int(params.get("wait_after_click", 2000)) / 1000]


def test_url_param_page_counter_wins_over_the_address(shop, dorvane, site_server, navigating, log_records):
    ctx = shop("paged.html?page=1")
    dorvane.eval_js(f"{COUNTER} = 7")
    result = pagination._do_url_param_paginate(ctx, {"wait_after_click": 10}, "")
    assert result["diagnostic"] == "URL 翻页已执行: page 7→8"
    assert dorvane.current_url() == site_server.url("pagination/paged.html?page=8")
    assert card_titles(dorvane) == []  # past the last page
    assert messages(log_records, "[_do_url_param_paginate]") == [
        f"[_do_url_param_paginate] current_url={site_server.url('pagination/paged.html?page=1')}, page=7→8, "
        f"new_url={site_server.url('pagination/paged.html?page=8')}"
    ]


def test_url_param_same_address_is_no_change(shop, dorvane, sleeps):
    ctx = shop("paged.html?page=2")
    dorvane.eval_js(f"{COUNTER} = 1")
    template = dorvane.current_url().replace("page=2", "page={page}")
    assert pagination._do_url_param_paginate(ctx, {"url_next_template": template}, "") == {
        "strategy": "url_param",
        "attempted": False,
        "stopped_reason": "no_change",
        "diagnostic": "新旧 URL 一致，未执行跳转（可能站点重写了 URL）",
    }
    assert read_counter(dorvane) == 1
    assert sleeps.calls == []


class AddressBrowser:
    """A page that reports `href` and records what it is asked to run; `assign_error` fails navigation."""

    def __init__(self, href, assign_error=None):
        self.href = href
        self.assign_error = assign_error
        self.scripts: list[str] = []

    def eval_js(self, script):
        self.scripts.append(script)
        if script == "window.location.href":
            return self.href
        if script.startswith("window.location.assign(") and self.assign_error:
            raise self.assign_error
        return None

    def get_saffrel(self, **kwargs):
        return {"url": ""}


# The real browser always has an address that parses and can be navigated; these failures need a stand-in.
@pytest.mark.parametrize(
    ("href", "url_before", "params", "reason", "attempted", "diagnostic"),
    [
        ("", "", {}, "no_url", False, "无法获取当前 URL，URL 参数翻页未执行"),
        ("http://[::1/list", "", {}, "url_parse_error", False, "URL 解析失败，无法构造下一页 URL"),
        (
            "http://shop.test/list",
            "",
            {"wait_after_click": 0},
            "assign_failed",
            True,
            "location.assign 执行失败: eval_js 失败: page gone",
        ),
    ],
    ids=["no-url", "parse-error", "assign-failed"],
)
def test_url_param_failures(sleeps, log_records, href, url_before, params, reason, attempted, diagnostic):
    browser = AddressBrowser(href, RuntimeError("eval_js 失败: page gone"))
    result = pagination._do_url_param_paginate(ExecContext(browser=browser), params, url_before)
    assert result == {
        "strategy": "url_param",
        "attempted": attempted,
        "stopped_reason": reason,
        "diagnostic": diagnostic,
    }
    assert f"{COUNTER} = 2;" not in browser.scripts
    assert sleeps.calls == []
    if reason == "assign_failed":
        (warning,) = [r for r in log_records if r["level"].name == "WARNING"]
        assert (
            warning["message"] == "[_do_url_param_paginate] location.assign failed: eval_js 失败: page gone"
        )
        assert warning["exception"] is not None


def test_url_param_parse_error_with_a_template_still_navigates(sleeps, log_records):
    browser = AddressBrowser("http://[::1/list")
    result = pagination._do_url_param_paginate(
        ExecContext(browser=browser), {"url_next_template": "http://shop.test/列表/{page}"}, ""
    )
    assert result["stopped_reason"] == "success"
    # Written into the script as a JSON literal, non-ASCII escaped.
    assert 'window.location.assign("http://shop.test/\\u5217\\u8868/2");' in browser.scripts
    assert messages(log_records, "[_do_url_param_paginate] urlparse error: ", "WARNING")


def test_url_param_address_fallbacks_and_masked_log(sleeps, log_records):
    browser = AddressBrowser("")
    url = "http://ada:s3cret@shop.test/list?q=1"
    result = pagination._do_url_param_paginate(ExecContext(browser=browser), {}, url)
    assert result["stopped_reason"] == "success"
    # The password stays in the address the page is sent to; only the log line hides it.
    assert 'window.location.assign("http://ada:s3cret@shop.test/list?q=1&page=2");' in browser.scripts
    assert messages(log_records, "[_do_url_param_paginate]") == [
        "[_do_url_param_paginate] current_url=http://ada:***@shop.test/list?q=1, page=1→2, "
        "new_url=http://ada:***@shop.test/list?q=1&page=2"
    ]
    assert sleeps.calls == [2.0]


@pytest.mark.parametrize(
    ("params", "error"),
    [
        ({"url_increment": "two"}, ValueError),
        ({"url_increment": [1]}, TypeError),
        ({"wait_after_click": None}, TypeError),
        ({"wait_after_click": "1.5"}, ValueError),
    ],
    ids=["increment-text", "increment-list", "wait-none", "wait-fraction-text"],
)
def test_url_param_bad_parameters_fail_before_the_browser(params, error):
    browser = FailingBrowser()
    with pytest.raises(error):
        pagination._do_url_param_paginate(ExecContext(browser=browser), params, "")
    assert browser.calls == []


def test_url_param_argument_types():
    with pytest.raises(TypeError, match="p must be a dict"):
        pagination._do_url_param_paginate(ExecContext(browser=None), [("url_param", "page")], "")
    with pytest.raises(TypeError, match="url_before"):
        pagination._do_url_param_paginate(ExecContext(browser=None), {}, None)


# --- click-next paging --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("path", "params", "label", "landed"),
    [
        ("paged.html", {"next_selector": "a.next"}, "下一页", "paged.html?page=2"),
        ("paged.html", {"next_selector": "", "click_next_selector": "#next"}, "下一页", "paged.html?page=2"),
        ("paged.html", {}, "下一页", "paged.html?page=2"),
        ("paged-p.html?p=2", {}, "Next", "paged-p.html?p=3"),
        ("template/page-1.html", {}, "Next »", "template/page-2.html"),
        ("decoys.html", {}, "下一页", "decoys.html?page=2"),
    ],
    ids=[
        "selector",
        "second-selector",
        "keyword-chinese",
        "keyword-english",
        "keyword-button",
        "past-decoys",
    ],
)
def test_click_next_reaches_the_next_page(
    shop, dorvane, site_server, navigating, log_records, path, params, label, landed
):
    ctx = shop(path)
    result = pagination._do_click_next(ctx, params)
    assert result == {
        "strategy": "click_next",
        "attempted": True,
        "clicks": 1,
        "stopped_reason": "success",
        "diagnostic": "点击下一页成功: " + label,
    }
    assert dorvane.current_url() == site_server.url("pagination/" + landed)
    assert navigating.calls == [2.0]
    (line,) = messages(log_records, "[_do_click_next]")
    info = '{"found": true, "clicked": true, "disabled": false, "reason": "clicked", "text": "' + label + '"}'
    prefix = "[_do_click_next] auto, info=" if not any(params.values()) else "[_do_click_next] selector="
    assert line.startswith(prefix) and line.endswith("info=" + info)


def test_click_next_advances_the_counter_of_a_page_that_swaps_in_place(shop, dorvane, sleeps):
    ctx = shop("swap.html")
    for expected in (2, 3):
        assert pagination._do_click_next(ctx, {"wait_after_click": -500})["stopped_reason"] == "success"
        assert read_counter(dorvane) == expected
    assert card_titles(dorvane) == ["Item 3-1", "Item 3-2"]
    assert sleeps.calls == [0.0, 0.0]
    last = pagination._do_click_next(ctx, {})
    assert (last["stopped_reason"], read_counter(dorvane)) == ("disabled", 3)


@pytest.mark.parametrize(
    ("path", "params"),
    [
        ("paged.html?page=3", {"next_selector": "#next"}),
        ("paged.html?page=3", {}),
        ("paged-p.html?p=3", {}),
        ("template/page-3.html", {"click_next_selector": "button.next"}),
        ("template/page-3.html", {}),
        ("decoys.html?page=3", {}),
    ],
    ids=[
        "class-selector",
        "class-keyword",
        "aria-keyword",
        "attribute-selector",
        "attribute-keyword",
        "decoys-keyword",
    ],
)
def test_click_next_on_the_last_page_is_disabled(shop, dorvane, sleeps, path, params):
    ctx = shop(path)
    url = dorvane.current_url()
    result = pagination._do_click_next(ctx, params)
    label = dorvane.eval_js("document.getElementById('next').textContent")
    assert result == {
        "strategy": "click_next",
        "attempted": False,
        "clicks": 0,
        "stopped_reason": "disabled",
        "diagnostic": "下一页按钮已禁用: " + label,
    }
    assert dorvane.current_url() == url
    assert read_counter(dorvane) is None
    assert sleeps.calls == []


@pytest.mark.parametrize(
    "params",
    [{"next_selector": ".pager .missing"}, {"next_selector": "a[href="}, {}],
    ids=["no-match", "invalid-selector", "no-keyword"],
)
def test_click_next_not_found(shop, dorvane, sleeps, params):
    ctx = shop("plain.html")
    assert pagination._do_click_next(ctx, params) == {
        "strategy": "click_next",
        "attempted": False,
        "clicks": 0,
        "stopped_reason": "not_found",
        "diagnostic": "未找到下一页按钮",
    }
    assert (sleeps.calls, read_counter(dorvane)) == ([], None)


def test_click_by_selector_reports_page_errors(shop):
    info = pagination._click_element_by_selector(shop("plain.html"), "a[href=")
    assert (info["found"], info["clicked"], info["reason"][:10]) == (False, False, "exception:")
    with pytest.raises(TypeError, match="selector"):
        pagination._click_element_by_selector(shop("plain.html"), None)


# Each case adds elements to a page without a pager; the one the search must click records its id.
@pytest.mark.parametrize(
    ("markup", "clicked", "text"),
    [
        ('<a id="fuzzy" href="#">Next page 2</a><span id="exact">next</span>', "exact", "next"),
        ('<div id="div">Next</div><a id="link" href="#">Next</a>', "link", "Next"),
        ('<span id="first">下一个</span><span id="second">Load more</span>', "first", "下一个"),
        (
            '<div id="long">' + "加载更多" + "y" * 116 + '</div><span id="short">see 加载更多 here</span>',
            "short",
            "see 加载更多 here",
        ),
        (
            '<div id="block">Next ' + "z" * 250 + '</div><button id="btn">Show more</button>',
            "btn",
            "Show more",
        ),
        (
            '<a id="none" style="display:none">Next</a><a id="hidden" style="visibility:hidden">Next</a>'
            '<a id="clear" style="opacity:0">Next</a>'
            '<a id="flat" style="display:inline-block;width:0;height:0;overflow:hidden">Next</a>'
            '<a id="shown" href="#">Next</a>',
            "shown",
            "Next",
        ),
        ('<a id="off" class="page-inactive">Next</a><a id="on" href="#">Next</a>', None, "Next"),
        ('<button id="gone" disabled>更多内容</button><button id="ok">更多商品</button>', None, "更多内容"),
        ('<p id="para">Дальше</p><span id="ru">Дальше</span>', "ru", "Дальше"),
    ],
    ids=[
        "exact-beats-fuzzy",
        "link-before-div",
        "document-order",
        "fuzzy-text-limit",
        "long-block-skipped",
        "invisible-skipped",
        "first-choice-disabled",
        "disabled-property",
        "candidate-tags",
    ],
)
def test_keyword_search_choice(shop, dorvane, markup, clicked, text):
    ctx = shop("plain.html")
    dorvane.eval_js(
        "(() => { const box = document.createElement('section'); box.innerHTML = " + json.dumps(markup) + ";"
        " document.body.prepend(box); box.querySelectorAll('[id]').forEach(el => el.addEventListener('click',"
        " e => { e.preventDefault(); window.__clicked = el.id; })); })()"
    )
    info = pagination._click_next_auto(ctx)
    assert (info["found"], info["text"]) == (True, text)
    assert info["clicked"] is (clicked is not None)
    assert info["disabled"] is (clicked is None)
    assert dorvane.eval_js("window.__clicked || null") == clicked


def test_click_falls_back_to_a_synthetic_event_then_fails(shop, dorvane, sleeps):
    ctx = shop("plain.html")
    dorvane.eval_js(
        "(() => { const b = document.createElement('button'); b.id = 'n'; b.textContent = 'Next';"
        " b.click = () => { throw new Error('no'); };"
        " b.addEventListener('click', () => { window.__events = (window.__events || 0) + 1; });"
        " document.body.prepend(b); })()"
    )
    assert pagination._click_element_by_selector(ctx, "#n")["reason"] == "clicked_by_event"
    assert dorvane.eval_js("window.__events") == 1
    dorvane.eval_js("document.getElementById('n').dispatchEvent = () => { throw new Error('no'); }")
    assert pagination._do_click_next(ctx, {"next_selector": "#n"}) == {
        "strategy": "click_next",
        "attempted": True,
        "clicks": 0,
        "stopped_reason": "click_failed",
        "diagnostic": "点击下一页失败: click_failed",
    }
    assert sleeps.calls == []


class AnswerBrowser:
    def __init__(self, answer):
        self.answer = answer

    def eval_js(self, script):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.mark.parametrize(
    "answer", [None, "", "not json", "[1, 2]"], ids=["none", "empty", "garbage", "not-object"]
)
def test_click_next_unreadable_answer_is_not_found(sleeps, answer):
    result = pagination._do_click_next(ExecContext(browser=AnswerBrowser(answer)), {})
    assert result["stopped_reason"] == "not_found"


def test_click_next_adapter_failure_and_bad_wait_propagate():
    with pytest.raises(RuntimeError, match="Dorvane not started"):
        pagination._do_click_next(ExecContext(browser=AnswerBrowser(RuntimeError("Dorvane not started"))), {})
    browser = FailingBrowser()
    with pytest.raises(ValueError):
        pagination._do_click_next(ExecContext(browser=browser), {"wait_after_click": "soon"})
    assert browser.calls == []
    with pytest.raises(TypeError, match="p must be a dict"):
        pagination._do_click_next(ExecContext(browser=browser), None)


# --- load-more paging ---------------------------------------------------------------------------------

LOAD = {"load_more_selector": "button.load-more", "wait_after_click": 0}


def test_load_more_until_the_button_is_gone(shop, dorvane, sleeps, log_records):
    ctx = shop("load-more.html")
    nodes = pagination._get_snapshot(ctx)["nodes"]
    result = pagination._do_click_load_more(ctx, {"click_load_more_selector": "button.load-more"}, nodes)
    assert result == {
        "strategy": "click_load_more",
        "attempted": True,
        "clicks": 2,
        "stopped_reason": "button_gone",
        "diagnostic": "加载更多按钮消失（可能已无更多内容）",
    }
    assert len(card_titles(dorvane)) == 10
    assert sleeps.calls == [0.8, 0.8]
    assert read_counter(dorvane) is None
    assert messages(log_records, "[_do_click_load_more]") == [
        "[_do_click_load_more] selector=button.load-more, max_rounds=5, wait_after=800, threshold=1",
        "[_do_click_load_more] round 1: found=1, clicked=1",
        f"[_do_click_load_more] round 1 after wait: nodes {nodes}→{nodes + 12}, growth=12",
        "[_do_click_load_more] round 2: found=1, clicked=1",
        # the last batch brings 6 elements and takes the button away
        f"[_do_click_load_more] round 2 after wait: nodes {nodes + 12}→{nodes + 17}, growth=5",
        "[_do_click_load_more] round 3: found=0, clicked=0",
    ]


@pytest.mark.parametrize(
    ("params", "reason", "clicks", "diagnostic"),
    [
        ({"max_try": 1}, "max_rounds", 1, "完成 1 轮批量点击，共点击 1 次"),
        ({"max_try": 0}, "max_rounds", 0, "完成 0 轮批量点击，共点击 0 次"),
        ({"max_try": -2}, "max_rounds", 0, "完成 -2 轮批量点击，共点击 0 次"),
        ({"growth_threshold": 12}, "no_growth", 2, "点击 2 次后无明显新增内容（最后一轮增长=5）"),
        ({"growth_threshold": 13}, "no_growth", 1, "点击 1 次后无明显新增内容（最后一轮增长=12）"),
        ({"growth_threshold": 0}, "button_gone", 2, "加载更多按钮消失（可能已无更多内容）"),
        ({"max_try": "2", "growth_threshold": 5.9}, "max_rounds", 2, "完成 2 轮批量点击，共点击 2 次"),
    ],
    ids=[
        "one-round",
        "no-rounds",
        "negative-rounds",
        "threshold-met-then-not",
        "threshold-missed",
        "threshold-0",
        "converted",
    ],
)
def test_load_more_round_limits_and_growth(shop, dorvane, sleeps, params, reason, clicks, diagnostic):
    ctx = shop("load-more.html")
    nodes = pagination._get_snapshot(ctx)["nodes"]
    result = pagination._do_click_load_more(ctx, {**LOAD, **params}, nodes)
    assert result == {
        "strategy": "click_load_more",
        "attempted": True,
        "clicks": clicks,
        "stopped_reason": reason,
        "diagnostic": diagnostic,
    }
    assert read_counter(dorvane) == (2 if reason == "max_rounds" else None)
    assert sleeps.calls == []


def test_load_more_batch_skips_disabled_buttons(shop, dorvane, sleeps, log_records):
    ctx = shop("plain.html")
    dorvane.eval_js(
        "(() => { for (const off of [false, true, false]) { const b = document.createElement('button');"
        " b.className = 'more'; b.disabled = off; b.textContent = 'Load more';"
        " b.onclick = () => document.getElementById('list').append(document.createElement('li'));"
        " document.body.append(b); } })()"
    )
    nodes = pagination._get_snapshot(ctx)["nodes"]
    result = pagination._do_click_load_more(ctx, {"load_more_selector": ".more", "max_try": 1}, nodes)
    assert (result["stopped_reason"], result["clicks"]) == ("max_rounds", 2)
    assert "[_do_click_load_more] round 1: found=3, clicked=2" in messages(log_records)
    dorvane.eval_js(
        "document.querySelectorAll('.more').forEach(b => b.setAttribute('aria-disabled', 'true'))"
    )
    assert pagination._do_click_load_more(ctx, {"load_more_selector": ".more"}, nodes) == {
        "strategy": "click_load_more",
        "attempted": False,
        "clicks": 0,
        "stopped_reason": "click_failed",
        "diagnostic": "存在加载更多元素，但本轮未成功点击任何一个",
    }


@pytest.mark.parametrize(
    "selector", [".load-more", "button[", "加载更多"], ids=["no-match", "invalid", "text"]
)
def test_load_more_first_round_not_found(shop, sleeps, selector):
    result = pagination._do_click_load_more(shop("plain.html"), {"load_more_selector": selector}, 10)
    assert result == {
        "strategy": "click_load_more",
        "attempted": False,
        "clicks": 0,
        "stopped_reason": "not_found",
        "diagnostic": "未找到加载更多按钮: " + selector,
    }


@pytest.mark.parametrize(
    "params", [{}, {"load_more_selector": "", "click_load_more_selector": ""}], ids=["missing", "empty"]
)
def test_load_more_without_selector_does_nothing(log_records, params):
    browser = FailingBrowser()
    assert pagination._do_click_load_more(ExecContext(browser=browser), {**params, "max_try": "bad"}, 0) == {
        "strategy": "click_load_more",
        "attempted": False,
        "clicks": 0,
        "stopped_reason": "no_selector",
        "diagnostic": "未提供 load_more_selector / click_load_more_selector",
    }
    assert browser.calls == [] and messages(log_records) == []


@pytest.mark.parametrize(
    ("params", "nodes_before", "error", "match"),
    [
        ({"load_more_selector": "b", "max_try": "many"}, 0, ValueError, "invalid literal"),
        ({"load_more_selector": "b", "wait_after_click": None}, 0, TypeError, "wait_after_click"),
        ({"load_more_selector": "b", "growth_threshold": [1]}, 0, TypeError, "growth_threshold"),
        ({"load_more_selector": "b"}, "10", TypeError, "nodes_before must be a number, not str"),
        ([], 0, TypeError, "p must be a dict"),
    ],
    ids=["max-try-text", "wait-none", "threshold-list", "nodes-text", "params-list"],
)
def test_load_more_bad_input(params, nodes_before, error, match):
    browser = FailingBrowser()
    with pytest.raises(error, match=match):
        pagination._do_click_load_more(ExecContext(browser=browser), params, nodes_before)
    assert browser.calls == []


def test_load_more_lost_page_reads_as_button_gone(shop, sleeps):
    ctx = shop("load-more.html")
    nodes = pagination._get_snapshot(ctx)["nodes"]

    class Dropping:
        """The real page for one round, then a broken connection."""

        def __init__(self, browser):
            self.browser, self.rounds = browser, 0

        def eval_js(self, script):
            self.rounds += 1
            if self.rounds > 1:
                raise RuntimeError("eval_js 失败: connection lost")
            return self.browser.eval_js(script)

        def get_saffrel(self, **kwargs):
            return self.browser.get_saffrel(**kwargs)

    result = pagination._do_click_load_more(ExecContext(browser=Dropping(ctx.browser)), LOAD, nodes)
    assert (result["stopped_reason"], result["attempted"], result["clicks"]) == ("button_gone", True, 1)
