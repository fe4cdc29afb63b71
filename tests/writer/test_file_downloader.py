"""The file downloader over a local HTTP server and real Chromium: construction, headers, address
extraction, naming, the HTTP route with its retries, safe file replacement, and the browser route."""

from __future__ import annotations

import base64
import io
import os
import random
import signal
import subprocess
import sys
import time
from collections import OrderedDict
from pathlib import Path
from typing import Any

import pytest

from support.chromium import page_ids, settled_page_ids
from support.deep_input import run_on_deep_input
from support.downloads import FileServer, sha256
from support.subproc import child_env, run_python
from tarnwick.writer import file as file_module
from tarnwick.writer.file import FileDownloader


def image_bytes(kind: str, size: tuple[int, int], colour: tuple[int, int, int]) -> bytes:
    # Real images: the browser keeps only images it could decode among a page's resources.
    from PIL import Image

    out = io.BytesIO()
    Image.new("RGB", size, colour).save(out, kind)
    return out.getvalue()


PNG = image_bytes("PNG", (3, 2), (200, 10, 10))
OTHER_PNG = image_bytes("PNG", (2, 3), (10, 200, 10))
JPEG = image_bytes("JPEG", (16, 16), (10, 10, 200))
CHROME_UA = (
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/130.0.0.0 Safari/537.36"
)


def messages(log_records, level: str | None = None) -> list[str]:
    return [r["message"] for r in log_records if level is None or r["level"].name == level]


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".part"))


@pytest.fixture(scope="module")
def files() -> Any:
    with FileServer() as server:
        yield server


@pytest.fixture
def downloader(tmp_path) -> FileDownloader:
    return FileDownloader(tmp_path / "out", retries=1, backoff_factor=0)


# --- construction and headers ---------------------------------------------------------------------------


def test_defaults(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    d = FileDownloader()
    assert (str(d.save_path), d.max_workers, d.timeout, d.retries, d.backoff_factor) == (".", 5, 30, 2, 0.5)
    assert (d.use_browser_headers, d.referer_from_url, d.trust_env, d.browser, d.use_browser) == (
        True, True, False, None, False,
    )  # fmt: skip
    assert d.headers == {} and d._session.trust_env is False
    retry = d._session.get_adapter("https://x.test/").max_retries
    assert (retry.total, retry.connect, retry.read, retry.backoff_factor) == (2, 2, 2, 0.5)
    assert set(retry.status_forcelist) == {429, 500, 502, 503, 504}
    assert set(retry.allowed_methods) == {"GET", "HEAD"}


def test_settings_are_normalised(tmp_path):
    custom = {"X-Token": "t"}
    browser = object()
    d = FileDownloader(tmp_path / "a" / "b", 2.9, 2.5, headers=custom, retries=-3, backoff_factor="0.25",
                       trust_env=1, browser=browser, use_browser=0)  # fmt: skip
    assert (d.max_workers, d.timeout, d.retries, d.backoff_factor, d.trust_env) == (2, 2, 0, 0.25, True)
    assert d.headers is custom and d.browser is browser and d.use_browser is False
    assert (tmp_path / "a" / "b").is_dir()
    assert FileDownloader(tmp_path, retries=2.7, use_browser=True).use_browser is False  # no browser
    assert FileDownloader(tmp_path, headers={}).headers == {}
    assert FileDownloader(tmp_path, browser=browser, use_browser=True).use_browser is True


@pytest.mark.parametrize(
    ("url", "kwargs", "settings", "expected"),
    [
        ("https://h.test/a/b.jpg?q=1#f", {}, {}, {"Referer": "https://h.test/"}),
        ("https://u:pw@H.test:8443/x.png", {}, {}, {"Referer": "https://H.test:8443/"}),
        ("https://h.test/x", {"referer_override": "https://page.test/p"}, {}, {"Referer": "https://page.test/p"}),
        ("https://h.test/x", {"referer_override": ""}, {}, {"Referer": "https://h.test/"}),
        ("photo.jpg", {}, {}, {}),
        ("/img/photo.jpg", {}, {}, {}),
        ("//cdn.test/photo.jpg", {}, {}, {}),
        ("https://h.test/x", {}, {"referer_from_url": False}, {}),
        ("https://h.test/x", {}, {"headers": {"Referer": "r", "X-A": "1"}}, {"Referer": "r", "X-A": "1"}),
    ],
    ids=["site-root", "no-user-part", "override", "empty-override", "bare-name", "path", "scheme-relative",
         "no-referer", "custom-win"],
)  # fmt: skip
def test_browser_like_headers(tmp_path, url, kwargs, settings, expected):
    headers = FileDownloader(tmp_path, **settings)._build_headers(url, **kwargs)
    fixed = {
        "User-Agent": CHROME_UA,
        "Accept": "image/avif,image/webp,image/*,*/*;q=0.8",
        "Accept-Language": "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7",
        "Connection": "keep-alive",
    }
    assert headers == fixed | expected
    assert list(headers)[:4] == list(fixed)


def test_alternative_agent_and_plain_headers(tmp_path):
    d = FileDownloader(tmp_path)
    assert d._build_headers("https://h.test/", alt_ua=True)["User-Agent"].endswith("Edg/130.0 Safari/537.36")
    plain = FileDownloader(tmp_path, use_browser_headers=False, headers={"X-A": "1"})
    built = plain._build_headers("https://h.test/", referer_override="https://p.test/")
    assert built == {"X-A": "1"} and built is not plain.headers
    assert FileDownloader(tmp_path, use_browser_headers=False)._build_headers("x") == {}


# --- extraction and naming ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("result", "target", "urls"),
    [
        ({"img": "a"}, "img", ["a"]),
        ({"img": ["a", ["b", ["c"]], "", None, {"src": "d"}, ("e",)]}, "img", ["a", "b", "c"]),
        ([{"p": [{"src": "a"}, {"src": "b"}]}], "p.1.src", ["b"]),
        ([{"p": [{"src": "a"}]}], "p.src", []),
        ([{"p": ["a"]}, {"p": "text"}], "p.5", []),
        ({"d": {"0": "zero", 0: "int"}}, "d.0", ["zero"]),
        ([{"a": "x", "b": "y"}, {"a": "y", "b": "x"}], ["a", "b"], ["x", "y"]),
        ([{"a": "x"}, {"a": "X"}, {"a": " x"}], ("a",), ["x", "X", " x"]),
        ({"a": 0, "b": [], "c": ""}, ["a", "b", "c", "missing"], []),
        ({"a": "u"}, ["a", "nothing.here"], ["u"]),
        ({"": {"": "deep"}}, ".", ["deep"]),
    ],
    ids=["one", "nested-lists", "index", "no-mapping-over-lists", "index-past-end", "digit-key-on-dict",
         "path-major-order", "exact-equality", "absent-values", "second-path-empty", "empty-segments"],
)  # fmt: skip
def test_extract_urls(tmp_path, result, target, urls):
    assert FileDownloader(tmp_path)._extract_urls(result, target) == urls


@pytest.mark.parametrize(
    "call",
    [
        "d.download({'u': deep}, 'u')",
        "d._extract_urls([{'u': 'http://h/a'}, {'u': deep}], 'u')",
        "d._flatten_and_deduplicate(['http://h/a', deep])",
    ],
    ids=["download", "extract-urls", "flatten"],
)
def test_a_list_nested_past_the_recursion_limit_is_a_recursion_error(tmp_path, call):
    prelude = (
        f"from tarnwick.writer.file import FileDownloader\nd = FileDownloader({str(tmp_path / 'out')!r})"
    )
    child = run_on_deep_input(prelude, "'http://h/deep'", "[deep]", call)
    assert (child.returncode, child.stdout.split()) == (0, ["RecursionError", "alive"]), child.stderr
    assert list((tmp_path / "out").iterdir()) == []


@pytest.mark.parametrize(
    ("url", "index", "pattern", "content_type", "name"),
    [
        ("http://h/a/photo.jpg?x=1#f", 3, "{index}_{filename}", "", "3_photo.jpg"),
        ("http://h/a/photo", 0, "{index}_{filename}", "image/png; charset=binary", "0_photo.png"),
        ("http://h/a/photo", 0, "{index}_{filename}", "", "0_photo"),
        ("http://h/a/photo", 0, "{index}_{filename}", "application/x-unknown-thing", "0_photo"),
        ("http://h/", 7, "{index}_{filename}", "image/jpeg", "7_file_7.jpg"),
        ("http://h", 7, "{index}_{filename}", "", "7_file_7"),
        ("http://h/a%20b.png;v=1", 1, "{index}_{filename}", "", "1_a%20b.png"),
        ("http://h/dir/", 1, "{index}_{filename}", "", "1_dir"),
        ("http://h/p.jpg", 2, "{index}_{filename}.{ext}", "", "2_p.jpg"),
        ("http://h/p.JPG", 2, "{filename}", "", "p.JPG"),
        ("http://h/p.jpg", 2, "{index:04d}", "", "0002.jpg"),
        ("http://h/.hidden", 2, "{filename}", "", ".hidden"),
    ],
    ids=["default", "type-extension", "no-type", "unknown-type", "root-path", "no-path", "escape-kept",
         "folder", "ext-placeholder", "stem-only", "padded-index", "dot-file"],
)  # fmt: skip
def test_generate_filename(tmp_path, url, index, pattern, content_type, name):
    class Response:
        headers = {"Content-Type": content_type} if content_type else {}

    assert FileDownloader(tmp_path)._generate_filename(url, index, pattern, Response()) == name


def test_an_unknown_pattern_field_propagates_from_naming(tmp_path):
    with pytest.raises(KeyError, match="nope"):
        FileDownloader(tmp_path)._generate_filename("http://h/p.jpg", 0, "{nope}", None)


# --- the HTTP route ---------------------------------------------------------------------------------


def test_records_as_crawls_produce_them(files, downloader, log_records):
    one, two, three = b"one" * 500, b"two" * 700, b"three" * 900
    u1 = files.file("/rec/one.jpg", one, "image/jpeg")
    u2 = files.file("/rec/two.png", two, "image/png")
    u3 = files.file("/rec/three.gif", three, "image/gif")
    records = [
        {"title": "A", "link": "https://shop.test/a", "media": {"cover": u1, "gallery": [u2, u1]}},
        {"title": "B", "page": "https://shop.test/b", "media": {"cover": None, "gallery": []}},
        {"title": "C", "link": ["not", "text"], "page": "x", "media": {"cover": u3, "gallery": [u2]}},
    ]
    saved = downloader.download(records, ["media.cover", "media.gallery"])
    out = downloader.save_path
    assert sorted(saved) == sorted(str(out / n) for n in ("0_one.jpg", "1_three.gif", "2_two.png"))
    assert {Path(p).name: sha256(Path(p).read_bytes()) for p in saved} == {
        "0_one.jpg": sha256(one), "1_three.gif": sha256(three), "2_two.png": sha256(two),
    }  # fmt: skip
    # Each address's Referer is the page of the record it first appeared in; a "link" that is no text
    # gives none, so the address's own site root is sent.
    assert files.seen("/rec/one.jpg")[-1]["Referer"] == "https://shop.test/a"
    assert files.seen("/rec/two.png")[-1]["Referer"] == "https://shop.test/a"
    assert files.seen("/rec/three.gif")[-1]["Referer"] == files.url("/")
    assert messages(log_records, "INFO") == [
        f"Starting download of 3 files to {out}",
        "Successfully downloaded 3/3 files",
    ]
    assert leftovers(out) == []


def test_no_address_is_a_warning_and_nothing_else(downloader, log_records):
    assert downloader.download([{"img": None}, {"img": ""}], "img") == []
    assert messages(log_records) == ["No URLs found to download"]


def test_one_record_gets_no_referer_from_records(files, downloader):
    url = files.echo("/echo/one.json")
    downloader.download({"img": url, "link": "https://page.test/"}, "img")
    assert files.seen("/echo/one.json")[-1]["Referer"] == files.url("/")


@pytest.mark.parametrize(
    ("setup", "name", "body", "logged"),
    [
        (lambda f: f.agent_gated("/s/gated.jpg", JPEG), "0_gated.jpg", JPEG, "Saved (retry 403): "),
        (lambda f: f.flaky("/s/flaky500.png", 500, 1, PNG), "0_flaky500.png", PNG, "Saved: "),
        (lambda f: f.flaky("/s/flaky503.png", 503, 1, PNG), "0_flaky503.png", PNG, "Saved: "),
        (lambda f: f.redirect("/s/mv", f.file("/s/r.png", PNG, "image/png")), "0_mv.png", PNG, "Saved: "),
        (lambda f: f.gzipped("/s/text.txt", b"hello " * 1000), "0_text.txt", b"hello " * 1000, "Saved: "),
        (lambda f: f.file("/s/noext-j", JPEG, "image/jpeg"), "0_noext-j.jpg", JPEG, "Saved: "),
        (lambda f: f.file("/s/noext-p", PNG, "image/png"), "0_noext-p.png", PNG, "Saved: "),
        (lambda f: f.file("/s/empty.bin", b""), "0_empty.bin", b"", "Saved: "),
    ],
    ids=["403-then-edge-agent", "500-retried", "503-retried", "redirect-named-as-asked", "gzip-decoded",
         "jpeg-without-extension", "png-without-extension", "empty-body"],
)  # fmt: skip
def test_http_route_successes(files, downloader, log_records, setup, name, body, logged):
    url = setup(files)
    [saved] = downloader.download({"u": url}, "u")
    assert Path(saved).name == name and Path(saved).read_bytes() == body
    assert any(m.startswith(logged) for m in messages(log_records, "DEBUG"))


@pytest.mark.parametrize(
    ("setup", "line"),
    [
        (lambda f: f.status("/f/missing.jpg", 404), "Request failed for {url}: 404 Client Error"),
        (
            lambda f: f.status("/f/always403.jpg", 403),
            "Request failed for {url} (403 retry): 403 Client Error",
        ),
        (lambda f: f.flaky("/f/down.png", 503, 99, PNG), "Request failed for {url}: "),
        (
            lambda f: f.streamed("/f/cut.bin", b"x" * 50000, pause_s=0, cut_at=20000),
            "Request failed for {url}: ",
        ),
    ],
    ids=["404-not-retried", "403-twice", "503-retries-used-up", "dropped-mid-body"],
)
def test_http_route_failures_leave_nothing(files, downloader, log_records, setup, line):
    url = setup(files)
    assert downloader.download({"u": url}, "u") == []
    [error] = messages(log_records, "ERROR")
    assert error.startswith(line.format(url=url))
    assert messages(log_records)[-1] == "Successfully downloaded 0/1 files"
    assert list(downloader.save_path.iterdir()) == []  # neither a final file nor a ".part"


MiB = 1 << 20


@pytest.mark.parametrize(
    ("limit", "body", "error"),
    [
        (("MAX_FILE_BYTES", 100_000), dict(piece=b"e" * 8192, pause_s=0.001, most=16 * MiB),
         "body larger than MAX_FILE_BYTES = 100000 bytes"),
        (("MAX_FILE_SECONDS", 1), dict(piece=b"d", pause_s=0.02, most=500),
         "transfer longer than MAX_FILE_SECONDS = 1 s"),
        (("MAX_FILE_SECONDS", 1), dict(piece=b"d", pause_s=0.02, most=500, length=1000),
         "transfer longer than MAX_FILE_SECONDS = 1 s"),
        (("MAX_FILE_BYTES", 100_000), dict(piece=b"h" * 8192, pause_s=0.01, most=MiB, length=10 << 30),
         "Content-Length 10737418240 larger than MAX_FILE_BYTES = 100000 bytes"),
    ],
    ids=["endless-chunked", "drip-chunked", "drip-with-length", "huge-content-length"],
)  # fmt: skip
def test_a_body_without_end_fails_and_leaves_nothing(
    files, downloader, log_records, monkeypatch, request, limit, body, error
):
    # The server gives up long after the limit (a chunked body then ends properly), so a download that
    # ignores the limit ends too, and fails this test instead of hanging it.
    monkeypatch.setattr(file_module, *limit)
    url = files.dripping(f"/bound/{request.node.callspec.id}", **body)
    assert downloader.download({"u": url}, "u") == []
    assert messages(log_records, "ERROR") == [f"Request failed for {url}: {error}"]
    assert list(downloader.save_path.iterdir()) == []


CAP = 20_000
NOISE = random.Random(7).randbytes(CAP)  # gzip makes it larger than the cap on the wire


@pytest.mark.parametrize(
    ("serve", "body", "error"),
    [
        ("length", b"a" * CAP, None),
        ("length", b"a" * (CAP + 1), "Content-Length 20001 larger than MAX_FILE_BYTES = 20000 bytes"),
        ("chunked", b"c" * CAP, None),
        ("chunked", b"c" * (CAP + 1), "body larger than MAX_FILE_BYTES = 20000 bytes"),
        ("gzip", b"g" * CAP, None),
        ("gzip", b"g" * (CAP + 1), "body larger than MAX_FILE_BYTES = 20000 bytes"),
        ("gzip", NOISE, None),
    ],
    ids=["length-at-cap", "length-one-more", "chunked-at-cap", "chunked-one-more", "gzip-decoded-at-cap",
         "gzip-decoded-one-more", "gzip-larger-on-the-wire"],
)  # fmt: skip
def test_the_cap_counts_the_bytes_written(
    files, downloader, log_records, monkeypatch, request, serve, body, error
):
    monkeypatch.setattr(file_module, "MAX_FILE_BYTES", CAP)
    path = f"/cap/{request.node.callspec.id}"
    serving = {
        "length": lambda: files.file(path, body),
        "chunked": lambda: files.dripping(path, body[:4096], most=len(body)),
        "gzip": lambda: files.gzipped(path, body),
    }
    url = serving[serve]()
    saved = downloader.download({"u": url}, "u")
    if error is None:
        assert [Path(p).read_bytes() for p in saved] == [body]
    else:
        assert (saved, messages(log_records, "ERROR")) == ([], [f"Request failed for {url}: {error}"])
        assert list(downloader.save_path.iterdir()) == []


def test_the_limits_default_and_none_switches_them_off(files, downloader, monkeypatch):
    assert (file_module.MAX_FILE_BYTES, file_module.MAX_FILE_SECONDS) == (1 << 30, 900)
    monkeypatch.setattr(file_module, "MAX_FILE_BYTES", None)
    monkeypatch.setattr(file_module, "MAX_FILE_SECONDS", None)
    url = files.dripping("/unbounded/body.bin", b"u" * 8192, most=MiB)
    [saved] = downloader.download({"u": url}, "u")
    assert Path(saved).read_bytes() == b"u" * MiB


def test_retry_counts(files, tmp_path):
    url = files.flaky("/count/503.png", 503, 2, PNG)
    assert FileDownloader(tmp_path, retries=2, backoff_factor=0).download({"u": url}, "u") != []
    assert len(files.seen("/count/503.png")) == 3
    url = files.flaky("/count/again.png", 503, 2, PNG)
    assert FileDownloader(tmp_path, retries=0).download({"u": url}, "u") == []
    assert len(files.seen("/count/again.png")) == 1
    url = files.status("/count/404.png", 404)
    FileDownloader(tmp_path, retries=3, backoff_factor=0).download({"u": url}, "u")
    assert len(files.seen("/count/404.png")) == 1


def test_headers_sent(files, tmp_path):
    url = files.echo("/echo/headers.json")
    d = FileDownloader(tmp_path, headers={"X-Api": "k1", "Accept": "*/*"})
    [saved] = d.download([{"img": url, "source": "https://src.test/page"}], "img")
    import json

    sent = json.loads(Path(saved).read_text())
    assert (sent["User-Agent"], sent["Referer"], sent["X-Api"], sent["Accept"]) == (
        CHROME_UA, "https://src.test/page", "k1", "*/*",
    )  # fmt: skip


def test_parallel_downloads_never_exceed_max_workers(files, tmp_path, log_records):
    files.gauged("/gauge/", b"g" * 1000, hold_s=0.15)
    d = FileDownloader(tmp_path, max_workers=3)
    saved = d.download({"all": [files.url(f"/gauge/{i}.bin") for i in range(12)]}, "all")
    assert len(saved) == 12 and files.most_in_flight == 3
    # Results come in the order the downloads finished; the log summary counts them all.
    assert messages(log_records)[-1] == "Successfully downloaded 12/12 files"


def test_same_final_name_at_once_ends_in_one_whole_file(files, tmp_path):
    first, second = b"A" * 60000, b"B" * 60000
    u1 = files.streamed("/one/same.bin", first, pause_s=0.01, chunk=4000)
    u2 = files.streamed("/two/same.bin", second, pause_s=0.01, chunk=4000)
    d = FileDownloader(tmp_path, max_workers=2)
    saved = d.download({"a": [u1, u2]}, "a", filename_pattern="{filename}")
    assert saved == [str(tmp_path / "same.bin")] * 2
    assert (tmp_path / "same.bin").read_bytes() in (first, second)
    assert leftovers(tmp_path) == []


def test_an_escaping_exception_is_logged_and_the_run_goes_on(files, downloader, log_records, monkeypatch):
    good = files.file("/esc/good.png", PNG, "image/png")

    def entry(url, index, pattern, file_type, referer):
        if index == 1:
            raise RuntimeError("boom")
        return FileDownloader._download_entry(downloader, url, index, pattern, file_type, referer)

    monkeypatch.setattr(downloader, "_download_entry", entry)
    assert len(downloader.download({"u": [good, "http://127.0.0.1:9/x"]}, "u")) == 1
    assert "Failed to download http://127.0.0.1:9/x: boom" in messages(log_records, "ERROR")
    assert messages(log_records)[-1] == "Successfully downloaded 1/2 files"


@pytest.mark.parametrize("path", ["/secret/x.png", "/secret/a b.png"], ids=["as-asked", "quoted-encoded"])
def test_logged_addresses_hide_passwords(files, downloader, log_records, path):
    # requests quotes the address in its own form ("a%20b.png"), not as the caller wrote it.
    url = files.status(path, 404).replace("http://", "http://me:hunter2@")
    downloader.download({"u": url}, "u")
    assert not any("hunter2" in m for m in messages(log_records))
    assert any("me:***@" in m for m in messages(log_records, "ERROR"))


def test_a_process_killed_mid_download_leaves_no_final_file(files, tmp_path):
    url = files.streamed("/kill/big.bin", b"k" * 400_000, pause_s=0.02, chunk=4096)
    code = (
        "import sys\n"
        "from tarnwick.writer.file import FileDownloader\n"
        f"FileDownloader({str(tmp_path)!r}).download({{'u': {url!r}}}, 'u')\n"
    )
    child = subprocess.Popen([sys.executable, "-c", code], env=child_env())
    try:
        deadline = time.monotonic() + 30
        while not any(p.name.endswith(".part") and p.stat().st_size > 0 for p in tmp_path.iterdir()):
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.02)
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait(10)
    assert not (tmp_path / "0_big.bin").exists()


def test_a_run_removes_what_killed_runs_left_once_it_is_old(files, downloader):
    # A hard kill leaves a ".part" sibling; the next run removes it once no running save can own it.
    out = downloader.save_path
    old = ["0_a.bin.0123456789abcdef.part", "7_c.bin.00112233445566ff.part", "notes.part"]
    fresh, other = "9_b.bin.fedcba9876543210.part", old[2]
    for name in (*old, fresh):
        (out / name).write_bytes(b"partial")
    for name in old:
        os.utime(out / name, (time.time() - 11 * 60,) * 2)
    url = files.file("/sweep/a.bin", b"whole")
    assert downloader.download({"u": url}, "u") == [str(out / "0_a.bin")]
    assert leftovers(out) == sorted([fresh, other])


def test_without_requests_the_module_loads_and_the_constructor_refuses():
    code = (
        "import sys\n"
        "class NoRequests:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'requests':\n"
        "            raise ModuleNotFoundError(f'No module named {name!r}', name=name)\n"
        "sys.meta_path.insert(0, NoRequests())\n"
        "from tarnwick.writer import file as m\n"
        "print(m.REQUESTS_AVAILABLE, m.DownloadError.__doc__)\n"
        "try:\n"
        "    m.FileDownloader('.')\n"
        "except ImportError as error:\n"
        "    print(type(error).__name__, error)\n"
    )
    assert run_python(code).stdout.splitlines() == [
        "False Custom exception for download operations.",
        "ImportError requests is required for file download. Install it with: pip install requests",
    ]
    assert file_module.REQUESTS_AVAILABLE is True


# --- the browser route ------------------------------------------------------------------------------


@pytest.fixture
def shop_page(files, dorvane):
    """A page whose image the adapter's tab has loaded, with a login cookie for the gated files."""
    files.file("/b/loaded.png", PNG, "image/png")
    files.file("/b/other.png", OTHER_PNG, "image/png")
    html = (
        b"<!doctype html><title>shop</title><img src='/b/loaded.png'>"
        b"<script>document.cookie='login=ok'</script>"
    )
    files.file("/b/page.html", html, "text/html")

    def gated(body: bytes):
        def serve(h):
            fetched = h.headers.get("Sec-Fetch-Dest") == "empty"  # an in-page fetch, not a navigation
            if "login=ok" in (h.headers.get("Cookie") or "") and fetched:
                h.reply(200, body, "application/octet-stream")
            else:
                h.reply(403, b"", "text/plain")

        return serve

    files.routes["/b/gated.bin"] = gated(b"members only " * 100)
    files.routes["/b/big"] = gated(bytes(range(256)) * 4096)  # 1 MiB, no extension

    def browser_refused(h):
        if h.headers.get("Sec-Fetch-Mode"):
            h.reply(404, b"", "text/plain")
        else:
            h.reply(200, PNG, "image/png")

    files.routes["/b/http-only.png"] = browser_refused
    dorvane.goto(files.url("/b/page.html"))
    assert dorvane.eval_js("document.images[0].complete && document.cookie") == "login=ok"
    return dorvane


def browser_downloader(tmp_path, browser) -> FileDownloader:
    return FileDownloader(tmp_path, browser=browser, use_browser=True, retries=0)


def test_way_one_reads_what_the_tab_has_loaded(files, shop_page, chromium, tmp_path, log_records):
    before = page_ids(chromium.endpoint)  # an earlier test's tab may still be closing: it only vanishes
    [saved] = browser_downloader(tmp_path, shop_page).download({"u": files.url("/b/loaded.png")}, "u")
    assert Path(saved).read_bytes() == PNG and Path(saved).name == "0_loaded.png"
    assert f"Saved (browser/CDP): {saved}" in messages(log_records, "DEBUG")
    assert settled_page_ids(chromium.endpoint, before) <= before


def test_way_two_opens_a_temporary_tab_and_closes_it(files, shop_page, chromium, tmp_path, log_records):
    before = page_ids(chromium.endpoint)
    [saved] = browser_downloader(tmp_path, shop_page).download({"u": files.url("/b/other.png")}, "u")
    assert Path(saved).read_bytes() == OTHER_PNG
    assert f"Saved (browser/CDP-tab): {saved}" in messages(log_records, "DEBUG")
    # The temporary tab is closed asynchronously: it may be listed for a moment after the download.
    assert settled_page_ids(chromium.endpoint, before) <= before
    assert shop_page.current_url() == files.url("/b/page.html")  # the adapter's own tab stays where it was


def test_way_three_fetches_with_the_page_cookies(files, shop_page, tmp_path, log_records):
    url = files.url("/b/gated.bin")
    assert FileDownloader(tmp_path / "http", retries=0).download({"u": url}, "u") == []  # 403 over HTTP
    [saved] = browser_downloader(tmp_path, shop_page).download({"u": url}, "u")
    assert Path(saved).read_bytes() == b"members only " * 100
    assert f"Saved (browser): {saved}" in messages(log_records, "DEBUG")


def test_way_three_carries_a_large_body_and_names_it_by_its_type(files, shop_page, tmp_path):
    [saved] = browser_downloader(tmp_path, shop_page).download({"u": files.url("/b/big")}, "u")
    assert Path(saved).read_bytes() == bytes(range(256)) * 4096
    assert Path(saved).name == "0_big.bin"  # application/octet-stream
    assert leftovers(tmp_path) == []


def test_a_failed_browser_fetch_falls_back_to_http(files, shop_page, tmp_path, log_records):
    url = files.url("/b/http-only.png")
    [saved] = browser_downloader(tmp_path, shop_page).download({"u": url}, "u")
    assert Path(saved).read_bytes() == PNG
    assert f"Browser fetch failed for {url}: status=404" in messages(log_records, "ERROR")
    assert f"Browser download failed, fallback to requests: {url}" in messages(log_records, "DEBUG")


def only_fetched(route):
    """`route` for an in-page fetch; a navigation and a plain HTTP client get 404."""

    def serve(h):
        route(h) if h.headers.get("Sec-Fetch-Dest") == "empty" else h.reply(404, b"", "text/plain")

    return serve


@pytest.mark.parametrize(
    ("path", "cap", "http_error"),
    [
        ("/b/loaded.png", 10, f"Content-Length {len(PNG)} larger than MAX_FILE_BYTES = 10 bytes"),
        ("/b/endless", 100_000, "404 Client Error"),
    ],
    ids=["every-way-refuses", "page-reader-stops"],
)
def test_the_browser_route_refuses_a_body_above_the_cap(
    files, shop_page, tmp_path, log_records, monkeypatch, path, cap, http_error
):
    # The tab holds the loaded image and a temporary tab opens it, but both copies are above the cap; the
    # endless body reaches only the page's fetch, whose reader stops at the cap.
    monkeypatch.setattr(file_module, "MAX_FILE_BYTES", cap)
    files.routes["/b/endless"] = only_fetched(
        lambda h: h.drip(b"e" * 8192, pause_s=0.001, length=None, most=16 * MiB)
    )
    url = files.url(path)
    assert browser_downloader(tmp_path, shop_page).download({"u": url}, "u") == []
    browser_line, http_line = messages(log_records, "ERROR")
    assert browser_line == f"Browser fetch failed for {url}: body larger than MAX_FILE_BYTES = {cap} bytes"
    assert http_line.startswith(f"Request failed for {url}: {http_error}")
    assert list(tmp_path.iterdir()) == []


def test_other_schemes_never_reach_the_browser(shop_page, tmp_path, log_records):
    secret = tmp_path / "secret.txt"
    secret.write_text("local data")
    out = tmp_path / "out"
    assert browser_downloader(out, shop_page).download({"u": secret.as_uri()}, "u") == []
    [warning] = messages(log_records, "WARNING")
    assert warning.startswith(f"Browser download skipped for {secret.as_uri()}")
    assert list(out.iterdir()) == []


def test_a_closed_adapter_goes_over_http(files, tmp_path, log_records):
    from tarnwick.browser.dorvane import Dorvane

    url = files.file("/b/after-close.png", PNG, "image/png")
    [saved] = browser_downloader(tmp_path, Dorvane("http://127.0.0.1:9")).download({"u": url}, "u")
    assert Path(saved).read_bytes() == PNG
    assert any(m.endswith(": Dorvane not started") for m in messages(log_records, "ERROR"))


def test_the_page_script_carries_the_address_escaped(tmp_path):
    class ScriptOnly:  # no tab and no browser object: only the in-page fetch is possible
        def __init__(self):
            self.scripts = []

        def eval_js(self, script):
            self.scripts.append(script)
            return {"ok": True, "b64": base64.b64encode(b"body").decode(), "ct": "image/png"}

    adapter = ScriptOnly()
    url = "https://h.test/it's\\here"
    d = FileDownloader(tmp_path, browser=adapter, use_browser=True)
    saved = d._download_single_browser(url, 0, "{index}_{filename}", "auto")
    assert "const url = 'https://h.test/it\\'s\\\\here';" in adapter.scripts[0]
    assert Path(saved).name == "0_it's\\here.png" and Path(saved).read_bytes() == b"body"


class FakeTab:
    def __init__(self, fail_stop: bool) -> None:
        self.fail_stop = fail_stop
        self.calls: list[str] = []

    def start(self):
        self.calls.append("start")

    def stop(self):
        self.calls.append("stop")
        if self.fail_stop:
            raise RuntimeError("stop failed")

    def call_method(self, method, **params):
        self.calls.append(method)
        if method == "Runtime.evaluate":
            return {"result": {"value": "complete"}}
        if method == "Page.getResourceContent":
            raise RuntimeError("No resource with given URL found")
        return {}


class FakeBrowser:
    def __init__(self, tab: FakeTab) -> None:
        self.tab, self.closed = tab, []

    def new_tab(self):
        return self.tab

    def close_tab(self, tab):
        self.closed.append(tab)


class FakeAdapter:
    def __init__(self, tab: FakeTab) -> None:
        self._browser = FakeBrowser(tab)

    def eval_js(self, script):
        return {"ok": False, "status": 500}


@pytest.mark.parametrize("fail_stop", [False, True], ids=["stop-works", "stop-fails"])
def test_the_temporary_tab_is_always_closed(tmp_path, fail_stop):
    tab = FakeTab(fail_stop)
    adapter = FakeAdapter(tab)
    d = FileDownloader(tmp_path, browser=adapter, use_browser=True)
    assert d._download_single_browser("https://h.test/x.png", 0, "{index}_{filename}", "auto") is None
    assert tab.calls[:5] == ["start", "Page.enable", "Runtime.enable", "Network.enable", "Page.navigate"]
    assert tab.calls[-1] == "stop" and adapter._browser.closed == [tab]


def test_the_readiness_wait_ends_at_its_deadline(tmp_path, monkeypatch):
    class NeverReady(FakeTab):
        def call_method(self, method, **params):
            if method == "Runtime.evaluate":
                return {"result": {"value": "loading"}}
            return super().call_method(method, **params)

    clock = {"now": 1000.0}
    sleeps: list[float] = []

    class Clock:
        @staticmethod
        def time():
            return clock["now"]

        @staticmethod
        def sleep(seconds):
            sleeps.append(seconds)
            clock["now"] += seconds

    monkeypatch.setattr(file_module, "time", Clock)
    tab = NeverReady(False)
    FileDownloader(tmp_path, browser=FakeAdapter(tab), use_browser=True)._download_single_browser(
        "https://h.test/x.png", 0, "{filename}", "auto"
    )
    assert len(sleeps) == 50 and set(sleeps) == {0.2}
    assert "Page.getResourceContent" in tab.calls  # read anyway


# --- bad input --------------------------------------------------------------------------------------

BAD_INPUT = [
    ("workers-text", lambda p: FileDownloader(p, "5"), TypeError, "max_workers"),
    ("timeout-none", lambda p: FileDownloader(p, timeout=None), TypeError, "timeout"),
    ("retries-text", lambda p: FileDownloader(p, retries="2"), TypeError, "retries"),
    ("headers-list", lambda p: FileDownloader(p, headers=[("a", "b")]), TypeError, "headers"),
    ("headers-subclass", lambda p: FileDownloader(p, headers=OrderedDict(a="b")), TypeError, "headers"),
    ("headers-positional", lambda p: FileDownloader(p, 5, 30, {}), TypeError, None),
    ("file-type", lambda p: FileDownloader(p).download({"u": "x"}, "u", None), TypeError, "file_type"),
    ("pattern", lambda p: FileDownloader(p).download({"u": "x"}, "u", "auto", 5), TypeError, "pattern"),
    ("target-none", lambda p: FileDownloader(p).download({"u": "x"}, None), TypeError, None),
    ("target-number", lambda p: FileDownloader(p).download({"u": "x"}, 3), TypeError, None),
    ("target-element", lambda p: FileDownloader(p).download({"u": "x"}, ["u", 1]), TypeError, "target_path"),
    ("record-not-map", lambda p: FileDownloader(p).download([{"u": "x"}, "y"], "u"), TypeError,
     "Argument 'data' has incorrect type (expected dict, got str)"),
    ("unknown-field", lambda p: FileDownloader(p)._generate_filename("http://h/a.jpg", 0, "{x}", 0), KeyError,
     "x"),
    ("headers-url", lambda p: FileDownloader(p)._build_headers(b"http://h/"), TypeError,
     "Argument 'url' has incorrect type (expected str, got bytes)"),
    ("single-index", lambda p: FileDownloader(p)._download_single("u", "0", "{index}", "auto"), TypeError,
     "Argument 'index' has incorrect type (expected int, got str)"),
    ("no-workers", lambda p: FileDownloader(p, max_workers=0).download({"u": "http://127.0.0.1:9/x"}, "u"),
     ValueError, "max_workers"),
]  # fmt: skip


@pytest.mark.parametrize(("call", "error", "text"), [c[1:] for c in BAD_INPUT], ids=[c[0] for c in BAD_INPUT])
def test_bad_input(files, tmp_path, call, error, text):
    before = len(files.requests)
    with pytest.raises(error) as caught:
        call(tmp_path / "out")
    if text:
        assert text in str(caught.value)
    assert len(files.requests) == before
    out = tmp_path / "out"
    assert not out.exists() or list(out.iterdir()) == []
