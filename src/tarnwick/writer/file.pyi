from concurrent.futures import ThreadPoolExecutor as ThreadPoolExecutor
from concurrent.futures import as_completed as as_completed
from os import PathLike
from pathlib import Path
from typing import Any
from urllib.parse import urlparse as urlparse

REQUESTS_AVAILABLE: bool
MAX_FILE_BYTES: int | None
MAX_FILE_SECONDS: float | None
requests: Any
logger: Any

def get_logger(name: str | None = None) -> Any: ...

class DownloadError(Exception):
    """Custom exception for download operations."""

class FileDownloader:
    save_path: Path
    max_workers: int
    timeout: int
    use_browser_headers: bool
    referer_from_url: bool
    headers: dict[str, str]
    retries: int
    backoff_factor: float
    trust_env: bool
    _session: Any
    browser: Any
    use_browser: bool
    def __init__(
        self,
        save_path: str | PathLike[str] = "./",
        max_workers: float = 5,
        timeout: float = 30,
        *,
        headers: dict[str, str] | None = None,
        use_browser_headers: bool = True,
        referer_from_url: bool = True,
        retries: float = 2,
        backoff_factor: float = 0.5,
        trust_env: bool = False,
        browser: Any = None,
        use_browser: bool = False,
    ) -> None: ...
    def download(
        self, result: Any, target: Any, file_type: str = "auto", filename_pattern: str = "{index}_{filename}"
    ) -> list[str]: ...
    def _download_entry(
        self, url: str, index: float, filename_pattern: str, file_type: str, referer_override: str | None
    ) -> str | None: ...
    def _download_single_browser(
        self,
        url: str,
        index: float,
        filename_pattern: str,
        file_type: str,
        referer_override: str | None = None,
    ) -> str | None: ...
    def _extract_urls(self, result: Any, target: Any) -> list[str]: ...
    def _extract_single_target(self, result: Any, target_path: str) -> list[Any]: ...
    def _extract_nested_field(self, data: dict[str, Any], path: str) -> Any: ...
    def _flatten_and_deduplicate(self, urls: list[Any]) -> list[str]: ...
    def _download_single(
        self,
        url: str,
        index: float,
        filename_pattern: str,
        file_type: str,
        referer_override: str | None = None,
    ) -> str | None: ...
    def _generate_filename(self, url: str, index: float, pattern: str, response: Any) -> str: ...
    def _build_headers(
        self, url: str, *, referer_override: str | None = None, alt_ua: bool = False
    ) -> dict[str, str]: ...
    def _make_session(self) -> Any: ...
