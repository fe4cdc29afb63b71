"""The five next-page and load-more clicks: control states on real Chromium, then the frame's answers,
pauses and refusals with a stand-in adapter."""

from __future__ import annotations

import pytest

from support.quillet import StandInBrowser, lines
from support.sleeps import patch_sleep
from tarnwick.actions.base import ExecContext
from tarnwick.crawler.strategies import quillet

JD_TB = quillet.op_click_next_page_jd_tb
AMAZON = quillet.op_click_next_page_amazon
JYSK = quillet.op_click_next_page_jysk
XXXLUTZ = quillet.op_click_next_page_xxxlutz
VIG = quillet.op_click_next_page_vig
SILENT = [JYSK, XXXLUTZ, VIG]


@pytest.fixture
def sleeps(monkeypatch, log_records):
    """The pauses, each with the number of log lines written before it."""
    recorder = patch_sleep(monkeypatch, quillet)
    recorder.lines_before = []
    recorder.on_sleep = lambda seconds: recorder.lines_before.append(len(log_records))
    return recorder


def clicked(reason):
    return (
        {"clicks": 1, "stopped_reason": "success"}
        if reason == "success"
        else {"clicks": 0, "stopped_reason": reason}
    )


def ok(n):
    return {"clicks": n}


JD = "[op_click_next_page_jd_tb] "
AMZ = "[op_click_next_page_amazon] "


@pytest.mark.parametrize(
    ("op", "case", "result", "hit", "logged", "paused"),
    [
        pytest.param(
            JD_TB,
            "jd",
            clicked("success"),
            ["jd"],
            [("INFO", JD + "Clicked next page (jd)")],
            [3.0],
            id="jd",
        ),
        # "_disabled" inside a longer class; the enabled Taobao button beside it is left alone
        pytest.param(
            JD_TB,
            "jd_disabled",
            clicked("jd_disabled"),
            [],
            [("WARNING", JD + "Failed: jd_disabled")],
            [],
            id="jd-disabled",
        ),
        pytest.param(
            JD_TB,
            "jd_and_tb",
            clicked("success"),
            ["jd"],
            [("INFO", JD + "Clicked next page (jd)")],
            [3.0],
            id="jd-before-tb",
        ),
        pytest.param(
            JD_TB,
            "tb",
            clicked("success"),
            ["tb"],
            [("INFO", JD + "Clicked next page (tb)")],
            [3.0],
            id="tb",
        ),
        pytest.param(
            JD_TB,
            "tb_disabled",
            clicked("tb_disabled"),
            [],
            [("WARNING", JD + "Failed: tb_disabled")],
            [],
            id="tb-disabled",
        ),
        pytest.param(
            JD_TB,
            "none",
            clicked("not_found"),
            [],
            [("WARNING", JD + "Failed: not_found")],
            [],
            id="jd-tb-none",
        ),
        pytest.param(
            AMAZON,
            "amazon",
            clicked("success"),
            ["amazon"],
            [("INFO", AMZ + "Clicked next page")],
            [3.0],
            id="amazon",
        ),
        pytest.param(
            AMAZON,
            "amazon_aria_false",
            clicked("success"),
            ["amazon"],
            [("INFO", AMZ + "Clicked next page")],
            [3.0],
            id="amazon-aria-false",
        ),
        pytest.param(
            AMAZON,
            "amazon_class_disabled",
            clicked("disabled"),
            [],
            [("INFO", AMZ + "No next page: disabled")],
            [],
            id="amazon-class-disabled",
        ),
        pytest.param(
            AMAZON,
            "amazon_aria_true",
            clicked("disabled"),
            [],
            [("INFO", AMZ + "No next page: disabled")],
            [],
            id="amazon-aria-true",
        ),
        pytest.param(
            AMAZON,
            "none",
            clicked("not_found"),
            [],
            [("INFO", AMZ + "No next page: not_found")],
            [],
            id="amazon-none",
        ),
        pytest.param(JYSK, "jysk", ok(1), ["jysk"], [], [3.0], id="jysk"),
        # any aria-disabled blocks the JYSK link, whatever its value
        pytest.param(JYSK, "jysk_aria_false", ok(0), [], [], [], id="jysk-aria-false"),
        pytest.param(XXXLUTZ, "xxxlutz", ok(1), ["xxxlutz"], [], [3.0], id="xxxlutz"),
        pytest.param(VIG, "vig", ok(1), ["vig"], [], [3.0], id="vig"),
        *[
            pytest.param(op, "none", ok(0), [], [], [], id=op.__name__.rsplit("_", 1)[1] + "-none")
            for op in SILENT
        ],
    ],
)
def test_control_states(dorvane, site_server, sleeps, log_records, op, case, result, hit, logged, paused):
    dorvane.goto(site_server.url(f"/quillet/next/?case={case}"))
    ctx = ExecContext(browser=dorvane, fetcher=None)

    answer = op(ctx, {"wait_after_click": 3000, "other": "ignored"})

    assert answer == result and list(answer) == list(result)
    assert dorvane.eval_js("window.__clicks") == hit
    assert lines(log_records) == logged
    assert sleeps.calls == paused
    if hit:  # the control was brought into view before the click
        assert dorvane.eval_js("window.scrollY") > 0
    if paused and op is JD_TB:
        assert sleeps.lines_before == [1]  # JD/Taobao say so first, then pause
    elif paused and op is AMAZON:
        assert sleeps.lines_before == [0]  # Amazon pauses first


def test_a_throwing_control_is_a_failed_click_for_jd_tb(dorvane, site_server, sleeps, log_records):
    dorvane.goto(site_server.url("/quillet/next/?case=throw"))
    answer = JD_TB(ExecContext(browser=dorvane, fetcher=None), {"wait_after_click": 3000})
    assert answer == {"clicks": 0, "stopped_reason": "js_error"}
    (error, message), warning = lines(log_records)
    assert error == "ERROR" and message.startswith(
        JD + "JS exec failed: eval_js 失败: JS exception: Error: pager detached"
    )
    assert warning == ("WARNING", JD + "Failed: js_error")
    assert sleeps.calls == [] and dorvane.eval_js("window.__clicks") == []


def test_each_call_clicks_once(dorvane, site_server, sleeps):
    dorvane.goto(site_server.url("/quillet/next/?case=vig"))
    ctx = ExecContext(browser=dorvane, fetcher=None)
    assert [VIG(ctx, {"wait_after_click": 0}) for _ in range(2)] == [ok(1), ok(1)]
    assert dorvane.eval_js("window.__clicks") == ["vig", "vig"]


# --- the frame, with a stand-in adapter ---------------------------------------------------------------------

FAILURE = RuntimeError("eval_js 失败: page gone")


@pytest.mark.parametrize(
    ("op", "answer", "result", "logged"),
    [
        pytest.param(
            JD_TB, None, clicked("not_found"), [("WARNING", JD + "Failed: not_found")], id="jd-tb-none"
        ),
        pytest.param(
            JD_TB, {}, clicked("not_found"), [("WARNING", JD + "Failed: not_found")], id="jd-tb-empty"
        ),
        # a report that is not a map is no click, not a crash on reading "success"
        pytest.param(
            JD_TB,
            "clicked",
            clicked("not_found"),
            [("WARNING", JD + "Failed: not_found")],
            id="jd-tb-text",
        ),
        pytest.param(
            JD_TB,
            [True],
            clicked("not_found"),
            [("WARNING", JD + "Failed: not_found")],
            id="jd-tb-list",
        ),
        pytest.param(
            JD_TB,
            {"success": 1},
            clicked("success"),
            [("INFO", JD + "Clicked next page (None)")],
            id="jd-tb-no-platform",
        ),
        pytest.param(
            JD_TB,
            {"success": False, "reason": "rate_limited"},
            clicked("rate_limited"),
            [("WARNING", JD + "Failed: rate_limited")],
            id="jd-tb-own-reason",
        ),
        pytest.param(
            JD_TB,
            FAILURE,
            clicked("js_error"),
            [("ERROR", JD + "JS exec failed: eval_js 失败: page gone"), ("WARNING", JD + "Failed: js_error")],
            id="jd-tb-raises",
        ),
        pytest.param(
            AMAZON,
            FAILURE,
            clicked("js_error"),
            [
                ("ERROR", AMZ + "JS exec failed: eval_js 失败: page gone"),
                ("INFO", AMZ + "No next page: js_error"),
            ],
            id="amazon-raises",
        ),
        pytest.param(
            AMAZON,
            7,
            clicked("not_found"),
            [("INFO", AMZ + "No next page: not_found")],
            id="amazon-number",
        ),
        *[
            pytest.param(op, FAILURE, ok(0), [], id=op.__name__.rsplit("_", 1)[1] + "-raises")
            for op in SILENT
        ],
        *[pytest.param(op, "yes", ok(0), [], id=op.__name__.rsplit("_", 1)[1] + "-text") for op in SILENT],
    ],
)
def test_reports(sleeps, log_records, op, answer, result, logged):
    browser = StandInBrowser(answer)
    assert op(ExecContext(browser=browser, fetcher=None), {"wait_after_click": 100}) == result
    assert lines(log_records) == logged
    assert len(browser.scripts) == 1


def test_a_context_without_browser_is_no_click(sleeps):
    assert JD_TB(object(), {}) == clicked("js_error")
    assert AMAZON(object(), {}) == clicked("js_error")
    assert [op(object(), {}) for op in SILENT] == [ok(0)] * 3


SUCCESS = {"success": True, "platform": "tb"}


@pytest.mark.parametrize(
    ("op", "p", "paused"),
    [
        pytest.param(JD_TB, {}, [4.0], id="jd-tb-default"),
        pytest.param(AMAZON, {}, [3.5], id="amazon-default"),
        *[pytest.param(op, {}, [3.0], id=op.__name__.rsplit("_", 1)[1] + "-default") for op in SILENT],
        pytest.param(JD_TB, {"wait_after_click": 0}, [], id="jd-tb-zero-skips"),
        pytest.param(AMAZON, {"wait_after_click": 0}, [], id="amazon-zero-skips"),
        *[
            pytest.param(
                op, {"wait_after_click": 0}, [0.0], id=op.__name__.rsplit("_", 1)[1] + "-zero-sleeps"
            )
            for op in SILENT
        ],
        pytest.param(JD_TB, {"wait_after_click": " 1500 "}, [1.5], id="text"),
        pytest.param(VIG, {"wait_after_click": 2500.9}, [2.5], id="fraction"),
        # a negative pause is none: the click already happened and is reported
        pytest.param(JD_TB, {"wait_after_click": -5}, [], id="jd-tb-negative"),
        pytest.param(AMAZON, {"wait_after_click": -5}, [], id="amazon-negative"),
        *[
            pytest.param(op, {"wait_after_click": -5}, [0.0], id=op.__name__.rsplit("_", 1)[1] + "-negative")
            for op in SILENT
        ],
    ],
)
def test_pause_after_a_click(sleeps, op, p, paused):
    answer = op(ExecContext(browser=StandInBrowser(SUCCESS), fetcher=None), p)
    assert answer["clicks"] == 1
    assert sleeps.calls == paused


@pytest.mark.parametrize("op", [JD_TB, AMAZON, *SILENT], ids=["jd-tb", "amazon", "jysk", "xxxlutz", "vig"])
@pytest.mark.parametrize(
    ("p", "error", "named"),
    [
        (None, TypeError, "^p must be a dict"),
        ([("wait_after_click", 1)], TypeError, "^p must be a dict"),
        ({"wait_after_click": "abc"}, ValueError, "abc"),
        ({"wait_after_click": None}, TypeError, "wait_after_click"),
    ],
    ids=["none", "list", "text", "null-wait"],
)
def test_bad_parameters_touch_nothing(sleeps, log_records, op, p, error, named):
    browser = StandInBrowser(SUCCESS)
    with pytest.raises(error, match=named):
        op(ExecContext(browser=browser, fetcher=None), p)
    assert browser.scripts == [] and sleeps.calls == [] and log_records == []
