"""Parsers that turn crawled pages into rows."""
