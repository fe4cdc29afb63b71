"""What the usage examples share: settings from the command line or the environment, a secret from the
environment or a prompt, the crawl context over a running Chromium, and the one-line failure exit.

Not an example of its own: the scripts beside it import it (they run from any folder, since Python puts
a script's own folder first on the import path).
"""

from __future__ import annotations

import argparse
import contextlib
import getpass
import os
import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

CDP_ENDPOINT = "http://127.0.0.1:9222"  # where `tarnwick-start-chrome --port 9222` listens


class SettingMissing(Exception):
    """A setting that is neither on the command line nor in the environment."""


def option(parser: argparse.ArgumentParser, flag: str, env: str, default: Any = None, **kwargs: Any) -> None:
    """Adds `flag`, whose value is taken from the command line, else from `env`, else `default`."""
    shown = f"env {env}" + ("" if default is None else f", default {default}")
    kwargs["help"] = f"{kwargs.get('help', '')} ({shown})".strip()
    parser.add_argument(flag, default=os.environ.get(env) or default, **kwargs)


def add_browser_option(parser: argparse.ArgumentParser) -> None:
    option(parser, "--cdp", "TARNWICK_CDP_URL", CDP_ENDPOINT, help="DevTools address of a running Chromium")


def secret(env: str, prompt: str) -> str:
    """A password from `env`, else asked for at the terminal; never taken from the command line."""
    value = os.environ.get(env)
    if value:
        return value
    if not sys.stdin.isatty():
        raise SettingMissing(f"{prompt} not given: set {env} or run at a terminal to be asked")
    return getpass.getpass(f"{prompt}: ")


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
    """The context a crawl runs in, over the Chromium at `endpoint`; its tab is closed afterwards."""
    from tarnwick.browser.dorvane import Dorvane

    browser = Dorvane(endpoint)
    ctx = new_context(browser, orchestrator=orchestrator, plan_cache=plan_cache, refresh_plan=refresh_plan)
    try:
        yield ctx
    finally:
        ctx.fetcher.close()  # a crawl closes it too; after a failure this closes the tab


def one_line(error: BaseException) -> str:
    text = " ".join(str(error).split()) or type(error).__name__
    return f"{type(error).__name__}: {text}" if not isinstance(error, SettingMissing) else text


def run(main: Callable[[], int]) -> None:
    """Runs `main` and exits with its code; a failure ends in one line on stderr, without a traceback."""
    name = Path(sys.argv[0]).name
    try:
        code = main()
    except KeyboardInterrupt:
        print(f"{name}: interrupted", file=sys.stderr)
        code = 130
    except Exception as error:
        print(f"{name}: {one_line(error)}", file=sys.stderr)
        code = 1
    sys.exit(code)
