"""Crawl service, fetcher and site strategies."""
