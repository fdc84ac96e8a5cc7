"""Statements a table scan answers, through the engine's Python face against
Python's sqlite3 in the same run on the same rows: `docs (id TEXT, kind
TEXT, score REAL, body TEXT)` with an index on kind (500 kinds) on both
sides, none on score.

Rows: ORDER BY score DESC LIMIT 10 at 100k rows and at 1M rows (a 1M ratio
below the 100k one means our time grows faster than sqlite3's), GROUP BY kind
with COUNT(*), COUNT(*) WHERE score < ?, and 2,000 lookups of one kind each,
its rows and its count, which go through the index on kind.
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


KIND_ROWS = "SELECT id, score FROM docs WHERE kind = ?"
KIND_COUNT = "SELECT COUNT(*) FROM docs WHERE kind = ?"
KIND_LOOKUPS = 2_000


def kind_lookups_once(c):
    for i in range(KIND_LOOKUPS):
        params = [f"kind{i % KINDS}"]
        c.execute(KIND_ROWS, params).fetchall()
        c.execute(KIND_COUNT, params).fetchall()


def kind_lookups(ours, ref):
    """The rows of one kind and their count, 2,000 times over the kinds."""
    for kind in ("kind0", "kind499", "no such kind"):
        same(ours, ref, KIND_ROWS, [kind])
        same(ours, ref, KIND_COUNT, [kind])

    def timed(c):
        t = float("inf")
        for _ in range(REPEATS):
            t0 = time.perf_counter()
            kind_lookups_once(c)
            t = min(t, time.perf_counter() - t0)
        return t

    return Result("2k × (SELECT id, score WHERE kind = ? + COUNT(*) WHERE kind = ?)", timed(ours),
                  "sqlite3", timed(ref))


def benchmarks(names):
    if not wanted(names, "scan", "engine_scan", "ORDER BY", "GROUP BY", "COUNT", "kind = ?"):
        return
    tmp = tempfile.mkdtemp(prefix="bench_engine_scan_")
    try:
        yield from run(tmp)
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
    yield kind_lookups(ours, ref)
    ours.close()
    ref.close()

    ours, ref = open_pair(tmp, 1_000_000)
    same(ours, ref, TOP, [])
    yield Result("ORDER BY score DESC LIMIT 10 (1M rows)", best(ours, TOP, [], 3), "sqlite3", best(ref, TOP, [], 3))
    ours.close()
    ref.close()
