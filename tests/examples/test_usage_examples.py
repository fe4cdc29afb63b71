"""The usage examples of examples/, each run as a user runs it: a fresh interpreter, addresses and settings on
its command line and in its environment, against the real parts the suite starts (the fixture shop in the
session Chromium, the throwaway PostgreSQL cluster, the scripted chat server, a local search service)."""

from __future__ import annotations

import ast
import contextlib
import dataclasses
import json
import re
import subprocess
import sys
import textwrap
import urllib.error
import urllib.request
from collections.abc import Iterator
from pathlib import Path

import pytest

from support.chat import text_reply, tool_call_reply
from support.chromium import free_port
from support.crawl import paged_shop
from support.postgres import pg_env
from support.serp import SerpServer
from support.subproc import child_env

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SHOP_TITLES = ["Brass desk lamp", "Linen floor lamp", "Walnut wall sconce", "Opal pendant light"]
CARD_FIELDS = ["title", "price", "cover", "link"]
SEARCH_TOKEN = "tok-search-5e1d"
LOCAL_SERVER_KEY = "no-key"  # what the examples send to a model server when no key is set


def run_example(script: str, *args: str, cwd: Path, env: dict[str, str] | None = None, timeout: float = 120):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *args],
        cwd=cwd,
        env=child_env(**(env or {})),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def succeeded(done: subprocess.CompletedProcess[str]) -> str:
    assert done.returncode == 0, f"exit {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    return done.stdout


def chat_env(chat_server, model: str = "example-model") -> dict[str, str]:
    return {
        "TARNWICK_LLM_MODEL": model,
        "TARNWICK_LLM_BASE_URL": chat_server.base_url,
        "TARNWICK_LLM_API_KEY": "chat-key-not-shown",
    }


@pytest.fixture
def shop(site_server) -> str:
    """The fixture shop's list, whose pages answer ?page=N."""
    return paged_shop(site_server)


@pytest.fixture(scope="module")
def search_service():
    with SerpServer("unused") as server:
        yield server


@contextlib.contextmanager
def served(script: str, port: int, cwd: Path) -> Iterator[str]:
    """One of the examples' stand-in servers on `port`, until the block ends; yields its first line."""
    server = subprocess.Popen(
        [sys.executable, str(EXAMPLES / script), "--port", str(port)],
        cwd=cwd,
        env=child_env(),
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert server.stdout is not None
        yield server.stdout.readline()
    finally:
        server.terminate()
        server.wait(10)
        assert server.stdout is not None
        server.stdout.close()


_local = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def script_planning(chat_server) -> None:
    cards = {"item_selector": "div.product-card", "fields": CARD_FIELDS}
    plan = {"strategy_type": "list_only", "list": cards}
    chat_server.script(
        tool_call_reply("op_list_shallow", cards),
        "```json\n" + json.dumps(plan) + "\n```",
    )


def test_crawl_to_postgres_writes_reads_back_and_a_rerun_adds_nothing(
    shop, chromium, chat_server, postgres, pg_schema, tmp_path
):
    plans = tmp_path / "plans"
    args = [shop, "--cdp", chromium.endpoint, "--plan-cache", str(plans), "--pg-schema", pg_schema]
    env = {**chat_env(chat_server), **pg_env(postgres), "TARNWICK_PG_TABLE": "lamps"}
    script_planning(chat_server)

    out = succeeded(run_example("crawl_to_postgres.py", *args, "--out", "lamps.json", cwd=tmp_path, env=env))
    assert f"Crawled {shop} with cod_detail: 4 record(s)" in out
    assert [r["title"] for r in json.loads((tmp_path / "lamps.json").read_text("utf-8"))] == SHOP_TITLES
    assert "Plan: list_only, cards 'div.product-card'" in out
    assert f"Wrote 4 new record(s) to {pg_schema}.lamps on 127.0.0.1:{postgres.port}" in out
    assert "Read back 4 row(s)" in out
    rows = postgres.execute(f'SELECT title, price, link FROM "{pg_schema}".lamps ORDER BY id', fetch=True)
    assert [title for title, _, _ in rows] == SHOP_TITLES
    assert rows[0][1] == "€ 49.00" and rows[0][2] == f"{shop}item.html?id=1"
    assert [request.model for request in chat_server.requests] == ["example-model", "example-model"]
    assert list(plans.glob("*.json"))  # the planned plan is kept for the next run

    # Again: the cached plan (no chat request), and the records already stored are not written twice.
    chat_server.reset()
    again = run_example("crawl_to_postgres.py", *args, cwd=tmp_path, env=env)
    out = succeeded(again)
    assert chat_server.requests == []
    assert "Wrote 0 new record(s)" in out and "Read back 4 row(s)" in out
    for secret in (postgres.password, "chat-key-not-shown"):
        assert secret not in again.stdout + again.stderr


def test_download_images_saves_each_address_once(site_server, tmp_path):
    covers = [site_server.url(f"/shop/cover.svg?id={i}") for i in (1, 2, 1)]
    records = [{"title": f"Lamp {i}", "cover": cover} for i, cover in enumerate(covers)] + [{"title": "none"}]
    (tmp_path / "records.json").write_text(json.dumps(records), encoding="utf-8")

    out = succeeded(run_example("download_images.py", "records.json", "--folder", "got", cwd=tmp_path))

    saved = sorted((tmp_path / "got").iterdir())
    assert [path.name for path in saved] == ["0_cover.svg", "1_cover.svg"]
    cover = (site_server.root / "shop" / "cover.svg").read_bytes()
    assert all(path.read_bytes() == cover for path in saved)
    assert f"Saved 2 of 2 file(s) from field 'cover' to {Path('got')}" in out
    assert all(str(path.relative_to(tmp_path)) in out for path in saved)


def test_parse_with_model_reads_the_page_into_rows(shop, chromium, chat_server, tmp_path):
    answer = [{"title": "Brass desk lamp", "price": "49.00"}, {"title": "Linen floor lamp", "price": "89,50"}]
    chat_server.script(text_reply(json.dumps(answer)))

    args = [shop, "--cdp", chromium.endpoint, "--fields", "title:str,price:float", "--what", "the lamps"]
    out = succeeded(run_example("parse_with_model.py", *args, cwd=tmp_path, env=chat_env(chat_server)))

    assert f"Model: OpenAIChatModel(model='example-model', base_url='{chat_server.base_url}')" in out
    assert f"Read 2 row(s) from {shop} (Lamp shop – page 1)" in out
    assert '{"title": "Brass desk lamp", "price": 49.0}' in out  # normalised by the schema
    (request,) = chat_server.requests
    prompt = request.messages[1]["content"]
    assert "the lamps" in prompt and "- price: float" in prompt and "Walnut wall sconce" in prompt
    assert request.headers["authorization"] == "Bearer chat-key-not-shown"


def test_search_service_lists_the_hits_with_the_token_from_the_environment(search_service, tmp_path):
    items = [
        {"title": "Annual report 2024", "url": "https://kb.test/ar-2024", "snippet": "Revenue grew"},
        {"title": "Annual report 2023", "url": "https://kb.test/ar-2023", "snippet": ""},
    ]
    search_service.reset()
    search_service.answer("/api/search", {"code": 0, "data": {"items": items}})

    done = run_example(
        "search_service.py",
        "annual report",
        "--size",
        "5",
        cwd=tmp_path,
        env={"TARNWICK_SEARCH_URL": search_service.origin, "TARNWICK_SEARCH_TOKEN": SEARCH_TOKEN},
    )
    out = succeeded(done)

    assert out.splitlines() == [
        f"2 hit(s) for 'annual report' from {search_service.origin}",
        "  1. Annual report 2024 <https://kb.test/ar-2024>",
        "     Revenue grew",
        "  2. Annual report 2023 <https://kb.test/ar-2023>",
    ]
    (request,) = search_service.requests
    assert json.loads(request.body)["query"] == "annual report" and json.loads(request.body)["limit"] == 5
    assert request.headers["Authorization"] == "Bearer " + SEARCH_TOKEN
    assert SEARCH_TOKEN not in done.stdout + done.stderr


def test_agent_crawl_keeps_the_agents_records_within_the_prompt_sizes_given(
    shop, chromium, chat_server, tmp_path
):
    fields = ["title", "price", "link"]
    chat_server.script(
        tool_call_reply(
            "op_list_shallow",
            {"item_selector": "div.product-card", "fields": fields, "as": "child_pages", "append": True},
        ),
        text_reply("Collected four lamps."),
    )
    args = [shop, "--cdp", chromium.endpoint, "--pages", "1", "--items", "4"]
    args += ["--html-chars", "600", "--dom-nodes", "3", "--steps", "4"]
    out = succeeded(run_example("agent_crawl.py", *args, cwd=tmp_path, env=chat_env(chat_server)))

    assert f"Agent crawl of {shop}: finished, 1 tool call(s)" in out
    assert "Agent's answer: Collected four lamps." in out
    assert "Records under 'child_pages': 4" in out
    assert all(title in out for title in SHOP_TITLES)
    first = chat_server.requests[0].body["messages"][1]["content"]
    goal, summary = first.split("\n\n## Page summary\n", 1)
    assert "不超过 1 页、约 4 条数据" in goal
    summary = json.loads(summary)
    assert len(summary["sample_html"]) == 600
    assert len(summary["dom_for_planning"]["nodes"]) <= 3
    assert summary["limits"] == {"page_limit": 1, "item_limit": 4}


def test_the_demo_shop_server_answers_its_pages(tmp_path):
    port = free_port()
    with served("serve_demo_shop.py", port, tmp_path) as first:
        assert first.startswith(f"Serving the demo shop at http://127.0.0.1:{port}/")
        with _local.open(f"http://127.0.0.1:{port}/?page=2", timeout=10) as response:
            assert "page 2" in response.read().decode("utf-8")


def test_search_service_against_the_search_stand_in(tmp_path):
    port = free_port()
    origin = f"http://127.0.0.1:{port}"
    with served("serve_search_service.py", port, tmp_path) as first:
        assert first.startswith(f"Serving the search stand-in at {origin}")
        env = {"TARNWICK_SEARCH_URL": origin, "TARNWICK_SEARCH_TOKEN": SEARCH_TOKEN}
        first_page = succeeded(
            run_example("search_service.py", "annual report", "--size", "2", cwd=tmp_path, env=env)
        )
        second_page = run_example(
            "search_service.py", "annual report", "--size", "2", "--page", "2", cwd=tmp_path, env=env
        )
        bad = urllib.request.Request(f"{origin}/api/search", data=b"[1]", method="POST")
        with pytest.raises(urllib.error.HTTPError) as refused:
            _local.open(bad, timeout=10)

    assert first_page.splitlines() == [
        f"2 hit(s) for 'annual report' from {origin}",
        "  1. Annual report 2024 <https://kb.example/reports/2024>",
        "     Revenue grew 12% on online chair sales.",
        "  2. Annual report 2023 <https://kb.example/reports/2023>",
        "     The first year of the web shop.",
    ]
    assert succeeded(second_page).splitlines()[:2] == [
        f"1 hit(s) for 'annual report' from {origin}",
        "  1. Quarterly report Q1 2025 <https://kb.example/reports/2025-q1>",
    ]
    assert refused.value.code == 400
    assert json.loads(refused.value.read()) == {"code": 400, "message": "the request must be a JSON object"}


def closed_address() -> str:
    return f"http://127.0.0.1:{free_port()}"


# Each example, misconfigured as a user might: the exit code is 1 and stderr is one line of the script's own.
FAILURES = [
    pytest.param(
        "crawl_to_postgres.py",
        lambda ctx: ["http://127.0.0.1:9/", "--cdp", closed_address()],
        {"PGHOST": "127.0.0.1"},
        "PostgreSQL password not given: set PGPASSWORD or run at a terminal to be asked",
        id="crawl-no-password",
    ),
    pytest.param(
        "crawl_to_postgres.py",
        lambda ctx: ["http://127.0.0.1:9/", "--cdp", closed_address()],
        lambda ctx: ctx["pg"],
        "no browser answers at http://127.0.0.1:",
        id="crawl-no-browser",
    ),
    pytest.param(
        "crawl_to_postgres.py",
        lambda ctx: ["http://127.0.0.1:9/", "--cdp", closed_address()],
        {"TARNWICK_LLM_BASE_URL": "http://127.0.0.1:9/v1", "PGPASSWORD": "pw-not-shown"},
        "TARNWICK_LLM_BASE_URL set but no model: set TARNWICK_LLM_MODEL to its name "
        "(or unset TARNWICK_LLM_BASE_URL to crawl without a model)",
        id="crawl-base-url-without-model",
    ),
    pytest.param(
        "crawl_to_postgres.py",
        lambda ctx: ["http://127.0.0.1:9/", "--cdp", closed_address()],
        {"TARNWICK_LLM_API_KEY": "chat-key-not-shown", "PGPASSWORD": "pw-not-shown"},
        "TARNWICK_LLM_API_KEY set but no model: set TARNWICK_LLM_MODEL",
        id="crawl-key-without-model",
    ),
    pytest.param(
        "download_images.py",
        lambda ctx: ["missing.json"],
        {},
        "FileNotFoundError: [Errno 2] No such file or directory: 'missing.json'",
        id="download-no-records",
    ),
    pytest.param(
        "download_images.py",
        lambda ctx: [ctx["records"]],
        {},
        "RuntimeError: 1 download(s) failed (run with --verbose to see why)",
        id="download-one-missing",
    ),
    pytest.param(
        "parse_with_model.py",
        lambda ctx: ["http://127.0.0.1:9/", "--cdp", closed_address()],
        {},
        "ValueError: No chat model configured: set LLMConfig.model or TARNWICK_LLM_MODEL",
        id="parse-no-model",
    ),
    pytest.param(
        "search_service.py",
        lambda ctx: ["q"],
        {},
        "no search service: pass --base-url or set TARNWICK_SEARCH_URL",
        id="search-no-address",
    ),
    pytest.param(
        "search_service.py",
        lambda ctx: ["q", "--base-url", closed_address()],
        {"TARNWICK_SEARCH_TOKEN": SEARCH_TOKEN},
        "ConnectionError: ",
        id="search-nothing-there",
    ),
    pytest.param(
        "agent_crawl.py",
        lambda ctx: ["http://127.0.0.1:9/", "--cdp", closed_address()],
        {"TARNWICK_LLM_MODEL": "m", "TARNWICK_LLM_API_KEY": "chat-key-not-shown"},
        "no browser answers at http://127.0.0.1:",
        id="agent-no-browser",
    ),
]


@pytest.mark.parametrize(("script", "args", "env", "line"), FAILURES)
def test_a_failure_ends_in_one_line_without_a_traceback(
    site_server, postgres, tmp_path, script, args, env, line
):
    records = [{"cover": site_server.url("/shop/cover.svg")}, {"cover": site_server.url("/shop/gone.svg")}]
    (tmp_path / "records.json").write_text(json.dumps(records), encoding="utf-8")
    ctx = {"records": "records.json", "pg": pg_env(postgres)}

    done = run_example(script, *args(ctx), cwd=tmp_path, env=env(ctx) if callable(env) else env)

    assert done.returncode == 1, done.stdout + done.stderr
    (only,) = done.stderr.splitlines()
    assert only.startswith(f"{script}: {line}")
    assert "Traceback" not in done.stdout
    for secret in ("pw-not-shown", "chat-key-not-shown", SEARCH_TOKEN):
        assert secret not in done.stdout + done.stderr
    assert "Crawled" not in done.stdout  # a missing setting or browser stops the crawl before it starts


MODEL = {"TARNWICK_LLM_MODEL": "m", "TARNWICK_LLM_API_KEY": "chat-key-not-shown"}
DATABASE = {}  # the suite's database: the crawl example tries it before the browser


@pytest.mark.parametrize(
    ("script", "env", "answering"),
    [
        pytest.param("crawl_to_postgres.py", DATABASE, False, id="crawl-nothing-there"),
        pytest.param("crawl_to_postgres.py", DATABASE, True, id="crawl-not-a-browser"),
        pytest.param("agent_crawl.py", MODEL, False, id="agent-nothing-there"),
        pytest.param("parse_with_model.py", MODEL, False, id="parse-nothing-there"),
    ],
)
def test_an_example_without_a_browser_says_how_to_start_one(
    site_server, postgres, tmp_path, script, env, answering
):
    env = pg_env(postgres) if env is DATABASE else env
    # Nothing listening, or a web server that is no browser (the site server answers 404 for /json/version).
    cdp = site_server.origin if answering else closed_address()
    port = cdp.rsplit(":", 1)[1]
    done = run_example(script, "http://127.0.0.1:9/", "--cdp", cdp, cwd=tmp_path, env=env)

    launcher = Path(sys.executable).with_name("tarnwick-start-chrome")
    start = f"{launcher} --headless --port {port} --profile /tmp/tarnwick-chrome"
    assert done.returncode == 1
    assert done.stderr == (
        f"{script}: no browser answers at {cdp}: start one with `{start}`, "
        "or pass the address of a running one with --cdp\n"
    )


@pytest.mark.parametrize(
    ("text", "args", "line"),
    [
        pytest.param(
            "{cover: 1}",
            [],
            "ValueError: records.json is not valid JSON: "
            "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
            id="not-json",
        ),
        pytest.param(
            '["a", "b"]',
            [],
            "ValueError: records.json does not hold a list of records (JSON objects)",
            id="not-records",
        ),
        pytest.param(
            '[{"title": "Lamp", "cover": "x.svg"}, {"index": 1}]',
            ["--field", "image"],
            "LookupError: no record in records.json has an address in field 'image' "
            "(their fields: title, cover, index)",
            id="field-nowhere",
        ),
        pytest.param(
            "[]",
            [],
            "LookupError: no record in records.json has an address in field 'cover' (the file holds none)",
            id="no-records",
        ),
    ],
)
def test_download_images_names_a_records_file_it_cannot_use(tmp_path, text, args, line):
    (tmp_path / "records.json").write_text(text, encoding="utf-8")

    done = run_example("download_images.py", "records.json", "--folder", "got", *args, cwd=tmp_path)

    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"download_images.py: {line}\n")
    assert not (tmp_path / "got").exists()  # no folder for a download that never started


@pytest.mark.parametrize(
    ("shape", "field"),
    [
        pytest.param(
            lambda a, b: [{"photos": [{"src": a}]}, {"photos": [{"src": b}]}], "photos.0.src", id="nested"
        ),
        pytest.param(lambda a, b: [{"images": [a, b]}], "images", id="list-of-addresses"),
    ],
)
def test_download_images_counts_the_addresses_as_the_downloader_finds_them(
    site_server, tmp_path, shape, field
):
    covers = [site_server.url(f"/shop/cover.svg?id={i}") for i in (1, 2)]
    (tmp_path / "records.json").write_text(json.dumps(shape(*covers)), encoding="utf-8")

    out = succeeded(
        run_example("download_images.py", "records.json", "--field", field, "--folder", "got", cwd=tmp_path)
    )

    assert f"Saved 2 of 2 file(s) from field {field!r}" in out
    assert len(list((tmp_path / "got").iterdir())) == 2


@pytest.mark.parametrize(
    ("change", "reason"),
    [
        ({"PGPASSWORD": "pw-not-shown"}, "password authentication failed for user"),
        ({"PGPORT": str(free_port())}, "Connection refused"),
    ],
    ids=["wrong-password", "no-server"],
)
def test_crawl_to_postgres_tries_the_database_before_the_crawl(postgres, tmp_path, change, reason):
    # The browser address answers nothing: a crawl started first would fail on it instead.
    args = ["http://127.0.0.1:9/", "--cdp", closed_address()]
    done = run_example("crawl_to_postgres.py", *args, cwd=tmp_path, env={**pg_env(postgres), **change})

    assert done.returncode == 1 and done.stdout == ""
    (only,) = done.stderr.splitlines()
    assert only.startswith("crawl_to_postgres.py: OperationalError: connection to server at ")
    assert reason in only and "pw-not-shown" not in only


@pytest.mark.parametrize("out", [None, "lamps.json"], ids=["kept-in-temporary-folder", "kept-in-out-file"])
def test_crawl_to_postgres_keeps_the_records_when_the_write_fails(
    shop, chromium, chat_server, postgres, tmp_path, out
):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    script_planning(chat_server)
    args = [shop, "--cdp", chromium.endpoint, "--plan-cache", str(tmp_path / "plans")]
    args += ["--pg-schema", "no_such_schema"] + (["--out", out] if out else [])
    env = {**chat_env(chat_server), **pg_env(postgres), "TMPDIR": str(temporary)}

    done = run_example("crawl_to_postgres.py", *args, cwd=tmp_path, env=env)

    assert done.returncode == 1, done.stdout + done.stderr
    assert f"Crawled {shop} with cod_detail: 4 record(s)" in done.stdout
    (only,) = done.stderr.splitlines()
    kept = re.fullmatch(
        r"crawl_to_postgres\.py: DatabaseError: .*schema \"no_such_schema\" does not exist.*"
        r" \(the 4 record\(s\) are kept in (?P<path>.+)\)",
        only,
    )
    assert kept, only
    path = tmp_path / kept["path"]
    if out:
        assert path == tmp_path / out
    else:
        assert path.parent == temporary and path.name.startswith("tarnwick-records-")
    assert [r["title"] for r in json.loads(path.read_text("utf-8"))] == SHOP_TITLES
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["plans", "tmp", *([out] if out else [])])


SLOW = 3.0  # seconds before the chat server answers: far beyond the time-out the test gives


@pytest.mark.parametrize(
    ("script", "extra", "step"),
    [
        pytest.param("parse_with_model.py", [], "Parsing", id="parse"),
        pytest.param("agent_crawl.py", ["--pages", "1", "--html-chars", "600"], "Agent crawl", id="agent"),
        pytest.param("crawl_to_postgres.py", ["--pg-schema", "unused"], "Planning", id="crawl-planner"),
    ],
)
def test_a_model_that_times_out_is_named_with_its_address_and_the_time_taken(
    shop, chromium, chat_server, postgres, tmp_path, script, extra, step
):
    # Three slow answers: the request and the openai client's two retries, each given up after 0.5 s.
    chat_server.script(*[dataclasses.replace(text_reply("[]"), delay=SLOW)] * 3)
    env = {
        "TARNWICK_LLM_MODEL": "slow-model",
        "TARNWICK_LLM_BASE_URL": chat_server.base_url,  # a local server: no key is set
        "TARNWICK_LLM_TIMEOUT": "0.5",
        "TARNWICK_PLAN_CACHE": str(tmp_path / "plans"),
        **pg_env(postgres),
    }
    done = run_example(script, shop, "--cdp", chromium.endpoint, *extra, cwd=tmp_path, env=env)

    assert done.returncode == 1, done.stdout + done.stderr
    (only,) = done.stderr.splitlines()
    head = f"{script}: {step} failed: Request timed out. (model slow-model, base URL {chat_server.base_url}, "
    assert only.startswith(head) and re.fullmatch(
        r"after \d+ s\); give it longer with --llm-timeout or TARNWICK_LLM_TIMEOUT", only[len(head) :]
    ), only
    requests = chat_server.requests
    assert len(requests) == 3
    assert {r.headers["authorization"] for r in requests} == {"Bearer " + LOCAL_SERVER_KEY}


def readme_usage_snippets() -> list[tuple[str, str]]:
    """(script, code) of each Python block in the README's Usage section; its first line names the script."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = re.search(r"^## Usage\n(.*?)(?=^## )", text, re.S | re.M)
    assert section, "the README has no Usage section"
    blocks = re.findall(r"^```python\n(.*?)^```", section.group(1), re.S | re.M)
    snippets = []
    for block in blocks:
        head, _, code = block.partition("\n")
        named = re.fullmatch(r"# examples/(\w+\.py)", head.strip())
        assert named, f"a Usage snippet does not begin with the name of its script: {head!r}"
        snippets.append((named.group(1), code))
    return snippets


def stripped_lines(text: str) -> list[str]:
    return [line.strip() for line in text.strip("\n").splitlines()]


def imported_names(tree: ast.AST) -> dict[str, str]:
    """Name bound → the import statement that binds it, for every import in `tree`."""
    names = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Import | ast.ImportFrom):
            for alias in node.names:
                names[(alias.asname or alias.name).split(".")[0]] = ast.unparse(node)
    return names


IMPORT = re.compile(r"(from \S+ )?import ")


def split_imports(snippet: str) -> tuple[str, str]:
    """(imports, code) of a snippet: its leading import lines (blank lines among them too), the rest."""
    lines = snippet.splitlines(keepends=True)
    head = 0
    while head < len(lines) and (not lines[head].strip() or IMPORT.match(lines[head])):
        head += 1
    return "".join(lines[:head]), "".join(lines[head:])


def test_every_usage_snippet_in_the_readme_stands_in_its_script():
    """Each snippet is its imports, then code: each import is one of its script's, the code stands there
    verbatim, and every name the code takes from an import is imported by the snippet itself, so the snippet
    can be copied into a project of one's own as it is."""
    snippets = readme_usage_snippets()
    assert {script for script, _ in snippets} >= {
        "crawl_to_postgres.py",
        "download_images.py",
        "parse_with_model.py",
        "search_service.py",
        "agent_crawl.py",
    }
    for script, snippet in snippets:
        imports, code = split_imports(snippet)
        source = (EXAMPLES / script).read_text(encoding="utf-8")
        lines = stripped_lines(source)
        assert imports.strip(), (
            f"this README snippet of examples/{script} does not begin with its imports:\n{snippet}"
        )
        missing = [line for line in stripped_lines(imports) if line and line not in lines]
        assert not missing, f"these imports of a README snippet are not in examples/{script}: {missing}"
        wanted = stripped_lines(code)
        assert any(lines[i : i + len(wanted)] == wanted for i in range(len(lines) - len(wanted) + 1)), (
            f"this README snippet is not in examples/{script}:\n{code}"
        )
        in_script = imported_names(ast.parse(source))
        in_snippet = imported_names(ast.parse(imports))
        used = {n.id for n in ast.walk(ast.parse(textwrap.dedent(code))) if isinstance(n, ast.Name)}
        unimported = sorted(in_script[name] for name in used & in_script.keys() if name not in in_snippet)
        assert not unimported, f"this README snippet of examples/{script} needs these imports: {unimported}"
