"""Stand-ins shared by the site strategy tests: an adapter with scripted answers and a recording wrapper."""

from __future__ import annotations

from typing import Any


class StandInBrowser:
    """Answers every page script with `answer` (raised when it is an exception) and every snapshot with
    `url`; records what it was asked."""

    def __init__(self, answer: Any = None, url: Any = "http://shop.test/s?k=lamp") -> None:
        self.answer = answer
        self.url = url
        self.scripts: list[str] = []
        self.snapshots: list[dict[str, Any]] = []

    def eval_js(self, script):
        self.scripts.append(script)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    def get_saffrel(self, html=True, dom=True, screenshot=False):
        self.snapshots.append({"html": html, "dom": dom, "screenshot": screenshot})
        if isinstance(self.url, BaseException):
            raise self.url
        return {"url": self.url, "html": None}


class Recording:
    """Wraps a real adapter and counts its page scripts and snapshots."""

    def __init__(self, inner: Any) -> None:
        self._inner = inner
        self.scripts: list[str] = []
        self.snapshots = 0

    def eval_js(self, script):
        self.scripts.append(script)
        return self._inner.eval_js(script)

    def get_saffrel(self, *args, **kwargs):
        self.snapshots += 1
        return self._inner.get_saffrel(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._inner, name)


def lines(log_records, level=None):
    return [(r["level"].name, r["message"]) for r in log_records if level is None or r["level"].name == level]


class Scripted(Recording):
    """A recording wrapper that answers the page scripts containing a marker itself (`answers`: marker ->
    answer) and can make the snapshot fail from its n-th call on (`fail_snapshot_from`)."""

    def __init__(
        self, inner: Any, answers: dict[str, Any] | None = None, fail_snapshot_from: int | None = None
    ):
        super().__init__(inner)
        self.answers = answers or {}
        self.fail_snapshot_from = fail_snapshot_from

    def eval_js(self, script):
        for marker, answer in self.answers.items():
            if marker in script:
                self.scripts.append(script)
                return answer
        return super().eval_js(script)

    def get_saffrel(self, *args, **kwargs):
        if self.fail_snapshot_from is not None and self.snapshots + 1 >= self.fail_snapshot_from:
            self.snapshots += 1
            raise RuntimeError("snapshot failed: tab crashed")
        return super().get_saffrel(*args, **kwargs)
