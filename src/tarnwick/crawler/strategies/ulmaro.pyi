from tarnwick.crawler.crawler import CrawlerContext, CrawlerResult, CrawlerStrategy
from tarnwick.logging.manager import TarnwickLogger
from tarnwick.types import CrawlTask

logger: TarnwickLogger

class UlmaroCrawler(CrawlerStrategy):
    name: str
    def run(
        self, task: CrawlTask, *, page_limit: int, item_limit: int, ctx: CrawlerContext
    ) -> CrawlerResult: ...
