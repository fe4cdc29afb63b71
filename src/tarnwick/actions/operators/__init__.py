"""Page operators run as plan steps, and their shared helpers."""
