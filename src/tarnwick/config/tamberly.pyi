import abc

class DatabaseConfig(abc.ABC):
    @property
    @abc.abstractmethod
    def connection_string(self) -> str: ...
    @abc.abstractmethod
    def validate(self) -> None: ...

class PostgreSQLConfig(DatabaseConfig):
    host: str
    password: str
    db: str
    table: str
    port: int
    user: str
    schema: str
    __match_args__ = ("host", "password", "db", "table", "port", "user", "schema")
    def __init__(
        self,
        host: str,
        password: str,
        db: str,
        table: str,
        port: int = 5432,
        user: str = "postgres",
        schema: str = "public",
    ) -> None: ...
    def __post_init__(self) -> None: ...
    @property
    def connection_string(self) -> str: ...
    def validate(self) -> None: ...

class MySQLConfig(DatabaseConfig):
    host: str
    password: str
    db: str
    table: str
    port: int
    user: str
    __match_args__ = ("host", "password", "db", "table", "port", "user")
    def __init__(
        self, host: str, password: str, db: str, table: str, port: int = 3306, user: str = "root"
    ) -> None: ...
    @property
    def connection_string(self) -> str: ...
    def validate(self) -> None: ...

class SQLiteConfig(DatabaseConfig):
    db_path: str
    table: str
    __match_args__ = ("db_path", "table")
    def __init__(self, db_path: str, table: str) -> None: ...
    @property
    def connection_string(self) -> str: ...
    def validate(self) -> None: ...
