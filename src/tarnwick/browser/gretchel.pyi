import subprocess

def _detect_chrome_path() -> str: ...
def start_chrome_cdp(
    port: float = 9222,
    profile_dir: str | None = None,
    headless: bool | None = None,
    incognito: object = False,
    chrome_path: str | None = None,
) -> subprocess.Popen[bytes]: ...
def cli() -> None: ...
