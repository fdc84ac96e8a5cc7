"""The engine classes' shape, argument rules, closed-handle errors, parameter
conversion, Row and fetch semantics, and the raw adapter's gate."""
import datetime
import inspect

import pytest

from oxa_mcp import errors
from oxa_mcp_native import engine

from .support import conn, db  # noqa: F401

Connection, Cursor, Row, RawConn = engine.Connection, engine.Cursor, engine.Row, engine.RawConn

CONNECTION = [
    ("open", "(path, embed_dim=0)", "Open (or create) the engine database at `path`. `embed_dim` is accepted\n"
                                    "for parity with the reference open signature."),
    ("open_read_only", "(path, embed_dim=0)", "Open an existing store for lock-free read-only access."),
    ("execute", "($self, sql, params=None)", "Execute one statement and return a Cursor."),
    ("executemany", "($self, sql, seq_of_params)", "Execute one statement once per parameter row and return a Cursor."),
    ("cursor", "($self)", "A new connection-bound cursor (starts empty)."),
    ("export_built_indexes", "($self)", "Export this connection's built indexes as an opaque snapshot"),
    ("try_export_built_indexes", "($self)", "Non-blocking variant: returns None instead of waiting when the\n"
                                            "connection mutex is held (a busy writer)."),
    ("adopt_built_indexes", "($self, snapshot)", "Adopt built index pairs from `snapshot` for every table whose "
                                                 "stamped\nwrite-generation and column set match this connection's "
                                                 "committed\nstate; mismatches are skipped (the lazy build remains "
                                                 "the fallback)."),
    ("share", "($self)", ""),
    ("raw_conn", "($self, read_only=False)", "Return an auto-commit raw adapter backed by this connection, enforcing\n"
                                            "the `read_only` constraint at the adapter layer"),
    ("commit", "($self)", "Commit the open write transaction, if any."),
    ("rollback", "($self)", "Roll back the open write transaction, if any."),
    ("close", "($self)", "Close the connection (an uncommitted transaction is discarded)."),
    ("set_vec_label_hwm", "($self, table, value)", "Set `table`'s vec_label high-water mark to an absolute `value`"),
    ("persist_col_indexes", "($self)", "Build every declared-index table's column index and atomically persist\n"
                                       "the set to the on-disk sidecar, stamped with each table's committed\n"
                                       "write-generation."),
    ("publish_read_models", "($self)", "Writer-only: ensure-build and publish the read models (col/id index\n"
                                       "pair + committed row count) for every col-indexed table, so reader\n"
                                       "connections adopt them instead of paying per-query scans."),
    ("col_index_ready", "($self, table)", "Whether this connection holds a built column index for `table`."),
    ("id_index_ready", "($self, table)", "Whether this connection holds a built id index for `table`."),
    ("__enter__", "($self)", ""),
    ("full_scan_count", "($self)", "Return the number of whole-tree scans the backing store has issued since\n"),
    ("reset_full_scan_count", "($self)", "Reset the whole-tree-scan counter to zero."),
    ("cells_visited_count", "($self)", "Return the number of leaf cells the backing store's streaming scans have\n"),
    ("reset_cells_visited_count", "($self)", "Reset the cells-visited counter to zero."),
    ("__exit__", "($self, exc_type, _exc_val, _exc_tb)", "Commit on success, roll back on error \u2014 leaving"),
]
CURSOR = [
    ("execute", "($self, sql, params=None)", "Run `sql` through the bound connection and mirror the result here."),
    ("executemany", "($self, sql, seq_of_params)", "Run `sql` once per parameter row and mirror the result here."),
    ("fetchone", "($self)", "Return the next row, or `None` when exhausted."),
    ("fetchall", "($self)", "Return all remaining rows."),
    ("fetchmany", "($self, size)", "Return up to `size` rows."),
    ("close", "($self)", ""),
]
RAW = [
    ("execute", "($self, sql, params=None)", "Execute `sql` under auto-commit semantics. `PRAGMA query_only` flips this\n"),
    ("commit", "($self)", "Commit the shared connection's open transaction"),
    ("refresh", "($self)", "Re-arm the backing read-only connection to the newest committed\n"),
    ("col_index_ready", "($self, table)", "Whether the backing connection holds a built column index for `table`."),
    ("id_index_ready", "($self, table)", "Whether the backing connection holds a built id index for `table`."),
    ("cells_visited_count", "($self)", "Leaf cells visited by this connection's store since the last reset."),
    ("publish_read_models", "($self)", "Writer-only: ensure-build and publish the read models for every\n"
                                       "col-indexed table so reader connections adopt them immediately."),
    ("close", "($self)", "Drop this adapter's clone of the shared connection so the shared\n"),
]
ROW = [("keys", "($self)", "The column names in order (sqlite3.Row.keys()).")]
PROPERTIES = {
    Connection: [("row_factory", None), ("is_closed", "True once this handle has been closed"),
                 ("in_transaction", "True when an outer BEGIN is open and not yet committed/rolled back.")],
    Cursor: [("description", "The DB-API description tuple."),
             ("rowcount", "The affected-row count (`-1` for a SELECT)."),
             ("lastrowid", "The injected AUTOINCREMENT label, or `None`.")],
    RawConn: [("row_factory", None)],
    Row: [],
}


@pytest.mark.parametrize("cls,members", [(Connection, CONNECTION), (Cursor, CURSOR), (RawConn, RAW), (Row, ROW)])
def test_members_in_order_with_signatures_and_docs(cls, members):
    methods = [n for n, a in cls.__dict__.items() if type(a).__name__ in ("method_descriptor", "staticmethod")]
    assert methods == [m[0] for m in members]
    for name, sig, doc in members:
        attr = cls.__dict__[name]
        fn = attr.__func__ if isinstance(attr, staticmethod) else attr
        assert fn.__text_signature__ == sig, name
        assert (fn.__doc__ or "").startswith(doc), name
    props = [(n, a.__doc__) for n, a in cls.__dict__.items() if type(a).__name__ == "getset_descriptor"]
    assert [p[0] for p in props] == [p[0] for p in PROPERTIES[cls]]
    for (name, doc), (_, want) in zip(props, PROPERTIES[cls]):
        assert doc == want if want is None else doc.startswith(want), name


def test_module_registers_six_names_and_class_flags():
    assert engine.__all__ == ["Connection", "Cursor", "Row", "RawConn", "IndexSnapshot", "SnapshotFenceError"]
    assert [n for n in vars(engine) if not n.startswith("__")] == engine.__all__
    assert engine.IndexSnapshot.__module__ == "builtins"
    assert engine.IndexSnapshot.__doc__.startswith("Opaque transferable snapshot of built index pairs")
    assert Connection.__doc__.startswith("The sqlite3-shaped connection.")
    assert Cursor.__doc__.startswith("A sqlite3.Cursor-compatible cursor over a materialized result set.")
    assert Row.__doc__ == "A sqlite3.Row-compatible result row: dict-like (by name) AND positional."
    assert RawConn.__doc__.startswith("The auto-commit raw-access adapter (the daemon-down direct path).")
    for cls in (Connection, Cursor, Row, RawConn, engine.IndexSnapshot):
        assert cls.__module__ in ("oxa_mcp_native.engine", "builtins")
        assert cls.__bases__ == (object,)
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert "__dict__" not in cls.__dict__ and "__weakref__" not in cls.__dict__
        assert cls.__weakrefoffset__ == 0 and cls.__dictoffset__ == 0


def test_argument_errors_name_the_parameter(conn, db):
    cases = [
        (lambda: Connection.open(b"x"), TypeError, "argument 'path'"),
        (lambda: Connection.open(db, embed_dim="1"), TypeError, "argument 'embed_dim'"),
        (lambda: Connection.open(db, embed_dim=2 ** 63), OverflowError, None),
        (lambda: Connection.open_read_only(__import__("pathlib").Path(db)), TypeError, "argument 'path'"),
        (lambda: conn.execute(b"SELECT 1"), TypeError, "argument 'sql'"),
        (lambda: conn.executemany(1, []), TypeError, "argument 'sql'"),
        (lambda: conn.raw_conn(read_only=1), TypeError, "argument 'read_only'"),
        (lambda: conn.set_vec_label_hwm(1, 1), TypeError, "argument 'table'"),
        (lambda: conn.set_vec_label_hwm("t", "1"), TypeError, "argument 'value'"),
        (lambda: conn.set_vec_label_hwm("t", -2 ** 63 - 1), OverflowError, None),
        (lambda: conn.col_index_ready(None), TypeError, "argument 'table'"),
        (lambda: conn.id_index_ready(None), TypeError, "argument 'table'"),
        (lambda: conn.adopt_built_indexes(None), TypeError, "argument 'snapshot'"),
        (lambda: conn.adopt_built_indexes([]), TypeError, "argument 'snapshot'"),
        (lambda: conn.cursor().execute(None), TypeError, "argument 'sql'"),
        (lambda: conn.cursor().fetchmany("2"), TypeError, "argument 'size'"),
        (lambda: conn.cursor().fetchmany(-1), OverflowError, None),
        (lambda: conn.cursor().fetchmany(), TypeError, "size"),
        (lambda: conn.raw_conn().execute(1), TypeError, "argument 'sql'"),
        (lambda: conn.raw_conn().col_index_ready(1), TypeError, "argument 'table'"),
        (lambda: conn.execute("SELECT * FROM t", 5), TypeError, None),
        (lambda: conn.execute("SELECT * FROM t WHERE a = :a", {1: 2}), TypeError, None),
        (lambda: conn.executemany("INSERT INTO t (a) VALUES (?)", 5), TypeError, None),
        (lambda: conn.executemany("INSERT INTO t (a) VALUES (?)", [5]), TypeError, None),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        if text:
            assert text in str(info.value)
    assert conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0


def test_closed_handles_raise_and_exemptions(db):
    c = Connection.open(db)
    c.execute("CREATE TABLE t (a TEXT)")
    cur, raw = c.cursor(), c.raw_conn()
    snap = c.export_built_indexes()
    c.close()
    assert c.close() is None
    closed_db = [
        lambda: c.execute("SELECT * FROM t"), lambda: c.executemany("SELECT * FROM t", []), c.cursor, c.share,
        c.raw_conn, c.commit, c.rollback, lambda: c.set_vec_label_hwm("t", 1), lambda: c.col_index_ready("t"),
        lambda: c.id_index_ready("t"), c.full_scan_count, c.reset_full_scan_count, c.cells_visited_count,
        c.reset_cells_visited_count, lambda: c.__exit__(None, None, None), c.export_built_indexes,
        c.try_export_built_indexes, lambda: c.adopt_built_indexes(snap), c.persist_col_indexes,
        c.publish_read_models,
    ]
    for call in closed_db:
        with pytest.raises(errors.ProgrammingError) as info:
            call()
        assert info.value.args == ("Cannot operate on a closed database.",)
    assert c.is_closed is True and c.in_transaction is False and c.__enter__() is c
    c.row_factory = tuple
    assert c.row_factory is tuple
    with pytest.raises(errors.ProgrammingError):
        with c:
            pass
    # The argument check comes before the closed check.
    with pytest.raises(TypeError):
        c.execute(1)
    with pytest.raises(TypeError, match="argument 'snapshot'"):
        c.adopt_built_indexes(raw)

    cur.close()
    raw.close()
    for call in [lambda: cur.execute("SELECT * FROM t"), lambda: cur.executemany("SELECT * FROM t", []),
                 lambda: raw.execute("SELECT * FROM t"), raw.refresh, lambda: raw.col_index_ready("t"),
                 lambda: raw.id_index_ready("t"), raw.cells_visited_count, raw.publish_read_models]:
        with pytest.raises(errors.ProgrammingError) as info:
            call()
        assert info.value.args == ("Cannot operate on a closed cursor.",)
    assert raw.commit() is None and raw.close() is None and cur.close() is None
    assert cur.fetchall() == [] and cur.description == () and cur.rowcount == -1 and cur.lastrowid is None
    with pytest.raises(TypeError, match="argument 'size'"):
        cur.fetchmany(1.5)


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Flt:
    def __float__(self):
        return 2.5


class BadIdx:
    def __index__(self):
        raise ValueError("no")

    def __float__(self):
        return 7.0


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


class MyDate(datetime.date):
    pass


BINDS = [
    (None, None), (True, 1), (False, 0), (1.0, 1.0), (MyFloat(1.5), 1.5), (5, 5), (MyInt(-3), -3),
    (2 ** 63 - 1, 2 ** 63 - 1), (-2 ** 63, -2 ** 63), (Idx(7), 7), (Flt(), 2.5), (BadIdx(), 7.0),
    ("x\u00e9", "x\u00e9"), (MyStr("s"), "s"), (b"\x00\xff", b"\x00\xff"), (MyBytes(b"ab"), b"ab"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc), "2024-01-02 03:04:05.000006+00:00"),
    (datetime.date(2024, 1, 2), "2024-01-02"), (MyDate(2024, 1, 2), "2024-01-02"),
]
REFUSED = [
    (2 ** 63, OverflowError, "Python int too large to convert to a 64-bit INTEGER"),
    (10 ** 400, OverflowError, "Python int too large to convert to a 64-bit INTEGER"),
    (Idx(-2 ** 63 - 1), OverflowError, "Python int too large to convert to a 64-bit INTEGER"),
    ("\ud800", RuntimeError, "unsupported bind parameter type: str"),
    (bytearray(b"a"), RuntimeError, "unsupported bind parameter type: bytearray"),
    (datetime.time(1, 2), RuntimeError, "unsupported bind parameter type: time"),
    (object(), RuntimeError, "unsupported bind parameter type: object"),
    (1j, RuntimeError, "unsupported bind parameter type: complex"),
]


def test_parameter_conversion(conn):
    conn.execute("CREATE TABLE p (a BLOB)")
    for value, stored in BINDS:
        conn.execute("DELETE FROM p")
        conn.execute("INSERT INTO p (a) VALUES (?)", [value])
        got = conn.execute("SELECT a FROM p").fetchone()[0]
        assert got == stored and type(got) is type(stored), value
        conn.execute("DELETE FROM p")
        conn.execute("INSERT INTO p (a) VALUES (:v)", {"v": value})
        assert conn.execute("SELECT a FROM p").fetchone()[0] == stored, value
    conn.execute("DELETE FROM p")
    for value, exc, text in REFUSED:
        for call in (lambda: conn.execute("INSERT INTO p (a) VALUES (?)", [value]),
                     lambda: conn.execute("INSERT INTO p (a) VALUES (:v)", {"v": value}),
                     lambda: conn.executemany("INSERT INTO p (a) VALUES (?)", [["ok"], [value]]),
                     lambda: conn.executemany("INSERT INTO p (a) VALUES (:v)", [{"v": "ok"}, {"v": value}])):
            with pytest.raises(exc) as info:
                call()
            assert info.value.args == (text,), value
    assert conn.execute("SELECT COUNT(*) FROM p").fetchone()[0] == 0


def test_parameter_shapes(conn):
    conn.execute("INSERT INTO t (a, b) VALUES (?, ?)", "xy")
    conn.execute("INSERT INTO t (a, b) VALUES (?, ?)", (v for v in ["g", 1.5]))
    conn.executemany("INSERT INTO t (a, b) VALUES (?, ?)", (("r", float(i)) for i in range(3)))
    conn.executemany("INSERT INTO t (a, b) VALUES (:a, :b)", [{"a": "m", "b": 9.0}, {"b": 8.0, "a": "n"}])
    assert conn.executemany("INSERT INTO t (a) VALUES (?)", []).rowcount == -1
    rows = [tuple(r) for r in conn.execute("SELECT a, b FROM t ORDER BY b")]
    assert rows == [("r", 0.0), ("r", 1.0), ("g", 1.5), ("r", 2.0), ("n", 8.0), ("m", 9.0), ("x", "y")]
    assert conn.execute("SELECT COUNT(*) FROM t", None).fetchone()[0] == 7
    assert conn.execute("SELECT COUNT(*) FROM t", {}).fetchone()[0] == 7


def test_row_subscription_and_errors(conn):
    conn.execute("INSERT INTO t (a, b) VALUES ('v', 2.5)")
    row = conn.execute("SELECT a, b, a AS A, b AS a FROM t").fetchone()
    assert type(row) is Row and len(row) == 4 and row.keys() == ["a", "b", "A", "a"]
    assert (row[0], row[-1], row[True], row["a"], row["A"], row[Idx(1)]) == ("v", 2.5, 2.5, "v", "v", 2.5)
    assert list(row) == ["v", 2.5, "v", 2.5]
    for key in (4, -5, 2 ** 62):
        with pytest.raises(IndexError) as info:
            row[key]
        assert info.value.args == ("row index out of range",)
    for key in ("B", "nope", ""):
        with pytest.raises(KeyError) as info:
            row[key]
        assert info.value.args == (key,)
    for key in (1.5, None, slice(0, 1), 2 ** 70, b"a"):
        with pytest.raises(TypeError) as info:
            row[key]
        assert info.value.args == ("row index must be an int or a column name",)


def test_fetch_members(conn):
    conn.executemany("INSERT INTO t (a) VALUES (?)", [[str(i)] for i in range(5)])
    cur = conn.execute("SELECT a FROM t ORDER BY a")
    assert cur.description == (("a", None, None, None, None, None, None),) and cur.rowcount == -1
    assert cur.fetchmany(0) == []
    assert [r[0] for r in cur.fetchmany(2)] == ["0", "1"]
    assert cur.fetchone()[0] == "2"
    assert [r[0] for r in cur.fetchmany(2 ** 64 - 1)] == ["3", "4"]
    assert cur.fetchone() is None and cur.fetchall() == [] and list(cur) == []
    cur = conn.execute("SELECT a FROM t")
    assert len(list(cur)) == 5 and cur.fetchone() is None and iter(cur) is cur
    ins = conn.execute("INSERT INTO t (a) VALUES ('z')")
    assert ins.description == () and ins.rowcount == 1
    c = conn.cursor()
    assert (c.description, c.rowcount, c.lastrowid, c.fetchall()) == ((), -1, None, [])
    assert c.execute("SELECT a FROM t WHERE a = ?", ["z"]) is c and c.fetchone()[0] == "z"
    with pytest.raises(errors.OperationalError):
        c.execute("SELECT nope FROM t")
    assert c.description == (("a", None, None, None, None, None, None),)
    c.execute("SELECT a FROM t WHERE a = 'z'")
    c.close()
    assert c.fetchone()[0] == "z"


def test_connection_members(conn):
    assert conn.__enter__() is conn
    conn.row_factory = dict
    s = conn.share()
    assert conn.row_factory is dict and s.row_factory is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del conn.row_factory
    conn.row_factory = None
    assert conn.row_factory is None
    with pytest.raises(ZeroDivisionError):
        with conn:
            conn.execute("BEGIN")
            conn.execute("INSERT INTO t (a) VALUES ('gone')")
            1 / 0
    assert conn.in_transaction is False
    with conn:
        conn.execute("BEGIN")
        conn.execute("INSERT INTO t (a) VALUES ('kept')")
        assert s.in_transaction is True
    assert [tuple(r) for r in s.execute("SELECT a FROM t")] == [("kept",)]
    assert conn.__exit__(ValueError, None, None) is False
    assert conn.commit() is None and conn.rollback() is None
    assert conn.col_index_ready("t") is False and conn.id_index_ready("nope") is False
    assert conn.reset_full_scan_count() is None and conn.full_scan_count() == 0
    conn.reset_cells_visited_count()
    assert isinstance(conn.cells_visited_count(), int)
    conn.set_vec_label_hwm("t", 5)
    s.close()


def test_raw_adapter_gate_and_commit(conn):
    raw = conn.raw_conn(True)
    with pytest.raises(errors.OperationalError) as info:
        raw.execute("INSERT INTO t (a) VALUES ('x')")
    assert info.value.args == ("attempt to write a readonly database",)
    q = raw.execute("PRAGMA query_only")
    assert q.description[0][0] == "query_only" and q.fetchone()[0] == 1
    cur = raw.execute("SELECT a FROM t")
    # The adapter's cursor passes the same gate, with the flag as it stands.
    for call in (lambda: cur.execute("INSERT INTO t (a) VALUES ('x')"),
                 lambda: cur.executemany("INSERT INTO t (a) VALUES (?)", [["x"]])):
        with pytest.raises(errors.OperationalError, match="attempt to write a readonly database"):
            call()
    # No statement lifts a read-only adapter; one made writable switches its
    # own flag.
    with pytest.raises(errors.OperationalError, match="attempt to write a readonly database"):
        raw.execute("PRAGMA query_only = 0")
    raw = conn.raw_conn(False)
    cur = raw.execute("SELECT a FROM t")
    assert raw.execute("PRAGMA query_only = 1").description == ()
    with pytest.raises(errors.OperationalError, match="attempt to write a readonly database"):
        cur.execute("INSERT INTO t (a) VALUES ('x')")
    assert raw.execute("PRAGMA query_only = 0").description == ()
    assert raw.execute("PRAGMA query_only").fetchone()[0] == 0
    cur.execute("INSERT INTO t (a) VALUES ('c')")
    raw.execute("INSERT INTO t (a) VALUES ('r')")
    assert conn.execute("PRAGMA query_only").fetchone()[0] == 0
    assert conn.raw_conn(True).execute("PRAGMA query_only").fetchone()[0] == 1
    # commit ends a transaction begun through the adapter; with none it does nothing.
    raw.execute("BEGIN")
    raw.execute("INSERT INTO t (a) VALUES ('b')")
    assert conn.in_transaction is True
    assert raw.commit() is None and conn.in_transaction is False and raw.commit() is None
    assert sorted(r[0] for r in conn.execute("SELECT a FROM t")) == ["b", "c", "r"]
    with pytest.raises(errors.OperationalError):
        raw.refresh()
    raw.row_factory = 3
    assert raw.row_factory == 3
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del raw.row_factory


def test_errors_keep_host_classes(conn, monkeypatch):
    conn.execute("CREATE TABLE u (k TEXT UNIQUE, n TEXT NOT NULL)")
    conn.execute("INSERT INTO u (k, n) VALUES ('a', 'x')")
    with pytest.raises(errors.IntegrityError) as info:
        conn.execute("INSERT INTO u (k, n) VALUES ('a', 'y')")
    assert len(info.value.args) == 1 and info.value.args[0].startswith("UNIQUE constraint failed: ")
    with pytest.raises(errors.OperationalError) as info:
        conn.execute("INSERT INTO u (k) VALUES ('b')")
    assert info.value.args[0].startswith("NOT NULL constraint failed: ")
    monkeypatch.delattr(errors, "IntegrityError")
    with pytest.raises(RuntimeError) as info:
        conn.execute("INSERT INTO u (k, n) VALUES ('a', 'y')")
    assert type(info.value) is RuntimeError and info.value.args[0].startswith("UNIQUE constraint failed: ")

    class Exploding(Exception):
        def __init__(self, *a):
            raise ValueError("boom")

    monkeypatch.setattr(errors, "OperationalError", Exploding)
    with pytest.raises(RuntimeError) as info:
        conn.execute("SELECT nope FROM u")
    assert type(info.value) is RuntimeError and len(info.value.args) == 1
