from __future__ import annotations

import asyncio
import json
from urllib.parse import parse_qsl

import pytest
import requests

from support.serp import messages, refused_before_post
from tarnwick.collector.base import SearchResult
from tarnwick.collector.serp.bing import BingSearchClient
from tarnwick.collector.serp.duckduckgo import DuckDuckGoSearchClient

BING = pytest.param(BingSearchClient, "bing", ("web_results", "searchResults", "results"), id="bing")
DDG = pytest.param(
    DuckDuckGoSearchClient, "duckduckgo", ("organic_results", "search_results", "results"), id="duckduckgo"
)
LABEL = {"bing": "Bing", "duckduckgo": "DuckDuckGo"}


def sent(request):
    """The parameters of one recorded request, in order: the query string of a GET, else the form."""
    text = request.target.partition("?")[2] if request.method == "GET" else request.body.decode()
    return parse_qsl(text, keep_blank_values=True)


@pytest.mark.parametrize(
    ("cls", "extra", "page", "size", "expected"),
    [
        (BingSearchClient, {}, 1, 10, [("q", "鞋"), ("offset", "0"), ("count", "10")]),
        (BingSearchClient, {}, 3, 20.7, [("q", "鞋"), ("offset", "40"), ("count", "20")]),
        (BingSearchClient, {}, 0, 10, [("q", "鞋"), ("offset", "-10"), ("count", "10")]),
        (
            BingSearchClient,
            {"extra_params": {"count": 5, "mkt": "zh-CN"}},
            1,
            10,
            [("q", "鞋"), ("offset", "0"), ("count", "5"), ("mkt", "zh-CN")],
        ),
        (DuckDuckGoSearchClient, {}, 3, 20, [("q", "鞋")]),
        (
            DuckDuckGoSearchClient,
            {"support_pagination": False},
            3,
            20,
            [("q", "鞋"), ("start", "40"), ("count", "20")],
        ),
        (DuckDuckGoSearchClient, {"extra_params": {"kl": "cn-zh"}}, 2, 10, [("q", "鞋"), ("kl", "cn-zh")]),
    ],
    ids=[
        "bing-first",
        "bing-page-3",
        "bing-page-0",
        "bing-extra",
        "ddg-no-paging",
        "ddg-paging-false",
        "ddg-extra",
    ],
)
def test_requests(serp, site, cls, extra, page, size, expected):
    serp.answer("/search", {"results": []})
    assert asyncio.run(cls(site(extra=extra)).search("鞋", page=page, size=size)) == []
    (request,) = serp.requests
    assert (request.method, sent(request)) == ("POST", expected)
    assert request.headers["User-Agent"].endswith("Chrome/91.0.4472.124 Safari/537.36")


@pytest.mark.parametrize(("cls", "source", "keys"), [BING, DDG])
def test_get_to_a_configured_path(serp, site, cls, source, keys):
    serp.answer("/v2/find", {keys[0]: [{"title": "t", "link": "https://a.test/"}]})
    client = cls(site(extra={"search_path": "/v2/find", "http_method": "GET", "support_pagination": True}))
    (hit,) = asyncio.run(client.search("x"))
    assert (hit.url, hit.source) == ("https://a.test/", source)
    assert serp.requests[0].method == "GET" and serp.requests[0].path == "/v2/find"


@pytest.mark.parametrize(("cls", "source", "keys"), [BING, DDG])
def test_hit_lists_and_their_entries(serp, site, log_records, cls, source, keys):
    entries = [
        {"title": "A", "link": "https://a.test/", "url": "https://ignored/", "snippet": "s", "score": 1},
        "not a map",
        {"url": "https://c.test/", "link": ""},
        {"title": None, "position": 7},
    ]
    for key in keys:
        serp.answer("/search", {keys[0]: [], key: entries} if key != keys[0] else {key: entries})
        hits = asyncio.run(cls(site()).search("q"))
        assert hits == [
            SearchResult(
                title="A", url="https://a.test/", snippet="s", source=source, rank=1, raw=entries[0]
            ),
            SearchResult(title="", url="https://c.test/", snippet="", source=source, rank=3, raw=entries[2]),
            SearchResult(title=None, url="", snippet="", source=source, rank=7, raw=entries[3]),
        ], key
    label = LABEL[source]
    warnings = messages(log_records, "WARNING")
    assert (
        warnings
        == [f"解析 {label} 搜索结果失败: item=not a map, error='str' object has no attribute 'get'"] * 3
    )
    assert messages(log_records, "DEBUG")[-1] == f"解析 {label} 响应: 得到 3 条结果"


@pytest.mark.parametrize(("cls", "source", "keys"), [BING, DDG])
def test_no_hit_list_is_an_empty_answer(serp, site, log_records, cls, source, keys):
    serp.answer("/search", {"results": [], "other": [{"title": "x"}]})
    assert asyncio.run(cls(site()).search("q")) == []
    assert messages(log_records, "DEBUG")[-1] == f"解析 {LABEL[source]} 响应: 得到 0 条结果"


@pytest.mark.parametrize("cls", [BingSearchClient, DuckDuckGoSearchClient])
def test_transport_failures_reach_the_caller(serp, site, cls):
    serp.answer("/search", (503, {}, "busy"))
    with pytest.raises(requests.HTTPError):
        asyncio.run(cls(site()).search("q"))


def test_api_key_parameter_is_masked_in_the_log(serp, site, sink_text):
    serp.answer("/search", {"results": []})
    asyncio.run(BingSearchClient(site(extra={"extra_params": {"api_key": "pk-91f2"}})).search("q"))
    assert ("q", "q") in sent(serp.requests[0]) and ("api_key", "pk-91f2") in sent(serp.requests[0])
    text = sink_text.getvalue()
    assert "Bing 请求参数: {'q': 'q', 'offset': 0, 'count': 10, 'api_key': '***'}" in text
    assert "pk-91f2" not in text


@pytest.mark.parametrize(
    ("run", "error", "match"),
    [
        pytest.param(lambda c: c.search(None), TypeError, "query", id="query-none"),
        pytest.param(lambda c: c.search("q", page="1"), TypeError, "page", id="page-text"),
        pytest.param(lambda c: c.search("q", size=[10]), TypeError, "size", id="size-list"),
        pytest.param(lambda c: c._parse_response(json.dumps({})), TypeError, "data", id="answer-not-a-map"),
    ],
)
@pytest.mark.parametrize("cls", [BingSearchClient, DuckDuckGoSearchClient])
def test_refusals_send_nothing(serp, site, log_records, cls, run, error, match):
    refused_before_post(serp, log_records, lambda: run(cls(site())), error, match)
