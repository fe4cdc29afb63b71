"""Local stand-ins for the search services: the JD and Taobao gateways, a search-results provider and the
internal search service, all on one threaded server on 127.0.0.1.

The gateways check a request as the platforms do: the required fields, a timestamp within ten minutes of
China time now, and an MD5 signature recomputed here from the received form; a request that fails answers
the platform's error shape. Every request is recorded; answers are scripted per path.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import socket
import threading
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from typing import Any

from support.servers import LocalServer, Request, ResponseTuple

CHINA = timezone(timedelta(hours=8))
JD_PATH = "/routerjson"
TAOBAO_PATH = "/router/rest"
_JSON = {"Content-Type": "application/json; charset=utf-8"}
_REQUIRED = {
    JD_PATH: ("method", "app_key", "v", "format", "sign_method", "timestamp", "sign"),
    TAOBAO_PATH: ("method", "app_key", "v", "format", "sign_method", "timestamp", "sign", "adzone_id"),
}

Answer = dict[str, Any] | list[Any] | ResponseTuple | Callable[[Request], Any]


def platform_sign(fields: dict[str, str], secret: str) -> str:
    """The gateways' signature of received form fields: MD5 of secret + k1 + v1 + ... + secret."""
    text = secret + "".join(key + fields[key] for key in sorted(fields)) + secret
    return hashlib.md5(text.encode("utf-8")).hexdigest().upper()


def gateway_error(path: str, message: str) -> dict[str, Any]:
    if path == JD_PATH:
        return {"error_response": {"code": "1000", "zh_desc": message, "sub_msg": message}}
    return {"error_response": {"code": 25, "msg": message, "sub_code": "isv.invalid-signature"}}


class SerpServer(LocalServer):
    """Answers each path with its scripted answer (JSON for maps and lists, a (status, headers, body) tuple
    as it stands, a callable with the request); unscripted paths answer 404."""

    def __init__(self, secret: str) -> None:
        super().__init__()
        self.secret = secret
        self.requests: list[Request] = []
        self.answers: dict[str, Answer] = {}
        self._lock = threading.Lock()

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self.answers.clear()

    def answer(self, path: str, answer: Answer) -> None:
        with self._lock:
            self.answers[path] = answer

    def forms(self) -> list[dict[str, str]]:
        """The form fields of every recorded request, one value each."""
        return [{k: v[0] for k, v in r.form().items()} for r in self.requests]

    def gateway_problem(self, path: str, form: dict[str, str]) -> str | None:
        missing = [key for key in _REQUIRED[path] if key not in form]
        if missing:
            return "missing " + ", ".join(missing)
        try:
            sent = datetime.strptime(form["timestamp"], "%Y-%m-%d %H:%M:%S").replace(tzinfo=CHINA)
        except ValueError:
            return "bad timestamp"
        if abs(datetime.now(CHINA) - sent) > timedelta(minutes=10):
            return "timestamp out of range"
        signed = {k: v for k, v in form.items() if k != "sign"}
        if platform_sign(signed, self.secret) != form["sign"]:
            return "Invalid signature"
        return None

    def respond(self, request: Request) -> ResponseTuple:
        with self._lock:
            self.requests.append(request)
            answer = self.answers.get(request.path)
        if request.path in _REQUIRED:
            problem = self.gateway_problem(request.path, {k: v[0] for k, v in request.form().items()})
            if problem:
                return 200, _JSON, json.dumps(gateway_error(request.path, problem))
        if answer is None:
            return 404, _JSON, json.dumps({"error": "not scripted"})
        if callable(answer):
            answer = answer(request)
        if isinstance(answer, tuple):
            return answer
        return 200, _JSON, json.dumps(answer, ensure_ascii=False)


class ClosingServer:
    """Accepts connections on 127.0.0.1 and closes each at once, before any answer."""

    def __init__(self) -> None:
        self._socket = socket.create_server(("127.0.0.1", 0))
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self.port = self._socket.getsockname()[1]

    def _serve(self) -> None:
        while True:
            try:
                connection, _ = self._socket.accept()
            except OSError:
                return
            connection.recv(65536)
            connection.close()

    def __enter__(self) -> ClosingServer:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        # shutdown() wakes the accept() that close() alone would leave waiting.
        with contextlib.suppress(OSError):
            self._socket.shutdown(socket.SHUT_RDWR)
        self._socket.close()
        self._thread.join(5)


# --- what the collector tests share -------------------------------------------------------------------------

SECRET = "s3cr3t-Key-77f1"
TOKEN = "tok-4be10c"
APP_KEY = "app-key-1"


def messages(records: list[dict[str, Any]], level: str | None = None) -> list[str]:
    return [r["message"] for r in records if level is None or r["level"].name == level]


def errors_logged(records: list[dict[str, Any]]) -> list[str]:
    return messages(records, "ERROR")


def refused_before_post(
    server: SerpServer, records: list[dict[str, Any]], call: Callable[[], Any], error: type, match: str
) -> None:
    """`call` (or the coroutine it returns) raises `error` naming `match`; nothing was sent or logged."""
    import asyncio
    import inspect

    import pytest

    logged = len(records)
    with pytest.raises(error, match=match):
        result = call()
        if inspect.isawaitable(result):
            asyncio.run(result)
    assert server.requests == []
    assert records[logged:] == []
