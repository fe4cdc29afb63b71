"""Serve a stand-in internal search service on 127.0.0.1 until Ctrl-C, for search_service.py to ask.

It answers POST /api/search as the service does: the request is a JSON object with `query` (text),
`offset` and `limit` (whole numbers, from 0); the answer is {"code": 0, "message": "success", "data":
{"total": N, "items": [{"title", "url", "snippet", "score"}, ...]}}, the hits of a small built-in set of
documents that hold a word of the query, best first. A malformed request gets HTTP 400 with a non-zero
`code`. Credentials are accepted and not checked. --port serves on another port (default 8080).

    .venv/bin/python examples/serve_search_service.py &
    .venv/bin/python examples/search_service.py "annual report" --base-url http://127.0.0.1:8080
"""

from __future__ import annotations

import argparse
import http.server
import json
import re
from typing import Any

import example_kit

PORT = 8080
SEARCH_PATH = "/api/search"
DOCUMENTS = [
    ("Annual report 2024", "https://kb.example/reports/2024", "Revenue grew 12% on online chair sales."),
    ("Annual report 2023", "https://kb.example/reports/2023", "The first year of the web shop."),
    ("Quarterly report Q1 2025", "https://kb.example/reports/2025-q1", "Orders and returns of the quarter."),
    ("Chair catalogue", "https://kb.example/catalogue/chairs", "Every chair with its price and sizes."),
    ("Returns policy", "https://kb.example/policies/returns", "How customers send a chair back."),
    ("Supplier list", "https://kb.example/suppliers", "Who makes the frames, fabrics and foam."),
]


def words(text: str) -> set[str]:
    return set(re.findall(r"\w+", text.lower()))


def search(query: str, offset: int, limit: int) -> dict[str, Any]:
    """The service's answer: documents holding a word of `query`, most words first, then in their order."""
    wanted = words(query)
    scored = []
    for title, url, snippet in DOCUMENTS:
        found = len(wanted & words(f"{title} {snippet}"))
        if found:
            scored.append((found / len(wanted), title, url, snippet))
    scored.sort(key=lambda hit: -hit[0])  # a stable sort keeps the documents' order among equals
    items = [
        {"title": title, "url": url, "snippet": snippet, "score": round(score, 2)}
        for score, title, url, snippet in scored[offset : offset + limit]
    ]
    return {"code": 0, "message": "success", "data": {"total": len(scored), "items": items}}


def request_problem(body: Any) -> str | None:
    if not isinstance(body, dict):
        return "the request must be a JSON object"
    if not isinstance(body.get("query"), str):
        return "query must be text"
    for name in ("offset", "limit"):
        value = body.get(name, 0)
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            return f"{name} must be a whole number from 0"
    return None


class SearchHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self) -> None:
        if self.path.split("?", 1)[0] != SEARCH_PATH:
            self.answer(404, {"code": 404, "message": f"no such endpoint: {self.path}"})
            return
        try:
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
        except ValueError:
            body = None
        problem = request_problem(body)
        if problem:
            self.answer(400, {"code": 400, "message": problem})
            return
        self.answer(200, search(body["query"], body.get("offset", 0), body.get("limit", 10)))

    def answer(self, status: int, reply: dict[str, Any]) -> None:
        data = json.dumps(reply, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format: str, *args: Any) -> None:
        pass


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=PORT, help=f"port to serve on (default {PORT})")
    args = parser.parse_args()
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), SearchHandler)
    except OSError as error:
        example_kit.fail(f"port {args.port} is taken ({error}); pass --port with a free port")
    with server:
        print(f"Serving the search stand-in at http://127.0.0.1:{args.port} (Ctrl-C ends it)", flush=True)
        server.serve_forever()
    return 0


if __name__ == "__main__":
    example_kit.run(main)
