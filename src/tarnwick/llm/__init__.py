"""Chat model back ends and the crawl planner."""
