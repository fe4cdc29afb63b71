"""An OpenAI-compatible chat-completions server that answers with replies a test scripts.

Each POST to /v1/chat/completions (or /chat/completions) is recorded and answered with the next
scripted reply; with none left it answers 500 (and tells the openai client not to retry), so a
test that calls the model more often than it planned fails loudly.
"""

from __future__ import annotations

import itertools
import json
import threading
import time
from collections import deque
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

from support.servers import LocalServer, Request, ResponseTuple

_call_ids = itertools.count(1)
_JSON = ("Content-Type", "application/json")
_NO_RETRY = ("x-should-retry", "false")


@dataclass(frozen=True)
class Reply:
    """One scripted answer: an assistant message, or a raw status and body."""

    message: dict[str, Any] | None = None
    finish_reason: str = "stop"
    usage: dict[str, int] | None = None
    status: int = 200
    body: Any = None  # sent as is when `message` is None: dict → JSON, str/bytes → verbatim
    headers: tuple[tuple[str, str], ...] = ()
    delay: float = 0.0  # seconds to wait before answering: longer than the client's time-out, it times out


def text_reply(content: str, *, usage: Mapping[str, int] | None = None, finish_reason: str = "stop") -> Reply:
    return Reply({"role": "assistant", "content": content}, finish_reason, _usage(usage))


def tool_calls_reply(
    calls: Iterable[tuple[str, Mapping[str, Any] | str]],
    *,
    content: str | None = None,
    usage: Mapping[str, int] | None = None,
    call_ids: Iterable[str] | None = None,
) -> Reply:
    """Assistant message calling tools; arguments given as text are sent verbatim (even if not JSON)."""
    calls = list(calls)
    ids = list(call_ids) if call_ids is not None else [f"call_{next(_call_ids)}" for _ in calls]
    tool_calls = [
        {
            "id": call_id,
            "type": "function",
            "function": {"name": name, "arguments": args if isinstance(args, str) else json.dumps(args)},
        }
        for call_id, (name, args) in zip(ids, calls, strict=True)
    ]
    return Reply(
        {"role": "assistant", "content": content, "tool_calls": tool_calls}, "tool_calls", _usage(usage)
    )


def tool_call_reply(
    name: str, arguments: Mapping[str, Any] | str, *, call_id: str | None = None, **kwargs: Any
) -> Reply:
    return tool_calls_reply([(name, arguments)], call_ids=None if call_id is None else [call_id], **kwargs)


def error_reply(
    status: int, message: str = "scripted error", *, type: str = "server_error", retry: bool = True
) -> Reply:
    """An OpenAI-style error; `retry=False` tells the openai client not to retry it."""
    body = {"error": {"message": message, "type": type, "param": None, "code": None}}
    return Reply(status=status, body=body, headers=(_JSON,) if retry else (_JSON, _NO_RETRY))


def _usage(usage: Mapping[str, int] | None) -> dict[str, int] | None:
    if usage is None:
        return None
    out = {"prompt_tokens": 0, "completion_tokens": 0, **usage}
    out.setdefault("total_tokens", out["prompt_tokens"] + out["completion_tokens"])
    return out


@dataclass
class ChatRequest:
    """A recorded request: its path, headers (lower-case names) and parsed JSON body."""

    path: str
    headers: dict[str, str]
    body: Any = field(default=None)

    @property
    def model(self) -> str | None:
        return self.body.get("model") if isinstance(self.body, dict) else None

    @property
    def messages(self) -> list[dict[str, Any]]:
        return self.body.get("messages", []) if isinstance(self.body, dict) else []


class ChatServer(LocalServer):
    PATHS = ("/v1/chat/completions", "/chat/completions")

    def __init__(self) -> None:
        super().__init__()
        self._lock = threading.Lock()
        self._queue: deque[Reply] = deque()
        self._requests: list[ChatRequest] = []

    @property
    def base_url(self) -> str:
        return self.origin + "/v1"

    # -- scripting -----------------------------------------------------------------------------
    def script(self, *replies: Reply | str) -> None:
        """Queue replies in order; a plain string is a text reply."""
        with self._lock:
            self._queue.extend(text_reply(r) if isinstance(r, str) else r for r in replies)

    def reply_text(self, content: str, **kwargs: Any) -> None:
        self.script(text_reply(content, **kwargs))

    def reply_tool_call(self, name: str, arguments: Mapping[str, Any] | str, **kwargs: Any) -> None:
        self.script(tool_call_reply(name, arguments, **kwargs))

    def reply_error(self, status: int, message: str = "scripted error", **kwargs: Any) -> None:
        self.script(error_reply(status, message, **kwargs))

    @property
    def requests(self) -> list[ChatRequest]:
        with self._lock:
            return list(self._requests)

    @property
    def pending(self) -> int:
        with self._lock:
            return len(self._queue)

    def reset(self) -> None:
        with self._lock:
            self._queue.clear()
            self._requests.clear()

    # -- serving -------------------------------------------------------------------------------
    def respond(self, request: Request) -> ResponseTuple:
        if request.path not in self.PATHS:
            return _error(404, f"no such endpoint: {request.method} {request.path}")
        if request.method != "POST":
            return _error(405, f"use POST for {request.path}")
        try:
            body = json.loads(request.body or b"null")
        except ValueError:
            body = request.body.decode("utf-8", "replace")
        recorded = ChatRequest(request.path, {k.lower(): v for k, v in request.headers.items()}, body)
        with self._lock:
            self._requests.append(recorded)
            number = len(self._requests)
            reply = self._queue.popleft() if self._queue else None
        if not isinstance(body, dict):
            return _error(400, "request body is not a JSON object")
        if body.get("stream"):
            return _error(400, "the test chat server does not stream; call without stream=True")
        if reply is None:
            return _error(500, f"no scripted reply left for request #{number}")
        time.sleep(reply.delay)
        if reply.message is None:
            raw = reply.body
            return (
                reply.status,
                list(reply.headers),
                json.dumps(raw) if isinstance(raw, dict | list) else raw or b"",
            )
        usage = reply.usage or {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}
        completion = {
            "id": f"chatcmpl-test-{number}",
            "object": "chat.completion",
            "created": int(time.time()),
            "model": body.get("model") or "test-model",
            "choices": [
                {"index": 0, "message": reply.message, "finish_reason": reply.finish_reason, "logprobs": None}
            ],
            "usage": usage,
            "system_fingerprint": None,
        }
        return reply.status, [_JSON, *reply.headers], json.dumps(completion)


def _error(status: int, message: str) -> ResponseTuple:
    body = {
        "error": {
            "message": f"chat server: {message}",
            "type": "test_server_error",
            "param": None,
            "code": None,
        }
    }
    return status, [_JSON, _NO_RETRY], json.dumps(body)
