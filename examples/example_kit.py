"""What the usage examples share: settings from the command line or the environment, a secret from the
environment or a prompt, the chat-model settings and their failure line, the crawl context over a running
Chromium, records kept in a file, and the one-line exit on a failure or an interrupt.

Not an example of its own: the scripts beside it import it (they run from any folder, since Python puts
a script's own folder first on the import path).
"""

from __future__ import annotations

import argparse
import contextlib
import getpass
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from collections.abc import Callable, Iterator
from pathlib import Path
from types import FrameType, TracebackType
from typing import Any, NoReturn

CDP_ENDPOINT = "http://127.0.0.1:9222"  # where `tarnwick-start-chrome --port 9222` listens
# A cod_detail crawl checks the item limit after each list page and keeps that page whole.
ITEMS_HELP = "item limit: paging stops once the crawl holds this many, so it may return more (a whole page)"

# A local browser's endpoint is asked directly: an ambient proxy setting must not reroute the request.
_local = urllib.request.build_opener(urllib.request.ProxyHandler({}))

# The signals that end a run through its clean-up: Ctrl-C, a `kill`, a closed terminal.
_ENDING_SIGNALS = tuple(
    getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)
)


class SettingMissing(Exception):
    """A setting that is neither on the command line nor in the environment."""


class BrowserMissing(SettingMissing):
    """The DevTools address given points at no running browser."""


class Stopped(BaseException):
    """SIGTERM or SIGHUP, raised in the main thread so that the run ends through its clean-up as on Ctrl-C."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def option(parser: argparse.ArgumentParser, flag: str, env: str, default: Any = None, **kwargs: Any) -> None:
    """Adds `flag`, whose value is taken from the command line, else from `env`, else `default`."""
    shown = f"env {env}" + ("" if default is None else f", default {default}")
    kwargs["help"] = f"{kwargs.get('help', '')} ({shown})".strip()
    parser.add_argument(flag, default=os.environ.get(env) or default, **kwargs)


def add_browser_option(parser: argparse.ArgumentParser) -> None:
    option(parser, "--cdp", "TARNWICK_CDP_URL", CDP_ENDPOINT, help="DevTools address of a running Chromium")


def launcher_path() -> str | None:
    """The `tarnwick-start-chrome` of this interpreter's environment, else the one on the search path."""
    beside = Path(sys.executable).with_name("tarnwick-start-chrome")
    if beside.exists():
        return str(beside)
    return shutil.which("tarnwick-start-chrome")


def browser_version(endpoint: str, timeout: float = 2) -> dict[str, Any] | None:
    """What the browser at `endpoint` says of itself (`/json/version`), or None when no browser answers."""
    try:
        with _local.open(endpoint.rstrip("/") + "/json/version", timeout=timeout) as response:
            answer = json.load(response)
    except (OSError, ValueError):  # nothing listening, an error status, not JSON, not a URL
        return None
    return answer if isinstance(answer, dict) and answer.get("webSocketDebuggerUrl") else None


def require_browser(endpoint: str) -> None:
    """Refuses, in one line that says how to start one, a DevTools address where no browser answers."""
    if browser_version(endpoint) is not None:
        return
    try:
        port = urllib.parse.urlsplit(endpoint).port or 9222
    except ValueError:
        port = 9222
    launcher = launcher_path() or "tarnwick-start-chrome"
    command = f"{launcher} --headless --port {port} --profile /tmp/tarnwick-chrome"
    raise BrowserMissing(
        f"no browser answers at {endpoint}: start one with `{command}`, "
        "or pass the address of a running one with --cdp"
    )


def secret(env: str, prompt: str) -> str:
    """A password from `env`, else asked for at the terminal; never taken from the command line."""
    value = os.environ.get(env)
    if value:
        return value
    if not sys.stdin.isatty():
        raise SettingMissing(f"{prompt} not given: set {env} or run at a terminal to be asked")
    return getpass.getpass(f"{prompt}: ")


# --- the chat model -------------------------------------------------------------------------------------

LLM_TIMEOUT = 60.0  # seconds, LLMConfig's own default
# A local server (transformers serve and the like) takes any key, but the openai client will not start
# without one.
LOCAL_SERVER_KEY = "no-key"
# Settings that only make sense with a model: set without TARNWICK_LLM_MODEL, they mean one was forgotten.
_MODEL_SETTINGS = ("TARNWICK_LLM_BASE_URL", "TARNWICK_LLM_API_KEY")


def add_model_options(parser: argparse.ArgumentParser) -> None:
    option(
        parser,
        "--llm-timeout",
        "TARNWICK_LLM_TIMEOUT",
        LLM_TIMEOUT,
        type=float,
        metavar="SECONDS",
        help="time-out of one model request; the client tries a request that times out twice more, so the "
        "longest wait is three times this",
    )


def local_server_key() -> str | None:
    """A placeholder key when a base URL is set without any key (a local server needs none), else None:
    build_backend then takes the key from the environment."""
    if os.environ.get("TARNWICK_LLM_API_KEY") or os.environ.get("OPENAI_API_KEY"):
        return None
    if os.environ.get("TARNWICK_LLM_BASE_URL") or os.environ.get("OPENAI_BASE_URL"):
        return LOCAL_SERVER_KEY
    return None


def planner(args: argparse.Namespace, options: Any = None) -> Any:
    """The planner of a crawl when TARNWICK_LLM_MODEL names a model, else None (cached or fallback plans).

    A base URL or key without a model name is refused: crawling on without the model would replace the
    records the user meant to plan for.
    """
    if not os.environ.get("TARNWICK_LLM_MODEL"):
        given = [name for name in _MODEL_SETTINGS if os.environ.get(name)]
        if given:
            raise SettingMissing(
                f"{' and '.join(given)} set but no model: set TARNWICK_LLM_MODEL to its name "
                f"(or unset {' and '.join(given)} to crawl without a model)"
            )
        return None
    from tarnwick.llm.base import LLMConfig
    from tarnwick.llm.orchestrator import Orchestrator

    config = LLMConfig(timeout_s=args.llm_timeout, api_key=local_server_key())
    return Orchestrator(llm_config=config, options=options)


def model_failure(step: str, error: BaseException, backend: Any, elapsed: float | None = None) -> str:
    """One line for a failed chat request: its message, the model, the base URL (any password in it masked)
    and, when given, the seconds it took; the openai client's own message names none of them."""
    from tarnwick.types import mask_address_password

    body = getattr(error, "body", None)
    message = body.get("message") if isinstance(body, dict) else None
    message = " ".join(str(message or error).split())  # e.g. "Request timed out."
    base_url = mask_address_password(backend.cfg.base_url or str(backend.client.base_url))
    after = "" if elapsed is None else f", after {elapsed:.0f} s"
    return f"{step} failed: {message} (model {backend.cfg.model}, base URL {base_url}{after})"


@contextlib.contextmanager
def model_step(step: str, owner: Any) -> Iterator[None]:
    """Ends a chat request that fails inside in the line of `model_failure`, naming the back end of `owner`
    (anything with a `backend`; None when no model takes part)."""
    import openai

    started = time.monotonic()
    try:
        yield
    except openai.APIError as error:  # an error status, a time-out, no connection
        if owner is None:
            raise
        line = model_failure(step, error, owner.backend, time.monotonic() - started)
        if isinstance(error, openai.APITimeoutError):
            line += "; give it longer with --llm-timeout or TARNWICK_LLM_TIMEOUT"
        fail(line)


def add_prompt_options(parser: argparse.ArgumentParser) -> None:
    """How much of the page goes into the model's prompts: the planner's and the agent's options."""
    sizes = [
        ("--html-chars", 10000, "characters of page HTML in a prompt"),
        ("--dom-nodes", 120, "DOM nodes in a prompt"),
        ("--tool-result-chars", 8000, "characters of each tool answer"),
    ]
    for flag, default, text in sizes:
        parser.add_argument(flag, type=int, default=default, help=f"{text} (default {default})")


def write_records(
    records: list[dict], path: Path | None = None, *, prefix: str = "tarnwick-records-"
) -> Path:
    """Writes `records` as JSON to `path`, else to a new file in the system's temporary folder; returns it."""
    text = json.dumps(records, ensure_ascii=False, indent=2)
    if path is None:
        handle, name = tempfile.mkstemp(prefix=prefix, suffix=".json")
        with os.fdopen(handle, "w", encoding="utf-8") as file:
            file.write(text)
        return Path(name)
    path.write_text(text, encoding="utf-8")
    return path


def quiet_logs(verbose: bool) -> None:
    """The library's log lines only with --verbose, so a failure ends in one line of the script's own."""
    from tarnwick.logging.manager import configure_logging

    configure_logging("INFO" if verbose else "CRITICAL")


def new_context(
    browser: Any,
    *,
    orchestrator: Any = None,
    plan_cache: str | os.PathLike[str] | None = None,
    refresh_plan: bool = False,
) -> Any:
    """The context a crawl runs in, over one browser adapter (the demo crawl builds its own with it too)."""
    from tarnwick.actions.executor import ActionExecutor
    from tarnwick.actions.registry import ActionRegistry
    from tarnwick.browser.navigator import BrowserNavigator
    from tarnwick.crawler.crawler import CrawlerContext
    from tarnwick.crawler.wendle import Wendle
    from tarnwick.llm.kestrum import PlanConfigCache

    registry = ActionRegistry.default()
    return CrawlerContext(
        fetcher=Wendle(browser),
        navigator=BrowserNavigator(browser),
        registry=registry,
        executor=ActionExecutor(registry),
        orchestrator=orchestrator,
        kestrum=PlanConfigCache(plan_cache) if plan_cache is not None else None,
        force_plan_refresh=refresh_plan,
    )


@contextlib.contextmanager
def crawl_context(
    endpoint: str,
    *,
    plan_cache: str | os.PathLike[str] | None = None,
    orchestrator: Any = None,
    refresh_plan: bool = False,
) -> Iterator[Any]:
    """The context a crawl runs in, over the Chromium at `endpoint`; its tab is closed afterwards (also on
    Ctrl-C; a second Ctrl-C during that close ends the run without it)."""
    from tarnwick.browser.dorvane import Dorvane

    require_browser(endpoint)
    browser = Dorvane(endpoint)
    ctx = new_context(browser, orchestrator=orchestrator, plan_cache=plan_cache, refresh_plan=refresh_plan)
    try:
        yield ctx
    finally:
        ctx.fetcher.close()  # a crawl closes it too; after a failure this closes the tab


class HeldSignals:
    """While inside, Ctrl-C, SIGTERM and SIGHUP are held back, for clean-up that must run to its end (ending a
    browser, removing a folder); one that came meanwhile is delivered when the block is done.

    Only the main thread handles signals; elsewhere this holds nothing.
    """

    def __init__(self) -> None:
        self._saved: dict[int, Any] = {}
        self._held: list[int] = []

    def _hold(self, signum: int, frame: FrameType | None) -> None:
        self._held.append(signum)

    def __enter__(self) -> HeldSignals:
        if threading.current_thread() is threading.main_thread():
            for signum in _ENDING_SIGNALS:
                self._saved[signum] = signal.signal(signum, self._hold)
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        for signum, handler in self._saved.items():
            signal.signal(signum, signal.SIG_DFL if handler is None else handler)
        if self._held:
            signal.raise_signal(self._held[0])


def remove_folder(folder: str | os.PathLike[str], patience: float = 2.0) -> None:
    """Removes a temporary folder of the run; a Ctrl-C meanwhile waits until it is gone. A process that is
    being ended may still write into it for a moment: then it is tried again, for `patience` seconds."""
    with HeldSignals():
        deadline = time.monotonic() + patience
        shutil.rmtree(folder, ignore_errors=True)
        while os.path.lexists(folder) and time.monotonic() < deadline:
            time.sleep(0.05)
            shutil.rmtree(folder, ignore_errors=True)


def fail(line: str) -> NoReturn:
    """Ends the script with exit code 1 and `line` on stderr, after the script's name."""
    raise SystemExit(f"{Path(sys.argv[0]).name}: {line}")


def one_line(error: BaseException) -> str:
    text = " ".join(str(error).split()) or type(error).__name__
    return f"{type(error).__name__}: {text}" if not isinstance(error, SettingMissing) else text


def _stop(signum: int, frame: FrameType | None) -> None:
    raise Stopped(signum)


def _end_stopped(line: str, code: int) -> NoReturn:
    """Ends the process once the run's clean-up is done. A further Ctrl-C is ignored so that it cannot turn
    the exit into a traceback, and the interpreter's own shutdown is skipped: it would wait for library worker
    threads still at work (a download pool runs every queued download first), which nothing needs now."""
    for signum in _ENDING_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)
    with contextlib.suppress(OSError):  # the terminal may be gone (SIGHUP)
        print(line, file=sys.stderr)
        sys.stdout.flush()
        sys.stderr.flush()
    os._exit(code)


def run(main: Callable[[], int]) -> None:
    """Runs `main` and exits with its code; a failure ends in one line on stderr, without a traceback, and
    so does Ctrl-C (exit 130), SIGTERM or SIGHUP (exit 128 + the signal's number), after the clean-up."""
    name = Path(sys.argv[0]).name
    for signum in _ENDING_SIGNALS:
        if signum != signal.SIGINT and signal.getsignal(signum) == signal.SIG_DFL:  # nohup's SIG_IGN stays
            signal.signal(signum, _stop)
    try:
        code = main()
    except KeyboardInterrupt:
        _end_stopped(f"{name}: interrupted", 130)
    except Stopped as stop:
        _end_stopped(f"{name}: stopped by {signal.Signals(stop.signum).name}", 128 + stop.signum)
    except Exception as error:
        print(f"{name}: {one_line(error)}", file=sys.stderr)
        code = 1
    sys.exit(code)
