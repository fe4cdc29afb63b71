"""Chat clients with one common shape."""
