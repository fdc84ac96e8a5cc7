"""A seeded random walk of statement calls through the Python API, run on
the engine and on Python's sqlite3 side by side, comparing rows, rowcount,
description, in_transaction and exception classes.

Intended differences: rows are engine Rows (compared as tuples); a result
without columns has the description () where sqlite3 gives None; a NOT NULL
violation is OperationalError (sqlite3: IntegrityError); lastrowid is not
compared; an empty executemany batch has rowcount -1; an executemany outside
a transaction is one transaction that a failing row undoes whole (sqlite3
keeps the rows before it), so the reference runs it inside a savepoint; a DO
UPDATE that rewrites its row reports rowcount 0; OR IGNORE does not skip a
NOT NULL violation (the walk asserts the error). sqlite3 runs in autocommit
mode so BEGIN is explicit in both."""
import random
import sqlite3

from oxa_mcp import errors
from oxa_mcp_native import engine

from ..support import printed_seed
from .support import db  # noqa: F401

SCHEMA = "CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT UNIQUE, n INTEGER NOT NULL, r REAL)"
CLASSES = {sqlite3.IntegrityError: (errors.IntegrityError, errors.OperationalError),
           sqlite3.OperationalError: (errors.OperationalError,),
           sqlite3.ProgrammingError: (errors.ProgrammingError,)}


def outcome(fn):
    try:
        return ("ok", fn())
    except (sqlite3.Error, errors.DatabaseError) as e:
        return ("err", type(e), str(e))


def atomic_batch(ref, sql, rows):
    """sqlite3's executemany as the engine runs it: outside a transaction
    the batch is one transaction that a failing row undoes whole."""
    if ref.in_transaction:
        return ref.executemany(sql, rows)
    ref.execute("SAVEPOINT batch")
    try:
        cur = ref.executemany(sql, rows)
    except sqlite3.Error:
        ref.execute("ROLLBACK TO batch")
        ref.execute("RELEASE batch")
        raise
    ref.execute("RELEASE batch")
    return cur


def same_error(ref, got):
    return any(issubclass(got, c) for c in CLASSES.get(ref, (ref,)))


def test_random_walk_against_sqlite(db):
    seed = printed_seed()
    rnd = random.Random(seed)
    ours = engine.Connection.open(db)
    ref = sqlite3.connect(":memory:", isolation_level=None)
    for c in (ours, ref):
        c.execute(SCHEMA)
    handles = [ours, ours.share(), ours.raw_conn()]

    def key():
        return f"k{rnd.randrange(30)}"

    def value():
        return rnd.choice([None, rnd.randrange(-5, 50)])

    for step in range(400):
        h = rnd.choice(handles)
        op = rnd.randrange(16)
        if op in (3, 15) and isinstance(h, engine.RawConn):
            op = 8
        expect_count = None
        if op <= 2:
            sql, params = "INSERT INTO t (k, n, r) VALUES (?, ?, ?)", [key(), value(), rnd.random()]
            if rnd.random() < 0.3:
                sql, params = "INSERT INTO t (k, n, r) VALUES (:k, :n, :r)", dict(zip("knr", params))
            a = outcome(lambda: ref.execute(sql, params))
            b = outcome(lambda: h.execute(sql, params))
        elif op == 3:
            named = rnd.random() < 0.5
            rows = [[key(), value(), None] for _ in range(rnd.randrange(4))]
            if named:
                sql, rows = "INSERT INTO t (k, n, r) VALUES (:k, :n, :r)", [dict(zip("knr", r)) for r in rows]
            else:
                sql = "INSERT INTO t (k, n, r) VALUES (?, ?, ?)"
            a = outcome(lambda: atomic_batch(ref, sql, rows))
            b = outcome(lambda: h.executemany(sql, rows))
        elif op == 4:
            sql, params = "UPDATE t SET n = ? WHERE k = ?", [value(), key()]
            a = outcome(lambda: ref.execute(sql, params))
            b = outcome(lambda: h.execute(sql, params))
        elif op == 5:
            sql, params = "DELETE FROM t WHERE n > ?", [rnd.randrange(60)]
            a = outcome(lambda: ref.execute(sql, params))
            b = outcome(lambda: h.execute(sql, params))
        elif op == 6:
            word = rnd.choice(["BEGIN", "COMMIT", "ROLLBACK"])
            a = outcome(lambda: ref.execute(word))
            b = outcome(lambda: h.execute(word))
        elif op == 7:
            which = rnd.choice(["commit", "rollback"])
            if ref.in_transaction:
                getattr(ref, which)()
            if isinstance(h, engine.RawConn):
                h.commit() if which == "commit" else ours.rollback()
            else:
                getattr(h, which)()
            continue
        elif op in (10, 11, 12, 13):
            sql, params = {
                # A rewritten key meets the other rows and the rows the statement also rewrites.
                10: ("UPDATE t SET k = ? WHERE n = ?", [key(), rnd.randrange(-5, 50)]),
                11: ("INSERT OR IGNORE INTO t (k, n, r) VALUES (?, ?, ?)", [key(), value(), None]),
                12: ("INSERT INTO t (k, n, r) VALUES (?, ?, ?) ON CONFLICT(k) DO UPDATE SET n = excluded.n",
                     [key(), value(), rnd.random()]),
                13: ("DELETE FROM t WHERE k IN (?, ?)", [key(), key()]),
            }[op]
            if op == 11 and params[1] is None:
                # OR IGNORE skips a row that a UNIQUE key refuses, not one that NOT NULL refuses.
                assert outcome(lambda: ref.execute(sql, params))[0] == "ok"
                b = outcome(lambda: h.execute(sql, params))
                assert b[0] == "err" and b[1] is errors.OperationalError, (seed, step, b)
                assert b[2] == "NOT NULL constraint failed: t.n"
                assert ours.in_transaction == ref.in_transaction, (seed, step)
                continue
            if op == 12:
                # A DO UPDATE that rewrites its row counts no row changed.
                owned = ref.execute("SELECT 1 FROM t WHERE k = ?", [params[0]]).fetchone() is not None
                expect_count = 0 if owned else 1
            a = outcome(lambda: ref.execute(sql, params))
            b = outcome(lambda: h.execute(sql, params))
        elif op == 15:
            sql, params = "INSERT INTO t (k, n, r) VALUES (?, ?, ?)", [key(), value(), None]

            def in_block(c):
                with c:
                    return c.execute(sql, params)
            a = outcome(lambda: in_block(ref))
            b = outcome(lambda: in_block(h))
        elif op == 14:
            sql, hi = "SELECT COUNT(*) FROM t WHERE n < ?", rnd.randrange(50)
            a = outcome(lambda: ref.execute(sql, [hi]))
            b = outcome(lambda: h.execute(sql, [hi]))
            if a[0] == b[0] == "ok":
                assert [tuple(r) for r in b[1]] == a[1].fetchall(), (seed, step)
                assert b[1].description == a[1].description, (seed, step)
        else:
            sql = "SELECT k, n, r FROM t WHERE n >= ? ORDER BY k"
            lo = rnd.randrange(40)
            a = outcome(lambda: ref.execute(sql, [lo]))
            b = outcome(lambda: h.execute(sql, [lo]))
            if a[0] == b[0] == "ok":
                size = rnd.randrange(4)
                ra = a[1].fetchmany(size) + a[1].fetchall()
                rb = [tuple(r) for r in b[1].fetchmany(size) + b[1].fetchall()]
                assert rb == ra, (seed, step)
                assert b[1].description == a[1].description, (seed, step)
        assert a[0] == b[0], (seed, step, sql, a, b, str(b[1]) if b[0] == 'err' else None)
        if a[0] == "err":
            assert same_error(a[1], b[1]), (seed, step, a, b)
        elif op < 8 or op >= 10 and op != 14:
            # An empty batch runs nothing: rowcount -1 (sqlite3: 0).
            empty = op == 3 and not rows
            want = -1 if empty else a[1].rowcount if expect_count is None else expect_count
            assert b[1].rowcount == want, (seed, step, sql)
            assert b[1].description in ((), None) and a[1].description is None
        assert ours.in_transaction == ref.in_transaction, (seed, step)
    if ref.in_transaction:
        ref.rollback()
    # The last cursor holds the connection too; the file frees with its last holder.
    a = b = None
    ours.close()
    handles[1].close()
    handles[2].close()
    again = engine.Connection.open(db)
    got = sorted(tuple(r) for r in again.execute("SELECT k, n, r FROM t"))
    assert got == sorted(ref.execute("SELECT k, n, r FROM t").fetchall()), seed
    again.close()
