"""Small threaded HTTP servers on 127.0.0.1 for the tests.

`LocalServer` owns the socket and the serving thread; subclasses answer requests in
`respond()`. `SiteServer` serves the fixture sites from disk plus routes that tests register.
"""

from __future__ import annotations

import http.server
import mimetypes
import socketserver
import sys
import threading
import traceback
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from email.message import Message
from http.cookies import SimpleCookie
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit

HeaderItems = Mapping[str, str] | Iterable[tuple[str, str]]
Body = bytes | str | Iterable[bytes]
ResponseTuple = tuple[int, HeaderItems, Body]
Handler = Callable[["Request"], ResponseTuple]


@dataclass
class Request:
    """One request as a route handler sees it."""

    method: str
    target: str  # path and query as sent
    path: str  # decoded path, no query
    query: dict[str, list[str]]
    headers: Message
    body: bytes
    cookies: dict[str, str] = field(default_factory=dict)

    def arg(self, name: str, default: str | None = None) -> str | None:
        """First value of a query parameter."""
        values = self.query.get(name)
        return values[0] if values else default

    def form(self) -> dict[str, list[str]]:
        """The body parsed as an urlencoded form."""
        return parse_qs(self.body.decode("utf-8"), keep_blank_values=True)


def _header_pairs(headers: HeaderItems) -> list[tuple[str, str]]:
    items = headers.items() if isinstance(headers, Mapping) else headers
    return [(str(k), str(v)) for k, v in items]


class _RequestHandler(http.server.BaseHTTPRequestHandler):
    server: _HTTPServer
    server_version = "tarnwick-test"
    # HTTP/1.0: one request per connection, so no idle keep-alive threads outlive a test.
    protocol_version = "HTTP/1.0"

    def _dispatch(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlsplit(self.path)
        cookies = SimpleCookie()
        for value in self.headers.get_all("Cookie") or []:
            cookies.load(value)
        request = Request(
            method=self.command,
            target=self.path,
            path=unquote(parts.path),
            query=parse_qs(parts.query, keep_blank_values=True),
            headers=self.headers,
            body=body,
            cookies={k: m.value for k, m in cookies.items()},
        )
        try:
            status, headers, payload = self.server.owner.respond(request)
        except Exception:
            text = traceback.format_exc()
            # stderr is captured per test, so a broken handler shows up in that test's report.
            print(
                f"{type(self.server.owner).__name__}: handler failed for {self.path}\n{text}", file=sys.stderr
            )
            status, headers, payload = 500, {"Content-Type": "text/plain; charset=utf-8"}, text
        # A body that is neither bytes nor text is an iterable of byte pieces, streamed without a length
        # (the connection's end ends the body).
        streamed = not isinstance(payload, bytes | str)
        data = payload.encode("utf-8") if isinstance(payload, str) else payload
        pairs = _header_pairs(headers)
        names = {k.lower() for k, _ in pairs}
        self.send_response(status)
        if "content-type" not in names:
            self.send_header("Content-Type", "text/html; charset=utf-8")
        if "content-length" not in names and not streamed:
            self.send_header("Content-Length", str(len(data)))
        if "cache-control" not in names:
            # Routes change between tests; the browser must not answer from its cache.
            self.send_header("Cache-Control", "no-store")
        for name, value in pairs:
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        if not streamed:
            self.wfile.write(data)
            return
        for piece in data:
            self.wfile.write(piece)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _dispatch

    def log_message(self, format: str, *args: Any) -> None:
        pass


class _HTTPServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, owner: LocalServer) -> None:
        self.owner = owner
        super().__init__(("127.0.0.1", 0), _RequestHandler)

    def server_bind(self) -> None:
        # HTTPServer.server_bind resolves the host name; that lookup can stall on a machine without DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that hangs up early (a browser cancelling a load) is not a test failure.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class LocalServer:
    """A threaded HTTP server on 127.0.0.1 and a free port; use as a context manager."""

    def __init__(self) -> None:
        self._httpd: _HTTPServer | None = None
        self._thread: threading.Thread | None = None

    def respond(self, request: Request) -> ResponseTuple:
        raise NotImplementedError

    def start(self) -> LocalServer:
        self._httpd = _HTTPServer(self)
        self._thread = threading.Thread(
            target=self._httpd.serve_forever,
            kwargs={"poll_interval": 0.05},
            daemon=True,
            name=f"{type(self).__name__}:{self.port}",
        )
        self._thread.start()
        return self

    def close(self) -> None:
        if self._httpd is None:
            return
        self._httpd.shutdown()
        self._httpd.server_close()
        assert self._thread is not None
        self._thread.join()
        self._httpd = self._thread = None

    def __enter__(self) -> LocalServer:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def port(self) -> int:
        assert self._httpd is not None, "server is not running"
        return int(self._httpd.server_address[1])

    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def base_url(self) -> str:
        return self.origin

    def url(self, path: str = "/") -> str:
        return self.origin + "/" + path.lstrip("/")


class SiteServer(LocalServer):
    """Serves a folder of static pages, with registered routes taking precedence."""

    def __init__(self, root: Path) -> None:
        super().__init__()
        self.root = root.resolve()
        self._routes: dict[str, Handler] = {}
        self._lock = threading.Lock()

    def route(self, path: str, handler: Handler | None = None) -> Any:
        """Answer requests for `path` (any method, any query) with `handler(request)`.

        The handler returns (status, headers, body); headers is a mapping or a list of pairs
        (use pairs to send several Set-Cookie headers). Works as a decorator without `handler`.
        """
        if handler is None:
            return lambda fn: self.route(path, fn)
        with self._lock:
            self._routes[path] = handler
        return handler

    def unroute(self, path: str) -> None:
        with self._lock:
            self._routes.pop(path, None)

    def routes(self) -> dict[str, Handler]:
        with self._lock:
            return dict(self._routes)

    def restore_routes(self, routes: Mapping[str, Handler]) -> None:
        with self._lock:
            self._routes = dict(routes)

    def respond(self, request: Request) -> ResponseTuple:
        with self._lock:
            handler = self._routes.get(request.path)
        if handler is not None:
            return handler(request)
        if request.method not in ("GET", "HEAD"):
            return 405, {"Content-Type": "text/plain"}, "method not allowed"
        return self._static(request.path)

    def _static(self, path: str) -> ResponseTuple:
        target = (self.root / path.lstrip("/")).resolve()
        if target.is_dir():
            target = target / "index.html"
        if not target.is_relative_to(self.root) or not target.is_file():
            return 404, {"Content-Type": "text/plain"}, f"not found: {path}"
        kind = mimetypes.guess_type(target.name)[0] or "application/octet-stream"
        if kind.startswith("text/") or kind in ("application/javascript", "application/json"):
            kind += "; charset=utf-8"
        return 200, {"Content-Type": kind}, target.read_bytes()
