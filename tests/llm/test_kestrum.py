from __future__ import annotations

import json
import os

import pytest

from tarnwick.llm import kestrum
from tarnwick.llm.kestrum import PlanConfigCache
from tarnwick.llm.orchestrator import ListConfig, PaginationConfig, PlanConfig

PLAN = PlanConfig(
    list=ListConfig(item_selector="div.card", fields=["标题", "price"], item_limit=30),
    pagination=PaginationConfig(mode="url_param", url_param="page"),
)


def warnings_of(log_records):
    return [r["message"] for r in log_records if r["level"].name == "WARNING"]


@pytest.fixture
def cache(tmp_path):
    return PlanConfigCache(tmp_path / "plans" / "nested")


@pytest.mark.parametrize(
    ("url", "key"),
    [
        pytest.param("http://Shop.Example.COM:8080/a?b#c", "shop.example.com_8080", id="host-port-case"),
        pytest.param("https://shop.example.com/other/path", "shop.example.com", id="path-ignored"),
        pytest.param("http://user:secret@shop.example.com/", "shop.example.com", id="userinfo-dropped"),
        pytest.param("//cdn.example.com/x", "cdn.example.com", id="scheme-relative"),
        pytest.param("example.com/a/b", "example.com_a_b", id="no-scheme-path"),
        pytest.param("..\\..\\etc", ".._.._etc", id="backslashes"),
        pytest.param("", "unknown", id="empty"),
        pytest.param("http:?q=1", "unknown", id="scheme-and-query"),
        pytest.param("http://   /x", "unknown", id="blank-host"),
        pytest.param("https://ÄÖ.Example/", "äö.example", id="unicode-lowered"),
    ],
)
def test_site_key(cache, url, key):
    assert PlanConfigCache._key_from_url(url) == key
    assert cache._path_for(url) == cache.root / f"{key}.json"
    assert cache._path_for(url).parent == cache.root


def test_round_trip_per_site(cache, log_records):
    assert cache.root.is_dir() and cache.root.is_absolute()
    assert cache.load("http://shop.example.com/") is None
    cache.save("http://shop.example.com/list?page=1", PLAN)

    assert cache.load("https://SHOP.example.com/other") == PLAN
    assert cache.load("http://shop.example.com:8080/") is None  # another port is another site
    text = (cache.root / "shop.example.com.json").read_text(encoding="utf-8")
    assert text == json.dumps(PLAN.to_dict(), ensure_ascii=False, indent=2)
    assert "标题" in text and not text.endswith("\n")
    assert os.listdir(cache.root) == ["shop.example.com.json"]  # no temporary left behind

    cache.remove("http://shop.example.com/")
    cache.remove("http://shop.example.com/")  # a missing file is no error
    assert cache.load("http://shop.example.com/") is None
    assert warnings_of(log_records) == []


def test_relative_root_is_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "real" / "deep").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "real")
    (tmp_path / "deep_link").symlink_to(tmp_path / "real" / "deep")
    assert PlanConfigCache("link/plans").root == (tmp_path / "real" / "plans").resolve()
    # ".." after a link leaves the link's target, as the file system reads the path.
    cache = PlanConfigCache("deep_link/../other")
    assert cache.root == (tmp_path / "real" / "other").resolve() and cache.root.is_dir()
    assert not (tmp_path / "other").exists()


@pytest.mark.parametrize(
    ("content", "warning"),
    [
        pytest.param(b"{not json", "read", id="bad-json"),
        pytest.param(b"\xff\xfe{}", "read", id="not-utf8"),
        pytest.param(b"[1, 2]", "deserialize", id="not-a-map"),
        pytest.param(b'{"list": "div.card"}', "deserialize", id="bad-section"),
    ],
)
def test_damaged_files_are_misses_and_stay(cache, log_records, content, warning):
    path = cache._path_for("http://shop.example.com/")
    path.write_bytes(content)
    assert cache.load("http://shop.example.com/") is None
    (message,) = warnings_of(log_records)
    assert message.startswith(f"[PlanConfigCache] Failed to {warning} cache {path}: ")
    assert path.read_bytes() == content


class Unwritable:
    def to_dict(self):
        raise RuntimeError("cannot convert")


class NotJson:
    def to_dict(self):
        return {"when": object()}


@pytest.mark.parametrize("plan", [Unwritable(), NotJson()], ids=["to_dict-raises", "not-serialisable"])
def test_failed_save_keeps_the_stored_plan(cache, log_records, plan):
    cache.save("http://shop.example.com/", PLAN)
    cache.save("http://shop.example.com/", plan)
    assert cache.load("http://shop.example.com/") == PLAN
    (message,) = warnings_of(log_records)
    assert message.startswith("[PlanConfigCache] Failed to persist cache ")
    assert os.listdir(cache.root) == ["shop.example.com.json"]


def test_interrupted_write_leaves_old_file_and_no_temporary(cache, log_records, monkeypatch):
    cache.save("http://shop.example.com/", PLAN)

    def fail_replace(src, dst):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", fail_replace)
    cache.save("http://shop.example.com/", PlanConfig(list=ListConfig(item_selector="li")))
    monkeypatch.undo()

    assert cache.load("http://shop.example.com/") == PLAN
    assert os.listdir(cache.root) == ["shop.example.com.json"]
    (message,) = warnings_of(log_records)
    assert "Failed to persist cache" in message and "No space left on device" in message


def test_file_mode_follows_umask(cache):
    old = os.umask(0o027)
    try:
        cache.save("http://shop.example.com/", PLAN)
    finally:
        os.umask(old)
    assert (cache.root / "shop.example.com.json").stat().st_mode & 0o777 == 0o640


def test_missing_root_and_touch(cache, log_records):
    root = cache.root
    root.rmdir()
    cache.save("http://shop.example.com/", PLAN)
    assert warnings_of(log_records)[0].startswith("[PlanConfigCache] Failed to persist cache ")
    path = cache.touch("http://shop.example.com/")
    assert path == cache._path_for("http://shop.example.com/")
    assert root.is_dir() and not path.exists()


def test_failed_remove_is_logged(cache, log_records, monkeypatch):
    cache.save("http://shop.example.com/", PLAN)
    path = cache._path_for("http://shop.example.com/")
    path.unlink()
    path.mkdir()  # a folder where the file was: unlink fails
    cache.remove("http://shop.example.com/")
    (message,) = warnings_of(log_records)
    assert message.startswith(f"[PlanConfigCache] Failed to remove cache {path}: ")


@pytest.mark.parametrize("op", ["load", "remove", "touch", "_path_for", "save"])
def test_url_must_be_text(cache, op):
    args = (None, PLAN) if op == "save" else (None,)
    with pytest.raises(TypeError, match="url"):
        getattr(cache, op)(*args)


def test_logger_is_read_at_call_time(cache, monkeypatch):
    seen = []

    class Recorder:
        def warning(self, text):
            seen.append(text)

    monkeypatch.setattr(kestrum, "logger", Recorder())
    cache._path_for("http://x/").write_text("{", encoding="utf-8")
    cache.load("http://x/")
    assert seen and seen[0].startswith("[PlanConfigCache] Failed to read cache ")


@pytest.mark.parametrize(
    "host",
    ["a" * 260 + ".example", "shop\ud800.example"],
    ids=["name-too-long", "lone-surrogate"],
)
def test_site_keys_the_file_system_cannot_name_warn_alike(cache, log_records, host):
    url = f"https://{host}/list"
    assert cache.load(url) is None
    cache.save(url, PlanConfig(strategy_type="list_only"))
    cache.remove(url)
    assert cache.touch(url) == cache._path_for(url)
    warnings = warnings_of(log_records)
    assert [w.split(" cache ")[0] for w in warnings] == [
        "[PlanConfigCache] Failed to read",
        "[PlanConfigCache] Failed to persist",
        "[PlanConfigCache] Failed to remove",
    ]
    assert list(cache.root.iterdir()) == []


def test_save_removes_old_temporary_files_of_killed_saves(cache):
    path = cache._path_for("https://shop.example/")
    old = path.with_name(path.name + ".00112233445566ff.tmp")
    recent = path.with_name(path.name + ".ffeeddccbbaa9988.tmp")
    for leftover in (old, recent):
        leftover.write_text("{", "utf-8")
    os.utime(old, (1_000_000, 1_000_000))
    cache.save("https://shop.example/", PlanConfig(strategy_type="list_only"))
    assert sorted(p.name for p in cache.root.iterdir()) == sorted([path.name, recent.name])
