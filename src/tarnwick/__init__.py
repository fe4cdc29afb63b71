"""Browser-driven web data collection: plans, page operators and normalised crawl results."""
