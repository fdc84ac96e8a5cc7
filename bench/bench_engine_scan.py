"""Statements a table scan answers, through the engine's Python face against
Python's sqlite3 in the same run on the same rows: `docs (id TEXT, kind
TEXT, score REAL, body TEXT)` with an index on kind (500 kinds) on both
sides, none on score.

Rows: ORDER BY score DESC LIMIT 10 at 100k rows and at 1M rows (a 1M ratio
below the 100k one means our time grows faster than sqlite3's), GROUP BY kind
with COUNT(*), and COUNT(*) WHERE score < ?; UPDATE docs SET score = ? of
every row, each statement committed on its own (autocommit on both sides).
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
    update = wanted(names, "scan", "engine_scan", "UPDATE")
    if not (scans or update):
        return
    tmp = tempfile.mkdtemp(prefix="bench_engine_scan_")
    try:
        if scans:
            yield from run(tmp)
        if update:
            yield from run_update(tmp)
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


UPDATE = "UPDATE docs SET score = ?"


def best_update(c, values):
    # Every statement rewrites every row and commits; the table keeps its
    # size, so the repeats run on the same rows.
    t = float("inf")
    for v in values:
        t0 = time.perf_counter()
        c.execute(UPDATE, [v])
        t = min(t, time.perf_counter() - t0)
    return t


def run_update(tmp):
    where = os.path.join(tmp, "update")
    os.makedirs(where)
    ours, ref = open_pair(where, 100_000)
    values = [0.5 + i / 8 for i in range(REPEATS)]
    yield Result("UPDATE docs SET score = ? + commit (100k rows)", best_update(ours, values), "sqlite3",
                 best_update(ref, values))
    same(ours, ref, "SELECT id, kind, score, body FROM docs", [])
    ours.close()
    ref.close()
