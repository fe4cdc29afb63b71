"""Search collectors."""
