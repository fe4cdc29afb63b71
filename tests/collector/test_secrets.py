"""Secrets the search clients are handed stay out of their text forms, raised errors, log lines and
tracebacks."""

from __future__ import annotations

import asyncio
import copy
import traceback

import pytest
import requests
from requests.auth import _basic_auth_str

from support.secret_keys import NESTED, NESTED_MASKED, address_texts, masked_keys
from support.serp import APP_KEY, JD_PATH, SECRET, TAOBAO_PATH, TOKEN
from support.subproc import run_python
from tarnwick.collector.base import AsyncHttpClient
from tarnwick.collector.config import ApiCredential, SearchSiteConfig
from tarnwick.collector.serp.bing import BingSearchClient
from tarnwick.collector.serp.duckduckgo import DuckDuckGoSearchClient
from tarnwick.collector.serp.hadrell import HadrellClient
from tarnwick.collector.serp.jd import JDSearchClient
from tarnwick.collector.serp.taobao import TBSearchClient
from tarnwick.logging.manager import configure_logging
from tarnwick.types import mask_address_passwords

PASSWORD = "gw-Pa55-d41b"


class FailingTransport:
    """An HTTP client whose every request fails with one error text."""

    def __init__(self, text: str) -> None:
        self.text = text

    async def post(self, *args, **kwargs):
        raise RuntimeError(self.text)


@address_texts
def test_error_texts_are_masked_alike_by_the_host_and_the_native_clients(site, log_records, text, masked):
    assert mask_address_passwords(text) == masked
    client = JDSearchClient(site())
    client.http_client = FailingTransport(text)
    with pytest.raises(RuntimeError):
        asyncio.run(client.search("鞋"))
    (line,) = [r["message"] for r in log_records if r["level"].name == "ERROR"]
    assert line == "JD 搜索出错: query=鞋, error=" + masked


@masked_keys
def test_site_config_text_forms_mask_the_base_url_password_and_secret_entries(key):
    config = SearchSiteConfig(
        base_url="https://gw:" + PASSWORD + "@router.test/api",
        credential=ApiCredential(api_key="k-1"),
        default_params={key: "s3cr3t", "page": 2, "deep": [{key: "s3cr3t"}]},
        extra=copy.deepcopy(NESTED),
    )
    params = {key: "***", "page": 2, "deep": [{key: "***"}]}
    expected = (
        "SearchSiteConfig(base_url='https://gw:***@router.test/api', credential=ApiCredential(api_key='***', "
        f"secret_key=None, token=None), default_params={params!r}, extra={NESTED_MASKED!r})"
    )
    assert repr(config) == str(config) == expected
    assert config.base_url == "https://gw:" + PASSWORD + "@router.test/api"
    assert config.default_params["deep"] == [{key: "s3cr3t"}] and config.extra == NESTED


CLIENTS = [
    pytest.param(JDSearchClient, JD_PATH, {}, id="jd"),
    pytest.param(TBSearchClient, TAOBAO_PATH, {"adzone_id": 7}, id="taobao"),
    pytest.param(BingSearchClient, "/search", {}, id="bing"),
    pytest.param(DuckDuckGoSearchClient, "/search", {}, id="duckduckgo"),
    pytest.param(HadrellClient, "/api/search", {}, id="internal"),
]
# Answers whose errors quote the address asked.
FAILED_ANSWERS = [
    pytest.param((500, {}, "down"), requests.HTTPError, id="status-500"),
    pytest.param([1, 2], ValueError, id="json-array"),
]


def _shown_error(error: BaseException) -> str:
    return "".join(traceback.format_exception(error))


@pytest.mark.parametrize(("answer", "error"), FAILED_ANSWERS)
@pytest.mark.parametrize(("cls", "path", "params"), CLIENTS)
def test_a_gateway_password_reaches_no_error_traceback_or_line(
    serp, log_records, tmp_path, cls, path, params, answer, error
):
    config = SearchSiteConfig(
        base_url=serp.origin.replace("//", f"//gw:{PASSWORD}@"),
        credential=ApiCredential(api_key=APP_KEY, secret_key=SECRET, token=TOKEN),
        default_params=params,
    )
    serp.answer(path, answer)
    log_file = tmp_path / "run.log"
    configure_logging("DEBUG", str(log_file))
    try:
        with pytest.raises(error) as caught:
            asyncio.run(cls(config).search("鞋"))
    finally:
        configure_logging()
    shown = _shown_error(caught.value)
    assert serp.origin + path in str(caught.value) and PASSWORD not in shown
    (request,) = serp.requests
    assert request.headers["Authorization"] == _basic_auth_str("gw", PASSWORD)
    assert not [r["message"] for r in log_records if PASSWORD in r["message"]]
    assert PASSWORD not in log_file.read_text(encoding="utf-8")


@pytest.mark.parametrize(
    "userinfo",
    [
        pytest.param("gw:" + PASSWORD, id="password"),
        pytest.param("g%40w:pa%3Ass%20w", id="percent-encoded"),
        pytest.param("gw", id="user-only"),
        pytest.param(":" + PASSWORD, id="password-only"),
    ],
)
@pytest.mark.parametrize("method", ["post", "get"])
def test_the_server_receives_the_credentials_requests_reads_from_the_address(serp, userinfo, method):
    serp.answer("/base/echo", (500, {}, "down"))
    base = serp.origin.replace("//", f"//{userinfo}@") + "/base/"
    with pytest.raises(requests.HTTPError) as caught:
        asyncio.run(getattr(AsyncHttpClient(base), method)("/echo"))
    assert userinfo + "@" not in _shown_error(caught.value)
    # requests' own reading of the same address: the credentials it sends for it.
    requests.request(method.upper(), base + "echo", timeout=10)
    ours, theirs = serp.requests
    assert ours.headers.get("Authorization") == theirs.headers.get("Authorization")
    assert ours.target == theirs.target == "/base/echo"


def test_the_default_sink_shows_no_gateway_password(serp):
    serp.answer(JD_PATH, (500, {}, "down"))
    code = (
        "import asyncio\n"
        "from tarnwick.collector.config import ApiCredential, SearchSiteConfig\n"
        "from tarnwick.collector.serp.jd import JDSearchClient\n"
        f"config = SearchSiteConfig(base_url={serp.origin.replace('//', f'//gw:{PASSWORD}@')!r},\n"
        f"    credential=ApiCredential(api_key={APP_KEY!r}, secret_key={SECRET!r}))\n"
        "try:\n"
        "    asyncio.run(JDSearchClient(config).search('鞋'))\n"
        "except Exception as error:\n"
        "    print(type(error).__name__)\n"
    )
    result = run_python(code)
    assert result.stdout == "HTTPError\n"
    assert "JD 搜索出错: query=鞋, error=500 Server Error" in result.stderr and "Traceback" in result.stderr
    assert f"for url: {serp.origin}{JD_PATH}" in result.stderr and PASSWORD not in result.stderr
