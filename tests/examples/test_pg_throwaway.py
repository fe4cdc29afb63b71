"""scripts/pg_throwaway.sh as the README has a user run it: start a cluster, connect with nothing but what it
printed, stop it with the command it printed, and find nothing left behind."""

from __future__ import annotations

import shutil
import socket
import stat
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from pathlib import Path

import pytest

from support.subproc import child_env

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "pg_throwaway.sh"
STOP_MARK = "To stop it and remove the cluster: "
# What a client finds with only the PG* variables of the environment (libpq reads them).
WHO = (
    "import psycopg2; c = psycopg2.connect().cursor(); c.execute('SELECT current_user'); print(*c.fetchone())"
)


@pytest.fixture
def tmp() -> Iterator[Path]:
    """A temporary folder of the script's own that the server account may pass through, as /tmp is (pytest's
    folders are the test user's alone)."""
    folder = Path(tempfile.mkdtemp(prefix="tarnwick-pg-test-", dir="/tmp"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def shell(command: str, *args: str, tmp: Path) -> subprocess.CompletedProcess[str]:
    env = child_env(TMPDIR=str(tmp), PATH="/usr/sbin:/usr/bin:/sbin:/bin")
    return subprocess.run(
        ["bash", "-c", command, "bash", *args],
        cwd=ROOT,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=180,
    )


def processes_naming(folder: Path) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and str(folder).encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def test_a_throwaway_cluster_serves_the_printed_settings_and_stops_without_a_trace(tmp):
    started = shell('bash "$1"', str(SCRIPT), tmp=tmp)
    assert started.returncode == 0, started.stderr
    (folder,) = tmp.iterdir()
    try:
        printed = started.stdout
        password_file = folder / "password"
        assert stat.S_IMODE(password_file.stat().st_mode) == 0o600
        assert password_file.read_text().strip() not in printed + started.stderr
        told, stop_line = started.stderr.splitlines()  # where it runs, and how to stop it
        assert told.startswith("PostgreSQL ") and stop_line.startswith(STOP_MARK)
        port = int(printed.split("PGPORT=", 1)[1].split()[0])

        connected = shell('eval "$1"; "$2" -c "$3"', printed, sys.executable, WHO, tmp=tmp)
        assert (connected.returncode, connected.stdout) == (0, "postgres\n"), connected.stderr
        refused = shell('eval "$1"; PGPASSWORD=wrong "$2" -c "$3"', printed, sys.executable, WHO, tmp=tmp)
        assert refused.returncode == 1 and "password authentication failed" in refused.stderr

        stopped = shell(stop_line.removeprefix(STOP_MARK), tmp=tmp)
        assert (stopped.returncode, stopped.stdout, stopped.stderr) == (0, "", "")
    finally:
        shell('bash "$1" stop "$2"', str(SCRIPT), str(folder), tmp=tmp)

    assert list(tmp.iterdir()) == []
    assert processes_naming(folder) == []
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", port)) != 0


def test_stop_removes_only_a_folder_of_its_own(tmp):
    kept = tmp / "data" / "PG_VERSION"
    kept.parent.mkdir()
    kept.write_text("15\n")

    done = shell('bash "$1" stop "$2"', str(SCRIPT), str(tmp), tmp=tmp)

    assert done.returncode == 1
    assert (
        done.stderr == f"pg_throwaway.sh: {tmp} is not a folder that pg_throwaway.sh made; nothing stopped\n"
    )
    assert kept.read_text() == "15\n"
