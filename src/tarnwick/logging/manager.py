"""The project's loggers: a thin adapter over loguru.

Everything (these loggers, code that writes to loguru directly, and standard logging routed
into loguru) reaches one set of sinks and one level filter.

The adapter exists because bare loguru is unsafe for our callers: ``logger.warning(text,
exc_info=True)`` would make loguru run ``text.format(exc_info=True)``, which raises on texts
holding JSON braces and attaches no traceback. Here the text is taken as given (or
%-formatted with positional args, as standard logging does) and ``exc_info`` becomes loguru's
``exception`` option.

Native callers may have no Python frame at all, so nothing here inspects the caller beyond
checking whether one exists.
"""

from __future__ import annotations

import contextlib
import sys
import threading
import traceback
from collections.abc import Callable
from types import TracebackType
from typing import TYPE_CHECKING, Any, cast

from loguru import logger as _loguru

from tarnwick.types import mask_address_passwords

if TYPE_CHECKING:
    from loguru import Record

try:  # loguru's own line format (its LOGURU_FORMAT setting included), so the lines look as loguru's do
    from loguru._defaults import LOGURU_FORMAT as _LINE_FORMAT
except ImportError:  # pragma: no cover - a loguru that moved it
    _LINE_FORMAT = (
        "<green>{time:YYYY-MM-DD HH:mm:ss.SSS Z}</green> | <level>{level: <8}</level> | "
        "<cyan>{name}</cyan>:<cyan>{function}</cyan>:<cyan>{line}</cyan> - <level>{message}</level>"
    )

ExcInfo = tuple[type[BaseException], BaseException, TracebackType | None]

_lock = threading.Lock()
_loggers: dict[str | None, TarnwickLogger] = {}
_sink_id: int | None = None


def _exception_option(exc_info: Any) -> BaseException | ExcInfo | None:
    """Turn a standard-logging style ``exc_info`` into loguru's ``exception`` option."""
    if not exc_info:
        return None
    if isinstance(exc_info, BaseException):
        return exc_info
    if isinstance(exc_info, tuple) and len(exc_info) == 3:
        return exc_info if exc_info[1] is not None else None
    # True (or any other truthy value): the exception being handled, if any. Native code
    # passes the exception object instead, since sys.exc_info() is empty in a C++ catch.
    current = sys.exc_info()
    return current if current[1] is not None else None


def _shown(text: str) -> str:
    """The text as a line shows it: every address password as "***" (error texts of HTTP libraries quote
    the address they failed on, user and password included), and code points UTF-8 cannot carry (a lone
    surrogate) as backslash escapes, so every sink can write the line."""
    text = mask_address_passwords(text)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text


def _render(msg: Any, args: tuple[Any, ...]) -> str:
    text = str(msg)
    if args:
        with contextlib.suppress(Exception):
            text = text % args
    return _shown(text)


class TarnwickLogger:
    """Logger for one component; level methods take one finished text (or %-style args)."""

    def __init__(self, name: str | None = None) -> None:
        self.name = name or "tarnwick"
        self._bound = _loguru.bind(component=self.name)

    def _log(self, level: str, msg: Any, args: tuple[Any, ...], exc_info: Any) -> None:
        # Every line of this logger reaches loguru here, masked, so every sink (an application's own
        # included) shows it so. Native code hands its lines to this logger unmasked for that reason.
        # Frames from here: this method, the level method, then its caller. Point loguru at
        # the caller when there is one; a native caller has none, so settle for the level method.
        depth = 1 if sys._getframe(1).f_back is None else 2
        exception = _exception_option(exc_info)
        self._bound.opt(depth=depth, exception=exception).log(level, _render(msg, args))

    def debug(self, msg: Any, *args: Any, exc_info: Any = False, **ignored: Any) -> None:
        self._log("DEBUG", msg, args, exc_info)

    def info(self, msg: Any, *args: Any, exc_info: Any = False, **ignored: Any) -> None:
        self._log("INFO", msg, args, exc_info)

    def warning(self, msg: Any, *args: Any, exc_info: Any = False, **ignored: Any) -> None:
        self._log("WARNING", msg, args, exc_info)

    warn = warning

    def error(self, msg: Any, *args: Any, exc_info: Any = False, **ignored: Any) -> None:
        self._log("ERROR", msg, args, exc_info)

    def critical(self, msg: Any, *args: Any, exc_info: Any = False, **ignored: Any) -> None:
        self._log("CRITICAL", msg, args, exc_info)

    def exception(self, msg: Any, *args: Any, exc_info: Any = True, **ignored: Any) -> None:
        self._log("ERROR", msg, args, exc_info)

    def __repr__(self) -> str:
        return f"<TarnwickLogger {self.name!r}>"


# The record key under which a sink's format finds the exception text it shows.
_SHOWN_EXCEPTION = "tarnwick_exception"


def _line_format(diagnose: bool) -> Callable[[Record], str]:
    """A sink's format: loguru's line, then the record's traceback shown as the message is.

    Error texts of HTTP libraries quote the address they failed on, user and password included, and so
    does the traceback; an error text may also hold a lone surrogate, which a file sink cannot write. The
    text is rendered here, since loguru's own rendering has no hook; the logged exception object itself is
    left as it is.
    """

    def line_format(record: Record) -> str:
        exception = record["exception"]
        if exception is None:
            return _LINE_FORMAT + "\n"
        kind, value, tb = exception
        if kind is None or value is None:  # exception=True outside an except block
            rendered = "NoneType: None\n"
        else:
            shown = traceback.TracebackException(kind, value, tb, capture_locals=diagnose)
            rendered = "".join(shown.format())
        # A top-level key: other sinks' formats and serialization never show it.
        cast("dict[str, Any]", record)[_SHOWN_EXCEPTION] = _shown(rendered)
        return _LINE_FORMAT + "\n{" + _SHOWN_EXCEPTION + "}"

    return line_format


def get_logger(name: str | None = None) -> TarnwickLogger:
    """The logger for ``name`` (the project's own when None), one per name."""
    with _lock:
        found = _loggers.get(name)
        if found is None:
            found = _loggers[name] = TarnwickLogger(name)
        return found


def configure_logging(level: str | int = "INFO", sink: Any = sys.stderr, *, diagnose: bool = False) -> int:
    """Install the project's sink, replacing the one installed before; returns its loguru id.

    ``diagnose`` stays off by default: it prints frame locals (headers, tokens, passwords) in
    tracebacks. Tracebacks show every address password as "***".
    """
    global _sink_id
    with _lock:
        if _sink_id is not None:
            with contextlib.suppress(ValueError):  # removed by the application meanwhile
                _loguru.remove(_sink_id)
        _sink_id = _loguru.add(sink, level=level, format=_line_format(diagnose), diagnose=diagnose)
        return _sink_id


def _replace_default_handler() -> None:
    # loguru's own default handler (id 0) runs with diagnose=True. When it is already gone,
    # the application owns the configuration and is left alone.
    try:
        _loguru.remove(0)
    except ValueError:
        return
    configure_logging()


_replace_default_handler()
