"""The validated image download cache against the local image server."""

from __future__ import annotations

import hashlib
import io
import os
import warnings
from pathlib import Path
from types import SimpleNamespace
from urllib.parse import urlparse

import pytest
import requests
from hypothesis import given, settings
from hypothesis import strategies as st
from PIL import Image

from support.images import closed_port_url, samples
from tarnwick.utils import image

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import imghdr

ICO = io.BytesIO()
Image.new("RGB", (16, 16), (1, 2, 3)).save(ICO, "ICO")
ICO_BYTES = ICO.getvalue()  # Pillow verifies it; the header test does not know it
PNG = samples()["100x50.png"]
JPEG = samples()["photo.jpg"]
HTML = b"<html><body>no image</body></html>"


class Logger:
    def __init__(self) -> None:
        self.lines: list[str] = []

    def debug(self, text: str) -> None:
        self.lines.append(text)


def sha1(data: bytes) -> str:
    return hashlib.sha1(data).hexdigest()


def download(sources, cache_dir: Path, **kwargs):
    logger = Logger()
    return image._download_and_validate_images(sources, str(cache_dir), logger, **kwargs), logger.lines


# (route path, content type or None for an empty header, body) -> extension of the saved file, or the log
# line (with {url}) of a skipped source.
CASES = [
    ("/empty", "image/png", b"", ".png"),
    ("/photo", "image/jpeg; charset=binary", JPEG, ".jpg"),
    ("/png-as-html", "text/html", PNG, ".png"),
    ("/jpeg-as-png", "image/png", JPEG, ".png"),
    ("/drawing.svg", "image/svg+xml", samples()["icon.svg"], ".img"),
    ("/icon.JPEG", "application/octet-stream", ICO_BYTES, ".jpeg"),
    ("/icon?format=PNG", "application/octet-stream", ICO_BYTES, ".png"),
    ("/icon?format=%20&type=&ext=gif", "application/octet-stream", ICO_BYTES, ".gif"),
    ("/icon?format=json&ext=png", "application/octet-stream", ICO_BYTES, ".img"),
    ("/a.b/photo.webp;v=1?x=1#top", None, samples()["photo.webp"], ".webp"),
    ("/bare-png", None, PNG, ".png"),
    ("/page", "text/html; charset=utf-8", HTML, "skip non-image content: {url} (ct=text/html, kind=None)"),
    ("/page-untyped", None, HTML, "skip non-image content: {url} (ct=, kind=None)"),
    ("/pbm", "text/plain", b"P1 not really", "skip non-image content: {url} (ct=text/plain, kind=pbm)"),
]


@pytest.mark.parametrize(("path", "content_type", "body", "outcome"), CASES, ids=[c[0] for c in CASES])
def test_sources_saved_or_skipped(image_server, tmp_path: Path, path, content_type, body, outcome) -> None:
    route = path.split("?")[0].split("#")[0]
    image_server.add(route, (200, {"Content-Type": content_type or ""}, body))
    url = image_server.url(path)
    src = {"url": url, "origin": "list"}
    pairs, lines = download([src], tmp_path)
    if outcome.startswith("."):
        assert lines == []
        assert pairs == [(src, os.path.join(str(tmp_path), sha1(body) + outcome))]
        assert pairs[0][0] is src
        assert Path(pairs[0][1]).read_bytes() == body
    else:
        assert pairs == []
        assert lines == [outcome.format(url=url)]
    assert sorted(p.name for p in tmp_path.iterdir()) == ([] if pairs == [] else [Path(pairs[0][1]).name])


@pytest.mark.parametrize(
    ("path", "line"),
    [
        ("/missing.png", "skip non-200: 404 {url}"),
        ("/endless.png", "skip too large >300000 bytes: {url}"),
    ],
    ids=["404", "endless-body"],
)
def test_dropped_answers(image_server, tmp_path: Path, path: str, line: str) -> None:
    url = image_server.url(path)
    pairs, lines = download([{"url": url}], tmp_path, max_bytes=300000)
    assert (pairs, lines) == ([], [line.format(url=url)])


def test_redirect_and_gzip_are_followed_and_decoded(image_server, tmp_path: Path) -> None:
    pairs, lines = download(
        [{"url": image_server.url("/moved.png")}, {"url": image_server.url("/gzip.png")}],
        tmp_path,
        dedupe_by="none",
    )
    assert lines == []
    assert [Path(p).read_bytes() for _, p in pairs] == [PNG, PNG]


def test_transport_failures_are_logged_and_later_sources_still_saved(image_server, tmp_path: Path) -> None:
    image_server.slow_seconds = 2.0
    closed = closed_port_url()
    slow = image_server.url("/slow.png")
    pairs, lines = download(
        [{"url": closed}, {"url": slow}, {"url": "no scheme"}, {"url": image_server.url("/photo.jpg")}],
        tmp_path,
        timeout=0.5,
    )
    assert [p for _, p in pairs] == [os.path.join(str(tmp_path), sha1(JPEG) + ".jpg")]
    assert [line.split(" err=")[0] for line in lines] == [
        f"download error: {closed}",
        f"download error: {slow}",
        "download error: no scheme",
    ]
    assert all(" err=" in line and line.split(" err=")[1] for line in lines)


def test_max_bytes_exactly_and_one_more(image_server, tmp_path: Path) -> None:
    url = image_server.url("/photo.jpg")
    assert len(download([{"url": url}], tmp_path, max_bytes=len(JPEG))[0]) == 1
    pairs, lines = download([{"url": url}], tmp_path / "other", max_bytes=len(JPEG) - 1)
    assert (pairs, lines) == ([], [f"skip too large >{len(JPEG) - 1} bytes: {url}"])


def test_dedupe_by_url(image_server, tmp_path: Path) -> None:
    url = image_server.url("/photo.jpg")
    first, second = {"url": url, "n": 1}, {"url": url, "n": 2}
    pairs, _ = download([first, second], tmp_path, dedupe_by="url")
    assert len(pairs) == 1 and pairs[0][0] is first
    assert len(image_server.hits("/photo.jpg")) == 1


def test_dedupe_by_url_retries_a_source_that_failed_before_its_body(image_server, tmp_path: Path) -> None:
    answers = iter([(503, {}, b"busy"), (200, {"Content-Type": "image/jpeg"}, JPEG)])
    url = image_server.add("/flaky.jpg", lambda request: next(answers))
    first, second = {"url": url}, {"url": url}
    pairs, lines = download([first, second], tmp_path, dedupe_by="url")
    assert [s for s, _ in pairs] == [second] and pairs[0][0] is second
    assert lines == [f"skip non-200: 503 {url}"]


def test_dedupe_by_content_and_by_url_on_identical_bodies(image_server, tmp_path: Path) -> None:
    a = image_server.add("/a.jpg", (200, {"Content-Type": "image/jpeg"}, JPEG))
    b = image_server.add("/b.jpg", (200, {"Content-Type": "image/jpeg"}, JPEG))
    pairs, lines = download([{"url": a}, {"url": b}], tmp_path)
    assert [s["url"] for s, _ in pairs] == [a] and lines == []
    pairs, _ = download([{"url": a}, {"url": b}], tmp_path, dedupe_by="url")
    assert [s["url"] for s, _ in pairs] == [a, b] and pairs[0][1] == pairs[1][1]


@pytest.mark.parametrize("mode", ["URL", "none", ""])
def test_other_dedupe_modes_keep_everything(image_server, tmp_path: Path, mode: str) -> None:
    url = image_server.url("/photo.jpg")
    pairs, _ = download([{"url": url}, {"url": url}], tmp_path, dedupe_by=mode)
    assert len(pairs) == 2 and len(image_server.hits("/photo.jpg")) == 2


def test_sources_without_url_are_skipped_silently(image_server, tmp_path: Path) -> None:
    pairs, lines = download([{}, {"url": None}, {"url": ""}, {"origin": "list"}], tmp_path / "new" / "dir")
    assert (pairs, lines) == ([], [])
    assert (tmp_path / "new" / "dir").is_dir() and image_server.requests == []


def test_existing_file_is_overwritten(image_server, tmp_path: Path) -> None:
    target = tmp_path / (sha1(JPEG) + ".jpg")
    target.write_bytes(b"stale")
    download([{"url": image_server.url("/photo.jpg")}], tmp_path)
    assert target.read_bytes() == JPEG


def test_a_failed_write_leaves_no_file_and_later_sources_are_saved(image_server, tmp_path: Path) -> None:
    (tmp_path / (sha1(JPEG) + ".jpg")).mkdir()  # a directory where the file must go
    jpeg = image_server.url("/photo.jpg")
    pairs, lines = download([{"url": jpeg}, {"url": image_server.url("/100x50.png")}], tmp_path)
    assert [Path(p).name for _, p in pairs] == [sha1(PNG) + ".png"]
    assert len(lines) == 1 and lines[0].startswith(f"download error: {jpeg} err=")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([sha1(JPEG) + ".jpg", sha1(PNG) + ".png"])
    assert list((tmp_path / (sha1(JPEG) + ".jpg")).iterdir()) == []


def test_a_broken_library_fails_only_its_source(image_server, tmp_path: Path, monkeypatch) -> None:
    monkeypatch.setattr(image, "hashlib", None)
    url = image_server.url("/photo.jpg")
    pairs, lines = download([{"url": url}], tmp_path)
    assert pairs == [] and lines == [f"download error: {url} err='NoneType' object has no attribute 'sha1'"]


def test_request_headers_and_closing(image_server, tmp_path: Path, monkeypatch) -> None:
    sessions, responses = [], []

    class Session(requests.Session):
        def __init__(self) -> None:
            super().__init__()
            self.closed = False
            sessions.append(self)

        def get(self, *args, **kwargs):
            responses.append(super().get(*args, **kwargs))
            return responses[-1]

        def close(self) -> None:
            self.closed = True
            super().close()

    monkeypatch.setattr(image, "requests", SimpleNamespace(Session=Session))
    paths = ["/missing.png", "/endless.png", "/photo.jpg", "/page.html"]
    download([{"url": image_server.url(p)} for p in paths], tmp_path, max_bytes=100000)
    assert [s.closed for s in sessions] == [True]
    assert [r.raw.closed for r in responses] == [True] * 4
    hit = image_server.hits("/photo.jpg")[0]
    assert hit.headers["User-Agent"] == "Mozilla/5.0 (image-fetcher; +https://tarnwick.invalid/)"
    assert hit.headers.get("Referer") is None


# The extension helpers.
@pytest.mark.parametrize(
    ("url", "expected"),
    [
        ("http://x/a?format=json&ext=png", ".json"),
        ("http://x/a?format=%20&type=GIF", ".gif"),
        ("http://x/a?format=&type=&ext=.webp", ".webp"),
        ("http://x/a?ext=+png+", ".png"),
        ("http://x/a?format=&type=", None),
        ("http://x/a", None),
    ],
)
def test_suggest_ext_from_query(url: str, expected: str | None) -> None:
    assert image._suggest_ext_from_query(urlparse(url)) == expected


@pytest.mark.parametrize(
    ("ct", "expected"),
    [
        (None, None),
        ("", None),
        ("image/jpeg; charset=x", ".jpg"),
        (" IMAGE/PNG ", ".png"),
        ("image/svg+xml", ".svg"),
        ("image/vnd.microsoft.icon", ".ico"),
        ("text/html", None),
    ],
)
def test_suggest_ext_from_content_type(ct: str | None, expected: str | None) -> None:
    assert image._suggest_ext_from_content_type(ct) == expected


@pytest.mark.parametrize(
    ("kind", "expected"),
    [
        ("jpeg", ".jpg"),
        ("png", ".png"),
        ("gif", ".gif"),
        ("bmp", ".bmp"),
        ("tiff", ".tiff"),
        ("webp", ".webp"),
        ("rgb", None),
        (None, None),
    ],
)
def test_imghdr_to_ext(kind: str | None, expected: str | None) -> None:
    assert image._imghdr_to_ext(kind) == expected


@pytest.mark.parametrize(
    ("hints", "expected"),
    [
        ((".png", ".gif", ".jpg", ".webp"), ".jpg"),
        ((".png", ".gif", ".svg", ".webp"), ".webp"),
        ((".png", ".GIF", None, None), ".gif"),
        ((".JPEG", "", ".ico", None), ".jpeg"),
        ((None, ".json", ".svg", None), ".img"),
        ((None, None, None, None), ".img"),
    ],
)
def test_pick_best_ext(hints, expected: str) -> None:
    assert image._pick_best_ext(*hints) == expected


def test_content_hash() -> None:
    assert image._content_hash(b"") == hashlib.sha1(b"").hexdigest()
    assert image._content_hash(JPEG) == hashlib.sha1(JPEG).hexdigest()


def test_other_image_types_ask_the_mime_table(monkeypatch) -> None:
    asked = []
    monkeypatch.setattr(
        image, "mimetypes", SimpleNamespace(guess_extension=lambda t: asked.append(t) or ".avif")
    )
    assert image._suggest_ext_from_content_type(" Image/AVIF ; q=1") == ".avif"
    assert image._suggest_ext_from_content_type("text/plain") is None
    assert asked == ["image/avif"]


# The native header test against the standard library's imghdr.
MAGIC = [
    b"\xff\xd8\xff\xdb",
    b"\x89PNG\r\n\x1a\n",
    b"GIF87a",
    b"GIF89a",
    b"MM",
    b"II",
    b"\x01\xda",
    b"P1",
    b"P2 ",
    b"P6\n",
    b"P4\t",
    b"\x59\xa6\x6a\x95",
    b"#define ",
    b"BM",
    b"RIFF",
    b"\x76\x2f\x31\x01",
    b"\0\0\0\0\0\0JFIF",
    b"\0\0\0\0\0\0Exif",
    b"P",
]


def test_header_test_matches_imghdr_on_samples() -> None:
    bodies = [*samples().values(), ICO_BYTES, HTML, b"", b"RIFF\0\0\0\0WEBP"]
    for body in bodies:
        assert image._image_header_kind(body) == imghdr.what(None, body)


@settings(max_examples=600, deadline=None)
@given(
    st.sampled_from([b"", *MAGIC]),
    st.binary(max_size=16),
    st.sampled_from([b"", b" ", b"\n", b"WEBP", b"\0"]),
)
def test_header_test_matches_imghdr(prefix: bytes, middle: bytes, tail: bytes) -> None:
    body = prefix + middle + tail
    assert image._image_header_kind(body) == imghdr.what(None, body)
    assert image._image_header_kind(prefix + tail) == imghdr.what(None, prefix + tail)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"sources": ({"url": "u"},)}, "sources must be a list, not tuple"),
        ({"sources": None}, "sources must be a list, not NoneType"),
        ({"cache_dir": None}, "cache_dir must be str, not NoneType"),
        ({"cache_dir": b"dir"}, "cache_dir must be str, not bytes"),
        ({"timeout": "8"}, "timeout must be a number, not str"),
        ({"max_bytes": None}, "max_bytes must be a number, not NoneType"),
        ({"max_bytes": "10"}, "max_bytes must be a number, not str"),
        ({"dedupe_by": None}, "dedupe_by must be str, not NoneType"),
        ({"dedupe_by": 1}, "dedupe_by must be str, not int"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_bad_arguments_touch_nothing(image_server, tmp_path: Path, kwargs, message: str) -> None:
    args = {
        "sources": [{"url": image_server.url("/photo.jpg")}],
        "cache_dir": str(tmp_path / "cache"),
        "logger_obj": Logger(),
    } | kwargs
    with pytest.raises(TypeError, match=f"^{message}$"):
        image._download_and_validate_images(**args)
    assert not (tmp_path / "cache").exists() and image_server.requests == []


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: image._content_hash(bytearray(b"x")), "b must be bytes, not bytearray"),
        (lambda: image._content_hash("x"), "b must be bytes, not str"),
        (lambda: image._suggest_ext_from_content_type(b"image/png"), "ct must be str or None, not bytes"),
        (lambda: image._imghdr_to_ext(1), "kind must be str or None, not int"),
        (lambda: image._pick_best_ext(".png", None, None, 1), "sniff_ext must be str or None, not int"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_helpers_refuse_wrong_kinds(call, message: str) -> None:
    with pytest.raises(TypeError, match=f"^{message}$"):
        call()


def test_a_run_removes_old_temporary_files_of_killed_runs(image_server, tmp_path: Path) -> None:
    # Temporary siblings a hard kill left are swept once per run, when old enough that no save owns them.
    old, fresh = f"{sha1(PNG)}.png.0123456789abcdef.tmp", f"{sha1(JPEG)}.jpg.fedcba9876543210.tmp"
    for name in (old, fresh):
        (tmp_path / name).write_bytes(b"partial")
    os.utime(tmp_path / old, (os.path.getmtime(tmp_path / old) - 11 * 60,) * 2)
    image_server.add("/sweep.png", (200, {"Content-Type": "image/png"}, PNG))
    pairs, _ = download([{"url": image_server.url("/sweep.png")}], tmp_path)
    assert [Path(p).name for _, p in pairs] == [sha1(PNG) + ".png"]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([sha1(PNG) + ".png", fresh])
