"""Search-results page collectors."""
