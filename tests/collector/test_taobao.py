# ruff: noqa: E501  (tables of answers and log lines)
from __future__ import annotations

import asyncio
import inspect
import types

import pytest
import requests

from support.serp import (
    APP_KEY,
    SECRET,
    TAOBAO_PATH,
    errors_logged,
    messages,
    platform_sign,
    refused_before_post,
)
from tarnwick.collector.base import SearchResult
from tarnwick.collector.config import ApiCredential
from tarnwick.collector.serp import taobao
from tarnwick.collector.serp.jd import JDSearchClient
from tarnwick.collector.serp.taobao import TBSearchClient

SYSTEM_KEYS = [
    "method",
    "app_key",
    "sign_method",
    "timestamp",
    "v",
    "format",
    "q",
    "page_no",
    "page_size",
    "adzone_id",
]
EXTRA_KEYS = ["item_id", "category", "price", "volume", "shop_title", "coupon", "coupon_rate", "seller_id", "is_tmall", "commission", "commission_type"]  # fmt: skip

BAG = {
    "title": "双肩包",
    "click_url": "//s.click.taobao.com/t?e=1",
    "item_url": "https://item.taobao.com/item.htm?id=1",
    "white_image": "https://img.test/white.jpg",
    "pict_url": "https://img.test/p.jpg",
    "item_id": 1,
    "price": "199.00",
    "is_tmall": True,
    "shop_title": "包店",
}
BAG_HIT = SearchResult(
    title="双肩包",
    url="//s.click.taobao.com/t?e=1",
    snippet="https://img.test/white.jpg",
    image="https://img.test/p.jpg",
    source="taobao",
    rank=1,
    extra={key: BAG.get(key) for key in EXTRA_KEYS},
    raw=BAG,
)


def answer(items, **root):
    return {"tbk_dg_material_optional_response": {"result_list": {"map_data": items}, **root}}


def search(client, query="书包", **kw):
    return asyncio.run(client.search(query, **kw))


@pytest.fixture
def client(site):
    return TBSearchClient(site(default_params={"adzone_id": 1234}))


def test_signed_form_reaches_the_gateway(serp, site, log_records):
    serp.answer(TAOBAO_PATH, answer([BAG]))
    client = TBSearchClient(site(default_params={"adzone_id": 1234, "page_size": 50, "material_id": "6707"}))

    assert search(client, size=10, has_coupon=True, price_from=0, sort=None, ignored=1) == [BAG_HIT]

    (form,) = serp.forms()
    assert list(form) == [*SYSTEM_KEYS, "start_price", "has_coupon", "material_id", "sign"]
    assert (form["q"], form["page_size"], form["adzone_id"], form["has_coupon"], form["start_price"]) == (
        "书包",
        "50",
        "1234",
        "True",
        "0",
    )
    assert (form["method"], form["v"]) == ("taobao.tbk.dg.material.optional", "2.0")
    assert form["sign"] == platform_sign({k: v for k, v in form.items() if k != "sign"}, SECRET)
    assert messages(log_records, "INFO") == ["TB 搜索完成: query=书包, 返回 1 条结果"]


def test_configured_entries_replace_in_place_and_a_configured_sign_is_replaced(serp, site):
    serp.answer(TAOBAO_PATH, answer([]))
    client = TBSearchClient(
        site(default_params={"adzone_id": "z", "q": "configured", "sign": "forged", "sign_method": "md5"})
    )
    search(client, page=2.9)
    (form,) = serp.forms()
    assert list(form) == [*SYSTEM_KEYS, "sign"] and form["q"] == "configured" and form["page_no"] == "2"
    signed = {k: v for k, v in form.items() if k != "sign"}
    assert form["sign"] == platform_sign({**signed, "sign": "forged"}, SECRET) != "forged"


def test_the_signature_is_the_one_of_the_jd_client():
    assert TBSearchClient.__dict__["_sign"] is JDSearchClient.__dict__["_sign"]


@pytest.mark.parametrize("cls", [JDSearchClient, TBSearchClient], ids=["jd", "taobao"])
def test_search_shows_its_keyword_arguments_to_inspect(cls):
    # The extra keywords go into the gateway form; the signature says so, as an async def's would.
    assert inspect.iscoroutinefunction(cls.search)
    assert str(inspect.signature(cls.search)) == "(self, query, page=1, size=20, **kw)"


def test_timestamp_is_china_time_from_the_module_clock(client, monkeypatch):
    monkeypatch.setattr(taobao, "time", types.SimpleNamespace(time=lambda: 86400.0))
    assert client._build_request_params("x")["timestamp"] == "1970-01-02 08:00:00"


@pytest.mark.parametrize(
    ("reply", "expected", "log_line"),
    [
        pytest.param(answer([BAG]), [BAG_HIT], "解析 TB 响应: 得到 1 条结果", id="hits"),
        pytest.param(
            {**answer([BAG]), "error_response": {"code": 7}}, [BAG_HIT], None, id="hits-win-over-error"
        ),
        pytest.param(
            answer([{"item_url": "https://i.test/2"}, {"click_url": "", "title": "t"}]),
            [("", "https://i.test/2", "", 1, False), ("t", "", "", 2, False)],
            "解析 TB 响应: 得到 2 条结果",
            id="address-fallbacks-and-defaults",
        ),
        pytest.param(answer([], total_results=0), [], "TB API: 没有结果，total_results=0", id="empty"),
        pytest.param(
            {"tbk_dg_material_optional_response": {}}, [], "TB API: 没有结果，total_results=0", id="absent"
        ),
        pytest.param(
            {"error_response": {"code": 15, "msg": "Remote service error"}},
            [],
            "TB API 错误 (code=15): Remote service error",
            id="error-response",
        ),
        pytest.param(
            {"error_response": {"msg": ""}}, [], "TB API 错误 (code=None): Unknown error", id="error-no-code"
        ),
        pytest.param(answer(5), [], "TB 解析出错: 'int' object is not iterable", id="map-data-number"),
    ],
)
def test_answers(serp, client, log_records, reply, expected, log_line):
    serp.answer(TAOBAO_PATH, reply)
    if reply == answer([BAG, ["list"]]):
        with pytest.raises(AttributeError):
            search(client)
        assert errors_logged(log_records) == [
            "TB 搜索出错: query=书包, error='list' object has no attribute 'get'"
        ]
        return
    hits = search(client)
    if expected and isinstance(expected[0], tuple):
        assert [(h.title, h.url, h.snippet, h.rank, h.extra["is_tmall"]) for h in hits] == expected
        assert all(h.extra["item_id"] is None for h in hits)
    else:
        assert hits == expected
    if log_line:
        assert log_line in messages(log_records)


def test_an_item_that_is_no_map_fails_the_search(serp, client, log_records):
    serp.answer(TAOBAO_PATH, answer([BAG, ["list"]]))
    with pytest.raises(AttributeError):
        search(client)
    assert errors_logged(log_records) == [
        "TB 搜索出错: query=书包, error='list' object has no attribute 'get'"
    ]


def test_record_raising_type_error_gives_an_empty_list(serp, client, log_records, monkeypatch):
    class Refusing:
        def __init__(self, **fields):
            raise TypeError("refused")

    monkeypatch.setattr(taobao, "SearchResult", Refusing)
    serp.answer(TAOBAO_PATH, answer([BAG]))
    assert search(client) == []
    assert "TB 解析出错: refused" in errors_logged(log_records)


def test_transport_failure_is_logged_and_raised(serp, client, log_records):
    serp.answer(TAOBAO_PATH, (502, {}, "bad gateway"))
    with pytest.raises(requests.HTTPError) as caught:
        search(client)
    (record,) = [r for r in log_records if r["level"].name == "ERROR"]
    assert record["message"].startswith("TB 搜索出错: query=书包, error=502")
    assert record["exception"].value is caught.value


@pytest.mark.parametrize("adzone_id", [None, 0, "", False])
def test_an_ad_zone_is_required(site, adzone_id):
    params = {} if adzone_id is None else {"adzone_id": adzone_id}
    with pytest.raises(ValueError, match=r"^adzone_id is required for TBSearchClient$"):
        TBSearchClient(site(default_params=params))


@pytest.mark.parametrize(
    ("run", "error", "match"),
    [
        pytest.param(lambda c: c.search(["x"]), TypeError, "query", id="query-not-text"),
        pytest.param(lambda c: c.search("x", page=None), TypeError, "page", id="page-none"),
        pytest.param(
            lambda c: c._build_request_params("x", size="20"), TypeError, "size", id="params-size-text"
        ),
        pytest.param(lambda c: c._parse_response("{}"), TypeError, "data", id="answer-not-a-map"),
    ],
)
def test_refusals_send_nothing(serp, client, log_records, run, error, match):
    refused_before_post(serp, log_records, lambda: run(client), error, match)


def test_a_secret_of_the_wrong_kind_is_logged_and_raised_before_the_post(serp, site, log_records):
    client = TBSearchClient(
        site(default_params={"adzone_id": 1}, credential=ApiCredential(api_key=APP_KEY, secret_key=42))
    )
    with pytest.raises(TypeError, match="app_secret"):
        search(client)
    assert serp.requests == []
    assert errors_logged(log_records) == ["TB 搜索出错: query=书包, error=app_secret must be str, not int"]
