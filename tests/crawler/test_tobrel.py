"""The user archive: its file, its failures, and login state carried from one browser to another."""

from __future__ import annotations

import json
import os
import re
import signal
import stat
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import Any

import pytest

from support.chromium import Chromium
from support.login_site import ACCOUNT, STORAGE, LoginSite, page_text, sign_in
from support.subproc import child_env
from tarnwick.crawler import tobrel
from tarnwick.crawler.tobrel import SingleUserArchive

HOST = "127.0.0.1"


def messages(records: list[dict[str, Any]], level: str | None = None) -> list[str]:
    return [r["message"] for r in records if level is None or r["level"].name == level]


def mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def stored(path: Path) -> tuple[str, Any]:
    text = path.read_bytes().decode("utf-8")
    return text, json.loads(text)


def test_new_archive_is_written_at_once_for_its_owner_only(tmp_path, monkeypatch, log_records):
    monkeypatch.chdir(tmp_path)
    archive = SingleUserArchive()
    file = tmp_path / "user_archive.json"
    _, doc = stored(file)
    assert list(doc) == ["created_at", "updated_at", "domains"]
    assert doc["domains"] == {} and archive.data == doc
    assert mode(file) == 0o600
    assert os.listdir(tmp_path) == ["user_archive.json"]  # no temporary file left behind
    assert f"[SingleUserArchive] 使用档案: {file}" in messages(log_records, "INFO")


def test_folder_that_does_not_exist_fails_the_constructor(tmp_path):
    with pytest.raises(FileNotFoundError):
        SingleUserArchive(str(tmp_path / "missing" / "a.json"))
    assert not (tmp_path / "missing").exists()


def test_capture_then_inject_into_a_fresh_browser(browser, login_site: LoginSite, tmp_path, log_records):
    """Log in for real, archive the state, and reuse it in a browser that never saw the login."""
    sign_in(browser, login_site)
    assert page_text(browser, "state") == f"signed in as {login_site.user}"
    path = tmp_path / "archive.json"
    archive = SingleUserArchive(str(path))
    created = archive.data["updated_at"]

    assert archive.capture_from(browser, HOST, login_url=login_site.url()) is True

    text, doc = stored(path)
    assert text == json.dumps(doc, ensure_ascii=False, indent=2)  # two-space indent, no final newline
    assert "购物车" in text and "\\u" not in text  # non-ASCII written as itself
    assert mode(path) == 0o600
    assert doc["updated_at"] != created
    record = doc["domains"][HOST]
    assert list(record) == ["cookies", "cookies_raw", "storage", "login_timestamp", "login_url"]
    assert record["cookies"] == {"session": login_site.session_id}
    assert [c["name"] for c in record["cookies_raw"]] == ["session"]
    assert record["storage"] == {"localStorage": {"token": "t-ada"}, "sessionStorage": {"tab": "购物车"}}
    assert record["login_url"] == login_site.url()
    assert f"[SingleUserArchive] 捕获会话: domain={HOST}, cookies=1, raw=1, local=1, session=1" in messages(
        log_records
    )

    with Chromium() as fresh:
        from tarnwick.browser.dorvane import Dorvane

        other = Dorvane(fresh.endpoint)
        other.start()
        try:
            other.goto(login_site.url(STORAGE))
            assert page_text(other, "state") == "login required"
            reloaded = SingleUserArchive(str(path))
            assert reloaded.inject_into(other, HOST) is True
            other.goto(login_site.url(ACCOUNT))
            assert page_text(other, "state") == f"signed in as {login_site.user}"
            assert login_site.account_requests[-1] == {"session": login_site.session_id}
            other.goto(login_site.url(STORAGE))
            assert page_text(other, "state") == "signed in with t-ada"
        finally:
            other.close()


def test_capture_keeps_only_cookies_that_reach_the_domain(browser, site_server, tmp_path):
    """A frame from another host brings its cookies along; they stay in cookies_raw only."""
    foreign = site_server.url("/login/frame.html").replace(HOST, "localhost")
    browser._tab.call_method("Network.setCookie", name="tracker", value="x", url=foreign)
    browser._tab.call_method("Network.setCookie", name="parent", value="p", domain=HOST, path="/")
    site_server.route(
        "/login/framed",
        lambda request: (200, {}, f'<iframe src="{foreign}" onload="document.title=\'ready\'"></iframe>'),
    )
    browser.goto(site_server.url("/login/framed"))
    browser.wait_for_selector("iframe", 8000)
    archive = SingleUserArchive(str(tmp_path / "a.json"))
    assert archive.capture_from(browser, HOST) is True
    record = archive.data["domains"][HOST]
    assert {c["name"] for c in record["cookies_raw"]} == {"tracker", "parent"}
    assert record["cookies"] == {"parent": "p"}
    assert record["login_url"] is None


def test_injection_skips_a_page_of_another_site(browser, login_site, tmp_path, log_records):
    archive = SingleUserArchive(str(tmp_path / "a.json"))
    archive.data["domains"]["localhost"] = {"cookies": {"session": "stolen"}, "storage": {}}
    browser.goto(login_site.url(ACCOUNT))
    assert archive.inject_into(browser, "localhost") is True
    browser.goto(login_site.url(ACCOUNT))
    assert login_site.account_requests[-1] == {}
    assert f"[SingleUserArchive] 当前页面不属于该域，跳过注入: domain=localhost, host={HOST}" in messages(
        log_records, "WARNING"
    )


def test_injected_storage_reaches_the_page_exactly(browser, login_site, tmp_path, log_records):
    tricky = 'quote " backslash \\ line\nbreak 中文 \U0001f600'
    archive = SingleUserArchive(str(tmp_path / "a.json"))
    archive.data["domains"][HOST] = {
        "cookies": {},
        "storage": {"localStorage": {"token": tricky}, "sessionStorage": {"tab": "</script>"}},
    }
    browser.goto(login_site.url(STORAGE))
    assert archive.inject_into(browser, HOST) is True
    assert browser.eval_js("localStorage.getItem('token')") == tricky
    assert browser.eval_js("sessionStorage.getItem('tab')") == "</script>"
    assert "[SingleUserArchive] 注入 storage: local=1, session=1" in messages(log_records, "INFO")
    assert not any("注入 cookies" in m for m in messages(log_records))  # empty cookie map: no set_cookies


class Recorder:
    """Forwards to a real adapter and notes which operations were called."""

    def __init__(self, adapter: Any, fail: str | None = None) -> None:
        self._adapter, self._fail, self.calls = adapter, fail, []

    def __getattr__(self, name: str) -> Any:
        def call(*args: Any, **kwargs: Any) -> Any:
            self.calls.append(name)
            if name == self._fail:
                raise RuntimeError(f"{name} refused")
            return getattr(self._adapter, name)(*args, **kwargs)

        return call


def test_injection_failures_are_logged_not_raised(browser, login_site, tmp_path, log_records):
    archive = SingleUserArchive(str(tmp_path / "a.json"))
    archive.data["domains"][HOST] = {"cookies": {"session": "s"}, "storage": {"localStorage": None}}
    archive.data["domains"]["empty"] = {"cookies": {}, "storage": {}}
    browser.goto(login_site.url(STORAGE))
    spy = Recorder(browser, fail="set_cookies")
    assert archive.inject_into(spy, "unknown.example") is False
    assert archive.inject_into(spy, "empty") is True
    assert spy.calls == []  # nothing held, or nothing to inject: the browser is not touched
    assert archive.inject_into(spy, HOST) is True
    warnings = messages(log_records, "WARNING")
    assert "[SingleUserArchive] 注入 cookies 失败: set_cookies refused" in warnings
    assert any(m.startswith("[SingleUserArchive] 注入 storage 失败(忽略): ") for m in warnings)


@pytest.mark.parametrize(
    "content",
    [
        b"{not json",
        b"\xef\xbb\xbf{}",
        b"\xff\xfe{}",
        b"",
        b"[1, 2]",
        b'{"domains": null}',
        b'{"domains": []}',
        b'{"domains": {"a.com": 5}}',
    ],
    ids=[
        "invalid-json",
        "byte-order-mark",
        "not-utf8",
        "empty",
        "not-an-object",
        "domains-null",
        "domains-a-list",
        "entry-not-a-map",
    ],
)
def test_damaged_file_is_kept_aside_at_the_next_save(tmp_path, content, log_records):
    path = tmp_path / "a.json"
    path.write_bytes(content)
    archive = SingleUserArchive(str(path))
    assert archive.data["domains"] == {} and not archive.has_domain(HOST)
    assert "[SingleUserArchive] 档案损坏，已重置" in messages(log_records, "WARNING")
    assert path.read_bytes() == content  # untouched until something is saved

    archive.data["domains"][HOST] = {"cookies": {}}
    archive.clear_domain(HOST)

    kept = [p for p in tmp_path.iterdir() if p.name.startswith("a.json.damaged-")]
    assert len(kept) == 1 and kept[0].read_bytes() == content
    assert f"[SingleUserArchive] 损坏档案已另存: {kept[0]}" in messages(log_records, "WARNING")
    assert stored(path)[1]["domains"] == {}
    archive.clear_domain("other")  # later saves keep nothing aside again
    assert len(list(tmp_path.iterdir())) == 2


def test_failed_rename_leaves_the_previous_archive_whole(
    browser, login_site, tmp_path, monkeypatch, log_records
):
    path = tmp_path / "a.json"
    archive = SingleUserArchive(str(path))
    before = path.read_bytes()

    def refuse(src: Any, dst: Any) -> None:
        raise PermissionError(13, "rename refused")

    monkeypatch.setattr(tobrel.os, "replace", refuse)
    browser.goto(login_site.url(STORAGE))
    assert archive.capture_from(browser, HOST) is False
    assert any(m.startswith("[SingleUserArchive] 捕获会话失败: ") for m in messages(log_records, "ERROR"))
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["a.json"]  # the temporary file is gone too
    with pytest.raises(PermissionError):
        SingleUserArchive(str(tmp_path / "new.json"))
    assert os.listdir(tmp_path) == ["a.json"]


@pytest.mark.parametrize("name", ["a.json", "archive"], ids=["with-extension", "without-extension"])
def test_each_save_writes_a_fresh_private_temporary_sibling(tmp_path, monkeypatch, name):
    """A file planted at a fixed temporary name is neither followed nor reused."""
    victim = tmp_path / "victim"
    victim.write_text("keep", "utf-8")
    for fixed in ("a.tmp", "a.json.tmp", "archive.tmp"):
        (tmp_path / fixed).symlink_to(victim)
    moved: list[tuple[str, int]] = []
    replace = os.replace

    def record(src: Any, dst: Any) -> None:
        moved.append((os.path.basename(src), mode(Path(src))))
        replace(src, dst)

    monkeypatch.setattr(tobrel.os, "replace", record)
    archive = SingleUserArchive(str(tmp_path / name))
    archive.data["domains"]["x.example"] = {}
    archive.clear_domain("x.example")

    assert len(moved) == 2 and moved[0][0] != moved[1][0]
    for temporary, temporary_mode in moved:
        assert re.fullmatch(rf"{re.escape(name)}\.[0-9a-f]+\.tmp", temporary) and temporary_mode == 0o600
    assert victim.read_text("utf-8") == "keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["a.tmp", "a.json.tmp", "archive.tmp", name, "victim"]
    )


def test_process_killed_while_saving_leaves_the_previous_archive_complete(tmp_path):
    path = tmp_path / "a.json"
    archive = SingleUserArchive(str(path))
    archive.data["domains"] = {f"site{i}.example": {"cookies": {"sid": "x" * 200}} for i in range(200)}
    archive.clear_domain("site0.example")
    before = path.read_bytes()
    # The child stops inside its save, after the new text is written and before it is moved into place.
    child = textwrap.dedent(
        f"""
        import os, sys, time
        from tarnwick.crawler.tobrel import SingleUserArchive
        archive = SingleUserArchive({str(path)!r})
        def stall(fd):
            print("writing", flush=True)
            time.sleep(60)
        os.fsync = stall
        archive.clear_domain("site1.example")
        """
    )
    with subprocess.Popen(
        [sys.executable, "-c", child],
        stdout=subprocess.PIPE,
        text=True,
        env=child_env(),
    ) as process:
        try:
            assert process.stdout is not None and process.stdout.readline() == "writing\n"
        finally:
            process.send_signal(signal.SIGKILL)
    assert path.read_bytes() == before
    assert SingleUserArchive(str(path)).has_domain("site1.example")


def test_lookups_take_their_defaults_and_refuse_a_bad_shape(tmp_path):
    path = tmp_path / "a.json"
    path.write_text('{"created_at": "then", "x": {"cookies": 5}}', "utf-8")
    archive = SingleUserArchive(str(path))
    assert archive.data == {"created_at": "then", "x": {"cookies": 5}}  # loaded unchanged, no save
    assert not archive.has_domain("x")
    assert (archive.get_cookies("x"), archive.get_cookies_raw("x"), archive.get_storage("x")) == ({}, [], {})
    archive.data["domains"] = {"x": {"cookies": 5, "storage": None}}
    with pytest.raises(TypeError):
        archive.get_cookies("x")
    assert archive.get_storage("x") is None


def test_clear_domain_saves_only_when_it_removes_something(tmp_path, log_records):
    path = tmp_path / "a.json"
    archive = SingleUserArchive(str(path))
    archive.data["domains"].update({"a.example": {}, "b.example": {}})
    archive.clear_domain("a.example")
    assert list(stored(path)[1]["domains"]) == ["b.example"]
    assert "[SingleUserArchive] 已清除域会话: a.example" in messages(log_records, "INFO")
    saved = path.read_bytes()
    archive.clear_domain("a.example")
    assert path.read_bytes() == saved
    assert messages(log_records).count("[SingleUserArchive] 已清除域会话: a.example") == 1


@pytest.mark.parametrize(
    ("url", "key"),
    [
        ("https://Shop.Example.COM:8443/cart?x=1", "shop.example.com"),
        ("http://user:pa:ss@Host.example/", "host.example"),
        ("http://a@b@c.example:81/", "c.example"),
        ("http://[::1]:8080/x", "[::1]"),
        ("http://[2001:DB8::1]/", "[2001:db8::1]"),
        ("shop.example.com/path", ""),
        ("http://[::1/x", "http://[::1/x"),
        ("https://straße.example/", "straße.example"),
    ],
    ids=["case-and-port", "userinfo", "last-at", "ipv6", "ipv6-upper", "no-netloc", "bad-bracket", "unicode"],
)
def test_domain_key_of_a_url(url, key):
    assert SingleUserArchive.domain_from_url(url) == key


@pytest.mark.parametrize(
    ("call", "argument"),
    [
        (lambda a: SingleUserArchive(None), "archive_path"),
        (lambda a: SingleUserArchive.domain_from_url(b"http://x/"), "url"),
        (lambda a: a.has_domain(1), "domain"),
        (lambda a: a.get_cookies(None), "domain"),
        (lambda a: a.get_cookies_raw(None), "domain"),
        (lambda a: a.get_storage(None), "domain"),
        (lambda a: a.inject_into(object(), None), "domain"),
        (lambda a: a.capture_from(object(), None), "domain"),
        (lambda a: a.capture_from(object(), "x", login_url=5), "login_url"),
        (lambda a: a.clear_domain(None), "domain"),
        (lambda a: a._inject_storage(object(), ["localStorage"]), "storage"),
        (lambda a: a._extract_storage(object(), None), "kind"),
    ],
    ids=[
        "path",
        "url",
        "has_domain",
        "get_cookies",
        "get_cookies_raw",
        "get_storage",
        "inject_into",
        "capture_from",
        "login_url",
        "clear_domain",
        "storage-map",
        "kind",
    ],
)
def test_bad_arguments_are_type_errors(tmp_path, call, argument):
    archive = SingleUserArchive(str(tmp_path / "a.json"))
    before = (tmp_path / "a.json").read_bytes()
    with pytest.raises(TypeError, match=argument):
        call(archive)
    assert (tmp_path / "a.json").read_bytes() == before


def test_a_save_removes_temporary_siblings_that_a_killed_save_left_behind(tmp_path):
    path = tmp_path / "a.json"
    archive = SingleUserArchive(str(path))
    old = tmp_path / "a.json.0123456789abcdef.tmp"
    recent = tmp_path / "a.json.fedcba9876543210.tmp"
    unrelated = [tmp_path / "a.json.notrandom.tmp", tmp_path / "b.json.0123456789abcdef.tmp"]
    for leftover in [old, recent, *unrelated]:
        leftover.write_text('{"cookies": "of a killed save"}', "utf-8")
    eleven_minutes_ago = time.time() - 11 * 60
    for leftover in [old, *unrelated]:
        os.utime(leftover, (eleven_minutes_ago, eleven_minutes_ago))
    archive.clear_domain("x")  # nothing to clear: no save
    assert old.exists()
    archive.data["domains"]["x"] = {}
    archive.clear_domain("x")
    assert not old.exists()
    assert recent.exists()  # a save still running may own it
    assert all(p.exists() for p in unrelated)
