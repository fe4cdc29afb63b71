"""A real chat model behind a real OpenAI-compatible server: `transformers serve` from `.venv-model`.

The server loads each model by name on its first request, from the model hub (which this machine's
package cache mirrors); the environment, HF_HUB_* variables included, is passed on unchanged.
"""

from __future__ import annotations

import subprocess
import tempfile
import time
from pathlib import Path

import requests

from support.chromium import end_process, free_port

MODEL_VENV = Path(__file__).resolve().parents[2] / ".venv-model"
START_TIMEOUT = 180.0


class ModelServer:
    def __init__(self) -> None:
        executable = MODEL_VENV / "bin" / "transformers"
        if not executable.exists():
            raise RuntimeError(
                f"{executable} is missing: run scripts/setup.sh --model-env, which creates {MODEL_VENV.name}"
            )
        self.port = free_port()
        self._log = tempfile.NamedTemporaryFile(prefix="tarnwick-model-server-", suffix=".log")  # noqa: SIM115
        command = [
            str(executable),
            "serve",
            "--host",
            "127.0.0.1",
            "--port",
            str(self.port),
            "--device",
            "cpu",
        ]
        self._process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log
        )
        try:
            self._wait_until_ready()
        except BaseException:
            self.close()
            raise

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}/v1"

    def _wait_until_ready(self) -> None:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise RuntimeError(
                    f"transformers serve exited with {self._process.returncode}\n{self.log_tail()}"
                )
            try:
                if requests.get(f"http://127.0.0.1:{self.port}/health", timeout=2).ok:
                    return
            except requests.RequestException:
                pass
            time.sleep(0.2)
        raise RuntimeError(
            f"transformers serve did not answer within {START_TIMEOUT:.0f} s\n{self.log_tail()}"
        )

    def log_tail(self, lines: int = 40) -> str:
        return "\n".join(Path(self._log.name).read_text(errors="replace").splitlines()[-lines:])

    def close(self) -> None:
        end_process(self._process)
        self._log.close()

    def __enter__(self) -> ModelServer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
