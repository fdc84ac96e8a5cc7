"""Statements a table scan answers, through the engine's Python face against
Python's sqlite3 in the same run on the same rows: `docs (id TEXT, kind
TEXT, score REAL, body TEXT)` with an index on kind (500 kinds) on both
sides, none on score.

Rows: ORDER BY score DESC LIMIT 10 at 100k rows and at 1M rows (a 1M ratio
below the 100k one means our time grows faster than sqlite3's), GROUP BY kind
with COUNT(*), and COUNT(*) WHERE score < ?.

DELETE rows: DELETE FROM docs (no WHERE) and DELETE of the rows with
score < 0.5 (about half, scattered over the whole table), each statement
and its commit timed on freshly loaded rows on both sides.
"""
import os
import random
import shutil
import sqlite3
import tempfile
import time

from harness import Result, wanted

SCHEMA = "CREATE TABLE docs (id TEXT, kind TEXT, score REAL, body TEXT)"
INDEX = "CREATE INDEX docs_kind ON docs (kind)"
INSERT = "INSERT INTO docs (id, kind, score, body) VALUES (?, ?, ?, ?)"
KINDS = 500
REPEATS = 3

TOP = "SELECT id, score FROM docs ORDER BY score DESC LIMIT 10"
GROUP = "SELECT kind, COUNT(*) FROM docs GROUP BY kind"
COUNT = "SELECT COUNT(*) FROM docs WHERE score < ?"


def rows_of(n, seed):
    r = random.Random(seed)
    return [(f"doc{i:08d}", f"kind{r.randrange(KINDS)}", r.random(), f"body of document {i} " + "x" * r.randrange(40))
            for i in range(n)]


def open_pair(tmp, n):
    from oxa_mcp_native import engine
    rows = rows_of(n, n)
    ours = engine.Connection.open(os.path.join(tmp, f"ours{n}.db"))
    ref = sqlite3.connect(os.path.join(tmp, f"ref{n}.db"), isolation_level=None)
    for c in (ours, ref):
        c.execute(SCHEMA)
        c.execute(INDEX)
    ours.executemany(INSERT, rows)
    ref.execute("BEGIN")
    ref.executemany(INSERT, rows)
    ref.execute("COMMIT")
    return ours, ref


def best(c, sql, params, calls):
    t = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        for _ in range(calls):
            c.execute(sql, params).fetchall()
        t = min(t, time.perf_counter() - t0)
    return t / calls


def same(ours, ref, sql, params):
    got = [tuple(r) for r in ours.execute(sql, params).fetchall()]
    want = ref.execute(sql, params).fetchall()
    assert sorted(got) == sorted(want), sql


def benchmarks(names):
    scans = wanted(names, "scan", "engine_scan", "ORDER BY", "GROUP BY", "COUNT")
    deletes = wanted(names, "scan", "engine_scan", "DELETE")
    if not (scans or deletes):
        return
    tmp = tempfile.mkdtemp(prefix="bench_engine_scan_")
    try:
        if scans:
            yield from run(tmp)
        if deletes:
            yield from run_deletes(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run(tmp):
    ours, ref = open_pair(tmp, 100_000)
    for sql, params in ((TOP, []), (GROUP, []), (COUNT, [0.25])):
        same(ours, ref, sql, params)
    yield Result("ORDER BY score DESC LIMIT 10 (100k rows)", best(ours, TOP, [], 10), "sqlite3", best(ref, TOP, [], 10))
    yield Result(f"GROUP BY kind, {KINDS} groups (100k rows)", best(ours, GROUP, [], 5), "sqlite3",
                 best(ref, GROUP, [], 5))
    yield Result("COUNT(*) WHERE score < ?, no index (100k rows)", best(ours, COUNT, [0.25], 10), "sqlite3",
                 best(ref, COUNT, [0.25], 10))
    ours.close()
    ref.close()

    ours, ref = open_pair(tmp, 1_000_000)
    same(ours, ref, TOP, [])
    yield Result("ORDER BY score DESC LIMIT 10 (1M rows)", best(ours, TOP, [], 3), "sqlite3", best(ref, TOP, [], 3))
    ours.close()
    ref.close()


# ---------------------------------------------------------------- DELETE

DELETE_ALL = "DELETE FROM docs"
DELETE_HALF = "DELETE FROM docs WHERE score < 0.5"


def loaded(tmp, side, n, tag):
    """A fresh database of one side (synchronous FULL on sqlite3's, our
    durable default) holding the docs rows, under a name of its own."""
    from oxa_mcp_native import engine
    path = os.path.join(tmp, f"del_{side}_{tag}.db")
    for suffix in ("", "-journal", "-wal", "-shm", ".journal", ".sidecar"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    if side == "ours":
        c = engine.Connection.open(path)
    else:
        c = sqlite3.connect(path, isolation_level=None)
        c.execute("PRAGMA synchronous=FULL")
    c.execute(SCHEMA)
    c.execute(INDEX)
    rows = rows_of(n, n)
    if side == "ours":
        c.executemany(INSERT, rows)
    else:
        c.execute("BEGIN")
        c.executemany(INSERT, rows)
        c.execute("COMMIT")
    return c


def timed_delete(tmp, side, n, sql, tag):
    """Time of `sql` and its commit on freshly loaded rows, and what is left."""
    c = loaded(tmp, side, n, tag)
    t0 = time.perf_counter()
    c.execute(sql)
    c.commit()
    t = time.perf_counter() - t0
    left = sorted(tuple(r) for r in c.execute("SELECT id, kind, score, body FROM docs").fetchall())
    c.close()
    return t, left


def run_deletes(tmp):
    n = 100_000
    for label, sql, tag in (("DELETE all + commit (100k rows)", DELETE_ALL, "all"),
                            ("DELETE half + commit (100k rows)", DELETE_HALF, "half")):
        best = {"ours": float("inf"), "ref": float("inf")}
        for _ in range(REPEATS):
            left = {}
            for side in ("ours", "ref"):
                t, left[side] = timed_delete(tmp, side, n, sql, tag)
                best[side] = min(best[side], t)
            assert left["ours"] == left["ref"], sql
        yield Result(label, best["ours"], "sqlite3", best["ref"])
