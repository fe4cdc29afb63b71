"""Database configuration records (the native module ``tamberly``), under their public names."""

from .tamberly import DatabaseConfig, MySQLConfig, PostgreSQLConfig, SQLiteConfig

__all__ = ["DatabaseConfig", "MySQLConfig", "PostgreSQLConfig", "SQLiteConfig"]
