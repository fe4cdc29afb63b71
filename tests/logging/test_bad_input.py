from __future__ import annotations

import collections
import logging

import pytest

from tarnwick.logging.decorators import ScopedTimer, _redact, log_call
from tarnwick.logging.hollin import InterceptHandler


class Text(str):
    pass


@pytest.mark.parametrize(
    ("call", "argument"),
    [
        pytest.param(lambda: log_call(5), "name", id="log_call-name-int"),
        pytest.param(lambda: log_call(name=b"job"), "name", id="log_call-name-bytes"),
        pytest.param(lambda: log_call("a", "b"), "name", id="log_call-two-positional"),
        pytest.param(lambda: _redact([("password", "x")]), "d", id="redact-list"),
        pytest.param(lambda: _redact(collections.OrderedDict(password="x")), "d", id="redact-dict-subclass"),
        pytest.param(lambda: _redact(None), "d", id="redact-none"),
        pytest.param(lambda: ScopedTimer(None), "name", id="timer-name-none"),
        pytest.param(lambda: ScopedTimer(Text("t")), "name", id="timer-name-str-subclass"),
        pytest.param(lambda: ScopedTimer("t", 10), "level", id="timer-level-int"),
        pytest.param(lambda: ScopedTimer("t", None), "level", id="timer-level-none"),
        pytest.param(lambda: InterceptHandler.install(None), "level", id="install-none"),
        pytest.param(lambda: InterceptHandler.install(logging.DEBUG), "level", id="install-int"),
    ],
)
def test_refused_before_anything_is_logged_or_changed(log_records, call, argument):
    handlers = list(logging.root.handlers)
    with pytest.raises(TypeError, match=argument):
        call()
    assert log_records == []
    assert logging.root.handlers == handlers
