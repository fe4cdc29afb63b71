from __future__ import annotations

import asyncio
import functools
import inspect
import types
from pathlib import Path

import pytest

from support.deep_input import run_on_deep_input
from support.secret_keys import NESTED, NESTED_MASKED, masked_keys, shown_keys
from tarnwick.logging import decorators
from tarnwick.logging.decorators import ScopedTimer, _redact, log_call

THIS_FILE = str(Path(__file__).resolve())


def _messages(records, level=None):
    return [r["message"] for r in records if level is None or r["level"].name == level]


@pytest.fixture
def clock(monkeypatch):
    """decorators.time.perf_counter answers the readings queued in the returned list, in order."""
    readings: list[float] = []
    monkeypatch.setattr(decorators, "time", types.SimpleNamespace(perf_counter=lambda: readings.pop(0)))
    return readings


# --- masking -----------------------------------------------------------------------------------------


@masked_keys
def test_secret_named_keyword_is_masked_in_redact_and_call_line(log_records, key):
    assert _redact({key: "s3cr3t", "q": "shoes"}) == {key: "***", "q": "shoes"}

    log_call()(lambda **kw: None)(**{key: "s3cr3t", "q": "shoes"})
    call_line = _messages(log_records)[0]
    assert call_line.endswith(" args=" + str({key: "***", "q": "shoes"}))
    assert "s3cr3t" not in call_line


@shown_keys
def test_other_keywords_are_shown(log_records, key):
    assert _redact({key: 1200}) == {key: 1200}
    log_call()(lambda **kw: None)(**{key: 1200})
    assert _messages(log_records)[0].endswith(" args=" + str({key: 1200}))


def test_nested_maps_and_lists_are_masked_and_the_input_kept():
    original = {k: v for k, v in NESTED.items()}
    assert _redact(NESTED) == NESTED_MASKED
    assert original == NESTED
    shown = object()
    assert _redact({"plain": shown})["plain"] is shown


@pytest.mark.parametrize(
    ("call", "outcome"),
    [
        ("_redact({'q': deep})", "RecursionError"),
        ("_redact({'q': [deep]}, ('shop',))", "RecursionError"),
        # The call line falls back to its short form; the call itself goes on.
        ("print(log_call('f')(lambda **kw: 7)(q=deep), lines[0])", "7 [CALL] f\n"),
        ("Zantor('k', 'http://127.0.0.1:9/v1').chat([], extra_body=deep)", "RecursionError"),
    ],
    ids=["redact", "redact-own-keys", "log-call", "chat-request-line"],
)
def test_a_map_nested_past_the_recursion_limit_is_a_recursion_error(call, outcome):
    prelude = (
        "from loguru import logger\n"
        "from tarnwick.llm.unified.zantor import Zantor\n"
        "from tarnwick.logging.decorators import _redact, log_call\n"
        "lines = []\n"
        "logger.remove()\n"
        "logger.add(lambda m: lines.append(m.record['message']), level='DEBUG')"
    )
    child = run_on_deep_input(prelude, "{'password': 'hunter2'}", "{'k': deep}", call)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith(outcome) and child.stdout.endswith("alive\n"), child.stdout


def test_redact_keys_add_words_in_any_case(log_records):
    @log_call("shop", redact_keys=("Shop-ID",))
    def fetch(**kw):
        return None

    fetch(SHOP_ID="1", x_shop_id="2", shop_ids="3", password="4")
    assert _messages(log_records)[0] == (
        "[CALL] shop args={'SHOP_ID': '***', 'x_shop_id': '***', 'shop_ids': '3', 'password': '***'}"
    )
    assert _redact({"Shop-Id": 1, "token": 2}, keys=["shop_id"]) == {"Shop-Id": "***", "token": "***"}


def test_redact_lower_cases_top_level_keys_by_their_own_method():
    with pytest.raises(AttributeError):
        _redact({1: "x"})


# --- call, return and error lines ----------------------------------------------------------------------


def _called_from_here(fn, *args, **kwargs):
    return fn(*args, **kwargs), inspect.currentframe().f_lineno


def test_lines_of_a_call_name_the_callers_frame(log_records, clock):
    clock[:] = [100.0, 100.01234567]

    @log_call()
    def fetch(page, url=None, Token=None):
        return page

    result, line = _called_from_here(fetch, "positional-secret", url="https://shop.test/", Token="t0k")

    assert result == "positional-secret"
    assert _messages(log_records) == [
        "[CALL] test_lines_of_a_call_name_the_callers_frame.<locals>.fetch args="
        "{'url': 'https://shop.test/', 'Token': '***'}",
        "[RET ] test_lines_of_a_call_name_the_callers_frame.<locals>.fetch cost=12.35ms",
    ]
    for record in log_records:
        assert record["level"].name == "DEBUG"
        assert (record["file"].path, record["function"], record["line"]) == (
            THIS_FILE,
            "_called_from_here",
            line,
        )


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        pytest.param({}, ["[CALL] f args={}", "[RET ] f cost=0.00ms"], id="defaults"),
        pytest.param({"include_args": 0}, ["[RET ] f cost=0.00ms"], id="no-call-line"),
        pytest.param(
            {"include_ret": "yes"},
            ["[CALL] f args={}", "[RET ] f cost=0.00ms ret={'n': [1, 2]}"],
            id="with-result",
        ),
    ],
)
def test_options(log_records, clock, options, expected):
    clock[:] = [5.0, 5.0]
    assert log_call("f", **options)(lambda: {"n": [1, 2]})() == {"n": [1, 2]}
    assert _messages(log_records) == expected


def test_one_decorator_names_each_function(log_records):
    deco = log_call("")

    def first():
        pass

    def second():
        pass

    deco(first)(), deco(second)()
    named = log_call("job")
    named(first)(), named(second)()
    calls = [m.split(" args=")[0] for m in _messages(log_records) if m.startswith("[CALL]")]
    assert calls == [
        "[CALL] test_one_decorator_names_each_function.<locals>.first",
        "[CALL] test_one_decorator_names_each_function.<locals>.second",
        "[CALL] job",
        "[CALL] job",
    ]


def test_arguments_that_cannot_be_shown_give_the_short_call_line(log_records):
    class Unprintable:
        def __repr__(self):
            raise RuntimeError("no repr")

    assert log_call("f")(lambda **kw: 7)(value=Unprintable()) == 7
    assert _messages(log_records)[0] == "[CALL] f"


def test_an_error_is_logged_with_its_traceback_and_raised_again(log_records, clock):
    clock[:] = [1.0, 1.5]
    raised = ValueError("no stock")

    @log_call("buy")
    def buy(**kw):
        raise raised

    with pytest.raises(ValueError) as caught:
        buy(sku=1)

    assert caught.value is raised
    assert [f.name for f in caught.traceback][-1] == "buy"
    assert _messages(log_records) == ["[CALL] buy args={'sku': 1}", "[ERR ] buy cost=500.00ms err=no stock"]
    error = log_records[-1]
    assert error["level"].name == "ERROR" and error["exception"].value is raised
    assert error["function"] == "test_an_error_is_logged_with_its_traceback_and_raised_again"


def test_a_result_whose_text_fails_gives_the_error_line(log_records, clock):
    clock[:] = [0.0, 0.001, 0.002]

    class BadText:
        def __format__(self, spec):
            raise LookupError("no text")

    with pytest.raises(LookupError):
        log_call("f", include_ret=True)(BadText)()
    assert _messages(log_records) == ["[CALL] f args={}", "[ERR ] f cost=2.00ms err=no text"]


def test_keyboard_interrupt_passes_without_a_line(log_records):
    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        log_call("f")(interrupted)()
    assert _messages(log_records) == ["[CALL] f args={}"]


def test_bare_decorator_is_refused():
    with pytest.raises(TypeError, match="name must be str or None, not function"):

        @log_call
        def f():
            pass


# --- a wrapper behaves as the function it wraps ----------------------------------------------------------


def test_wrapper_carries_the_metadata_of_its_function():
    def fetch(url: str, *, retries: int = 2) -> bytes:
        """Fetch one page."""
        return b""

    fetch.marker = "kept"
    wrapper = log_call()(fetch)
    reference = functools.wraps(fetch)(lambda *a, **k: None)
    for attribute in ("__module__", "__name__", "__qualname__", "__doc__", "__annotations__"):
        assert getattr(wrapper, attribute) == getattr(reference, attribute), attribute
    assert wrapper.__wrapped__ is fetch
    assert wrapper.marker == "kept" and wrapper.__dict__["marker"] == "kept"
    assert inspect.signature(wrapper) == inspect.signature(fetch)
    assert not inspect.iscoroutinefunction(wrapper)


def test_wrapped_methods_bind_as_methods(log_records):
    class Shop:
        @log_call(include_ret=True)
        def price(self, sku):
            return (self, sku)

        @classmethod
        @log_call(include_ret=True)
        def make(cls):
            return cls

        @staticmethod
        @log_call(include_ret=True)
        def tax():
            return 0.2

    shop = Shop()
    assert shop.price(3) == (shop, 3)
    assert Shop.price(shop, 4) == (shop, 4)
    assert Shop.make() is Shop and shop.make() is Shop
    assert Shop.tax() == 0.2 and shop.tax() == 0.2
    assert inspect.ismethod(shop.price) and shop.price.__self__ is shop
    assert str(inspect.signature(shop.price)) == "(sku)"


# --- coroutine functions -----------------------------------------------------------------------------------


def test_coroutine_function_logs_after_the_await(log_records, clock):
    clock[:] = [10.0, 10.25]

    @log_call("load", include_ret=True)
    async def load(n):
        await asyncio.sleep(0)
        decorators.logger.debug("inside")
        return n * 2

    assert inspect.iscoroutinefunction(load) and asyncio.iscoroutinefunction(load)

    async def main():
        return await load(21)

    assert asyncio.run(main()) == 42
    assert _messages(log_records, "DEBUG") == [
        "[CALL] load args={}",
        "inside",
        "[RET ] load cost=250.00ms ret=42",
    ]
    assert log_records[-1]["function"] == "main"


def test_coroutine_error_after_an_await_is_logged_once_and_raised(log_records):
    raised = ConnectionError("reset")

    @log_call("load")
    async def load():
        await asyncio.sleep(0)
        raise raised

    async def main():
        with pytest.raises(ConnectionError) as caught:
            await load()
        return caught.value

    assert asyncio.run(main()) is raised
    errors = [r for r in log_records if r["level"].name == "ERROR"]
    assert len(errors) == 1 and errors[0]["message"].startswith("[ERR ] load cost=")
    assert errors[0]["message"].endswith("ms err=reset") and errors[0]["exception"].value is raised


def test_coroutine_wrappers_run_as_tasks_and_bind_as_methods(log_records):
    class Client:
        @log_call(include_ret=True)
        async def get(self, n):
            await asyncio.sleep(0.01)
            return n

    client = Client()
    assert inspect.iscoroutinefunction(client.get)

    async def main():
        return await asyncio.gather(asyncio.create_task(client.get(1)), client.get(2))

    assert asyncio.run(main()) == [1, 2]
    assert sorted(m.split(" ret=")[1] for m in _messages(log_records) if " ret=" in m) == ["1", "2"]


def test_cancelled_coroutine_writes_no_error_line(log_records):
    @log_call("slow")
    async def slow():
        await asyncio.sleep(10)

    async def main():
        task = asyncio.create_task(slow())
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert _messages(log_records) == ["[CALL] slow args={}"]


# --- ScopedTimer -------------------------------------------------------------------------------------------


def test_timer_lines_at_its_level_name_the_with_line(log_records, clock):
    clock[:] = [2.0, 2.01234567]
    timer = ScopedTimer("fetch page", "info")
    assert (timer.name, timer.level, timer._t0) == ("fetch page", "INFO", 0.0)

    with_line = inspect.currentframe().f_lineno + 1
    with timer as entered:
        assert entered is timer

    assert _messages(log_records) == ["[TIMER] fetch page start", "[TIMER] fetch page done in 12.35ms"]
    for record in log_records:
        assert record["level"].name == "INFO"
        assert (record["file"].path, record["line"]) == (THIS_FILE, with_line)


def test_timer_logs_an_error_in_its_block_and_lets_it_pass(log_records, clock):
    clock[:] = [0.0, 0.003]
    raised = KeyError("sku")
    with pytest.raises(KeyError) as caught, ScopedTimer("parse"):
        raise raised

    assert caught.value is raised
    assert _messages(log_records) == ["[TIMER] parse start", "[TIMER] parse error after 3.00ms: 'sku'"]
    start, error = log_records
    assert start["level"].name == "DEBUG" and error["level"].name == "ERROR"
    assert error["exception"].value is raised

    clock.append(1.5)  # a timer never entered measures from 0.0
    assert ScopedTimer("idle").__exit__(None, None, None) is False
    assert _messages(log_records)[-1] == "[TIMER] idle done in 1500.00ms"


def test_nested_timers_measure_their_own_blocks(log_records, clock):
    clock[:] = [1.0, 2.0, 2.5, 4.0]
    with ScopedTimer("outer"), ScopedTimer("inner"):
        pass
    assert _messages(log_records) == [
        "[TIMER] outer start",
        "[TIMER] inner start",
        "[TIMER] inner done in 500.00ms",
        "[TIMER] outer done in 3000.00ms",
    ]


# --- secrets -----------------------------------------------------------------------------------------------

PLANTED = ("pw-5cf1e9", "tok-91ab77", "cookie-3e02d4")


def test_planted_secrets_reach_no_line(sink_text):
    password, token, cookie = PLANTED

    @log_call("login", include_ret=True)
    def login(**kw):
        return "ok"

    @log_call("checkout")
    def checkout(headers=None, **kw):
        session_password = password  # a local of the frame that raises
        auth_token = token
        raise PermissionError("refused for " + headers["Accept"] + session_password[:0] + auth_token[:0])

    login(password=password, access_token=token, cookies=cookie)
    login(headers={"Authorization": "Bearer " + token, "Cookie": cookie, "nested": [{"password": password}]})
    with pytest.raises(PermissionError):
        checkout(headers={"Accept": "text/html", "X-Auth-Token": token}, db_password=password)

    text = sink_text.getvalue()
    assert "[CALL] login" in text and "Traceback" in text and "PermissionError: refused for text/html" in text
    for secret in PLANTED:
        assert secret not in text


def test_text_that_utf8_cannot_carry_is_logged_as_escapes(log_records):
    @log_call("\ud800name", include_ret=True)
    def echo(**kw):
        return kw["q"]

    assert echo(q="\udcff") == "\udcff"
    assert _messages(log_records)[0] == "[CALL] \\ud800name args={'q': '\\udcff'}"
    assert _messages(log_records)[1].endswith("ms ret=\\udcff")
