"""A seeded random walk of writes and indexed reads, run on the engine and on
Python's sqlite3 side by side. The table keeps text ids (repeated or a
PRIMARY KEY), a UNIQUE key, and columns with and without indexes holding
mixed value classes (1, 1.0, 2.5, texts, NULL), so that the id index, the
column-index probe, the ordered walk, top-k and MIN/MAX paths all have to
agree with a full scan after every kind of change, rollbacks included.

Texts that read as numbers are left out: there the engine compares by value
on purpose (see the .test files). Ties are read without the tied column or
in a fixed order, since their order is not part of the answer; for the
same reason MIN, MAX and ORDER BY answers compare 1 and 1.0 as equal (which
of two tied rows gives the value is not part of the answer either)."""
import random
import sqlite3

import pytest

from oxa_mcp_native import engine

from ..support import printed_seed
from .support import db, outcome  # noqa: F401

READS = [
    ("SELECT id, k, c, v FROM t WHERE c = ?", "c"), ("SELECT id FROM t WHERE v = ?", "v"),
    ("SELECT id FROM t WHERE v IN (?, ?)", "vv"), ("SELECT id FROM t WHERE c IN (?, ?) OR v = ?", "ccv"),
    ("SELECT id, c FROM t WHERE id = ?", "i"), ("SELECT id FROM t WHERE id IN (?, ?)", "ii"),
    ("SELECT id, c, v FROM t WHERE id = ? LIMIT 5", "i"), ("SELECT id FROM t WHERE k = ?", "k"),
]
ORDERED = [
    "SELECT c FROM t ORDER BY c LIMIT 2", "SELECT c FROM t ORDER BY c DESC LIMIT 3",
    "SELECT v FROM t ORDER BY v DESC LIMIT 2", "SELECT c FROM t WHERE c > 1 ORDER BY c LIMIT 2",
    "SELECT MIN(v) FROM t", "SELECT MAX(c) FROM t", "SELECT MAX(v) FROM t WHERE v < 'b'",
    "SELECT COUNT(*) FROM t", "SELECT COUNT(*) FROM t WHERE c > 1", "SELECT MIN(c) FROM t WHERE c >= 3",
]
WRITES = [
    ("INSERT INTO t (id, k, c, v) VALUES (?, ?, ?, ?)", "ikcv"),
    ("UPDATE t SET c = ? WHERE id = ?", "ci"), ("UPDATE t SET v = ? WHERE c = ?", "vc"),
    ("UPDATE t SET k = ? WHERE id = ?", "ki"), ("UPDATE t SET id = ? WHERE v = ?", "iv"),
    ("DELETE FROM t WHERE c = ?", "c"), ("DELETE FROM t WHERE id = ?", "i"), ("DELETE FROM t WHERE v = ?", "v"),
]


def loose(rows):
    return [tuple(float(x) if isinstance(x, int) else x for x in row) for row in rows]


@pytest.mark.parametrize("keyed", [True, False], ids=["pk", "repeated-ids"])
def test_index_paths_agree_with_sqlite(db, keyed):
    seed = printed_seed()
    rnd = random.Random(seed)
    ours = engine.Connection.open(db)
    ref = sqlite3.connect(":memory:", isolation_level=None)
    schema = ["CREATE TABLE t (id TEXT PRIMARY KEY, k TEXT UNIQUE, c INTEGER, v BLOB)" if keyed
              else "CREATE TABLE t (id TEXT, k TEXT, c INTEGER, v BLOB)"]
    schema += [f"CREATE INDEX t{col} ON t ({col})" for col in "cv" if rnd.random() < 0.7]
    for sql in schema:
        ours.execute(sql)
        ref.execute(sql)
    draw = {"i": lambda: rnd.choice("abcdefgh"), "k": lambda: rnd.choice([None, "k1", "k2", "k3", "k4"]),
            "c": lambda: rnd.choice([None, 0, 1, 2, 3, 5, 8]),
            "v": lambda: rnd.choice([None, 1, 1.0, 2, 2.5, "a", "b", "zz", 0.0])}
    for step in range(200):
        op = rnd.randrange(10)
        if op < 4:
            sql, kinds = rnd.choice(WRITES)
        elif op == 4:
            sql, kinds = rnd.choice(["BEGIN", "COMMIT", "ROLLBACK"]), ""
        elif op < 8:
            sql, kinds = rnd.choice(READS)
        else:
            sql, kinds = rnd.choice(ORDERED), ""
        params = [draw[x]() for x in kinds]
        a, b = outcome(ours, sql, params), outcome(ref, sql, params)
        where = (seed, step, sql, params)
        # The error classes differ only for NOT NULL, which the table lacks.
        assert a[0] == b[0] and (a[0] == "ok" or a[1] == b[1]), (where, a, b)
        if a[0] == "ok" and sql.startswith("SELECT"):
            if sql in ORDERED:
                assert loose(a[1]) == loose(b[1]), (where, a, b)
            elif "LIMIT" in sql:
                assert a[1] == b[1], (where, a, b)
            else:
                assert sorted(map(repr, a[1])) == sorted(map(repr, b[1])), (where, a, b)
        elif a[0] == "ok" and sql[0] in "UD":
            assert a[2] == b[2], (where, a, b)
        assert ours.in_transaction == ref.in_transaction, where
    ours.close()
