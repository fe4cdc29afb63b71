"""A threaded HTTP/1.1 file server on 127.0.0.1 for the downloader's tests and benchmark.

Unlike `SiteServer`, a route here writes its own response, so it can stream a body slowly, drip one
without end, drop the connection in the middle of one, or count how many requests are in flight at once.
"""

from __future__ import annotations

import gzip
import hashlib
import http.server
import json
import socketserver
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

Route = Callable[["_Handler"], None]


class _Handler(http.server.BaseHTTPRequestHandler):
    server: _Server
    protocol_version = "HTTP/1.1"

    def do_GET(self) -> None:
        owner = self.server.owner
        path = self.path.split("?", 1)[0]
        with owner.lock:
            owner.requests.append((path, dict(self.headers.items())))
        route = owner.match(path)
        if route is None:
            self.reply(404, b"")
        else:
            route(self)

    def reply(self, status: int, body: bytes, content_type: str | None = None, **headers: str) -> None:
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name.replace("_", "-"), value)
        self.end_headers()
        self.wfile.write(body)

    def drip(self, piece: bytes, *, pause_s: float, length: int | None, most: int) -> None:
        """`piece` again and again with `pause_s` before each: a body announced as `length` bytes, or for None
        a chunked body without end. The rig stops after `most` bytes (a chunked body then ends properly, a
        shorter announced one is cut off), or when the client hangs up."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if length is None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        end = most if length is None else min(most, length)
        sent = 0
        try:
            while sent < end:
                time.sleep(pause_s)
                part = piece[: end - sent]
                self.wfile.write(part if length is not None else b"%x\r\n%s\r\n" % (len(part), part))
                sent += len(part)
            if length is None:
                self.wfile.write(b"0\r\n\r\n")
            elif sent < length:
                self.close_connection = True
                self.connection.shutdown(2)
        except OSError:
            self.close_connection = True

    def log_message(self, format: str, *args: Any) -> None:
        pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, owner: FileServer) -> None:
        self.owner = owner
        super().__init__(("127.0.0.1", 0), _Handler)

    def server_bind(self) -> None:
        socketserver.TCPServer.server_bind(self)  # no host name lookup
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request: Any, client_address: Any) -> None:
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class FileServer:
    """Routes by exact path or by prefix ("/gauge/" matches "/gauge/3.bin"); files served from memory."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.requests: list[tuple[str, dict[str, str]]] = []
        self.routes: dict[str, Route] = {}
        self.prefixes: dict[str, Route] = {}
        self.in_flight = 0
        self.most_in_flight = 0
        self.failures_left: dict[str, int] = {}
        self._httpd: _Server | None = None

    # --- serving -----------------------------------------------------------------------------------

    def __enter__(self) -> FileServer:
        self._httpd = _Server(self)
        threading.Thread(target=self._httpd.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc: object) -> None:
        assert self._httpd is not None
        self._httpd.shutdown()
        self._httpd.server_close()

    def url(self, path: str) -> str:
        assert self._httpd is not None
        return f"http://127.0.0.1:{self._httpd.server_port}{path}"

    def match(self, path: str) -> Route | None:
        with self.lock:
            if path in self.routes:
                return self.routes[path]
            for prefix, route in self.prefixes.items():
                if path.startswith(prefix):
                    return route
        return None

    def seen(self, path: str) -> list[dict[str, str]]:
        """The headers of every request for `path` so far."""
        with self.lock:
            return [h for p, h in self.requests if p == path]

    # --- routes ------------------------------------------------------------------------------------

    def file(self, path: str, body: bytes, content_type: str | None = "application/octet-stream") -> str:
        self.routes[path] = lambda h: h.reply(200, body, content_type)
        return self.url(path)

    def files(self, prefix: str, bodies: dict[str, bytes]) -> None:
        """Every `prefix + name` of `bodies`, looked up at request time (the benchmark's thousand files)."""

        def serve(h: _Handler) -> None:
            body = bodies.get(h.path.split("?", 1)[0][len(prefix) :])
            h.reply(200, body, "application/octet-stream") if body is not None else h.reply(404, b"")

        self.prefixes[prefix] = serve

    def status(self, path: str, status: int, body: bytes = b"") -> str:
        self.routes[path] = lambda h: h.reply(status, body, "text/plain")
        return self.url(path)

    def flaky(self, path: str, status: int, failures: int, body: bytes) -> str:
        """`status` for the first `failures` requests, then `body`."""
        self.failures_left[path] = failures

        def serve(h: _Handler) -> None:
            with self.lock:
                left = self.failures_left[path]
                self.failures_left[path] = left - 1
            h.reply(status, b"busy", "text/plain") if left > 0 else h.reply(200, body, "image/png")

        self.routes[path] = serve
        return self.url(path)

    def agent_gated(self, path: str, body: bytes, marker: str = "Edg/") -> str:
        def serve(h: _Handler) -> None:
            ok = marker in (h.headers.get("User-Agent") or "")
            h.reply(200, body, "image/jpeg") if ok else h.reply(403, b"forbidden", "text/plain")

        self.routes[path] = serve
        return self.url(path)

    def redirect(self, path: str, to: str) -> str:
        self.routes[path] = lambda h: h.reply(302, b"", None, Location=to)
        return self.url(path)

    def gzipped(self, path: str, body: bytes) -> str:
        packed = gzip.compress(body)
        self.routes[path] = lambda h: h.reply(200, packed, "text/plain", Content_Encoding="gzip")
        return self.url(path)

    def echo(self, path: str) -> str:
        def serve(h: _Handler) -> None:
            h.reply(200, json.dumps(dict(h.headers.items())).encode(), "application/json")

        self.routes[path] = serve
        return self.url(path)

    def streamed(
        self, path: str, body: bytes, *, pause_s: float, chunk: int = 4096, cut_at: int | None = None
    ) -> str:
        """`body` in chunks with a pause before each; with `cut_at` the connection closes after that many
        bytes although the announced length is the whole body."""

        def serve(h: _Handler) -> None:
            h.send_response(200)
            h.send_header("Content-Type", "application/octet-stream")
            h.send_header("Content-Length", str(len(body)))
            h.end_headers()
            end = len(body) if cut_at is None else cut_at
            for start in range(0, end, chunk):
                time.sleep(pause_s)
                try:
                    h.wfile.write(body[start : min(start + chunk, end)])
                    h.wfile.flush()
                except OSError:
                    return
            if cut_at is not None:
                h.close_connection = True
                h.connection.shutdown(2)

        self.routes[path] = serve
        return self.url(path)

    def dripping(
        self, path: str, piece: bytes, *, most: int, pause_s: float = 0.0, length: int | None = None
    ) -> str:
        """A body that comes `piece` by `piece` (`_Handler.drip`)."""
        self.routes[path] = lambda h: h.drip(piece, pause_s=pause_s, length=length, most=most)
        return self.url(path)

    def gauged(self, prefix: str, body: bytes, hold_s: float) -> None:
        """Every path below `prefix` answers `body` after `hold_s`, counting the requests in flight."""

        def serve(h: _Handler) -> None:
            with self.lock:
                self.in_flight += 1
                self.most_in_flight = max(self.most_in_flight, self.in_flight)
            try:
                time.sleep(hold_s)
                h.reply(200, body, "application/octet-stream")
            finally:
                with self.lock:
                    self.in_flight -= 1

        self.prefixes[prefix] = serve
