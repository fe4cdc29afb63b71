"""The README's demo command, run as a user runs it (own shop server, own headless Chromium)."""

from __future__ import annotations

import json
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from support.chromium import free_port
from support.sleeps import patch_sleep
from support.subproc import child_env

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def demo_crawl(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import demo_crawl

    yield demo_crawl
    sys.modules.pop("demo_crawl", None)


def test_demo_crawl_extracts_whole_cards_from_the_shipped_plan(demo_crawl, monkeypatch, tmp_path, capsys):
    from tarnwick.actions.operators import drossel, pagination
    from tarnwick.crawler.strategies import quillet

    for module in (quillet, pagination, drossel):
        patch_sleep(monkeypatch, module)
    monkeypatch.delenv("TARNWICK_LLM_MODEL", raising=False)
    # The shipped plan, filed for a free port (the demo's own port may be busy on a shared machine): the
    # run must find it there and needs no model.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    shipped = (demo_crawl.PLAN_CACHE / f"127.0.0.1_{demo_crawl.SHOP_PORT}.json").read_bytes()
    cached = tmp_path / "plans" / f"127.0.0.1_{port}.json"
    cached.parent.mkdir()
    cached.write_bytes(shipped)
    out = tmp_path / "records.json"

    argv = ["--out", str(out), "--plan-cache", str(cached.parent), "--shop-port", str(port)]
    assert demo_crawl.main(argv) == 0

    records = json.loads(out.read_text(encoding="utf-8"))
    assert len(records) == 19  # all three pages of the shop
    assert all(r["title"] and r["price"].startswith("€ ") and r["cover"] and r["link"] for r in records)
    assert records[0]["link"] == f"http://127.0.0.1:{port}/product.html?sku=CH-001"
    assert cached.read_bytes() == shipped  # a cache hit writes nothing
    printed = capsys.readouterr().out
    assert "Records: 19 from 3 list page(s)" in printed
    assert "cards 'article.product'" in printed and "pagination on" in printed


def test_demo_on_another_port_uses_the_shipped_plan_and_leaves_the_checkout_clean(
    demo_crawl, monkeypatch, tmp_path, capsys
):
    from tarnwick.actions.operators import drossel, pagination
    from tarnwick.crawler.strategies import quillet

    for module in (quillet, pagination, drossel):
        patch_sleep(monkeypatch, module)
    monkeypatch.delenv("TARNWICK_LLM_MODEL", raising=False)
    shipped = {p.name: p.read_bytes() for p in demo_crawl.PLAN_CACHE.iterdir()}
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    out = tmp_path / "records.json"

    assert demo_crawl.main(["--out", str(out), "--shop-port", str(port)]) == 0

    records = json.loads(out.read_text(encoding="utf-8"))
    assert len(records) == 19 and all(r["price"] and r["link"] for r in records)
    assert {p.name: p.read_bytes() for p in demo_crawl.PLAN_CACHE.iterdir()} == shipped
    assert "cards 'article.product'" in capsys.readouterr().out


TOO_LONG = "The prompt has 10408 tokens, but the model takes at most 8192"


@pytest.mark.parametrize(
    ("reachable", "message"),
    [(True, TOO_LONG), (False, "Connection error.")],
    ids=["prompt-too-long", "service-unreachable"],
)
def test_demo_planning_failure_is_one_line(chat_server, tmp_path, reachable, message):
    if reachable:
        chat_server.reply_error(400, TOO_LONG, retry=False)
        origin = chat_server.base_url
    else:
        origin = f"http://127.0.0.1:{free_port()}/v1"
    base_url = origin.replace("http://", "http://ada:s3cret@")
    env = child_env(
        HOME=str(tmp_path),
        TARNWICK_LLM_MODEL="tiny-model",
        TARNWICK_LLM_BASE_URL=base_url,
        TARNWICK_LLM_API_KEY="sk-test",
    )
    out = tmp_path / "records.json"
    argv = ["--refresh-plan", "--shop-port", str(free_port()), "--plan-cache", str(tmp_path)]
    argv += ["--out", str(out)]
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "demo_crawl.py"), *argv],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
        cwd=tmp_path,
    )
    masked = base_url.replace("s3cret", "***")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"Planning failed: {message} (model tiny-model, base URL {masked})\n"
    assert not out.exists()
    assert len(chat_server.requests) == (1 if reachable else 0)
