"""A real headless Chromium with remote debugging, for the tests that drive a browser."""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path
from typing import Any

START_TIMEOUT = 20.0
STOP_TIMEOUT = 5.0

# No internet here: keep the browser from phoning home, and quiet.
FLAGS = (
    "--headless=new",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-dev-shm-usage",
    "--no-first-run",
    "--no-default-browser-check",
    "--no-service-autorun",
    "--password-store=basic",
    "--mute-audio",
)

# Loopback only; an ambient proxy setting must not reroute it.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def find_chromium() -> str:
    """Path of the Chromium binary; raises if none is installed (CI installs it)."""
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError("chromium is not installed: run scripts/setup.sh (Debian package 'chromium')")


def fetch_json(url: str, method: str = "GET", timeout: float = 5.0) -> Any:
    with _opener.open(urllib.request.Request(url, method=method), timeout=timeout) as response:
        return json.load(response)


class Chromium:
    """One browser process in its own process group, with a fresh profile folder."""

    def __init__(self, executable: str | None = None) -> None:
        self.executable = executable or find_chromium()
        self.profile_dir = Path(tempfile.mkdtemp(prefix="tarnwick-chromium-"))
        self.port = 0
        self._log = open(self.profile_dir.parent / f"{self.profile_dir.name}.log", "w+b")  # noqa: SIM115
        args = [
            self.executable,
            *FLAGS,
            # Port 0 lets the browser pick a free port and write it to DevToolsActivePort: no race.
            "--remote-debugging-port=0",
            f"--user-data-dir={self.profile_dir}",
        ]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # the sandbox refuses to run as root
        args.append("about:blank")
        self._process = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True
        )
        try:
            self._wait_until_ready()
        except BaseException:
            self.close()
            raise

    @property
    def pid(self) -> int:
        return self._process.pid

    @property
    def endpoint(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def version(self) -> dict[str, Any]:
        return fetch_json(self.endpoint + "/json/version")

    def _wait_until_ready(self) -> None:
        port_file = self.profile_dir / "DevToolsActivePort"
        deadline = time.monotonic() + START_TIMEOUT
        last_error: Exception | None = None
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise RuntimeError(f"chromium exited with {self._process.returncode}\n{self.log_tail()}")
            if not self.port and port_file.exists():
                first_line = port_file.read_text().split("\n", 1)[0].strip()
                self.port = int(first_line) if first_line.isdigit() else 0
            if self.port:
                try:
                    self.version()
                    return
                except OSError as error:
                    last_error = error
            time.sleep(0.05)
        raise RuntimeError(
            f"chromium did not answer /json/version within {START_TIMEOUT:.0f} s "
            f"(port {self.port or 'unknown'}, last error {last_error!r})\n{self.log_tail()}"
        )

    def log_tail(self, lines: int = 30) -> str:
        self._log.flush()
        self._log.seek(0)
        return b"".join(self._log.readlines()[-lines:]).decode("utf-8", "replace")

    def close(self) -> None:
        if self._process.poll() is None:
            self._signal(signal.SIGTERM)
            try:
                self._process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._signal(signal.SIGKILL)
                self._process.wait()
        # Renderer and zygote processes share the group; take any stragglers down with it.
        self._signal(signal.SIGKILL)
        if not self._log.closed:
            self._log.close()
            Path(self._log.name).unlink(missing_ok=True)
        shutil.rmtree(self.profile_dir, ignore_errors=True)

    def _signal(self, sig: int) -> None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self._process.pid, sig)

    def __enter__(self) -> Chromium:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
