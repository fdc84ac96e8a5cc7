"""executemany INSERT through the Python API against Python's sqlite3 on the
same random batches: mixed Python types into every affinity, NULLs,
literals among the placeholders, primary and UNIQUE keys, OR IGNORE, OR
REPLACE, ON CONFLICT DO NOTHING / DO UPDATE, rows with the wrong number of
parameters and rows that fail part way through a batch, outside and inside
an explicit transaction. Table contents, rowcount, exception classes and
in_transaction must agree after every batch.

Intended differences, kept out of the generated batches or allowed for:
- outside a transaction a batch is one transaction that a failing row
  undoes whole (sqlite3 keeps the rows before it), so the reference runs it
  inside a savepoint; inside a transaction both keep the rows before it;
- a NOT NULL violation is OperationalError (sqlite3: IntegrityError);
- a row that DO UPDATE or REPLACE rewrites counts 0 (sqlite3: 1), so the
  reference counts only the rows it adds; REPLACE runs on a table with one
  keyset only (meeting a second keyset fails here instead of deleting);
- an explicit NULL for a column with a DEFAULT stores the DEFAULT: no NULL
  is written to such a column;
- a row key is not a rowid: contents are compared as sorted rows;
- a column without a declared type has TEXT affinity here (sqlite3: BLOB),
  so every column declares one.

Also wide rows: a 2,000-column table (sqlite3's largest) against sqlite3,
and a 3,000-column table against a model of what it must hold."""
import random
import sqlite3

import pytest

from oxa_mcp import errors
from oxa_mcp_native import engine

from ..support import printed_seed
from .support import db  # noqa: F401

TABLES = {
    # Every affinity; d and z take their DEFAULTs when omitted.
    "m": "CREATE TABLE m (i INTEGER, r REAL, t TEXT, n NUMERIC, x BLOB, d INTEGER DEFAULT 5, "
         "z TEXT NOT NULL DEFAULT 'zz')",
    "k": "CREATE TABLE k (id TEXT PRIMARY KEY, u INTEGER UNIQUE, v TEXT NOT NULL, w REAL)",
    "r": "CREATE TABLE r (id TEXT PRIMARY KEY, x TEXT, y INTEGER)",
    "v": "CREATE TABLE v (vec_label INTEGER PRIMARY KEY, x TEXT)",
}
CLASSES = {sqlite3.IntegrityError: (errors.IntegrityError, errors.OperationalError),
           sqlite3.OperationalError: (errors.OperationalError,),
           sqlite3.ProgrammingError: (errors.ProgrammingError,)}


def any_value(rnd):
    """Values whose conversion both sides agree on, in every class."""
    return rnd.choice([
        None, 0, 1, -7, 12, 2 ** 40, -(2 ** 62), 1.5, 2.0, -0.25, 0.0,
        "12", "-3", "3.5", "abc", "", "é", "text longer than fifteen bytes",
        b"", b"\x00a", True, False,
    ])


def m_statement(rnd):
    """(sql, row maker) for table m: a random column subset and order, some
    values written as literals."""
    cols = [c for c in "irtnxdz" if rnd.random() < 0.7] or ["i"]
    rnd.shuffle(cols)
    texts, makers = [], []
    for c in cols:
        if rnd.random() < 0.2:
            lit = rnd.choice(["7", "'lit'", "2.5", "NULL"] if c not in "dz" else ["7", "'lit'"])
            texts.append(lit)
            continue
        texts.append("?")
        if c in "dz":  # never NULL: the DEFAULT rule differs
            makers.append(lambda r: r.choice([1, "q", 2.5, "99"]))
        else:
            makers.append(any_value)
    sql = f"INSERT INTO m ({', '.join(cols)}) VALUES ({', '.join(texts)})"
    return sql, lambda r: [mk(r) for mk in makers]


def k_statement(rnd):
    """(sql, row maker, counts_rewrites) for the keyed tables."""
    key = lambda r: f"k{r.randrange(8)}"  # noqa: E731
    u = lambda r: r.choice([None, r.randrange(6)])  # noqa: E731
    v = lambda r: None if r.random() < 0.04 else r.choice(["a", "b", "c"])  # noqa: E731
    w = lambda r: r.choice([None, 1.5, 2, "3.25"])  # noqa: E731
    kind = rnd.randrange(6)
    if kind == 0:
        return "INSERT INTO k (id, u, v, w) VALUES (?, ?, ?, ?)", lambda r: [key(r), u(r), v(r), w(r)], False
    if kind == 1:
        return ("INSERT OR IGNORE INTO k (id, u, v) VALUES (?, ?, ?)",
                lambda r: [key(r), u(r), r.choice(["a", "b"])], False)
    if kind == 2:
        return ("INSERT INTO k (id, v, w) VALUES (?, ?, ?) ON CONFLICT (id) DO NOTHING",
                lambda r: [key(r), r.choice(["a", "b"]), w(r)], False)
    if kind == 3:
        sets = rnd.choice(["v = excluded.v", "w = excluded.w, v = 'up'", "w = ?", "u = excluded.u"])
        extra = 1 if "?" in sets else 0
        return (f"INSERT INTO k (id, u, v, w) VALUES (?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET {sets}",
                lambda r: [key(r), u(r), r.choice(["a", "b"]), w(r)] + [w(r)] * extra, True)
    if kind == 4:
        return ("INSERT OR REPLACE INTO r (id, x, y) VALUES (?, ?, ?)",
                lambda r: [key(r), r.choice(["p", "q", None]), r.choice([None, 1, "2"])], True)
    return "INSERT INTO r (id, x) VALUES (?, 'lit')", lambda r: [key(r)], False


def v_statement(rnd):
    if rnd.random() < 0.3:
        return "INSERT INTO v (vec_label, x) VALUES (?, ?)", lambda r: [r.randrange(1, 400), "e"], False
    return "INSERT INTO v (x) VALUES (?)", lambda r: [r.choice(["a", "b", None])], False


def contents(c, table):
    rows = c.execute(f"SELECT * FROM {table}").fetchall()
    return sorted((tuple((type(x).__name__, x) for x in r) for r in rows), key=repr)


def reference_batch(ref, sql, rows, counts_rewrites, table):
    """sqlite3 running the batch as the engine does; the rows it adds (not
    those a conflict clause rewrites) are the count."""
    outer = ref.in_transaction
    if not outer:
        ref.execute("SAVEPOINT batch")
    added = 0
    try:
        for row in rows:
            before = ref.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
            cur = ref.execute(sql, row)
            after = ref.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
            added += after - before if counts_rewrites else cur.rowcount
    except sqlite3.Error:
        if not outer:
            ref.execute("ROLLBACK TO batch")
            ref.execute("RELEASE batch")
        raise
    if not outer:
        ref.execute("RELEASE batch")
    return added


def outcome(fn):
    try:
        return ("ok", fn())
    except (sqlite3.Error, errors.DatabaseError) as e:
        return ("err", type(e), str(e))


def test_batches_against_sqlite(db):
    seed = printed_seed()
    rnd = random.Random(seed)
    ours = engine.Connection.open(db)
    ref = sqlite3.connect(":memory:", isolation_level=None)
    for sql in TABLES.values():
        ours.execute(sql)
        ref.execute(sql)
    for step in range(300):
        if rnd.random() < 0.1:
            word = "BEGIN" if not ref.in_transaction else rnd.choice(["COMMIT", "ROLLBACK"])
            ours.execute(word)
            ref.execute(word)
            continue
        pick = rnd.random()
        if pick < 0.4:
            sql, maker = m_statement(rnd)
            counts_rewrites, table = False, "m"
        elif pick < 0.85:
            sql, maker, counts_rewrites = k_statement(rnd)
            table = "r" if " r " in sql else "k"
        else:
            sql, maker, counts_rewrites = v_statement(rnd)
            table = "v"
        rows = [maker(rnd) for _ in range(rnd.choice([1, 2, 5, 20]))]
        if rnd.random() < 0.08:  # a row with one parameter too few or too many
            bad = rnd.randrange(len(rows))
            rows[bad] = rows[bad][:-1] if rnd.random() < 0.5 else rows[bad] + [1]
        if rnd.random() < 0.3:
            rows = [tuple(r) for r in rows]
        a = outcome(lambda: reference_batch(ref, sql, rows, counts_rewrites, table))
        b = outcome(lambda: ours.executemany(sql, rows).rowcount)
        where = (seed, step, sql, rows)
        assert a[0] == b[0], (where, a, b)
        if a[0] == "err":
            assert any(issubclass(b[1], c) for c in CLASSES.get(a[1], (a[1],))), (where, a, b)
        else:
            assert b[1] == a[1], (where, a, b)
        assert ours.in_transaction == ref.in_transaction, where
        for t in TABLES:
            assert contents(ours, t) == contents(ref, t), (where, t)
    if ref.in_transaction:
        ours.execute("COMMIT")
        ref.execute("COMMIT")
    ours.close()
    again = engine.Connection.open(db)
    for t in TABLES:
        assert contents(again, t) == contents(ref, t), (seed, t)
    again.close()


def test_batch_labels_and_failures(db):
    """The automatic label of each batch row, the last one reported; a
    failing row takes the whole batch with it outside a transaction and only
    itself inside one."""
    c = engine.Connection.open(db)
    c.execute(TABLES["v"])
    c.execute(TABLES["k"])
    cur = c.executemany("INSERT INTO v (x) VALUES (?)", [("a",), ("b",), ("c",)])
    assert (cur.rowcount, cur.lastrowid) == (3, 3)
    c.executemany("INSERT INTO v (vec_label, x) VALUES (?, ?)", [(10, "d")])
    assert c.executemany("INSERT INTO v (x) VALUES (?)", [("e",), ("f",)]).lastrowid == 12
    assert [tuple(r) for r in c.execute("SELECT vec_label, x FROM v")] == [
        (1, "a"), (2, "b"), (3, "c"), (10, "d"), (11, "e"), (12, "f")]

    rows = [("a", 1, "x"), ("b", 2, "y"), ("c", 1, "z"), ("d", 3, "w")]
    with pytest.raises(errors.IntegrityError, match="UNIQUE constraint failed: k.u"):
        c.executemany("INSERT INTO k (id, u, v) VALUES (?, ?, ?)", rows)
    assert c.execute("SELECT COUNT(*) FROM k").fetchone()[0] == 0
    assert not c.in_transaction
    c.execute("BEGIN")
    with pytest.raises(errors.IntegrityError, match="UNIQUE constraint failed: k.u"):
        c.executemany("INSERT INTO k (id, u, v) VALUES (?, ?, ?)", rows)
    assert c.in_transaction
    assert [r[0] for r in c.execute("SELECT id FROM k")] == ["a", "b"]
    c.execute("COMMIT")
    # The keys the rolled-back batch would have used are used again.
    c.executemany("INSERT INTO k (id, u, v) VALUES (?, ?, ?)", [("e", 5, "x"), ("f", None, "y")])
    assert [tuple(r) for r in c.execute("SELECT _rowkey, id FROM k")] == [(1, "a"), (2, "b"), (3, "e"), (4, "f")]
    c.close()


def wide_columns(n):
    types = ["INTEGER", "REAL", "TEXT", "BLOB"]
    return [(f"c{i}", types[i % 4]) for i in range(n)]


def wide_value(rnd, i):
    return rnd.choice([None, i, i + 0.5, f"t{i}", str(i), b"\x01" * (i % 3)])


def wide_schema(name, cols):
    return f"CREATE TABLE {name} (" + ", ".join(f"{c} {t}" for c, t in cols) + ")"


def test_wide_rows_against_sqlite(db):
    """2,000 columns, the most sqlite3 takes: the INSERT names them upper
    case and in a shuffled order; SELECT reads many of them by name."""
    seed = printed_seed()
    rnd = random.Random(seed)
    cols = wide_columns(2000)
    ours = engine.Connection.open(db)
    ref = sqlite3.connect(":memory:", isolation_level=None)
    for c in (ours, ref):
        c.execute(wide_schema("w", cols))
    order = list(range(len(cols)))
    rnd.shuffle(order)
    written = order[: rnd.randrange(1500, 2001)]
    sql = "INSERT INTO w (" + ", ".join(cols[i][0].upper() for i in written) + ") VALUES (" + \
          ", ".join("?" for _ in written) + ")"
    rows = [[wide_value(rnd, i) for i in written] for _ in range(5)]
    for c in (ours, ref):
        c.execute("BEGIN")
        c.executemany(sql, rows)
        c.execute(sql, rows[0])
        c.execute("COMMIT")
    picked = [cols[i][0] for i in rnd.sample(range(len(cols)), 40)]
    select = "SELECT " + ", ".join(p.upper() if k % 2 else p for k, p in enumerate(picked)) + " FROM w"
    for q in ("SELECT * FROM w", select, select + f" WHERE {picked[0]} IS NOT NULL OR {picked[1]} IS NULL"):
        got = sorted(tuple((type(x).__name__, x) for x in r) for r in ours.execute(q))
        want = sorted(tuple((type(x).__name__, x) for x in r) for r in ref.execute(q))
        assert got == want, (seed, q[:80])
    dup = wide_schema("d", cols[:1999] + [("C1500", "TEXT")])
    msgs = []
    for c in (ours, ref):
        with pytest.raises(Exception) as e:
            c.execute(dup)
        msgs.append(str(e.value))
    assert msgs[0] == msgs[1] == "duplicate column name: C1500"
    ours.close()


def test_wide_row_round_trip(db):
    """3,000 columns (past sqlite3's limit): every value lands in its own
    column, through one INSERT and through a batch, and survives a reopen."""
    cols = wide_columns(3000)
    c = engine.Connection.open(db)
    c.execute(wide_schema("w", cols))
    rnd = random.Random(3000)
    order = list(range(len(cols)))
    rnd.shuffle(order)
    names = ", ".join(cols[i][0] if i % 2 else cols[i][0].upper() for i in order)
    sql = f"INSERT INTO w ({names}) VALUES ({', '.join('?' for _ in order)})"
    # Values of each column's own class, which its affinity keeps as given.
    def value(i, row):
        t = cols[i][1]
        return None if (i + row) % 7 == 0 else i * 10 + row if t == "INTEGER" else i + row / 4 \
            if t == "REAL" else f"v{i}.{row}" if t == "TEXT" else bytes([i % 256, row])
    rows = [[value(i, row) for i in order] for row in range(4)]
    c.execute(sql, rows[0])
    assert c.executemany(sql, rows[1:]).rowcount == 3
    want = [tuple(value(i, row) for i in range(len(cols))) for row in range(4)]
    assert [tuple(r) for r in c.execute("SELECT * FROM w")] == want
    c.close()
    c = engine.Connection.open(db)
    assert [tuple(r) for r in c.execute("SELECT * FROM w")] == want
    assert [tuple(r) for r in c.execute("SELECT C2999, c0, C1234 FROM w WHERE c4 = ?", [41])] == [
        (want[1][2999], want[1][0], want[1][1234])]
    with pytest.raises(errors.OperationalError, match="no such column: nope"):
        c.execute(f"INSERT INTO w ({names}, nope) VALUES ({', '.join('?' for _ in order)}, 1)", rows[0] + [1])
    c.close()
