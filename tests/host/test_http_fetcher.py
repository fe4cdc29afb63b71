from __future__ import annotations

import pytest

from tarnwick.actions.base import FetchResponse, HttpFetcher

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256))

ROUTES: dict[str, tuple[int, str, bytes]] = {
    "/page": (200, "text/html; charset=utf-8", "<p>héllo</p>".encode()),
    "/latin": (200, "text/plain; charset=iso-8859-1", "café".encode("latin-1")),
    "/api": (200, "application/json", '{"name": "größe"}'.encode()),
    "/image": (200, "image/png", PNG),
    "/big": (200, "text/plain", b"x" * 100_000),
    "/gone": (404, "text/plain", b"not here"),
}


@pytest.fixture
def base_url(site_server) -> str:
    for path, (status, content_type, body) in ROUTES.items():
        headers = {"Content-Type": content_type, "X-Served-By": "fixture"}
        site_server.route(path, lambda request, answer=(status, headers, body): answer)
    return site_server.base_url


@pytest.mark.parametrize(
    ("path", "status", "body"),
    [
        pytest.param("/page", 200, "<p>héllo</p>", id="html-utf8"),
        pytest.param("/latin", 200, "café", id="declared-charset"),
        pytest.param("/api", 200, '{"name": "größe"}', id="json-as-text"),
        pytest.param("/image", 200, PNG, id="binary-as-bytes"),
        pytest.param("/gone", 404, "not here", id="error-status-returned"),
    ],
)
def test_fetch_bodies(base_url, path, status, body):
    resp = HttpFetcher().fetch(url=base_url + path)
    assert isinstance(resp, FetchResponse)
    assert (resp.status, resp.body) == (status, body)
    assert type(resp.body) is type(body)
    assert resp.headers["X-Served-By"] == "fixture"


def test_fetch_caps_the_body(base_url):
    assert len(HttpFetcher(max_bytes=1000).fetch(url=base_url + "/big").body) == 1000
    assert len(HttpFetcher().fetch(url=base_url + "/big").body) == 100_000


def test_head_has_an_empty_body(base_url):
    resp = HttpFetcher().fetch(url=base_url + "/page", method="head")
    assert (resp.status, resp.body) == (200, "")


@pytest.mark.parametrize(
    ("url", "method"),
    [
        pytest.param("http://127.0.0.1:9/x", "POST", id="post"),
        pytest.param("http://127.0.0.1:9/x", None, id="no-method"),
        pytest.param("ftp://127.0.0.1/x", "GET", id="ftp"),
        pytest.param("file:///etc/passwd", "GET", id="file"),
        pytest.param("/relative/path", "GET", id="relative"),
        pytest.param("127.0.0.1/x", "GET", id="no-scheme"),
        pytest.param(None, "GET", id="not-text"),
    ],
)
def test_fetch_refuses(url, method):
    with pytest.raises(ValueError):
        HttpFetcher().fetch(url=url, method=method)


def test_other_attributes_come_from_the_delegate():
    class PageFetcher:
        browser = "the browser"

    fetcher = HttpFetcher(PageFetcher())
    assert fetcher.browser == "the browser"
    assert fetcher
    with pytest.raises(AttributeError):
        fetcher.not_there  # noqa: B018
    with pytest.raises(AttributeError):
        HttpFetcher().browser  # noqa: B018
