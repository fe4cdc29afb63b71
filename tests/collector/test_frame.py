from __future__ import annotations

import asyncio
import json

import pytest
import requests

from support.serp import ClosingServer
from tarnwick.collector.base import AsyncHttpClient, BaseSearchClient, SearchResult
from tarnwick.collector.config import ApiCredential, SearchSiteConfig


def test_credential_text_forms_hide_set_values():
    credential = ApiCredential(api_key="k-1", secret_key="s-2", token=None)
    for text in (repr(credential), str(credential), repr(SearchSiteConfig(credential=credential))):
        assert "k-1" not in text and "s-2" not in text
    assert repr(credential) == "ApiCredential(api_key='***', secret_key='***', token=None)"
    assert credential.secret_key == "s-2"


def test_records_have_fresh_defaults():
    first, second = SearchSiteConfig(), SearchSiteConfig()
    first.extra["x"] = 1
    assert second.extra == {} and second.default_params == {} and second.credential == ApiCredential()
    assert SearchResult(title="t") == SearchResult(title="t", url="", rank=0, raw=None, image="", extra={})
    assert SearchResult(title=None).title is None  # no validation
    with pytest.raises(TypeError):
        SearchResult("positional")


def _echo(request):
    return {"method": request.method, "target": request.target, "body": request.body.decode(),
            "type": request.headers.get("Content-Type")}  # fmt: skip


def test_forms_carry_the_text_python_writes(serp):
    serp.answer("/base/echo", _echo)
    client = AsyncHttpClient(serp.origin + "/base/")
    form = asyncio.run(client.post("/echo", data={"flag": True, "none": None, "n": 5, "q": "鞋 & 包"}))
    assert form["method"] == "POST" and form["target"] == "/base/echo"
    assert form["body"] == "flag=True&none=None&n=5&q=%E9%9E%8B+%26+%E5%8C%85"
    assert form["type"] == "application/x-www-form-urlencoded; charset=UTF-8"

    sent = asyncio.run(client.post("/echo", data={"q": "鞋"}, headers={"content-type": "application/json"}))
    assert json.loads(sent["body"]) == {"q": "鞋"} and sent["type"] == "application/json"

    got = asyncio.run(client.get("/echo", params={"page": 2, "on": False}))
    assert (got["method"], got["target"]) == ("GET", "/base/echo?page=2&on=False")
    client.close()


@pytest.mark.parametrize(
    ("answer", "error"),
    [
        pytest.param((500, {}, "oops"), requests.HTTPError, id="status-500"),
        pytest.param((200, {}, "not json"), ValueError, id="not-json"),
        pytest.param([1, 2], ValueError, id="json-array"),
    ],
)
def test_failed_answers_raise(serp, answer, error):
    serp.answer("/x", answer)
    with pytest.raises(error):
        asyncio.run(AsyncHttpClient(serp.origin).post("/x", data={}))


def test_a_closed_connection_raises():
    with ClosingServer() as server, pytest.raises(requests.ConnectionError):
        asyncio.run(AsyncHttpClient(f"http://127.0.0.1:{server.port}").post("/x", data={}))


class EchoClient(BaseSearchClient):
    def _get_search_path(self):
        return "/echo"

    def _build_request_params(self, query, page=1, size=10, **kw):
        return {"q": query, "page": page, "size": size, **kw}

    async def _parse_response(self, data):
        return [SearchResult(title=data["method"], url=data["target"], raw=data)]


@pytest.mark.parametrize(("extra", "method"), [({}, "POST"), ({"http_method": "GET"}, "GET")])
def test_base_search_runs_the_hooks(serp, extra, method):
    serp.answer("/echo", _echo)
    client = EchoClient(SearchSiteConfig(base_url=serp.origin, extra=extra))
    (hit,) = asyncio.run(client.search("shoes", page=2, lang="en"))
    assert hit.title == method
    sent = hit.raw["target"].partition("?")[2] if method == "GET" else hit.raw["body"]
    assert sent == "q=shoes&page=2&size=10&lang=en"
