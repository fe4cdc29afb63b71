"""A local image server: Pillow-made images in many formats, SVG drawings, and the awkward answers
(redirects, empty and mislabelled bodies, gzip, slow and endless bodies) that image fetchers meet.

Every request is recorded with its headers, so tests can check what was sent and how often.
"""

from __future__ import annotations

import base64
import functools
import gzip
import io
import socket
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path

from PIL import Image

from support.servers import LocalServer, Request, ResponseTuple

RED = (255, 0, 0)
GREEN = (0, 160, 0)
BLUE = (0, 0, 255)

# Sizes of the PNG samples served under /png/<w>x<h>.png.
PNG_SIZES = [(3000, 2000), (1000, 4000), (2049, 1000), (2215, 1000), (2048, 1000), (100, 50), (10000, 2)]


def encode(image: Image.Image, fmt: str, **options: object) -> bytes:
    out = io.BytesIO()
    image.save(out, format=fmt, **options)
    return out.getvalue()


def png(size: tuple[int, int], color: tuple[int, ...] = RED, mode: str = "RGB") -> bytes:
    return encode(Image.new(mode, size, color), "PNG")


def svg(width: str, height: str, body: str = "", prefix: str = "") -> bytes:
    return (
        f'{prefix}<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
        f'width="{width}" height="{height}" viewBox="0 0 {width} {height}">'
        f'<rect width="{width}" height="{height}" fill="rgb{GREEN}"/>{body}</svg>'
    ).encode()


def svg_with_image(href: str) -> bytes:
    """A 16×16 drawing whose only content is an <image> of `href` over the whole canvas."""
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
        'width="16" height="16">'
        f'<image xlink:href="{href}" x="0" y="0" width="16" height="16"/></svg>'
    ).encode()


@functools.cache
def samples() -> dict[str, bytes]:
    """Image bodies by name; made once per test session."""
    animated = io.BytesIO()
    first, second = Image.new("P", (40, 30), 0), Image.new("P", (40, 30), 1)
    first.putpalette([*RED, *BLUE] + [0] * 762)
    second.putpalette([*RED, *BLUE] + [0] * 762)
    first.save(animated, format="GIF", save_all=True, append_images=[second], duration=50, loop=0)
    photo = Image.new("RGB", (64, 48), BLUE)
    palette = Image.new("P", (30, 20), 0)
    palette.putpalette([*BLUE] + [0] * 765)
    data = {f"{w}x{h}.png": png((w, h)) for w, h in PNG_SIZES}
    data |= {
        "rgba.png": png((50, 40), (*RED, 0), mode="RGBA"),
        "palette.png": encode(palette, "PNG"),
        "animated.gif": animated.getvalue(),
        "photo.jpg": encode(photo, "JPEG"),
        "photo.webp": encode(photo, "WEBP"),
        "photo.bmp": encode(photo, "BMP"),
        "photo.tiff": encode(photo, "TIFF"),
        "icon.svg": svg("16", "16"),
        "tall.svg": svg("100", "400"),
        "bom.svg": "\ufeff".encode() + svg("16", "16", prefix='<?xml version="1.0" encoding="UTF-8"?>\n'),
        "late.svg": svg("16", "16", prefix='<?xml version="1.0"?>\n<!-- ' + "x" * 80 + " -->\n"),
        "data-image.svg": svg_with_image(
            "data:image/png;base64," + base64.b64encode(png((4, 4), BLUE)).decode()
        ),
    }
    return data


def closed_port_url(path: str = "/x.png") -> str:
    """An http URL on a loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}{path}"


def endless(piece: int = 65536) -> Iterator[bytes]:
    """A body that never ends: PNG-looking pieces until the client hangs up."""
    chunk = b"\x89PNG\r\n\x1a\n" + b"\0" * (piece - 8)
    while True:
        yield chunk


Route = ResponseTuple | Callable[[Request], ResponseTuple]


class ImageServer(LocalServer):
    """Serves `samples()` and the answers below; `add` registers more routes, `requests` records all."""

    def __init__(self, local_file: Path) -> None:
        super().__init__()
        self._lock = threading.Lock()
        self.requests: list[Request] = []
        self.slow_seconds = 3.0
        data = samples()
        image_types = {
            "png": "image/png",
            "gif": "image/gif",
            "jpg": "image/jpeg",
            "webp": "image/webp",
            "bmp": "image/bmp",
            "tiff": "image/tiff",
            "svg": "image/svg+xml",
        }
        self._base: dict[str, Route] = {
            f"/{name}": (200, {"Content-Type": image_types[name.rsplit(".", 1)[1]]}, body)
            for name, body in data.items()
        }
        self.file_image = local_file
        self._base |= {
            "/file-image.svg": (200, {"Content-Type": "image/svg+xml"}, svg_with_image(local_file.as_uri())),
            "/missing.png": (404, {"Content-Type": "text/plain"}, b"not found"),
            "/moved.png": (302, {"Location": "/100x50.png"}, b""),
            "/empty.png": (200, {"Content-Type": "image/png"}, b""),
            "/page.html": (
                200,
                {"Content-Type": "text/html; charset=utf-8"},
                b"<html><body>no image</body></html>",
            ),
            "/png-as-html": (200, {"Content-Type": "text/html"}, data["100x50.png"]),
            "/jpeg-as-png": (200, {"Content-Type": "image/png"}, data["photo.jpg"]),
            "/gzip.png": (
                200,
                {"Content-Type": "image/png", "Content-Encoding": "gzip"},
                gzip.compress(data["100x50.png"]),
            ),
            "/slow.png": self._slow,
            "/endless.png": lambda request: (200, {"Content-Type": "image/png"}, endless()),
        }
        self._routes: dict[str, Route] = dict(self._base)

    def _slow(self, request: Request) -> ResponseTuple:
        time.sleep(self.slow_seconds)
        return 200, {"Content-Type": "image/png"}, samples()["100x50.png"]

    def add(self, path: str, route: Route) -> str:
        """Serve `route` (a response tuple or a handler) at `path`; returns its URL."""
        with self._lock:
            self._routes[path] = route
        return self.url(path)

    def reset(self) -> None:
        with self._lock:
            self._routes = dict(self._base)
            self.requests.clear()

    def hits(self, path: str) -> list[Request]:
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def respond(self, request: Request) -> ResponseTuple:
        with self._lock:
            self.requests.append(request)
            route = self._routes.get(request.path)
        if route is None:
            return 404, {"Content-Type": "text/plain"}, f"not found: {request.path}"
        return route(request) if callable(route) else route
