"""Helpers for the test rig: local servers and a real headless Chromium."""
