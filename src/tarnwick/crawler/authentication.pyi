from tarnwick.browser.base import BrowserAdapter
from tarnwick.crawler.tobrel import SingleUserArchive
from tarnwick.crawler.wendle import Wendle
from tarnwick.types import CrawlTask

class LoginInteraction:
    async def wait_for_login(self, timeout_sec: int = 300) -> bool: ...
    def wait_for_login_sync(self, timeout_sec: int = 300) -> bool: ...

class AuthenticationManager:
    fetcher: Wendle
    browser: BrowserAdapter
    def __init__(self, fetcher: Wendle) -> None: ...
    @staticmethod
    def _domain(url: str) -> str: ...
    def ensure_login(
        self, task: CrawlTask, archive: SingleUserArchive | None, login_timeout: int = 300
    ) -> bool: ...
