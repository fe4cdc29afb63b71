from __future__ import annotations

import io
from collections.abc import Iterator

import pytest

from tarnwick.logging.manager import configure_logging


@pytest.fixture
def sink_text() -> Iterator[io.StringIO]:
    """The project's text sink at DEBUG (diagnose off) for the test; read its whole text afterwards."""
    sink = io.StringIO()
    configure_logging(level="DEBUG", sink=sink)
    yield sink
    configure_logging()
