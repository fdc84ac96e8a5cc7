"""The three read-only modes (a query-only connection, a read-only raw
adapter, a read-only connection) refuse every statement that could change
the database file or create one beside it, with the same error, and leave
the files as they were; their reads and PRAGMA queries still answer."""
import os

import pytest
from oxa_mcp import errors

from oxa_mcp_native import engine, store

from .support import META_ROOT, _record

READONLY = "attempt to write a readonly database"

REFUSED = [
    "PRAGMA journal_mode=WAL",
    "pragma journal_mode = wal",
    "PRAGMA JOURNAL_MODE = 'wal'",
    "pragma journal_mode=delete",
    "PRAGMA journal_mode = DELETE;",
    "  Pragma Journal_Mode=TRUNCATE  ",
    "VACUUM",
    "vacuum;",
    "  Vacuum ;  ",
    "VACUUM main",
    "PRAGMA wal_checkpoint",
    "pragma wal_checkpoint(TRUNCATE);",
    "BEGIN",
    "begin immediate",
    "BEGIN EXCLUSIVE",
    "Begin Deferred",
    "INSERT INTO t (a) VALUES ('z')",
    "update t set a = 'q'",
    "DELETE FROM t",
    "CREATE TABLE z (a)",
    "CREATE INDEX iz ON t(a)",
    "ALTER TABLE t ADD COLUMN c",
    "DROP TABLE t",
    # The parser passes over a comment and any White_Space character.
    "-- note\n\u2003INSERT INTO t (a) VALUES ('z')",
    "-- note\n\u00a0UPDATE t SET a = 'q'",
    # ... and takes a bracketed first word for the keyword inside it.
    "[INSERT] INTO t (a) VALUES ('z')",
    "-- note\n [update] t SET a = 'q'",
    "[DELETE] FROM t",
]

ANSWERED = [
    ("PRAGMA journal_mode", [("wal",)]),
    ("pragma journal_mode;", [("wal",)]),
    # Forms the PRAGMA handler does not act on answer nothing, as on a writer.
    ("PRAGMA main.journal_mode = 'wal'", []),
    ("PRAGMA  journal_mode=wal", []),
    ("PRAGMA user_version = 7", []),
    ("PRAGMA query_only", [(1,)]),
    ("PRAGMA cache_size = 100", []),
    ("PRAGMA busy_timeout = 10", [(10,)]),
    ("PRAGMA table_info(t)", [(0, "id", "INTEGER", 0, None, 1), (1, "a", "TEXT", 0, None, 0)]),
    ("SELECT a FROM t ORDER BY a", [("x",), ("y",)]),
    ("SELECT COUNT(*) FROM t WHERE a = 'x'", [(1,)]),
    ("ANALYZE", []),
    ("REINDEX", []),
]


def files(d):
    """Every file of the directory with its bytes and modification time."""
    out = {}
    for name in sorted(os.listdir(d)):
        p = os.path.join(d, name)
        with open(p, "rb") as f:
            out[name] = (f.read(), os.stat(p).st_mtime_ns)
    return out


def make_db(tmp_path, wal):
    """A database whose files each refused statement would change on a
    writer: a repeated DDL text for VACUUM to compact, and in write-ahead
    mode committed frames for a checkpoint to copy. Returns the open writer."""
    path = str(tmp_path / "ro.db")
    c = engine.Connection.open(path)
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)")
    c.close()
    s = store.Store.open(path)
    rows = s.full_scan(META_ROOT)
    ddl = next(v for _, v in rows if _record(bytes(v))[0] == "ddl")
    s.insert(META_ROOT, s.max_key(META_ROOT) + 1, bytes(ddl))
    del s
    c = engine.Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode=WAL")
    c.execute("INSERT INTO t (a) VALUES ('x')")
    c.execute("INSERT INTO t (a) VALUES ('y')")
    return path, c


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_writer_changes_the_fixture(tmp_path, wal):
    # The fixture is live: on a writer these statements change its files.
    live = ["VACUUM", "BEGIN", "PRAGMA journal_mode=WAL"] if not wal else ["VACUUM", "PRAGMA wal_checkpoint"]
    for n, sql in enumerate(live):
        d = tmp_path / str(n)
        d.mkdir()
        path, w = make_db(d, wal)
        before = files(d)
        w.execute(sql)
        assert files(d) != before, sql
        w.close()


def open_mode(mode, path, writer):
    """The statement call of one read-only mode, and what to close."""
    if mode == "query_only":
        writer.execute("PRAGMA query_only = 1")
        return writer, []
    if mode == "raw":
        return writer.raw_conn(True), []
    reader = engine.Connection.open_read_only(path)
    return reader, [reader]


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
@pytest.mark.parametrize("mode", ["query_only", "raw", "reader"])
def test_read_only_modes_refuse_what_changes_the_file(tmp_path, wal, mode):
    path, w = make_db(tmp_path, wal)
    h, to_close = open_mode(mode, path, w)
    # The adapter's cursors pass its gate, and a cursor of the others runs
    # on their connection: both are tried beside the handle itself.
    cur = h.execute("SELECT 1 FROM t")
    before = files(tmp_path)
    for sql in REFUSED:
        for call in (h.execute, cur.execute, lambda s: cur.executemany(s, [[]])):
            with pytest.raises(errors.OperationalError) as info:
                call(sql)
            assert info.value.args == (READONLY,), sql
            assert files(tmp_path) == before, sql
    for sql, rows in ANSWERED:
        for call in (h.execute, cur.execute):
            assert [tuple(r) for r in call(sql).fetchall()] == rows, sql
            assert files(tmp_path) == before, sql
    assert w.in_transaction is False
    for c in to_close:
        c.close()
    w.close()


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
@pytest.mark.parametrize("mode", ["query_only", "raw", "reader"])
def test_read_only_batches_of_reads_leave_the_file_alone(tmp_path, wal, mode):
    # A batch holds no write transaction, whose commit would stamp the file.
    path, w = make_db(tmp_path, wal)
    h, to_close = open_mode(mode, path, w)
    cur = h.execute("SELECT 1 FROM t")
    before = files(tmp_path)
    for sql, params in (("SELECT a FROM t WHERE a = ?", [["x"], ["y"]]),
                        ("SELECT a FROM t WHERE a = :a", [{"a": "x"}])):
        for call in (getattr(h, "executemany", None), cur.executemany):
            if call:
                assert call(sql, params).rowcount == 0
                assert files(tmp_path) == before, sql
    assert w.in_transaction is False
    for c in to_close:
        c.close()
    w.close()
