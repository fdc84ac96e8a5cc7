"""Schema statements through the connection: after each one the schema the
connection holds is the schema the file opens to again, and the columns and
indexes agree with sqlite3 running the same statements. Names are bracketed,
keywords, mixed case or hold spaces; IF [NOT] EXISTS, typed and sized added
columns, dropped and renamed tables and multi-column indexes are among them.

What the engine reports differently: table_info's type is the affinity
(sqlite3 gives the declared type), and an index covers its first column only,
so only the index list is compared."""
import sqlite3

from oxa_mcp_native import engine

from .support import db  # noqa: F401

STEPS = [
    "CREATE TABLE [Order Items] (id INTEGER PRIMARY KEY, [unit price] REAL NOT NULL, note VARCHAR(40))",
    "CREATE TABLE IF NOT EXISTS [Order Items] (other TEXT)",
    "CREATE TABLE IF NOT EXISTS MixedCase (Alpha TEXT UNIQUE, beta DECIMAL(10,2) DEFAULT 0, [select] BLOB)",
    "ALTER TABLE [Order Items] ADD COLUMN [ship date] TEXT",
    "ALTER TABLE [Order Items] ADD qty INTEGER",
    "ALTER TABLE MixedCase ADD COLUMN gamma NUMERIC(8, 3)",
    "ALTER TABLE MixedCase ADD COLUMN [key]",
    "CREATE INDEX [ix price] ON [Order Items] ([unit price])",
    "CREATE UNIQUE INDEX IF NOT EXISTS Ix_Mixed ON MixedCase (beta, gamma)",
    "CREATE INDEX IF NOT EXISTS Ix_Mixed ON MixedCase (Alpha)",
    "CREATE INDEX ix_partial ON MixedCase (gamma) WHERE gamma > 0",
    "ALTER TABLE [Order Items] DROP COLUMN note",
    "ALTER TABLE MixedCase DROP [key]",
    "CREATE TABLE gone (a INT, b TEXT)",
    "ALTER TABLE gone RENAME TO [gone too]",
    "ALTER TABLE [gone too] ADD COLUMN c REAL",
    "DROP TABLE IF EXISTS [gone too]",
    "DROP TABLE IF EXISTS never_was",
    "CREATE TABLE gone (z TEXT)",
]


def tables_of(conn, sql_of):
    rows = sql_of(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
    return [r[0] for r in rows]


def schema(conn):
    """Everything the connection reports about its schema."""
    def rows(c, sql):
        return [tuple(r) for r in c.execute(sql).fetchall()]
    out = {"master": sorted(rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master"))}
    for table in tables_of(conn, rows):
        quoted = "[" + table + "]"
        out[table] = (rows(conn, f"PRAGMA table_info({quoted})"),
                      sorted(rows(conn, f"PRAGMA index_list({quoted})")))
    return out


def shared_view(conn):
    """The part both engines must agree on: per table the columns' names,
    NOT NULL and key flags, and the indexes' names, uniqueness and
    partiality (sqlite3's own indexes for UNIQUE columns left out)."""
    def rows(c, sql):
        return [tuple(r) for r in c.execute(sql).fetchall()]
    out = {}
    for table in tables_of(conn, rows):
        quoted = "[" + table + "]"
        cols = [(r[0], r[1], r[3], r[5]) for r in rows(conn, f"PRAGMA table_info({quoted})")]
        idx = sorted((r[1], r[2], r[4]) for r in rows(conn, f"PRAGMA index_list({quoted})")
                     if not r[1].startswith("sqlite_autoindex_"))
        out[table] = (cols, idx)
    return out


def test_schema_after_each_statement_is_the_schema_the_file_opens_to(db):
    ref = sqlite3.connect(":memory:", isolation_level=None)
    ours = engine.Connection.open(db)
    try:
        for step in STEPS:
            ref.execute(step)
            ours.execute(step)
            live = schema(ours)
            assert shared_view(ours) == shared_view(ref), step
            ours.close()
            ours = engine.Connection.open(db)
            assert schema(ours) == live, step
    finally:
        ours.close()
        ref.close()
