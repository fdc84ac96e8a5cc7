"""The engine's Python face end to end against Python's sqlite3, in the same
run on the same disk: the same schema (`t (id TEXT PRIMARY KEY, a INTEGER,
b TEXT, c REAL)` with an index on `a`), sqlite3 with synchronous=FULL.

Rows: a bulk insert of 100k rows through `executemany` (one call, one
transaction on both sides); point SELECT by `id` in a Python loop; `fetchall`
of all 100k rows; indexed queries on `a` (`=`, `IN`, a range, `ORDER BY ...
LIMIT`, `COUNT(*)`), each in a loop. Every statement goes through the
public `execute` call with parameters, as an application would write it.
"""
import os
import random
import shutil
import sqlite3
import tempfile
import time

from harness import Result

ROWS = 100_000
POINTS = 20_000
REPEATS = 3
SCHEMA = "CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT, c REAL)"
INDEX = "CREATE INDEX t_a ON t (a)"
INSERT = "INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)"
DISTINCT_A = 10_000  # about ten rows per value of a

# (label, SQL, calls per timing, parameter maker)
QUERIES = [
    ("indexed a = ?", "SELECT id, a, b, c FROM t WHERE a = ?", 5000, lambda r: [r.randrange(DISTINCT_A)]),
    ("indexed a IN (?, ?, ?)", "SELECT id, a, b, c FROM t WHERE a IN (?, ?, ?)", 2000,
     lambda r: [r.randrange(DISTINCT_A) for _ in range(3)]),
    ("indexed range, 5 values of a", "SELECT id, a, b, c FROM t WHERE a >= ? AND a < ?", 2000,
     lambda r: (lambda lo: [lo, lo + 5])(r.randrange(DISTINCT_A - 5))),
    ("ORDER BY a LIMIT 10 from a", "SELECT id, a, b, c FROM t WHERE a >= ? ORDER BY a LIMIT 10", 2000,
     lambda r: [r.randrange(DISTINCT_A)]),
    ("COUNT(*) WHERE a = ?", "SELECT COUNT(*) FROM t WHERE a = ?", 2000, lambda r: [r.randrange(DISTINCT_A)]),
    ("COUNT(*)", "SELECT COUNT(*) FROM t", 5000, lambda r: []),
]


def wanted(names, label):
    return not names or any(n in "engine_py " + label for n in names)


def rows_of(seed):
    r = random.Random(seed)
    return [(f"id{i:07d}", r.randrange(DISTINCT_A), f"name {i}", r.random()) for i in range(ROWS)]


def fresh(path):
    for suffix in ("", "-wal", "-shm", "-journal", ".journal", ".sidecar"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)


def open_ours(tmp):
    from oxa_mcp_native import engine
    path = os.path.join(tmp, "ours.db")
    fresh(path)
    c = engine.Connection.open(path)
    c.execute(SCHEMA)
    c.execute(INDEX)
    return c


def open_sqlite(tmp):
    path = os.path.join(tmp, "ref.db")
    fresh(path)
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA synchronous=FULL")
    c.execute(SCHEMA)
    c.execute(INDEX)
    return c


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def bulk(c, rows):
    # sqlite3 in autocommit runs executemany row by row; one transaction
    # around it is what our batch is.
    if isinstance(c, sqlite3.Connection):
        c.execute("BEGIN")
        c.executemany(INSERT, rows)
        c.execute("COMMIT")
    else:
        c.executemany(INSERT, rows)


def benchmarks(names):
    tmp = tempfile.mkdtemp(prefix="bench_engine_py_")
    try:
        yield from run(names, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run(names, tmp):
    rows = rows_of(1)
    if wanted(names, "bulk insert executemany"):
        best = {}
        for side, opener in (("ours", open_ours), ("ref", open_sqlite)):
            times = []
            for _ in range(REPEATS):
                c = opener(tmp)
                times.append(timed(lambda: bulk(c, rows)))
                c.close()
            best[side] = min(times)
        yield Result(f"bulk insert executemany ({ROWS} rows)", best["ours"], "sqlite3", best["ref"])

    ours, ref = open_ours(tmp), open_sqlite(tmp)
    bulk(ours, rows)
    bulk(ref, rows)
    # Warm both sides (our indexes build on first use; SQLite's page cache).
    for c in (ours, ref):
        c.execute("SELECT * FROM t WHERE id = ?", ["id0000001"]).fetchall()
        c.execute("SELECT * FROM t WHERE a = ?", [1]).fetchall()
        c.execute("SELECT * FROM t WHERE a >= ? ORDER BY a LIMIT 10", [1]).fetchall()
        c.execute("SELECT * FROM t").fetchall()

    def loop(c, sql, params):
        ex = c.execute
        for p in params:
            ex(sql, p).fetchall()

    def compare(label, fn):
        a = min(timed(lambda: fn(ours)) for _ in range(REPEATS))
        b = min(timed(lambda: fn(ref)) for _ in range(REPEATS))
        return Result(label, a, "sqlite3", b)

    if wanted(names, "point SELECT by id"):
        r = random.Random(2)
        ids = [[f"id{r.randrange(ROWS):07d}"] for _ in range(POINTS)]
        yield compare(f"point SELECT by id x{POINTS}", lambda c: loop(c, "SELECT id, a, b, c FROM t WHERE id = ?", ids))
    if wanted(names, "fetchall"):
        yield compare(f"fetchall of {ROWS} rows", lambda c: c.execute("SELECT id, a, b, c FROM t").fetchall())
    for label, sql, calls, make in QUERIES:
        if not wanted(names, label):
            continue
        r = random.Random(3)
        params = [make(r) for _ in range(calls)]
        # Same answers on both sides, or the timing means nothing.
        for p in params[:20]:
            got = [tuple(x) for x in ours.execute(sql, p).fetchall()]
            want = ref.execute(sql, p).fetchall()
            assert sorted(got) == sorted(want), (sql, p)
        yield compare(f"{label} x{calls}", lambda c: loop(c, sql, params))
    ours.close()
    ref.close()
