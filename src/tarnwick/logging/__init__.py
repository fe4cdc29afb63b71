"""The project's logger setup (over loguru)."""
