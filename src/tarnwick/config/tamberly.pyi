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
    def __init__(
        self, host: str, password: str, db: str, table: str, port: int = 3306, user: str = "root"
    ) -> None: ...
    @property
    def connection_string(self) -> str: ...
    def validate(self) -> None: ...

class SQLiteConfig(DatabaseConfig):
    db_path: str
    table: str
    def __init__(self, db_path: str, table: str) -> None: ...
    @property
    def connection_string(self) -> str: ...
    def validate(self) -> None: ...
