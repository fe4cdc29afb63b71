"""Image fetching and bounded PNG conversion against the local image server, with real Pillow and CairoSVG."""

from __future__ import annotations

import io
import json
import sys
from types import SimpleNamespace

import pytest
import requests
from PIL import Image
from requests.structures import CaseInsensitiveDict

from support.images import BLUE, GREEN, RED, closed_port_url, samples
from support.subproc import run_python
from tarnwick.utils import image


def decoded(png_bytes: bytes) -> Image.Image:
    im = Image.open(io.BytesIO(png_bytes))
    assert im.format == "PNG"
    return im


def colors(im: Image.Image) -> set[tuple[int, ...]]:
    return {color for _, color in im.getcolors(maxcolors=1 << 20)}


def test_module_constants() -> None:
    assert "X11" in image.UA and "Windows NT 10.0" in image.UA
    assert {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp", ".tiff"} == image.IMG_EXTS
    assert image.MIN_FILE_BYTES == 1024
    assert image.IMAGE_CONTENT_MARKERS[0] == "image/png" and len(image.IMAGE_CONTENT_MARKERS) == 11


@pytest.mark.parametrize(
    ("content_type", "expected"),
    [
        ("IMAGE/WEBP", True),
        ("image/png; charset=binary", True),
        ("Application/Octet-Stream", True),
        ("multipart/x; boundary=image/svg", True),
        ("text/plain", False),
        ("", False),
        (None, False),
    ],
    ids=["upper-case", "parameters", "octet-stream", "substring", "text", "empty", "missing"],
)
def test_is_image_content(content_type: str | None, expected: bool) -> None:
    headers = CaseInsensitiveDict({} if content_type is None else {"content-type": content_type})
    assert image._is_image_content(SimpleNamespace(headers=headers)) is expected


def test_is_image_content_of_a_real_response(image_server) -> None:
    assert image._is_image_content(requests.get(image_server.url("/photo.webp"), timeout=5)) is True
    assert image._is_image_content(requests.get(image_server.url("/page.html"), timeout=5)) is False


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        ("/100x50.png", samples()["100x50.png"]),
        ("/moved.png", samples()["100x50.png"]),
        ("/gzip.png", samples()["100x50.png"]),
        ("/empty.png", b""),
        ("/page.html", b"<html><body>no image</body></html>"),
        ("/missing.png", None),
    ],
    ids=["200", "302-then-200", "gzip-decoded", "empty-200", "html-200", "404"],
)
def test_fetch_bytes_answers(image_server, path: str, expected: bytes | None) -> None:
    assert image._fetch_bytes(image_server.url(path)) == expected


def test_fetch_bytes_failures_are_none() -> None:
    assert image._fetch_bytes(closed_port_url()) is None
    assert image._fetch_bytes("not a url") is None
    assert image._fetch_bytes("http://[::1/x") is None


def test_fetch_bytes_time_out_is_none(image_server) -> None:
    image_server.slow_seconds = 3.0
    assert image._fetch_bytes(image_server.url("/slow.png"), timeout=1) is None


def test_fetch_bytes_sends_user_agent_and_scheme_referer(image_server) -> None:
    image._fetch_bytes(image_server.url("/100x50.png"))
    (hit,) = image_server.hits("/100x50.png")
    assert hit.headers["User-Agent"] == image.UA
    assert hit.headers["Referer"] == "http://"


class FakeResponse:
    """A streamed answer: its body in pieces, an error after them when given; records its closing."""

    def __init__(
        self, status: int = 200, pieces: tuple[bytes, ...] = (b"body",), error: Exception | None = None
    ):
        self.status_code = status
        self.pieces = pieces
        self.error = error
        self.closed = 0

    def iter_content(self, chunk_size: int):
        yield from self.pieces
        if self.error is not None:
            raise self.error

    def close(self) -> None:
        self.closed += 1


def test_fetch_bytes_request_as_passed_to_requests(monkeypatch: pytest.MonkeyPatch) -> None:
    calls, answers = [], []

    def get(url, **kwargs):
        calls.append((url, kwargs))
        answers.append(FakeResponse(pieces=(b"bo", b"", b"dy")))
        return answers[-1]

    monkeypatch.setattr(image, "requests", SimpleNamespace(get=get))
    assert image._fetch_bytes("https://shop.example/a.png", timeout=7.9) == b"body"
    assert image._fetch_bytes(url="noslashes", timeout=3) == b"body"
    (url, first), (_, second) = calls
    assert url == "https://shop.example/a.png"
    assert first == {
        "headers": {"User-Agent": image.UA, "Referer": "https://"},
        "timeout": 7,
        "allow_redirects": True,
        "stream": True,
    }
    assert type(first["timeout"]) is int
    assert second["headers"]["Referer"] == "noslashes//"
    assert [a.closed for a in answers] == [1, 1]


@pytest.mark.parametrize(
    "answer",
    [
        *(pytest.param(FakeResponse(status), id=f"status-{status}") for status in (203, 204, 206, 302)),
        pytest.param(FakeResponse(pieces=(b"x" * 4,) * 3), id="over-the-cap"),
        pytest.param(FakeResponse(pieces=(b"x",), error=requests.ConnectionError("reset")), id="broken-body"),
        pytest.param(FakeResponse(pieces=("text",)), id="piece-not-bytes"),
    ],
)
def test_fetch_bytes_failed_answers_are_none_and_closed(monkeypatch: pytest.MonkeyPatch, answer) -> None:
    monkeypatch.setattr(image, "requests", SimpleNamespace(get=lambda *a, **k: answer))
    monkeypatch.setattr(image, "MAX_FETCH_BYTES", 10)
    assert image._fetch_bytes("http://x/") is None
    assert answer.closed == 1


def test_fetch_bytes_cap_is_the_module_constant_at_call_time(image_server, monkeypatch) -> None:
    assert image.MAX_FETCH_BYTES == 64 * 1024 * 1024
    monkeypatch.setattr(image, "MAX_FETCH_BYTES", 1000)
    at_cap = image_server.add("/at-cap.png", (200, {"Content-Type": "image/png"}, b"\x89" * 1000))
    over = image_server.add("/over-cap.png", (200, {"Content-Type": "image/png"}, b"\x89" * 1001))
    assert image._fetch_bytes(at_cap) == b"\x89" * 1000
    assert image._fetch_bytes(over) is None
    assert image._fetch_bytes(image_server.url("/endless.png")) is None
    assert image._maybe_convert_to_data_url(image_server.url("/endless.png")) is None


# Fetches an endless body and one a byte over the real cap in a fresh interpreter and reports how far its
# peak memory rose over the baseline after a first small fetch. The address space is limited, so a
# fetch that reads without bound fails there instead of exhausting the machine.
_MEMORY_PROBE = """
import json, resource
from tarnwick.utils import image

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

small, *big = URLS
assert image._fetch_bytes(small)
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 30), resource.RLIM_INFINITY))
base = peak()
fetched = [image._fetch_bytes(url) for url in big] + [image._maybe_convert_to_data_url(big[0])]
print(json.dumps({"fetched": [f is not None for f in fetched], "growth": peak() - base}))
"""


def test_an_unbounded_body_costs_less_than_twice_the_cap(image_server) -> None:
    cap = image.MAX_FETCH_BYTES
    piece = b"\0" * 65536
    just_over = image_server.add(
        "/just-over.png",
        lambda request: (
            200,
            {"Content-Type": "image/png", "Content-Length": str(cap + 1)},
            iter([piece] * (cap // len(piece)) + [b"\0"]),
        ),
    )
    urls = [image_server.url("/100x50.png"), image_server.url("/endless.png"), just_over]
    result = run_python(f"URLS = {urls!r}\n" + _MEMORY_PROBE, timeout=120)
    report = json.loads(result.stdout)
    assert report["fetched"] == [False, False, False]
    assert report["growth"] < 2 * cap, report


# The worked sizes: (source size, max_side) -> size of the PNG, or None.
SIZES = [
    ((3000, 2000), 2048, (2048, 1365)),
    ((1000, 4000), 2048, (512, 2048)),
    ((2049, 1000), 2048, (2048, 999)),
    ((2215, 1000), 2048, (2047, 924)),
    ((2048, 1000), 2048, (2048, 1000)),
    ((100, 50), 2048, (100, 50)),
    ((10000, 2), 2048, None),
    ((100, 50), 0, None),
    ((100, 50), -5, None),
    ((100, 50), 50.9, (50, 25)),
]


@pytest.mark.parametrize(
    ("size", "max_side", "expected"), SIZES, ids=[f"{s[0]}x{s[1]}@{m}" for s, m, _ in SIZES]
)
def test_bytes_to_png_sizes(size: tuple[int, int], max_side: float, expected: tuple[int, int] | None) -> None:
    result = image._bytes_to_png(samples()[f"{size[0]}x{size[1]}.png"], max_side)
    if expected is None:
        assert result is None
        return
    im = decoded(result)
    assert (im.mode, im.size) == ("RGB", expected)


@pytest.mark.parametrize(
    ("name", "color"),
    [
        ("rgba.png", RED),
        ("palette.png", BLUE),
        ("animated.gif", RED),
        ("photo.jpg", None),
        ("photo.webp", None),
        ("photo.bmp", BLUE),
        ("photo.tiff", BLUE),
    ],
)
def test_bytes_to_png_formats(name: str, color: tuple[int, int, int] | None) -> None:
    source = Image.open(io.BytesIO(samples()[name]))
    im = decoded(image._bytes_to_png(samples()[name]))
    assert (im.mode, im.size) == ("RGB", source.size)
    if color is not None:  # alpha dropped, palette expanded, first frame of an animation
        assert colors(im) == {color}


def test_bytes_to_png_of_no_image_is_none() -> None:
    assert image._bytes_to_png(b"not an image") is None
    assert image._bytes_to_png(b"") is None
    assert image._bytes_to_png(samples()["100x50.png"][:60]) is None


@pytest.mark.parametrize(
    ("name", "max_side", "expected"),
    [("icon.svg", 2048, (2048, 2048)), ("tall.svg", 2048, (512, 2048)), ("tall.svg", 64, (16, 64))],
)
def test_svg_to_png_sizes(name: str, max_side: int, expected: tuple[int, int]) -> None:
    im = decoded(image._svg_to_png(samples()[name], max_side))
    assert (im.mode, im.size) == ("RGB", expected)
    assert colors(im) == {GREEN}


def test_svg_to_png_of_no_svg_is_none() -> None:
    assert image._svg_to_png(b"<html>not svg</html>") is None
    assert image._svg_to_png(samples()["100x50.png"]) is None


def test_svg_never_loads_local_files_but_renders_data_urls(image_server) -> None:
    from_file = decoded(image._svg_to_png(image._fetch_bytes(image_server.url("/file-image.svg")), 64))
    assert RED not in colors(from_file)
    inline = decoded(image._svg_to_png(samples()["data-image.svg"], 64))
    assert BLUE in colors(inline)


def test_svg_to_png_without_cairosvg_is_none(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "cairosvg", None)
    assert image._svg_to_png(samples()["icon.svg"]) is None


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: image._fetch_bytes(b"http://x/"), "url must be str, not bytes"),
        (lambda: image._fetch_bytes(None), "url must be str, not NoneType"),
        (lambda: image._fetch_bytes("http://x/", timeout="5"), "timeout must be a number, not str"),
        (lambda: image._fetch_bytes("http://x/", timeout=None), "timeout must be a number, not NoneType"),
        (lambda: image._bytes_to_png(bytearray(b"x")), "b must be bytes, not bytearray"),
        (lambda: image._bytes_to_png(memoryview(b"x")), "b must be bytes, not memoryview"),
        (lambda: image._bytes_to_png(None), "b must be bytes, not NoneType"),
        (lambda: image._bytes_to_png("text"), "b must be bytes, not str"),
        (lambda: image._bytes_to_png(b"x", max_side="2"), "max_side must be a number, not str"),
        (lambda: image._svg_to_png(bytearray(b"<svg")), "svg_bytes must be bytes, not bytearray"),
        (lambda: image._svg_to_png(memoryview(b"<svg")), "svg_bytes must be bytes, not memoryview"),
        (lambda: image._svg_to_png(None), "svg_bytes must be bytes, not NoneType"),
        (lambda: image._svg_to_png("<svg/>"), "svg_bytes must be bytes, not str"),
        (lambda: image._svg_to_png(b"<svg/>", max_side=[1]), "max_side must be a number, not list"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_bad_arguments_fail_before_any_request(monkeypatch: pytest.MonkeyPatch, call, message: str) -> None:
    monkeypatch.setattr(image, "requests", None)  # any request would fail differently
    with pytest.raises(TypeError, match=f"^{message}$"):
        call()
