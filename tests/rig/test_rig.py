"""Smoke tests for the rig itself: each fixture does what the other suites rely on."""

from __future__ import annotations

import json
import threading
import urllib.error
import urllib.parse
import urllib.request

import openai
import pytest

from support.chat import error_reply, tool_calls_reply
from support.chromium import fetch_json
from support.servers import Request, ResponseTuple
from support.subproc import run_python


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None  # let the test see the redirect itself


_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirect)


def fetch(url: str, *, data: bytes | None = None, headers: dict[str, str] | None = None):
    """(status, headers, body) of one request, errors included."""
    try:
        with _opener.open(urllib.request.Request(url, data=data, headers=headers or {}), timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as error:
        with error:
            return error.code, error.headers, error.read()


def test_site_server_serves_fixture_folder(site_server):
    status, headers, body = fetch(site_server.url("/"))
    assert (status, headers["Content-Type"]) == (200, "text/html; charset=utf-8")
    assert b"The local test server is up." in body
    assert fetch(site_server.url("index.html"))[2] == body
    assert fetch(site_server.url("missing.html"))[0] == 404
    assert fetch(site_server.url("../conftest.py"))[0] == 404


def test_site_server_routes_see_cookies_query_and_form(site_server):
    def login(request: Request) -> ResponseTuple:
        if request.method == "POST" and request.form().get("user") == ["ada"]:
            return (
                302,
                [
                    ("Location", "/account"),
                    ("Set-Cookie", "session=s1; Path=/"),
                    ("Set-Cookie", "theme=dark; Path=/"),
                ],
                "",
            )
        return 401, {}, "login required"

    @site_server.route("/listing")
    def listing(request: Request) -> ResponseTuple:
        page = int(request.arg("page", "1"))
        return 200, {"Content-Type": "application/json"}, json.dumps({"page": page, "who": request.cookies})

    site_server.route("/login", login)

    status, headers, _ = fetch(site_server.url("/login"), data=b"user=ada")
    assert status == 302
    assert headers.get_all("Set-Cookie") == ["session=s1; Path=/", "theme=dark; Path=/"]
    assert fetch(site_server.url("/login"), data=b"user=eve")[0] == 401

    status, _, body = fetch(site_server.url("/listing?page=3"), headers={"Cookie": "session=s1; theme=dark"})
    assert json.loads(body) == {"page": 3, "who": {"session": "s1", "theme": "dark"}}


def test_site_server_reports_a_broken_handler_as_500(site_server, capsys):
    site_server.route("/broken", lambda request: 1 / 0)
    status, _, body = fetch(site_server.url("/broken"))
    assert status == 500
    assert b"ZeroDivisionError" in body


def test_chromium_answers_devtools(chromium):
    version = fetch_json(chromium.endpoint + "/json/version")
    assert version["Browser"].startswith(("Chrome/", "HeadlessChrome/"))
    assert chromium.endpoint == f"http://127.0.0.1:{chromium.port}"
    assert chromium.pid > 0


def test_chromium_loads_pages_from_site_server(chromium, site_server):
    seen = threading.Event()

    def visit(request: Request) -> ResponseTuple:
        seen.set()
        return 200, {}, "<title>visited</title>"

    site_server.route("/visit", visit)
    target = urllib.parse.quote(site_server.url("/visit"), safe="")
    tab = fetch_json(f"{chromium.endpoint}/json/new?{target}", method="PUT")
    try:
        assert seen.wait(15), "chromium never requested the page"
    finally:
        with _opener.open(f"{chromium.endpoint}/json/close/{tab['id']}", timeout=5) as r:
            r.read()


@pytest.fixture
def client(chat_server):
    with openai.OpenAI(api_key="test-key", base_url=chat_server.base_url, max_retries=0) as c:
        yield c


def test_chat_server_scripted_text_and_tool_call(chat_server, client):
    chat_server.reply_text("Hello there", usage={"prompt_tokens": 7, "completion_tokens": 2})
    chat_server.reply_tool_call("search", {"query": "lamps", "limit": 5}, call_id="call_a")

    first = client.chat.completions.create(model="tiny-model", messages=[{"role": "user", "content": "hi"}])
    assert first.choices[0].message.content == "Hello there"
    assert first.choices[0].finish_reason == "stop"
    assert (first.usage.prompt_tokens, first.usage.total_tokens) == (7, 9)

    tools = [{"type": "function", "function": {"name": "search", "parameters": {"type": "object"}}}]
    second = client.chat.completions.create(
        model="tiny-model", messages=[{"role": "user", "content": "find lamps"}], tools=tools
    )
    call = second.choices[0].message.tool_calls[0]
    assert second.choices[0].finish_reason == "tool_calls"
    assert (call.id, call.function.name, json.loads(call.function.arguments)) == (
        "call_a",
        "search",
        {"query": "lamps", "limit": 5},
    )

    first_request, second_request = chat_server.requests
    assert first_request.model == "tiny-model"
    assert first_request.messages == [{"role": "user", "content": "hi"}]
    assert first_request.headers["authorization"] == "Bearer test-key"
    assert second_request.body["tools"] == tools


def test_chat_server_fails_loudly_when_script_runs_out(chat_server, client):
    with pytest.raises(openai.InternalServerError, match="no scripted reply left"):
        client.chat.completions.create(model="m", messages=[{"role": "user", "content": "again"}])
    assert len(chat_server.requests) == 1


def test_chat_server_errors_and_parallel_calls(chat_server):
    chat_server.script(
        error_reply(429, "slow down", type="rate_limit_error"),
        tool_calls_reply([("a", {"x": 1}), ("b", "not json")]),
    )
    # The default client retries a 429, which takes the next scripted reply.
    with openai.OpenAI(api_key="k", base_url=chat_server.base_url, max_retries=1) as client:
        reply = client.chat.completions.create(model="m", messages=[{"role": "user", "content": "go"}])
    calls = reply.choices[0].message.tool_calls
    assert [(c.function.name, c.function.arguments) for c in calls] == [("a", '{"x": 1}'), ("b", "not json")]
    assert len({c.id for c in calls}) == 2
    assert len(chat_server.requests) == 2 and chat_server.pending == 0


def test_chat_server_starts_each_test_empty(chat_server):
    assert chat_server.requests == [] and chat_server.pending == 0


# A library that a bare interpreter does not load, standing in for the sanitizer runtime.
PRELOAD = "libstdc++.so.6"
PRELOAD_SEEN = f"{PRELOAD!r} in open('/proc/self/maps').read()"


def test_the_sanitizer_preload_reaches_interpreters_only(monkeypatch):
    # What scripts/sanitize.sh relies on: every child interpreter, and every Python program it starts, runs
    # with the runtime, while the other programs they start (a browser, here a shell) never get it.
    monkeypatch.setenv("TARNWICK_SANITIZER_PRELOAD", PRELOAD)
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    code = f"""
import json, os, subprocess, sys
def output(*argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout.strip()
print(json.dumps({{
    "loaded": {PRELOAD_SEEN},
    "environment": os.environ.get("LD_PRELOAD"),
    "shell": output("/bin/sh", "-c", 'echo "${{LD_PRELOAD-unset}}"'),
    "python": output(sys.executable, "-c", {"print(" + PRELOAD_SEEN + ")"!r}),
}}))
"""
    seen = json.loads(run_python(code).stdout)
    assert seen == {"loaded": True, "environment": None, "shell": "unset", "python": "True"}
