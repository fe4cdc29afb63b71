"""A throwaway PostgreSQL cluster on 127.0.0.1 for the tests and the benchmarks.

`PostgresCluster` runs Debian's `initdb` and `pg_ctl` from the versioned bin folder in a fresh temporary
folder (`data/`, `sock/`, the password file and the server log), with password authentication for every
connection, so a wrong password really fails. `initdb` refuses to run as root: as root both tools run as
the `postgres` account that the Debian package creates. The cluster is stopped and its folder removed on
`stop()`, also after a failed start. A missing server is an error, never a reason to skip.
"""

from __future__ import annotations

import glob
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import psycopg2
import pytest

SUPERUSER = "tarnwick"
DEFAULT_PORT = 5432

# Names that would break a statement if one ever entered it as SQL text; the last two take the whole 63
# bytes that the server keeps of a name, in two- and four-byte characters.
HOSTILE_NAMES = [
    'quote\'s "double"',
    "with blanks  ",
    'x"; DROP TABLE x; --',
    "UPPER Case",
    "größe_价格",
    '50% "off"; --',
    "é" * 31 + "!",
    "🛒" * 15 + "end",
]


def refused_name_text(what: str, name: str) -> str:
    """The ValueError text with which the adapters refuse a name that the server would not hold as given."""
    if "\x00" in name:
        return f"NUL character in {what}: {name!r}"
    return f"name longer than 63 bytes in {what} ({len(name.encode())} bytes): {name!r}"


def pg_bin_dir() -> Path:
    """The bin folder of the newest PostgreSQL that Debian installed (`/usr/lib/postgresql/<v>/bin`)."""
    found = sorted(
        glob.glob("/usr/lib/postgresql/*/bin/initdb"),
        key=lambda p: int(Path(p).parent.parent.name) if Path(p).parent.parent.name.isdigit() else 0,
    )
    if not found:
        raise RuntimeError(
            "PostgreSQL server binaries not found under /usr/lib/postgresql/*/bin "
            "(install the Debian package 'postgresql'; scripts/setup.sh does)"
        )
    return Path(found[-1]).parent


def free_port() -> int:
    """A loopback port that nothing listens on right now (never the standard 5432)."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port != DEFAULT_PORT:
            return port


def _as_server_account(argv: list[str]) -> list[str]:
    return ["runuser", "-u", "postgres", "--", *argv] if os.geteuid() == 0 else argv


class PostgresCluster:
    """One running cluster; `dsn()` and `connect()` reach it as the superuser over TCP."""

    def __init__(self) -> None:
        self.bin = pg_bin_dir()
        self.password = secrets.token_urlsafe(12)
        self.user = SUPERUSER
        self.host = "127.0.0.1"
        self.port = 0
        self.root: Path | None = None

    # --- lifecycle ---------------------------------------------------------------------------------

    def start(self) -> PostgresCluster:
        self.root = Path(tempfile.mkdtemp(prefix="tarnwick-pg-"))
        try:
            self._init_folder()
            self._initdb()
            for attempt in range(3):  # another process may take the free port before the server does
                self.port = free_port()
                try:
                    self._pg_ctl("start")
                    break
                except subprocess.CalledProcessError:
                    if attempt == 2:
                        raise RuntimeError("PostgreSQL did not start:\n" + self.server_log()) from None
        except BaseException:
            self._remove()
            raise
        return self

    def stop(self) -> None:
        if self.root is None:
            return
        try:
            if (self.root / "data" / "postmaster.pid").exists():
                self._pg_ctl("stop")
        finally:
            self._remove()

    def __enter__(self) -> PostgresCluster:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _init_folder(self) -> None:
        assert self.root is not None
        self.root.chmod(0o755)
        (self.root / "sock").mkdir()
        (self.root / "pw").write_text(self.password + "\n")
        (self.root / "log").touch()
        if os.geteuid() == 0:
            for path in (self.root, self.root / "sock", self.root / "pw", self.root / "log"):
                shutil.chown(path, "postgres", "postgres")

    def _initdb(self) -> None:
        assert self.root is not None
        argv = [
            str(self.bin / "initdb"),
            "-D", str(self.root / "data"),
            "-U", self.user,
            f"--pwfile={self.root / 'pw'}",
            "--auth-local=scram-sha-256",
            "--auth-host=scram-sha-256",
            "-E", "UTF8",
            "--locale=C.UTF-8",
        ]  # fmt: skip
        done = subprocess.run(_as_server_account(argv), capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError(f"initdb failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")

    def _pg_ctl(self, action: str) -> None:
        assert self.root is not None
        argv = [str(self.bin / "pg_ctl"), "-D", str(self.root / "data"), "-l", str(self.root / "log"), "-w"]
        if action == "start":
            options = f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.root / 'sock'} -c fsync=off"
            argv += ["-o", options, "start"]
        else:
            argv += ["-m", "fast", "stop"]
        subprocess.run(_as_server_account(argv), capture_output=True, check=True, timeout=120)

    def _remove(self) -> None:
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def server_log(self) -> str:
        try:
            return (self.root / "log").read_text(errors="replace") if self.root else ""
        except OSError:
            return ""

    # --- access ------------------------------------------------------------------------------------

    def connect(self, *, user: str | None = None, password: str | None = None, **kwargs: Any) -> Any:
        """A plain psycopg2 connection (the tests' second connection, beside the adapters' own)."""
        return psycopg2.connect(
            host=self.host,
            port=self.port,
            user=user or self.user,
            password=self.password if password is None else password,
            dbname=kwargs.pop("dbname", "postgres"),
            **kwargs,
        )

    def execute(self, statement: Any, params: Any = None, *, fetch: bool = False) -> Any:
        """Runs one statement as the superuser in its own committed transaction."""
        conn = self.connect()
        try:
            with conn, conn.cursor() as cur:
                cur.execute(statement, params)
                return cur.fetchall() if fetch else None
        finally:
            conn.close()

    def tables(self, schema: str) -> list[str]:
        """The names of the tables in `schema`, sorted."""
        found = self.execute(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = %s ORDER BY 1",
            (schema,),
            fetch=True,
        )
        return [name for (name,) in found]

    def config(self, table: str, schema: str = "public", **fields: Any) -> Any:
        """A `PostgreSQLConfig` for this cluster's `postgres` database as the superuser."""
        from tarnwick.config import PostgreSQLConfig

        values: dict[str, Any] = {
            "host": self.host,
            "password": self.password,
            "db": "postgres",
            "table": table,
            "port": self.port,
            "user": self.user,
            "schema": schema,
        }
        values.update(fields)
        return PostgreSQLConfig(**values)

    @contextmanager
    def schema(self, name: str | None = None) -> Iterator[str]:
        """A fresh schema, dropped with everything in it afterwards."""
        from psycopg2 import sql

        name = name or "t_" + secrets.token_hex(6)
        self.execute(sql.SQL("CREATE SCHEMA {}").format(sql.Identifier(name)))
        try:
            yield name
        finally:
            self.execute(sql.SQL("DROP SCHEMA IF EXISTS {} CASCADE").format(sql.Identifier(name)))


def pg_env(cluster: PostgresCluster) -> dict[str, str]:
    """The PG* settings with which a program started by a test (an example) reaches `cluster`."""
    return {
        "PGHOST": cluster.host,
        "PGPORT": str(cluster.port),
        "PGUSER": cluster.user,
        "PGDATABASE": "postgres",
        "PGPASSWORD": cluster.password,
    }


@pytest.fixture(scope="session")
def postgres() -> Iterator[PostgresCluster]:
    """One throwaway PostgreSQL cluster for the test session."""
    with PostgresCluster() as cluster:
        yield cluster


@pytest.fixture
def pg_schema(postgres: PostgresCluster) -> Iterator[str]:
    """A fresh, empty schema of the session cluster for one test."""
    with postgres.schema() as name:
        yield name
