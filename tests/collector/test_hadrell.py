# ruff: noqa: E501  (tables of answers and log lines)
from __future__ import annotations

import asyncio
import json

import pytest

from support.serp import APP_KEY, TOKEN, errors_logged, messages, refused_before_post
from tarnwick.collector.base import SearchResult
from tarnwick.collector.config import ApiCredential
from tarnwick.collector.serp.hadrell import HadrellClient

ITEMS = [{"title": "年报", "url": "https://kb.test/1", "snippet": "营收", "score": 0.95}, 7, {"title": None}]
HITS = [
    SearchResult(
        title="年报", url="https://kb.test/1", snippet="营收", source="internal", rank=1, raw=ITEMS[0]
    ),
    SearchResult(title=None, url="", snippet="", source="internal", rank=3, raw=ITEMS[2]),
]


def search(client, query="年报", **kw):
    return asyncio.run(client.search(query, **kw))


@pytest.mark.parametrize(
    ("credential", "headers"),
    [
        (ApiCredential(), {}),
        (ApiCredential(token="", api_key=None), {}),
        (
            ApiCredential(token=TOKEN, api_key=APP_KEY),
            {"Authorization": "Bearer " + TOKEN, "X-API-Key": APP_KEY},
        ),
        (ApiCredential(api_key=APP_KEY), {"X-API-Key": APP_KEY}),
    ],
    ids=["none", "empty-token", "both", "key-only"],
)
def test_json_request_with_credentials_only_when_set(serp, site, credential, headers):
    serp.answer("/api/search", {"code": 0, "data": {"items": ITEMS}})
    client = HadrellClient(
        site(credential=credential, extra={"extra_params": {"limit": 3, "index": "kb", "sort": "old"}})
    )
    assert search(client, page=3, size=20, filter=None, sort="new", ignored=1) == HITS
    (request,) = serp.requests
    assert request.method == "POST" and request.headers["Content-Type"] == "application/json"
    assert json.loads(request.body) == {
        "query": "年报",
        "offset": 40,
        "limit": 3,
        "index": "kb",
        "sort": "new",
        "filter": None,
    }
    assert list(json.loads(request.body)) == ["query", "offset", "limit", "index", "sort", "filter"]
    for name in ("Authorization", "X-API-Key"):
        assert request.headers.get(name) == headers.get(name)


@pytest.mark.parametrize(
    ("reply", "expected", "level", "line"),
    [
        pytest.param(
            {"code": 0.0, "data": {"items": ITEMS}},
            HITS,
            "WARNING",
            "解析内部搜索结果失败: item=7, error='int' object has no attribute 'get'",
            id="malformed-skipped",
        ),
        pytest.param({"code": False}, [], "DEBUG", "解析内部搜索响应: 得到 0 条结果", id="no-data"),
        pytest.param(
            {"code": "0", "data": {"items": ITEMS}},
            [],
            "WARNING",
            "内部搜索服务返回错误: code=0, message=None",
            id="code-text-zero",
        ),
        pytest.param(
            {"message": "down"}, [], "WARNING", "内部搜索服务返回错误: code=None, message=down", id="no-code"
        ),
        pytest.param(
            {"code": 0, "data": None},
            [],
            "ERROR",
            "解析内部搜索响应异常: error='NoneType' object has no attribute 'get'",
            id="data-null",
        ),
    ],
)
def test_answers(serp, site, log_records, reply, expected, level, line):
    serp.answer("/api/search", reply)
    assert search(HadrellClient(site())) == expected
    assert line in messages(log_records, level)


def test_an_error_answer_keeps_the_hits_so_far(serp, site, log_records):
    class Items(list):
        def __iter__(self):
            yield {"title": "first"}
            raise LookupError("cursor lost")

    client = HadrellClient(site())
    hits = asyncio.run(client._parse_response({"code": 0, "data": {"items": Items()}}))
    assert [h.title for h in hits] == ["first"]
    (record,) = [r for r in log_records if r["level"].name == "ERROR"]
    assert record["message"] == "解析内部搜索响应异常: error=cursor lost" and record["exception"] is not None


def test_secrets_reach_no_line(serp, site, sink_text):
    serp.answer("/api/search", {"code": 0, "data": None})
    config = site(extra={"extra_params": {"api_key": "pk-77", "Authorization": "Bearer " + TOKEN}})
    search(HadrellClient(config))
    text = sink_text.getvalue()
    assert (
        "内部搜索请求参数: {'query': '年报', 'offset': 0, 'limit': 10, 'api_key': '***', 'Authorization': '***'}"
        in text
    )
    assert "AttributeError" in text and "pk-77" not in text and TOKEN not in text
    assert serp.requests[0].headers["Authorization"] == "Bearer " + TOKEN


@pytest.mark.parametrize(
    ("run", "error", "match"),
    [
        pytest.param(lambda c: c.search(3), TypeError, "query", id="query-number"),
        pytest.param(lambda c: c.search("q", page=b"1"), TypeError, "page", id="page-bytes"),
        pytest.param(lambda c: c._parse_response(None), TypeError, "data", id="answer-not-a-map"),
    ],
)
def test_refusals_send_nothing(serp, site, log_records, run, error, match):
    refused_before_post(serp, log_records, lambda: run(HadrellClient(site())), error, match)


def test_a_search_path_of_the_wrong_kind_is_refused(site):
    assert HadrellClient(site())._get_search_path() == "/api/search"
    with pytest.raises(TypeError, match="search_path"):
        HadrellClient(site(extra={"search_path": 5}))._get_search_path()
    assert errors_logged([]) == []
