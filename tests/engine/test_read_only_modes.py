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


# Every spelling that the adapter's PRAGMA query_only reads as clearing its
# flag: the value is upper-cased and trimmed of White_Space and trailing
# ';', anything but 1, TRUE and ON clears, and the name is a prefix.
CLEARING = [
    "PRAGMA query_only = 0",
    "PRAGMA query_only=0",
    "pragma query_only = false",
    "Pragma Query_Only = Off;",
    "PRAGMA query_only = no",
    "PRAGMA query_only = yes",
    "PRAGMA query_only = '1'",
    "PRAGMA query_only =",
    "\u2003 PRAGMA query_only\t=\t0 ;; \n",
    "PRAGMA query_onlyish = 0",
]


def make_db_with_sidecar(tmp_path, wal):
    """make_db with a column index persisted to the sidecar, so the sidecar
    is among the files that must stay as they are."""
    path, w = make_db(tmp_path, wal)
    w.execute("CREATE INDEX ia ON t(a)")
    w.execute("SELECT COUNT(*) FROM t WHERE a = 'x'")
    w.persist_col_indexes()
    assert "records.colindex" in os.listdir(tmp_path)
    return path, w


def hard_adapter(backing, path, w):
    """A read-only adapter over the writer itself or over a read-only
    connection, with what to close."""
    if backing == "writer":
        return w.raw_conn(True), []
    reader = engine.Connection.open_read_only(path)
    return reader.raw_conn(read_only=True), [reader]


def refused(call, sql):
    with pytest.raises(errors.OperationalError) as info:
        call(sql)
    assert info.value.args == (READONLY,), sql


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
@pytest.mark.parametrize("backing", ["writer", "reader"])
def test_no_statement_lifts_a_read_only_adapter(tmp_path, wal, backing):
    # A read-only adapter goes to code the host does not trust: no way of
    # clearing query_only (its own PRAGMA by any spelling and call, the
    # writer's PRAGMA) lets a statement through, and the files keep their
    # bytes throughout.
    path, w = make_db_with_sidecar(tmp_path, wal)
    raw, to_close = hard_adapter(backing, path, w)
    cur = raw.execute("SELECT 1 FROM t")
    calls = (raw.execute, cur.execute, lambda s: cur.executemany(s, [[]]))
    ways = [(call, sql) for sql in CLEARING
            for call in calls + (lambda s: raw.execute(s, [1]), lambda s: cur.executemany(s, []))]
    ways.append((None, "PRAGMA query_only = 0"))
    before = files(tmp_path)
    for call, sql in ways:
        if call is None:
            w.execute(sql)  # the writer's own flag is the writer's to clear
        else:
            refused(call, sql)
        assert files(tmp_path) == before, sql
        for c in (raw.execute, cur.execute):
            assert [tuple(r) for r in c("PRAGMA query_only")] == [(1,)], sql
        for write in REFUSED:
            for c in calls:
                refused(c, write)
        assert files(tmp_path) == before, sql
    # Setting the flag again and reading it keep working.
    for c in (raw.execute, cur.execute):
        assert c("PRAGMA query_only = 1").description == ()
        assert c("pragma query_only = ON;").description == ()
        assert c("PRAGMA query_only").fetchone()[0] == 1
    # Its other members change no file either.
    assert raw.commit() is None
    if backing == "writer":
        raw.publish_read_models()
        with pytest.raises(errors.OperationalError):
            raw.refresh()
    else:
        raw.refresh()
    raw.col_index_ready("t"), raw.id_index_ready("t"), raw.cells_visited_count()
    assert files(tmp_path) == before
    assert w.in_transaction is False
    for c in to_close:
        c.close()
    w.close()


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_read_only_adapter_leaves_the_writers_transaction_alone(tmp_path, wal):
    # The host's own transaction on the shared connection is not the
    # adapter's to end: committing it would make its rows durable, rolling
    # it back would drop them.
    path, w = make_db_with_sidecar(tmp_path, wal)
    raw = w.raw_conn(True)
    cur = raw.execute("SELECT 1 FROM t")
    w.execute("BEGIN")
    w.execute("INSERT INTO t (a) VALUES ('host')")
    before = files(tmp_path)
    for sql in ("COMMIT", "ROLLBACK", "commit", "  Rollback  "):
        for call in (raw.execute, cur.execute, lambda s: cur.executemany(s, [[]])):
            refused(call, sql)
    assert raw.commit() is None
    assert w.in_transaction is True and files(tmp_path) == before
    w.commit()
    assert [r[0] for r in w.execute("SELECT a FROM t ORDER BY id")] == ["x", "y", "host"]
    w.close()


def test_writable_adapter_and_writer_keep_their_query_only_switch(tmp_path):
    # Outside the read-only mode, PRAGMA query_only stays a switch: the
    # adapter's own, and the writer's own, each clearing what it set.
    path, w = make_db(tmp_path, False)
    raw = w.raw_conn(False)
    cur = raw.execute("SELECT 1 FROM t")
    for sql in CLEARING:
        for call in (raw.execute, cur.execute):
            assert call("PRAGMA query_only = 1").description == ()
            refused(call, "INSERT INTO t (a) VALUES ('z')")
            assert call(sql).description == ()
            assert call("PRAGMA query_only").fetchone()[0] == 0
            call("INSERT INTO t (a) VALUES ('z')")
    w.execute("PRAGMA query_only = 1")
    refused(w.execute, "INSERT INTO t (a) VALUES ('w')")
    w.execute("PRAGMA query_only = 0")
    w.execute("INSERT INTO t (a) VALUES ('w')")
    assert w.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 2 + 2 * len(CLEARING) + 1
    w.close()
