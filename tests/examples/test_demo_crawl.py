"""The README's demo command, run as a user runs it (own shop server, own headless Chromium)."""

from __future__ import annotations

import dataclasses
import json
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from support.chat import text_reply, tool_call_reply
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
    demo_crawl, monkeypatch, tmp_path, short_tmpdir, capsys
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
    # Run from a folder of its own (the checkout, under scripts/demo.sh), with a temporary folder of its own.
    working, temporary = tmp_path / "cwd", short_tmpdir
    working.mkdir()
    monkeypatch.chdir(working)
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))

    assert demo_crawl.main(["--shop-port", str(port)]) == 0

    (out,) = temporary.glob("tarnwick-demo-records-*.json")
    assert list(temporary.iterdir()) == [out]  # the browser's profile and temporary folder are gone
    records = json.loads(out.read_text(encoding="utf-8"))
    assert len(records) == 19 and all(r["price"] and r["link"] for r in records)
    assert list(working.iterdir()) == []
    assert {p.name: p.read_bytes() for p in demo_crawl.PLAN_CACHE.iterdir()} == shipped
    printed = capsys.readouterr().out
    assert "cards 'article.product'" in printed and f"Records written to {out}" in printed


def test_demo_refresh_plan_sends_the_prompt_sizes_given_to_a_server_without_a_key(
    demo_crawl, chat_server, monkeypatch, tmp_path
):
    from tarnwick.actions.operators import drossel, pagination
    from tarnwick.crawler.strategies import quillet

    for module in (quillet, pagination, drossel):
        patch_sleep(monkeypatch, module)
    monkeypatch.setenv("TARNWICK_LLM_MODEL", "tiny-model")
    monkeypatch.setenv("TARNWICK_LLM_BASE_URL", chat_server.base_url)
    for name in ("TARNWICK_LLM_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    cards = {"item_selector": "article.product", "fields": ["title", "price", "link"]}
    chat_server.script(
        tool_call_reply("op_list_shallow", cards), json.dumps({"strategy_type": "list_only", "list": cards})
    )
    out = tmp_path / "records.json"
    argv = ["--refresh-plan", "--html-chars", "600", "--dom-nodes", "3", "--tool-result-chars", "50"]
    argv += ["--plan-cache", str(tmp_path / "plans"), "--shop-port", str(free_port()), "--out", str(out)]

    assert demo_crawl.main(argv) == 0

    first, second = chat_server.requests
    sections = dict(part.split("\n", 1) for part in first.messages[1]["content"].split("\n\n## "))
    assert len(sections["Sample HTML"]) == 600
    assert len(json.loads(sections["First DOM nodes"])) == 3
    (probe,) = [m for m in second.messages if m["role"] == "tool"]
    assert len(probe["content"]) == 50
    assert {r.headers["authorization"] for r in (first, second)} == {"Bearer no-key"}
    records = json.loads(out.read_text(encoding="utf-8"))
    assert len(records) == 8 and all(r["title"] and r["price"].startswith("€ ") for r in records)


def run_demo_script(argv: list[str], env: dict[str, str], cwd: Path) -> subprocess.CompletedProcess[str]:
    """The demo as `scripts/demo.sh` runs it: a fresh interpreter."""
    return subprocess.run(
        [sys.executable, str(EXAMPLES / "demo_crawl.py"), *argv],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
        cwd=cwd,
    )


TOO_LONG = "The prompt has 10408 tokens, but the model takes at most 8192"


def too_long(chat_server) -> None:
    chat_server.reply_error(400, TOO_LONG, retry=False)


def slow(chat_server) -> None:
    # Slower than the time-out the test sets, for the request and both of the client's retries.
    chat_server.script(*[dataclasses.replace(text_reply("{}"), delay=3.0)] * 3)


@pytest.mark.parametrize(
    ("answer", "message", "asked"),
    [(too_long, TOO_LONG, 1), (slow, "Request timed out.", 3), (None, "Connection error.", 0)],
    ids=["prompt-too-long", "timed-out", "service-unreachable"],
)
def test_demo_planning_failure_is_one_line(chat_server, tmp_path, answer, message, asked):
    if answer is not None:
        answer(chat_server)
        origin = chat_server.base_url
    else:
        origin = f"http://127.0.0.1:{free_port()}/v1"
    base_url = origin.replace("http://", "http://ada:s3cret@")
    env = child_env(
        HOME=str(tmp_path),
        TARNWICK_LLM_MODEL="tiny-model",
        TARNWICK_LLM_BASE_URL=base_url,
        TARNWICK_LLM_API_KEY="sk-test",
        TARNWICK_LLM_TIMEOUT="0.5",
    )
    out = tmp_path / "records.json"
    argv = ["--refresh-plan", "--shop-port", str(free_port()), "--plan-cache", str(tmp_path)]
    argv += ["--out", str(out)]
    done = run_demo_script(argv, env, tmp_path)
    masked = base_url.replace("s3cret", "***")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"Planning failed: {message} (model tiny-model, base URL {masked})\n"
    assert not out.exists()
    assert len(chat_server.requests) == asked


def test_demo_refuses_a_base_url_without_a_model_and_keeps_the_records(tmp_path):
    out = tmp_path / "records.json"
    out.write_text("[]", encoding="utf-8")
    env = child_env(HOME=str(tmp_path), TARNWICK_LLM_BASE_URL="http://127.0.0.1:9/v1")
    argv = ["--refresh-plan", "--shop-port", str(free_port()), "--out", str(out)]
    done = run_demo_script(argv, env, tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        "TARNWICK_LLM_BASE_URL set but no model: set TARNWICK_LLM_MODEL to its name "
        "(or unset TARNWICK_LLM_BASE_URL to crawl without a model)\n"
    )
    assert out.read_text(encoding="utf-8") == "[]"
