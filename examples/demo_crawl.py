"""The demo crawl: a bundled shop on 127.0.0.1, headless Chromium, and the cod_detail strategy over it.

`bash scripts/demo.sh` prepares the machine and runs this script; after that,
`.venv/bin/python examples/demo_crawl.py` runs it again. The plan shipped in examples/plan_cache/ is
stored for the shop at port 8765, as a user has it after one planned run, so the crawl extracts whole
product cards without a chat model. The shipped folder is never written: each run works on a temporary
copy, where the shipped plan is also filed for the port given by --shop-port (the same shop), unless
--plan-cache names a folder of the user's own, which is used as it is. The records go to --out, else to a
new file in the system's temporary folder. With a chat service configured (TARNWICK_LLM_MODEL,
TARNWICK_LLM_BASE_URL, TARNWICK_LLM_API_KEY) and --refresh-plan it plans afresh; --html-chars and
--dom-nodes shrink the planning prompt for a model with a small context.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import example_kit

HERE = Path(__file__).resolve().parent
SHOP_DIR = HERE / "demo_shop"
PLAN_CACHE = HERE / "plan_cache"
SHOP_PORT = 8765
GOAL = "Collect every chair with its title, price, product image and link"
CHROME_START_TIMEOUT = 20.0
CLOSE_TIMEOUT = 3.0  # for a browser to close itself, before its session is ended


class _ShopHandler(http.server.SimpleHTTPRequestHandler):
    """Static files of the demo shop; the list at "/" answers ?page=N with page-N.html."""

    def translate_path(self, path: str) -> str:
        parts = urllib.parse.urlsplit(path)
        if parts.path == "/":
            page = urllib.parse.parse_qs(parts.query).get("page", ["1"])[0]
            name = f"page-{page}.html" if page.isdigit() else "missing"
            return str(SHOP_DIR / name)
        return super().translate_path(path)

    def log_message(self, format: str, *args: Any) -> None:
        pass


@contextlib.contextmanager
def serve_shop(port: int = SHOP_PORT) -> Iterator[str]:
    """Serves the demo shop on 127.0.0.1:`port` and yields its address."""
    handler = functools.partial(_ShopHandler, directory=str(SHOP_DIR))
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    except OSError as error:
        raise SystemExit(  # noqa: B904 - a message for the person at the console, not a traceback
            f"Port {port} is taken ({error}); pass --shop-port with a free port"
        )
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, name="demo-shop", daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{port}/"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _launcher() -> str:
    found = example_kit.launcher_path()
    if not found:
        raise SystemExit("tarnwick-start-chrome not found: install the package (bash scripts/setup.sh)")
    return found


def _browser_socket(endpoint: str) -> str | None:
    return (example_kit.browser_version(endpoint) or {}).get("webSocketDebuggerUrl")


@contextlib.contextmanager
def headless_chromium() -> Iterator[str]:
    """Starts headless Chromium with tarnwick-start-chrome on a free port; yields its DevTools address.

    The browser runs in a session of its own, so a Ctrl-C at the terminal reaches this process alone and the
    crawl stops instead of losing its browser; on the way out the browser is closed, whatever is left of its
    session is ended and its profile folder removed, with the temporary folder it was given: a browser that
    is killed leaves its own temporary files behind (its single-instance socket among them).
    """
    port = _free_port()
    profile = Path(tempfile.mkdtemp(prefix="tarnwick-demo-chrome-"))
    # Kept short: the browser's single-instance socket goes in it, and a socket path has about 107 bytes.
    scratch = Path(tempfile.mkdtemp(prefix="twc-"))
    log_path = profile.parent / (profile.name + ".log")
    endpoint = f"http://127.0.0.1:{port}"
    launcher: subprocess.Popen[bytes] | None = None
    keep_log = False
    try:
        command = [_launcher(), "--headless", "--port", str(port), "--profile", str(profile)]
        # The browser inherits the launcher's output: keep its chatter in a log file.
        with open(log_path, "wb") as log, example_kit.HeldSignals():  # never a browser without its handle
            launcher = subprocess.Popen(
                command,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                start_new_session=True,
                env={**os.environ, "TMPDIR": str(scratch)},
            )
        if launcher.wait() != 0:
            keep_log = True
            raise SystemExit(f"tarnwick-start-chrome failed (exit {launcher.returncode}); see {log_path}")
        deadline = time.monotonic() + CHROME_START_TIMEOUT
        while _browser_socket(endpoint) is None:
            if time.monotonic() > deadline:
                keep_log = True
                raise SystemExit(f"Chromium did not answer on {endpoint}; see {log_path}")
            time.sleep(0.1)
        yield endpoint
    finally:
        try:
            if launcher is not None:
                # A browser still starting (an early Ctrl-C) is waited for, then asked to close, which leaves
                # less to clear up after it. A second Ctrl-C cuts this short.
                _await_browser(endpoint, launcher)
                _close_browser(endpoint)
        finally:
            with example_kit.HeldSignals():
                if launcher is not None:
                    _end_session(launcher)
                for folder in (scratch, profile):
                    example_kit.remove_folder(folder)
                if not keep_log:
                    log_path.unlink(missing_ok=True)


def _await_browser(endpoint: str, launcher: subprocess.Popen[bytes]) -> None:
    """Waits, for CLOSE_TIMEOUT at the most, until a browser that is still starting answers."""
    deadline = time.monotonic() + CLOSE_TIMEOUT
    while _browser_socket(endpoint) is None and _session_alive(launcher) and time.monotonic() < deadline:
        time.sleep(0.1)


def _session_alive(launcher: subprocess.Popen[bytes]) -> bool:
    launcher.poll()  # an ended launcher must not keep its group alive as a zombie
    try:
        os.killpg(launcher.pid, 0)
    except OSError:
        return False
    return True


def _close_browser(endpoint: str) -> None:
    """Asks the browser to close and waits until its endpoint is gone."""
    address = _browser_socket(endpoint)
    if address is None:
        return
    import websocket  # the CDP client's own dependency

    try:
        connection = websocket.create_connection(address, timeout=5, suppress_origin=True)
        try:
            connection.send(json.dumps({"id": 1, "method": "Browser.close"}))
            with contextlib.suppress(Exception):
                connection.recv()
        finally:
            connection.close()
    except (OSError, websocket.WebSocketException):
        return  # it went meanwhile
    deadline = time.monotonic() + CLOSE_TIMEOUT
    while _browser_socket(endpoint) is not None and time.monotonic() < deadline:
        time.sleep(0.1)


def _end_session(launcher: subprocess.Popen[bytes]) -> None:
    """Ends what still runs in the browser's session: a browser that did not close in time, helpers that
    outlive it. The launcher leads the session's only process group."""
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(launcher.pid, signal.SIGKILL)
    launcher.wait()


@contextlib.contextmanager
def working_plan_cache(own: Path | None, shop_port: int) -> Iterator[Path]:
    """The plan-cache folder for one run: `own` as it is, else a temporary copy of the shipped folder with the
    shipped plan also filed for `shop_port`, removed afterwards (the checkout is never written)."""
    if own is not None:
        yield own
        return
    folder = Path(tempfile.mkdtemp(prefix="tarnwick-demo-plans-"))
    try:
        for shipped in PLAN_CACHE.glob("*.json"):
            shutil.copyfile(shipped, folder / shipped.name)
        shipped_plan = PLAN_CACHE / f"127.0.0.1_{SHOP_PORT}.json"
        if shop_port != SHOP_PORT and shipped_plan.is_file():
            shutil.copyfile(shipped_plan, folder / f"127.0.0.1_{shop_port}.json")
        yield folder
    finally:
        example_kit.remove_folder(folder)


def build_context(
    endpoint: str,
    plan_cache: Path,
    *,
    refresh_plan: bool = False,
    wrap_adapter: Any = None,
    orchestrator: Any = None,
) -> Any:
    """The crawl context over a CDP adapter attached to `endpoint`, planning with `orchestrator` if any.

    `wrap_adapter` (optional) wraps the adapter before anything holds it (the benchmark times it).
    """
    from tarnwick.browser.dorvane import Dorvane

    adapter = Dorvane(endpoint)
    if wrap_adapter is not None:
        adapter = wrap_adapter(adapter)
    return example_kit.new_context(
        adapter, orchestrator=orchestrator, plan_cache=plan_cache, refresh_plan=refresh_plan
    )


def run_demo(ctx: Any, shop_url: str, *, page_limit: int, item_limit: int) -> Any:
    from tarnwick.crawler.crawler import CrawlerService
    from tarnwick.types import CrawlTask

    try:
        return CrawlerService(ctx).run(
            "cod_detail", CrawlTask(shop_url, GOAL), page_limit=page_limit, item_limit=item_limit
        )
    finally:
        ctx.fetcher.close()  # also after a failure: the demo owns its browser


def planning_failure(error: Exception, orchestrator: Any) -> str:
    """One line for a chat service that failed the planning: its message, the model and the base URL (any
    password in it masked)."""
    return example_kit.model_failure("Planning", error, orchestrator.backend)


def summary(result: Any, out: Path) -> str:
    plan = result.plan or {}
    listing = plan.get("list") or {}
    rounds = sum(1 for step in result.report or [] if step.get("name") == listing.get("operator"))
    lines = [
        f"Crawled {result.first.get('url', '')} ({result.first.get('title', '')})",
        f"Records: {len(result.pages)} from {rounds} list page(s)",
        f"Plan: {plan.get('strategy_type')}, cards {listing.get('item_selector')!r}, "
        f"fields {listing.get('fields')}, pagination {'on' if plan.get('pagination') else 'off'}",
    ]
    for record in result.pages[:3]:
        lines.append("  " + json.dumps(record, ensure_ascii=False))
    if len(result.pages) > 3:
        lines.append(f"  ... {len(result.pages) - 3} more")
    lines.append(f"Records written to {out}")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--out", type=Path, help="where the records go (default: a new file in the temporary folder)"
    )
    parser.add_argument(
        "--plan-cache",
        type=Path,
        default=None,
        help="a plan-cache folder of your own (default: a temporary copy of examples/plan_cache)",
    )
    parser.add_argument("--shop-port", type=int, default=SHOP_PORT, help="port of the demo shop")
    parser.add_argument("--pages", type=int, default=3, help="page limit (the demo shop has 3 pages)")
    parser.add_argument("--items", type=int, default=100, help=example_kit.ITEMS_HELP)
    parser.add_argument("--refresh-plan", action="store_true", help="drop the cached plan and plan again")
    example_kit.add_model_options(parser)
    example_kit.add_prompt_options(parser)
    parser.add_argument("--verbose", action="store_true", help="show the crawl's log lines")
    args = parser.parse_args(argv)

    from tarnwick.llm.orchestrator import PlannerOptions
    from tarnwick.logging.manager import configure_logging

    configure_logging("INFO" if args.verbose else "ERROR")
    options = PlannerOptions(
        prompt_html_chars=args.html_chars,
        prompt_dom_nodes=args.dom_nodes,
        tool_result_chars=args.tool_result_chars,
    )
    try:
        planner = example_kit.planner(args, options)
    except example_kit.SettingMissing as error:
        raise SystemExit(str(error)) from None
    with (
        working_plan_cache(args.plan_cache, args.shop_port) as plan_cache,
        serve_shop(args.shop_port) as shop_url,
        headless_chromium() as endpoint,
    ):
        import openai

        ctx = build_context(endpoint, plan_cache, refresh_plan=args.refresh_plan, orchestrator=planner)
        try:
            result = run_demo(ctx, shop_url, page_limit=args.pages, item_limit=args.items)
        except openai.APIError as error:  # an error status, a time-out, no connection
            raise SystemExit(planning_failure(error, ctx.orchestrator)) from None
    out = example_kit.write_records(result.pages, args.out, prefix="tarnwick-demo-records-")
    print(summary(result, out))
    return 0


if __name__ == "__main__":
    example_kit.run(main)
