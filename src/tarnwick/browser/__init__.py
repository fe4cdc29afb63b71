"""Browser adapters and the page scripts they run."""
