"""The browser launcher: finding the browser, its command line, the profile folder and the console command.

Other platforms are shown to the launcher through its module attributes (`sys`, `os`, `shutil`,
`subprocess`): a small machine of its own with a platform name, environment, files and search path. One
test starts the real browser.
"""

from __future__ import annotations

import ntpath
import os
import posixpath
import stat
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest

from support.chromium import end_process, fetch_json, find_chromium, free_port, inherited_output
from tarnwick.browser import gretchel

NOT_FOUND = "未找到 Chrome/Chromium 可执行文件。请传入 chrome_path 或安装浏览器。"

FIXED = [
    "--disable-background-networking",
    "--disable-background-timer-throttling",
    "--disable-client-side-phishing-detection",
    "--disable-default-apps",
    "--disable-popup-blocking",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-sync",
    "--disable-extensions",
    "--disable-features=Translate,BackForwardCache",
    "--disable-component-update",
]
HEADLESS_EXTRAS_ROOT = [
    "--headless=new",
    "--disable-gpu",
    "--disable-dev-shm-usage",
    "--no-sandbox",
    "--disable-setuid-sandbox",
    "--disable-software-rasterizer",
    "--disable-features=Translate,BackForwardCache,VizDisplayCompositor",
]
HEADLESS_EXTRAS_USER = [a for a in HEADLESS_EXTRAS_ROOT if "sandbox" not in a]
WIN_CHROME = r"C:\PF\Google\Chrome\Application\chrome.exe"


class FakeProcess:
    def __init__(self, args: list[str], exit_code: int | None = None, **kwargs: Any) -> None:
        self.args = args
        self.kwargs = kwargs
        self.exit_code = exit_code

    def poll(self) -> int | None:
        return self.exit_code


class Machine:
    """What the launcher sees of a computer: platform name, environment, files, search path, processes."""

    def __init__(
        self,
        platform: str,
        *,
        environ: dict[str, str] | None = None,
        files: tuple[str, ...] = (),
        on_path: dict[str, str] | None = None,
        euid: int | None = 1000,
        home: str = "/Users/ada",
        cwd: str = "/work",
    ) -> None:
        windows = platform.startswith("win")
        paths = ntpath if windows else posixpath
        self.files = set(files)
        self.dirs: set[str] = set()
        folder = cwd
        while folder not in self.dirs:  # the working folder and its parents exist
            self.dirs.add(folder)
            folder = paths.dirname(folder)
        self.made: list[tuple[str, int]] = []
        self.launched: list[FakeProcess] = []
        path = SimpleNamespace(
            join=paths.join,
            dirname=paths.dirname,
            expanduser=lambda p: home + p[1:] if p.startswith("~") else p,
            exists=lambda p: p in self.files or p in self.dirs,
            isdir=lambda p: p in self.dirs,
        )
        self.os = SimpleNamespace(
            environ=dict(environ or {}), path=path, getcwd=lambda: cwd, mkdir=self._mkdir, chmod=self._chmod
        )
        if euid is not None:
            self.os.geteuid = lambda: euid
        self.sys = SimpleNamespace(platform=platform, stdout=sys.stdout, stderr=sys.stderr)
        self.shutil = SimpleNamespace(which=lambda name: (on_path or {}).get(name))
        self.subprocess = SimpleNamespace(Popen=self._popen)
        if windows:
            self.subprocess.CREATE_NEW_PROCESS_GROUP = 0x200

    def _mkdir(self, folder: str, mode: int) -> None:
        self.dirs.add(folder)
        self.made.append((folder, mode))

    def _chmod(self, folder: str, mode: int) -> None:
        assert (folder, mode) == self.made[-1]

    def _popen(self, args: list[str], **kwargs: Any) -> FakeProcess:
        process = FakeProcess(args, **kwargs)
        self.launched.append(process)
        return process

    def install(self, monkeypatch: pytest.MonkeyPatch) -> Machine:
        for name in ("os", "sys", "shutil", "subprocess"):
            monkeypatch.setattr(gretchel, name, getattr(self, name))
        return self


@pytest.fixture
def machine(monkeypatch):
    def make(platform: str, **kwargs: Any) -> Machine:
        return Machine(platform, **kwargs).install(monkeypatch)

    return make


@pytest.mark.parametrize(
    ("platform", "setup", "expected"),
    [
        ("win32", {"environ": {"ProgramFiles": r"C:\PF"}, "files": (WIN_CHROME,)}, WIN_CHROME),
        (
            "win32",
            {"files": ("C:\\\\Program Files\\Google\\Chrome\\Application\\chrome.exe",)},
            "C:\\\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
        ),
        (
            "win32",
            {
                "environ": {
                    "ProgramFiles": r"C:\PF",
                    "ProgramFiles(x86)": r"C:\PF86",
                    "LocalAppData": r"D:\L",
                },
                "files": (
                    r"C:\PF86\Google\Chrome\Application\chrome.exe",
                    r"D:\L\Google\Chrome\Application\chrome.exe",
                ),
            },
            r"C:\PF86\Google\Chrome\Application\chrome.exe",
        ),
        (
            "win32",
            {
                "home": r"C:\Users\ada",
                "files": (r"C:\Users\ada\AppData\Local\Google\Chrome\Application\chrome.exe",),
            },
            r"C:\Users\ada\AppData\Local\Google\Chrome\Application\chrome.exe",
        ),
        (
            "darwin",
            {
                "files": (
                    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                    "/Users/ada/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                )
            },
            "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
        ),
        (
            "darwin",
            {"files": ("/Users/ada/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",)},
            "/Users/ada/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
        ),
        (
            "linux",
            {
                "on_path": {"chromium": "/opt/bin/chromium", "chromium-browser": "/x"},
                "files": ("/usr/bin/google-chrome",),
            },
            "/opt/bin/chromium",
        ),
        ("linux", {"files": ("/usr/bin/chromium", "/usr/bin/chromium-browser")}, "/usr/bin/chromium"),
        ("freebsd14", {"files": ("/usr/bin/google-chrome-stable",)}, "/usr/bin/google-chrome-stable"),
        ("win32", {"files": ("/usr/bin/chromium",)}, ""),
        ("darwin", {"on_path": {"chromium": "/opt/bin/chromium"}}, ""),
        ("linux", {}, ""),
    ],
    ids=[
        "win-program-files",
        "win-fallback-keeps-double-backslash",
        "win-x86-before-local",
        "win-local-appdata-fallback-from-home",
        "mac-applications",
        "mac-home-applications",
        "linux-search-path-wins-untested",
        "linux-fixed-paths-in-order",
        "other-unix-fixed-paths",
        "win-none",
        "mac-ignores-search-path",
        "linux-none",
    ],
)
def test_detect_chrome_path(machine, platform, setup, expected):
    machine(platform, **setup)
    assert gretchel._detect_chrome_path() == expected


@pytest.mark.parametrize(
    ("platform", "euid", "kwargs", "tail", "popen_kwargs"),
    [
        ("win32", None, {}, [], {"creationflags": 0x200}),
        ("win32", None, {"headless": True}, ["--headless=new"], {"creationflags": 0x200}),
        (
            "win32",
            None,
            {"headless": True, "incognito": 1},
            ["--incognito", "--headless=new"],
            {"creationflags": 0x200},
        ),
        ("linux", 0, {}, HEADLESS_EXTRAS_ROOT, {}),
        ("linux", 1000, {}, HEADLESS_EXTRAS_USER, {}),
        ("darwin", 501, {"incognito": True}, ["--incognito", *HEADLESS_EXTRAS_USER], {}),
        ("linux", 0, {"headless": False}, [], {}),
        ("linux", None, {"headless": True}, HEADLESS_EXTRAS_USER, {}),
    ],
    ids=[
        "win-default-windowed",
        "win-headless-no-extras",
        "win-incognito-before-headless",
        "linux-root-21",
        "linux-user-keeps-sandbox",
        "mac-incognito-headless-default",
        "linux-windowed",
        "no-euid-keeps-sandbox",
    ],
)
def test_browser_command_line(machine, platform, euid, kwargs, tail, popen_kwargs):
    chrome = WIN_CHROME if platform == "win32" else "/usr/bin/chromium"
    m = machine(platform, euid=euid, files=(chrome,))
    process = gretchel.start_chrome_cdp(9333.9, "prof", chrome_path=chrome, **kwargs)
    assert m.launched == [process]
    assert process.args == [chrome, "--remote-debugging-port=9333", "--user-data-dir=prof", *FIXED, *tail]
    assert process.kwargs == popen_kwargs
    assert len(process.args) == 14 + len(tail)


def test_defaults_detect_browser_and_profile_under_working_folder(machine):
    m = machine("win32", environ={"ProgramFiles": r"C:\PF"}, files=(WIN_CHROME,), cwd=r"C:\work")
    process = gretchel.start_chrome_cdp()
    assert process.args[:3] == [
        WIN_CHROME,
        "--remote-debugging-port=9222",
        r"--user-data-dir=C:\work\chrome_cdp_profile",
    ]
    assert m.made == [(r"C:\work\chrome_cdp_profile", 0o700)]


@pytest.mark.parametrize(
    ("chrome_path", "files"),
    [("/opt/missing/chrome", ("/usr/bin/chromium",)), (None, ()), ("", ())],
    ids=["explicit-missing-no-fallback", "nothing-detected", "empty-means-detect"],
)
def test_no_browser_creates_and_starts_nothing(machine, chrome_path, files):
    m = machine("linux", files=files)
    with pytest.raises(FileNotFoundError) as caught:
        gretchel.start_chrome_cdp(profile_dir="p", chrome_path=chrome_path)
    assert str(caught.value) == NOT_FOUND
    assert (m.made, m.launched) == ([], [])


class Text(str):
    pass


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"port": "9222"}, "port must be a number, not str"),
        ({"port": None}, "port must be a number, not NoneType"),
        ({"profile_dir": Path("p")}, "profile_dir must be str, not PosixPath"),
        ({"chrome_path": b"/usr/bin/chromium"}, "chrome_path must be str, not bytes"),
        ({"profile_dir": Text("p")}, "profile_dir must be str, not Text"),
        ({"chrome_path": Text("/usr/bin/chromium")}, "chrome_path must be str, not Text"),
        ({"headless": 1}, "headless must be bool or None, not int"),
        ({"headless": "yes"}, "headless must be bool or None, not str"),
    ],
    ids=[
        "port-text",
        "port-none",
        "profile-path-object",
        "chrome-path-bytes",
        "profile-str-subclass",
        "chrome-path-str-subclass",
        "headless-int",
        "headless-text",
    ],
)
def test_argument_types(machine, kwargs, message):
    m = machine("linux", files=("/usr/bin/chromium",))
    with pytest.raises(TypeError, match=f"^{message}$"):
        gretchel.start_chrome_cdp(**kwargs)
    assert (m.made, m.launched) == ([], [])


def test_too_many_arguments():
    with pytest.raises(TypeError):
        gretchel.start_chrome_cdp(1, "p", True, False, "c", "extra")


@pytest.fixture
def fake_popen(monkeypatch):
    launched: list[FakeProcess] = []

    def popen(args: list[str], **kwargs: Any) -> FakeProcess:
        launched.append(FakeProcess(args, **kwargs))
        return launched[-1]

    monkeypatch.setattr(gretchel, "subprocess", SimpleNamespace(Popen=popen))
    return launched


def test_profile_folders_are_made_private_and_existing_ones_left_alone(tmp_path, monkeypatch, fake_popen):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "shared").mkdir(mode=0o755)
    os.chmod(tmp_path / "shared", 0o755)
    gretchel.start_chrome_cdp(profile_dir="shared/a/b", chrome_path=sys.executable)
    assert fake_popen[0].args[2] == "--user-data-dir=shared/a/b"
    modes = {p: stat.S_IMODE((tmp_path / p).stat().st_mode) for p in ("shared", "shared/a", "shared/a/b")}
    assert modes == {"shared": 0o755, "shared/a": 0o700, "shared/a/b": 0o700}

    gretchel.start_chrome_cdp(chrome_path=sys.executable)
    assert fake_popen[1].args[2] == f"--user-data-dir={tmp_path}/chrome_cdp_profile"
    assert (tmp_path / "chrome_cdp_profile").is_dir()


@pytest.mark.parametrize(
    ("profile", "error"),
    [("taken/inner", FileExistsError), ("taken", FileExistsError), ("", FileNotFoundError)],
    ids=["file-in-the-way-of-a-parent", "file-in-the-way", "empty-name"],
)
def test_profile_that_cannot_be_made_fails_before_starting(tmp_path, monkeypatch, fake_popen, profile, error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "taken").write_text("")
    with pytest.raises(error):
        gretchel.start_chrome_cdp(profile_dir=profile, chrome_path=sys.executable)
    assert fake_popen == []


def test_real_headless_launch_answers_devtools(tmp_path):
    port = free_port()
    profile = tmp_path / "profile"
    with (tmp_path / "chromium.log").open("a+b") as log:
        with inherited_output(log):
            process = gretchel.start_chrome_cdp(port, str(profile), headless=True)
        try:
            assert isinstance(process, subprocess.Popen)
            assert process.args[0] == find_chromium()
            version = _wait_for_devtools(process, port)
            assert version["Browser"].startswith("Chrome/")
            running = Path(f"/proc/{process.pid}/cmdline").read_bytes().split(b"\0")
            assert b"--headless=new" in running and f"--user-data-dir={profile}".encode() in running
            assert stat.S_IMODE(profile.stat().st_mode) == 0o700
            assert (profile / "Default").is_dir()  # the browser really uses the folder
        finally:
            end_process(process)
    assert process.returncode is not None


def _wait_for_devtools(process: subprocess.Popen[bytes], port: int) -> dict[str, Any]:
    deadline = time.monotonic() + 20
    while True:
        assert process.poll() is None, "the browser exited"
        try:
            return fetch_json(f"http://127.0.0.1:{port}/json/version")
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


# The console command.


@pytest.fixture
def command(monkeypatch, tmp_path):
    """Runs `tarnwick-start-chrome` with a recording launcher; returns (calls, process) for the test.

    The DevTools probe is replaced too (port 9222 may be a real browser's): by default it never answers.
    """
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(gretchel, "time", SimpleNamespace(sleep=lambda s: None))
    monkeypatch.setattr(gretchel, "_devtools_answers", lambda port, timeout: False)
    calls: list[tuple[Any, ...]] = []
    state = SimpleNamespace(exit_code=None)

    def launch(*args: Any) -> FakeProcess:
        calls.append(args)
        return FakeProcess(list(args), exit_code=state.exit_code)

    monkeypatch.setattr(gretchel, "start_chrome_cdp", launch)

    def run(*argv: str, exit_code: int | None = None) -> list[tuple[Any, ...]]:
        state.exit_code = exit_code
        monkeypatch.setattr(sys, "argv", ["tarnwick-start-chrome", *argv])
        gretchel.cli()
        return calls

    return run


BOTH = "同时指定了 --headless 和 --no-headless，使用非头模式\n"


@pytest.mark.parametrize(
    ("flags", "headless", "stderr"),
    [
        (["--headless", "--no-headless"], False, BOTH),
        (["--headless"], True, ""),
        (["--no-headless"], False, ""),
        ([], None, ""),
    ],
    ids=["both-windowed-with-warning", "headless", "no-headless", "neither-platform-default"],
)
def test_cli_headless_choice(command, capsys, tmp_path, flags, headless, stderr):
    calls = command(*flags)
    assert calls == [(9222, str(tmp_path / "chrome_cdp_profile"), headless, False, None)]
    out, err = capsys.readouterr()
    assert err == stderr
    assert out == (
        "Chrome 已启动，调试端口 http://127.0.0.1:9222\n"
        "可测试: curl --noproxy '*' http://127.0.0.1:9222/json/version\n"
    )


def test_cli_passes_its_options(command, capsys):
    calls = command("--port", "9333", "--profile", "rel/p", "--incognito", "--chrome-path", "/opt/chrome")
    assert calls == [(9333, "rel/p", None, True, "/opt/chrome")]
    assert command("--chrome-path", "")[-1][-1] is None
    first, second = capsys.readouterr().out.splitlines()[:2]
    assert (first, second) == (
        "Chrome 已启动，调试端口 http://127.0.0.1:9333",
        "可测试: curl --noproxy '*' http://127.0.0.1:9333/json/version",
    )


def test_cli_reports_a_browser_that_exits_at_once(command, capsys):
    with pytest.raises(SystemExit) as caught:
        command(exit_code=21)
    assert caught.value.code == 1
    assert capsys.readouterr() == ("", "Chrome 进程已退出，退出码 21\n")


STARTED = "Chrome 已启动，调试端口 http://127.0.0.1:9222\n"


@pytest.mark.parametrize(
    ("answers", "exits_at", "sleeps", "probes", "started"),
    [
        ((), None, 20, 21, True),
        ((4, 5), None, 2, 4, True),
        ((1, 2, 3), None, 20, 1, True),
        ((4,), 4, 2, 4, False),
        ((), 7, 6, 7, False),
    ],
    ids=[
        "never-answers",
        "answers-early",
        "port-held-before-start",
        "answers-then-exits",
        "exits-before-answer",
    ],
)
def test_cli_watch_ends_when_the_port_answers(
    command, monkeypatch, capsys, answers, exits_at, sleeps, probes, started
):
    """Probe 1 runs before the start; `answers` are the probes the port answers, `exits_at` the probe after
    which the process has exited."""
    slept: list[float] = []
    asked: list[tuple[int, float]] = []
    process: list[FakeProcess] = []
    monkeypatch.setattr(gretchel, "time", SimpleNamespace(sleep=slept.append))

    def probe(port: int, timeout: float) -> bool:
        asked.append((port, timeout))
        if len(asked) == exits_at:
            process[0].exit_code = 3
        return len(asked) in answers

    def launch(*args: Any) -> FakeProcess:
        process.append(FakeProcess(list(args)))
        return process[0]

    monkeypatch.setattr(gretchel, "_devtools_answers", probe)
    monkeypatch.setattr(gretchel, "start_chrome_cdp", launch)
    monkeypatch.setattr(sys, "argv", ["tarnwick-start-chrome"])
    if started:
        gretchel.cli()
    else:
        with pytest.raises(SystemExit) as caught:
            gretchel.cli()
        assert caught.value.code == 1
    assert slept == [0.1] * sleeps
    assert asked == [(9222, 0.1)] * probes
    out, err = capsys.readouterr()
    assert out.startswith(STARTED) if started else (out, err) == ("", "Chrome 进程已退出，退出码 3\n")


def test_devtools_probe_asks_the_port_directly(site_server, monkeypatch):
    site_server.route("/json/version", lambda request: (200, {"Content-Type": "application/json"}, "{}"))
    port = int(site_server.url("/").rsplit(":", 1)[1].split("/")[0])
    # A proxy that would answer nothing: the probe must not go through it.
    monkeypatch.setenv("http_proxy", f"http://127.0.0.1:{free_port()}")
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    assert gretchel._devtools_answers(port, 0.1) is True
    assert gretchel._devtools_answers(free_port(), 0.1) is False


@pytest.mark.parametrize(
    ("argv", "code", "stream", "text"),
    [
        (["--port", "abc"], 2, "err", "invalid int value"),
        (["--bogus"], 2, "err", "unrecognized arguments"),
        (["--help"], 0, "out", "Start Chrome with CDP remote debugging"),
    ],
    ids=["bad-port", "unknown-option", "help"],
)
def test_cli_parser_errors_and_help(command, capsys, argv, code, stream, text):
    with pytest.raises(SystemExit) as caught:
        command(*argv)
    assert caught.value.code == code
    captured = capsys.readouterr()
    assert text in getattr(captured, stream)
    if argv == ["--help"]:
        for help_text in (
            "Remote debugging port",
            "User data dir",
            "Use headless mode",
            "Force non-headless mode",
            "Use incognito mode",
            "Explicit Chrome path",
        ):
            assert help_text in captured.out


def test_cli_lets_a_missing_browser_fail(monkeypatch, capsys, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", ["tarnwick-start-chrome", "--chrome-path", str(tmp_path / "none")])
    with pytest.raises(FileNotFoundError, match=NOT_FOUND):
        gretchel.cli()
    assert capsys.readouterr().out == ""
    assert not (tmp_path / "chrome_cdp_profile").exists()
