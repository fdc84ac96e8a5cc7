"""The database exception classes the native module raises (DB-API shaped)."""


class DatabaseError(Exception):
    """Base class of the database errors."""


class IntegrityError(DatabaseError):
    """A constraint (NOT NULL, UNIQUE) was violated."""


class OperationalError(DatabaseError):
    """The database could not carry out the operation (I/O, locking, SQL)."""


class ProgrammingError(DatabaseError):
    """The caller misused the API (closed handle, wrong bindings)."""
