"""The placeholder browser-use session: its fixed answers, its text checks and the shared cookie list."""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from tarnwick.browser import pellinor
from tarnwick.browser.pellinor import BrowserSession, make_session
from tarnwick.browser.selkith import Selkith
from tarnwick.types import LoginProfile


@pytest.fixture(autouse=True)
def _empty_cookie_list() -> Iterator[None]:
    BrowserSession.cookies.set_many(None)
    yield
    BrowserSession.cookies.set_many(None)


def test_session_state_and_navigation():
    profile = LoginProfile()
    session = BrowserSession(profile)
    assert (session.profile, session.current_url, session.title) == (profile, "", "")
    assert session.start() is None and session.close() is None and session.start() is None
    session.navigate("http://127.0.0.1:9/a", "load")
    assert (session.current_url, session.title) == ("http://127.0.0.1:9/a", "http://127.0.0.1:9/a")
    with pytest.raises(TypeError, match=r"^url must be str, not bytes$"):
        session.navigate(b"http://127.0.0.1:9/b")
    assert session.current_url == "http://127.0.0.1:9/a"
    assert make_session().profile is None and make_session(profile=profile).profile is profile
    assert type(make_session()) is BrowserSession


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        pytest.param(lambda s: s.dom_service.get_state(), {"html": "<html></html>", "dom": {}}, id="state"),
        pytest.param(lambda s: s.dom_service.get_state(html=False), {"html": None, "dom": {}}, id="no-html"),
        pytest.param(
            lambda s: s.dom_service.get_state(True, 0), {"html": "<html></html>", "dom": None}, id="dom-0"
        ),
        pytest.param(lambda s: s.dom_actions.click("#a"), None, id="click"),
        pytest.param(lambda s: s.dom_actions.click_xpath("//a"), None, id="click-xpath"),
        pytest.param(lambda s: s.dom_actions.type("#q", "x", clear=False), None, id="type"),
        pytest.param(lambda s: s.dom_actions.scroll(), None, id="scroll"),
        pytest.param(lambda s: s.dom_actions.select_frame(0), None, id="select-frame"),
        pytest.param(lambda s: s.runtime.evaluate("anything"), True, id="evaluate"),
        pytest.param(lambda s: s.screenshot(), b"", id="screenshot"),
        pytest.param(lambda s: s.cookies.get_all(), [], id="no-cookies-yet"),
    ],
)
def test_operations_answer_fixed_values(call, expected):
    # The namespaces answer the same through the class and through a session; screenshot needs a session.
    owners = [make_session()] if expected == b"" else [BrowserSession, make_session()]
    for owner in owners:
        assert call(owner) == expected


def test_state_maps_are_new_each_time():
    first, second = BrowserSession.dom_service.get_state(), BrowserSession.dom_service.get_state()
    assert first["dom"] is not second["dom"]


def test_one_cookie_list_is_shared_by_every_session():
    a, b = {"name": "a"}, {"name": "b"}
    given = [a, b]
    make_session().cookies.set_many(given)
    given.append({"name": "c"})
    assert make_session().cookies.get_all() == [a, b] and BrowserSession.cookies.get_all() == [a, b]
    read = BrowserSession.cookies.get_all()
    read.clear()
    assert BrowserSession.cookies.get_all() == [a, b]
    BrowserSession.cookies.set_many(())
    assert BrowserSession.cookies.get_all() == []


@pytest.mark.parametrize(
    ("call", "match"),
    [
        pytest.param(lambda: BrowserSession().navigate("http://x/", None), r"^wait must be str", id="wait"),
        pytest.param(lambda: BrowserSession.dom_actions.click(None), r"^selector must be str", id="click"),
        pytest.param(lambda: BrowserSession.dom_actions.click_xpath(1), r"^xpath must be str", id="xpath"),
        pytest.param(
            lambda: BrowserSession.dom_actions.type(1, "x"), r"^selector must be str", id="type-sel"
        ),
        pytest.param(lambda: BrowserSession.dom_actions.type("#q", 1), r"^text must be str", id="type-text"),
        pytest.param(lambda: BrowserSession.runtime.evaluate(b"1"), r"^script must be str", id="evaluate"),
    ],
)
def test_text_arguments(call, match):
    with pytest.raises(TypeError, match=match):
        call()


def test_the_agent_adapter_finds_no_page_on_it():
    adapter = Selkith(pellinor.make_session)
    with pytest.raises(RuntimeError, match="new_page 也失败"):
        adapter.start()
    assert type(adapter._s) is BrowserSession
    adapter.close()
