from __future__ import annotations

import asyncio
import sys
import types

import pytest

from tarnwick.crawler import crawler
from tarnwick.crawler.crawler import (
    CODDetailCrawler,
    CrawlerContext,
    CrawlerRegistry,
    CrawlerResult,
    CrawlerService,
    CrawlerStrategy,
    _await_if_coroutine,
)
from tarnwick.types import CrawlTask


def messages(log_records, level=None):
    return [r["message"] for r in log_records if level is None or r["level"].name == level]


class Recorder:
    """A strategy that answers with what it was called with."""

    def __init__(self, name="recorder"):
        self.name = name

    def run(self, task, *, page_limit, item_limit, ctx):
        return ("ran", self.name, task, page_limit, item_limit, ctx)


def test_records_defaults_are_fresh():
    a, b = CrawlerResult({"url": "u"}), CrawlerResult(first={"url": "u"})
    assert (a.pages, a.plan, a.report, a.extras) == ([], None, None, {})
    assert a == b and a.pages is not b.pages and a.extras is not b.extras
    assert CrawlerResult({}, [1], {"p": 1}, [2], {"e": 3}).report == [2]

    ctx = CrawlerContext("fetcher", "navigator", "registry", "executor")
    assert (ctx.orchestrator, ctx.user_archive, ctx.kestrum) == (None, None, None)
    assert ctx.force_plan_refresh is False and ctx.use_llm_planner is True


def test_contract_is_a_runtime_checkable_protocol():
    assert isinstance(Recorder(), CrawlerStrategy)
    assert not isinstance(object(), CrawlerStrategy)
    assert isinstance(CODDetailCrawler(), CrawlerStrategy)
    assert CODDetailCrawler.name == "cod_detail" and CrawlerStrategy in CODDetailCrawler.__mro__

    class Derived(CrawlerStrategy):
        name = "derived"

    assert Derived().run("task", page_limit=1.9, item_limit=2, ctx=None) is None


@pytest.mark.parametrize(
    ("call", "error"),
    [
        pytest.param(lambda run: run("t", page_limit=1, item_limit=2), TypeError, id="missing-ctx"),
        pytest.param(
            lambda run: run("t", 1, item_limit=2, ctx=None, page_limit=1), TypeError, id="second-positional"
        ),
        pytest.param(
            lambda run: run("t", page_limit="5", item_limit=2, ctx=None), TypeError, id="text-limit"
        ),
        pytest.param(
            lambda run: run("t", page_limit=1, item_limit=None, ctx=None), TypeError, id="none-limit"
        ),
    ],
)
def test_contract_run_arguments(call, error):
    class Derived(CrawlerStrategy):
        name = "derived"

    with pytest.raises(error):
        call(Derived().run)


def test_registry_order_replacement_and_lookup():
    registry = CrawlerRegistry()
    first, other, second = Recorder("a"), Recorder("b"), Recorder("a")
    for strategy in (first, other, second):
        registry.register(strategy)
    assert registry.list() == ["a", "b"]
    assert registry.get("a") is second
    assert registry.list() is not registry.list()

    with pytest.raises(KeyError, match="Crawler strategy not found: missing"):
        registry.get("missing")
    for bad in (None, 3, b"a"):
        with pytest.raises(TypeError):
            registry.get(bad)
    with pytest.raises(AttributeError):
        registry.register(object())


class NeedsArgs:
    name = "needs_args"

    def __init__(self, required):
        self.required = required


class Nameless:
    def run(self, task, *, page_limit, item_limit, ctx):
        return None


class EmptyName(Nameless):
    name = ""


class NameNotReady(Nameless):
    @property
    def name(self):
        raise RuntimeError("name not ready")


def lazy_members(name):
    """A package-level __getattr__: one member fails to load, every other is simply missing."""
    if name == "Lazy":
        raise RuntimeError("lazy import failed")
    raise AttributeError(name)


def make_strategy(name):
    return type(f"S_{name}", (), {"name": name, "run": Recorder.run})


@pytest.fixture
def strategies_package(monkeypatch):
    """Stands in for the strategies package with the members a test gives it."""

    def install(all_names, **members):
        package = types.ModuleType("tarnwick.crawler.strategies")
        package.__dict__.update(members)
        if all_names is not None:
            package.__all__ = all_names
        monkeypatch.setitem(sys.modules, "tarnwick.crawler.strategies", package)
        return package

    return install


def test_discovery_order_skips_and_failures(strategies_package, log_records):
    strategies_package(
        [
            "Alpha",
            "Missing",
            "Nameless",
            "EmptyName",
            "NeedsArgs",
            "NameNotReady",
            "Lazy",
            "Beta",
            "Builtin",
            "AlphaAgain",
        ],
        __getattr__=lazy_members,
        Alpha=make_strategy("alpha"),
        Nameless=Nameless,
        NameNotReady=NameNotReady,
        EmptyName=EmptyName,
        NeedsArgs=NeedsArgs,
        Beta=make_strategy("beta"),
        Builtin=make_strategy("cod_detail"),
        AlphaAgain=make_strategy("alpha"),
    )
    service = CrawlerService(CrawlerContext(None, None, None, None))

    assert service.registry.list() == ["cod_detail", "alpha", "beta"]
    assert isinstance(service.registry.get("cod_detail"), CODDetailCrawler)
    assert type(service.registry.get("alpha")).__name__ == "S_alpha"
    info = messages(log_records, "INFO")
    assert "[CrawlerService] Registered business strategy: alpha (Alpha)" in info
    assert "[CrawlerService] Strategy already registered: cod_detail" in info
    assert "[CrawlerService] Strategy already registered: alpha" in info
    needs_args, not_ready, lazy = messages(log_records, "WARNING")
    assert needs_args.startswith("[CrawlerService] Failed to register strategy NeedsArgs: ")
    assert "required" in needs_args
    # Only a missing attribute is skipped silently; a failing one is reported for its entry.
    assert not_ready == "[CrawlerService] Failed to register strategy NameNotReady: name not ready"
    assert lazy == "[CrawlerService] Failed to register strategy Lazy: lazy import failed"


def test_given_registry_keeps_its_builtin(strategies_package):
    strategies_package(None, Alpha=make_strategy("alpha"))  # no __all__: nothing is discovered
    mine = Recorder("cod_detail")
    registry = CrawlerRegistry()
    registry.register(Recorder("first"))
    registry.register(mine)
    service = CrawlerService(CrawlerContext(None, None, None, None), registry)
    assert service.registry is registry
    assert registry.list() == ["first", "cod_detail"] and registry.get("cod_detail") is mine


def test_unimportable_package_leaves_the_builtin(monkeypatch, log_records):
    monkeypatch.setitem(sys.modules, "tarnwick.crawler.strategies", None)  # import raises ImportError
    service = CrawlerService(ctx=CrawlerContext(None, None, None, None), strategy_registry=None)
    assert service.registry.list() == ["cod_detail"]
    (warning,) = messages(log_records, "WARNING")
    assert warning.startswith("[CrawlerService] Failed to import strategies package: ")


def failing_all(name):
    raise LookupError(f"cannot list {name}")


@pytest.mark.parametrize(
    ("all_names", "members", "error"),
    [
        pytest.param(5, {}, TypeError, id="uniterable"),
        pytest.param(None, {"__getattr__": failing_all}, LookupError, id="reading-fails"),
    ],
)
def test_bad_all_propagates(strategies_package, all_names, members, error):
    strategies_package(all_names, **members)
    with pytest.raises(error):
        CrawlerService(CrawlerContext(None, None, None, None))


def test_real_strategies_package_registers_what_it_lists():
    from tarnwick.crawler import strategies

    service = CrawlerService(CrawlerContext(None, None, None, None))
    assert service.registry.list()[0] == "cod_detail"
    assert len(service.registry.list()) == 1 + len(strategies.__all__)


@pytest.fixture
def service(strategies_package):
    strategies_package([])
    registry = CrawlerRegistry()
    registry.register(Recorder("cod_detail"))
    return CrawlerService(CrawlerContext("f", "n", "r", "e"), registry)


def test_run_passes_limits_by_keyword(service, log_records):
    task = CrawlTask("http://127.0.0.1/")
    assert service.run("cod_detail", task) == ("ran", "cod_detail", task, 5, 100, service.ctx)
    assert service.run(strategy="cod_detail", task=task, page_limit=2.7, item_limit=True)[3:5] == (2, 1)
    assert "[CrawlerService] Running strategy: cod_detail" in messages(log_records, "INFO")


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "match"),
    [
        pytest.param(("nope", "task"), {}, KeyError, "Crawler strategy not found: nope", id="unknown-name"),
        pytest.param((None, "task"), {}, TypeError, "strategy", id="name-none"),
        pytest.param((3, "task"), {}, TypeError, "strategy", id="name-int"),
        pytest.param(("cod_detail", "task", 5), {}, TypeError, None, id="third-positional"),
        pytest.param(
            ("cod_detail", "task"), {"page_limit": "5"}, TypeError, "page_limit", id="page-limit-text"
        ),
        pytest.param(
            ("cod_detail", "task"), {"item_limit": None}, TypeError, "item_limit", id="item-limit-none"
        ),
        pytest.param(("cod_detail",), {}, TypeError, None, id="no-task"),
    ],
)
def test_run_argument_checks(service, log_records, args, kwargs, error, match):
    with pytest.raises(error, match=match):
        service.run(*args, **kwargs)
    assert not any("Running strategy" in m for m in messages(log_records))


def test_strategy_failure_propagates_unchanged(strategies_package):
    strategies_package([])

    class Failing(Recorder):
        def run(self, task, *, page_limit, item_limit, ctx):
            raise LookupError("site gone")

    registry = CrawlerRegistry()
    registry.register(Failing("broken"))
    with pytest.raises(LookupError, match="site gone"):
        CrawlerService(CrawlerContext(None, None, None, None), registry).run("broken", "task")


async def _answer(value):
    await asyncio.sleep(0)
    return value


async def _explode():
    raise ValueError("inside")


def test_await_if_coroutine():
    assert _await_if_coroutine(41) == 41
    assert _await_if_coroutine(_answer({"k": 1})) == {"k": 1}
    with pytest.raises(ValueError, match="inside"):
        _await_if_coroutine(_explode())

    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        assert _await_if_coroutine(future) is future
    finally:
        loop.close()


def test_await_if_coroutine_inside_a_running_loop_fails():
    async def main():
        coro = _answer(1)
        try:
            with pytest.raises(RuntimeError):
                _await_if_coroutine(coro)
        finally:
            coro.close()

    asyncio.run(main())


def test_module_exports():
    for name in ("CrawlerStrategy", "CrawlerContext", "CrawlerResult", "_await_if_coroutine", "logger"):
        assert hasattr(crawler, name)
