"""Storage adapters used by the writers."""
