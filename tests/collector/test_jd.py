# ruff: noqa: E501  (tables of answers and log lines)
from __future__ import annotations

import asyncio
import json
import time
import types

import pytest
import requests

from support.serp import (
    APP_KEY,
    JD_PATH,
    SECRET,
    TOKEN,
    ClosingServer,
    errors_logged,
    messages,
    platform_sign,
    refused_before_post,
)
from support.subproc import run_python
from tarnwick.collector.base import SearchResult
from tarnwick.collector.config import ApiCredential
from tarnwick.collector.serp import jd
from tarnwick.collector.serp.jd import JDSearchClient

SYSTEM_KEYS = ["method", "app_key", "timestamp", "v", "format", "sign_method", "param_json"]

SHOE = {
    "skuId": 100012,
    "skuName": "跑鞋",
    "materialUrl": "//item.jd.com/100012.html",
    "imageInfo": {
        "imageList": [{"urlInfo": {"url": "https://img.test/1.jpg"}}],
        "whiteImage": "https://img.test/w.jpg",
    },
    "priceInfo": {"price": 399.0, "lowestPrice": 359.0, "lowestCouponPrice": 329.0},
    "couponInfo": {"couponList": [{"discount": 30}]},
    "documentInfo": {"document": "轻便透气"},
    "shopInfo": {"shopName": "旗舰店"},
    "brandName": "Tarn",
}
SHOE_HIT = SearchResult(
    title="跑鞋",
    url="https://item.jd.com/100012.html",
    snippet="轻便透气",
    image="https://img.test/1.jpg",
    source="jd",
    rank=1,
    extra={
        "sku_id": 100012,
        "price": 399.0,
        "lowest_price": 359.0,
        "lowest_coupon_price": 329.0,
        "coupon_info": {"couponList": [{"discount": 30}]},
        "shop_name": "旗舰店",
        "brand_name": "Tarn",
    },
    raw=SHOE,
)


def answer(goods, *, root="jd_union_open_goods_query_responce", node="queryResult", as_text=False, code=200):
    result = {"code": code, "message": "success", "data": {"goodsResp": goods}}
    return {root: {node: json.dumps(result, ensure_ascii=False) if as_text else result}}


def search(client, query="运动鞋", **kw):
    return asyncio.run(client.search(query, **kw))


@pytest.fixture
def client(site):
    return JDSearchClient(site(default_params={"access_token": TOKEN}))


# --- the request --------------------------------------------------------------------------------------------


def test_signed_form_reaches_the_gateway(serp, site, log_records):
    serp.answer(JD_PATH, answer([SHOE]))
    client = JDSearchClient(site(default_params={"access_token": TOKEN, "v": "9.9", "siteId": "77"}))

    assert search(client, has_coupon=True, price_from=0, is_self=None, unknown="x") == [SHOE_HIT]

    (form,) = serp.forms()
    assert list(form) == [*SYSTEM_KEYS, "access_token", "siteId", "sign"]
    assert (form["method"], form["v"], form["format"], form["sign_method"]) == (
        JDSearchClient.METHOD,
        "1.0",
        "json",
        "md5",
    )
    assert form["param_json"] == (
        '{"goodsReqDTO":{"keyword":"运动鞋","pageIndex":1,"pageSize":20,"priceFrom":0,"isCoupon":1}}'
    )
    assert form["sign"] == platform_sign({k: v for k, v in form.items() if k != "sign"}, SECRET)
    assert serp.requests[0].headers["User-Agent"].startswith("Mozilla/5.0")
    assert messages(log_records, "INFO")[-1] == "JD 搜索完成: query=运动鞋, 返回 1 条结果"


def test_without_token_or_settings_the_seven_fields_and_sign_are_sent(serp, site):
    serp.answer(JD_PATH, answer([]))
    assert search(JDSearchClient(site()), page=2.9, size=True) == []
    (form,) = serp.forms()
    assert list(form) == [*SYSTEM_KEYS, "sign"]
    assert json.loads(form["param_json"])["goodsReqDTO"] == {
        "keyword": "运动鞋",
        "pageIndex": 2,
        "pageSize": 1,
    }


def test_an_empty_configured_token_is_sent_as_configured(serp, site):
    serp.answer(JD_PATH, answer([]))
    client = JDSearchClient(site(default_params={"access_token": ""}))
    assert client.access_token == ""
    search(client)
    assert serp.forms()[0]["access_token"] == ""


def test_timestamp_is_china_time_from_the_module_clock(client, monkeypatch):
    monkeypatch.setattr(jd, "time", types.SimpleNamespace(time=lambda: 0.0))
    assert client._build_request_params("x")["timestamp"] == "1970-01-01 08:00:00"


def test_a_host_in_another_zone_is_answered(serp):
    program = f"""
import asyncio, os, time
os.environ["TZ"] = "America/New_York"
time.tzset()
from tarnwick.collector.config import ApiCredential, SearchSiteConfig
from tarnwick.collector.serp.jd import JDSearchClient
client = JDSearchClient(SearchSiteConfig(base_url={serp.origin!r}, credential=ApiCredential("k", {SECRET!r})))
print(len(asyncio.run(client.search("shoes"))), time.strftime("%z"))
"""
    serp.answer(JD_PATH, answer([SHOE, SHOE]))
    out = run_python(program).stdout.split()
    assert out[0] == "2" and out[1] in ("-0500", "-0400")


@pytest.mark.parametrize(
    ("params", "secret"),
    [pytest.param([("a", "1")], SECRET, id="params-not-a-map"), pytest.param({}, None, id="secret-none")],
)
def test_sign_refuses_bad_arguments(params, secret):
    with pytest.raises(TypeError, match="params" if secret else "app_secret"):
        JDSearchClient._sign(params, secret)


def test_signature_text_follows_python_str():
    params = {"b": True, "a": None, "_": 1.5e16, "B": 0.0001, "c": "鞋"}
    expected = platform_sign({k: str(v) for k, v in params.items()}, SECRET)
    assert JDSearchClient._sign(params, SECRET) == expected
    assert len(expected) == 32 and set(expected) <= set("0123456789ABCDEF")


# --- the answer -------------------------------------------------------------------------------------------


def _only(**fields):
    return {"skuId": "9", **fields}


@pytest.mark.parametrize(
    ("reply", "expected", "log_line"),
    [
        pytest.param(answer([SHOE]), [SHOE_HIT], "解析 JD 响应: 得到 1 条结果", id="full-record"),
        pytest.param(
            answer(SHOE, root="jd_union_open_goods_query_response", node="result", as_text=True),
            [SHOE_HIT],
            None,
            id="regular-root-result-as-text-single-map",
        ),
        pytest.param(
            {
                "jd_union_open_goods_query_responce": {},
                **answer([SHOE], root="jd_union_open_goods_query_response"),
            },
            [SHOE_HIT],
            None,
            id="empty-misspelt-root",
        ),
        pytest.param(answer([SHOE], code="200"), [SHOE_HIT], None, id="code-as-text"),
        pytest.param(
            {
                "jd_union_open_goods_query_responce": {
                    "queryResult": {"code": 200, "data": {"goodsList": [_only()]}}
                }
            },
            [("", "https://item.jd.com/9.html", "", 1)],
            None,
            id="goods-list",
        ),
        pytest.param(
            answer(
                [
                    _only(
                        materialUrl="shop.test/p/1", imageInfo={"imageList": {"urlInfo": {"url": "u.jpg"}}}
                    ),
                    _only(materialUrl="https://m.test/2", imageInfo={"imageList": {}, "whiteImage": "w.jpg"}),
                    _only(materialUrl="http://m.test/3", imageInfo={"whiteImage": "w3.jpg"}),
                    _only(skuId=None, imageInfo={"imageList": [{"url": "own.jpg"}]}),
                    {"skuId": 42, "imageInfo": {"imageList": [{}], "whiteImage": "unused.jpg"}},
                ]
            ),
            [
                ("", "https://shop.test/p/1", "u.jpg", 1),
                ("", "https://m.test/2", "w.jpg", 2),
                ("", "http://m.test/3", "w3.jpg", 3),
                ("", "", "own.jpg", 4),
                ("", "https://item.jd.com/42.html", "", 5),
            ],
            "解析 JD 响应: 得到 5 条结果",
            id="addresses-and-pictures",
        ),
        pytest.param(answer([]), [], "解析 JD 响应: 得到 0 条结果", id="no-goods"),
        pytest.param(
            {"error_response": {"code": "1001", "zh_desc": "令牌过期", "sub_msg": "x"}, **answer([SHOE])},
            [],
            "JD API error_response: code=1001 msg=令牌过期",
            id="error-response",
        ),
        pytest.param(
            answer([SHOE], as_text=True, code=403),
            [],
            "JD 业务错误: code=403, message=success",
            id="code-403-as-text",
        ),
        pytest.param(
            {"jd_union_open_goods_query_responce": {"queryResult": {"data": {}}}},
            [],
            "JD 业务错误: code=None, message=None",
            id="no-code",
        ),
        pytest.param(
            {"jd_union_open_goods_query_response": {"queryResult": ""}},
            [],
            'JD API: 没有 queryResult/result 字段，resp_root={"queryResult": ""}',
            id="no-query-result",
        ),
        pytest.param(
            {"jd_union_open_goods_query_response": {"queryResult": "{oops"}},
            [],
            "JD queryResult JSON 解析失败: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
            id="query-result-not-json",
        ),
        pytest.param(
            {"jd_union_open_goods_query_response": {"queryResult": "[1]"}},
            [],
            "JD queryResult 类型异常: list",
            id="list",
        ),
        pytest.param(
            {
                "jd_union_open_goods_query_response": {
                    "queryResult": {"code": 200, "data": {"goodsResp": "x"}}
                }
            },
            [],
            'JD API: data 中未找到 goodsResp/goodsList，data={"goodsResp": "x"}',
            id="no-goods-list",
        ),
    ],
)
def test_answers(serp, client, log_records, reply, expected, log_line):
    serp.answer(JD_PATH, reply)
    hits = search(client)
    if expected and isinstance(expected[0], tuple):
        assert [(h.title, h.url, h.image, h.rank) for h in hits] == expected
    else:
        assert hits == expected
    if log_line:
        assert log_line in messages(log_records)
    assert messages(log_records)[-1] == f"JD 搜索完成: query=运动鞋, 返回 {len(hits)} 条结果"


def test_one_bad_record_fails_the_page(serp, client, log_records):
    serp.answer(JD_PATH, answer([SHOE, {"skuId": "1", "imageInfo": "not a map"}]))
    with pytest.raises(AttributeError):
        search(client)
    assert errors_logged(log_records) == [
        "JD 搜索出错: query=运动鞋, error='str' object has no attribute 'get'"
    ]


# --- failures, secrets, concurrency -------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("reply", "error"),
    [
        pytest.param((500, {}, "down"), "HTTPError", id="status-500"),
        pytest.param((200, {}, "<html>"), "JSONDecodeError", id="not-json"),
        pytest.param((200, {"Content-Type": "application/json"}, "[1]"), "ValueError", id="json-array"),
    ],
)
def test_transport_failures_are_logged_and_raised(serp, client, log_records, reply, error):
    serp.answer(JD_PATH, reply)
    with pytest.raises(Exception) as caught:
        search(client)
    assert type(caught.value).__name__ == error
    (record,) = [r for r in log_records if r["level"].name == "ERROR"]
    assert record["message"].startswith("JD 搜索出错: query=运动鞋, error=")
    assert record["exception"].value is caught.value


def test_a_closed_connection_is_logged_and_raised(site, log_records):
    with ClosingServer() as closing:
        config = site()
        config.base_url = f"http://127.0.0.1:{closing.port}"
        with pytest.raises(requests.ConnectionError):
            search(JDSearchClient(config))
    assert errors_logged(log_records)[0].startswith("JD 搜索出错: query=运动鞋, error=")


def test_secrets_reach_no_line(serp, client, sink_text):
    serp.answer(JD_PATH, answer([SHOE]))
    search(client)
    serp.answer(JD_PATH, (500, {}, "down"))
    with pytest.raises(requests.HTTPError):
        search(client)
    text = sink_text.getvalue()
    assert '"access_token": "***"' in text and "Traceback" in text
    assert SECRET not in text and TOKEN not in text


def test_two_clients_search_at_once_and_a_cancel_is_no_error(serp, site, log_records):
    def slow(request):
        time.sleep(0.3)
        return answer([SHOE])

    serp.answer(JD_PATH, answer([SHOE]))
    serp.answer("/slow" + JD_PATH, slow)
    first, second = JDSearchClient(site()), JDSearchClient(site())

    async def both():
        return await asyncio.gather(first.search("a"), second.search("b"))

    assert [len(hits) for hits in asyncio.run(both())] == [1, 1]

    config = site()
    config.base_url += "/slow"
    slow_client = JDSearchClient(config)

    async def cancelled():
        task = asyncio.create_task(slow_client.search("c"))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled())
    assert errors_logged(log_records) == []


# --- refusals ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("run", "error", "match"),
    [
        pytest.param(lambda c: c.search(5), TypeError, "query", id="query-not-text"),
        pytest.param(lambda c: c.search("x", page="2"), TypeError, "page", id="page-text"),
        pytest.param(lambda c: c.search("x", size=None), TypeError, "size", id="size-none"),
        pytest.param(lambda c: c._build_biz_params(b"x", 1, 2), TypeError, "query", id="biz-query-bytes"),
        pytest.param(lambda c: c._parse_response([]), TypeError, "data", id="answer-not-a-map"),
    ],
)
def test_refusals_send_nothing(serp, client, log_records, run, error, match):
    refused_before_post(serp, log_records, lambda: run(client), error, match)


def test_a_secret_of_the_wrong_kind_is_logged_and_raised_before_the_post(serp, site, log_records):
    client = JDSearchClient(site(credential=ApiCredential(api_key=APP_KEY, secret_key=None)))
    with pytest.raises(TypeError, match="app_secret"):
        search(client)
    assert serp.requests == []
    assert errors_logged(log_records) == [
        "JD 搜索出错: query=运动鞋, error=app_secret must be str, not NoneType"
    ]


def test_a_query_utf8_cannot_carry_is_logged_escaped_and_raised(serp, client, log_records):
    with pytest.raises(UnicodeEncodeError):
        search(client, "鞋\ud800")
    assert serp.requests == []
    (line,) = errors_logged(log_records)
    assert line.startswith("JD 搜索出错: query=鞋\\ud800, error='utf-8' codec can't encode")


def test_product_url():
    assert JDSearchClient._build_product_url("12") == "https://item.jd.com/12.html"
    assert JDSearchClient._build_product_url(12) == "https://item.jd.com/12.html"
    assert JDSearchClient._build_product_url("") == JDSearchClient._build_product_url(None) == ""
    with pytest.raises(TypeError, match="sku_id"):
        JDSearchClient._build_product_url(1.5)
