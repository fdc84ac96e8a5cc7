"""DELETE without a WHERE against Python's sqlite3: a seeded walk loads rows,
empties the table (in autocommit, inside transactions kept or rolled back),
fills it again, deletes some rows by a WHERE, reopens the database, and
compares every answer with sqlite3's, the index-served queries included.
After each reopen the store checker must find nothing."""
import random
import sqlite3

from oxa_mcp_native import engine

from ..support import printed_seed
from .support import db, store_findings  # noqa: F401

SCHEMA = "CREATE TABLE docs (id TEXT, kind TEXT, score REAL, body TEXT)"
INDEX = "CREATE INDEX docs_kind ON docs (kind)"
OTHER = "CREATE TABLE keep (id TEXT, n INTEGER)"
INSERT = "INSERT INTO docs (id, kind, score, body) VALUES (?, ?, ?, ?)"
QUERIES = [
    ("SELECT id, kind, score, body FROM docs", lambda r: []),
    ("SELECT COUNT(*) FROM docs", lambda r: []),
    ("SELECT id FROM docs WHERE kind = ?", lambda r: [f"kind{r.randrange(9)}"]),
    ("SELECT id, score FROM docs ORDER BY score DESC LIMIT 5", lambda r: []),
    ("SELECT body FROM docs WHERE id = ?", lambda r: [f"doc{r.randrange(400)}"]),
    ("SELECT kind, COUNT(*) FROM docs GROUP BY kind", lambda r: []),
    ("SELECT id, n FROM keep", lambda r: []),
]


def rows(r, n, start):
    out = []
    for i in range(start, start + n):
        # Now and then a body long enough to spill out of its leaf.
        body = f"body {i} " + ("y" * 9000 if r.random() < 0.02 else "x" * r.randrange(60))
        out.append((f"doc{r.randrange(400)}", f"kind{r.randrange(9)}", r.random(), body))
    return out


def answers(c, r):
    out = []
    for sql, params in QUERIES:
        got = [tuple(x) for x in c.execute(sql, params(r)).fetchall()]
        out.append((sql, sorted(got, key=repr)))
    return out


def test_delete_all_then_fill_again_matches_sqlite(db):
    seed = printed_seed()
    rnd = random.Random(seed)
    ours = engine.Connection.open(db)
    ref = sqlite3.connect(":memory:", isolation_level=None)
    for c in (ours, ref):
        for sql in (SCHEMA, INDEX, OTHER):
            c.execute(sql)
        c.executemany("INSERT INTO keep (id, n) VALUES (?, ?)", [(f"k{i}", i) for i in range(30)])
    start = 0

    def fill(n):
        nonlocal start
        batch = rows(rnd, n, start)
        start += n
        ours.executemany(INSERT, batch)
        if ref.in_transaction:
            ref.executemany(INSERT, batch)
            return
        ref.execute("BEGIN")
        ref.executemany(INSERT, batch)
        ref.execute("COMMIT")

    def same(step):
        r1, r2 = random.Random(step), random.Random(step)
        assert answers(ours, r1) == answers(ref, r2), f"step {step}"

    for step in range(24):
        fill(rnd.choice([0, 1, 50, 700, 2500]))
        # Build the indexes the queries use, so the DELETE keeps them current.
        same(step)
        how = rnd.randrange(4)
        if how == 0:
            counts = [c.execute("DELETE FROM docs").rowcount for c in (ours, ref)]
        elif how == 1:
            for c in (ours, ref):
                c.execute("BEGIN")
            counts = [c.execute("DELETE FROM docs").rowcount for c in (ours, ref)]
            same(step)
            for c in (ours, ref):
                c.execute("COMMIT")
        elif how == 2:
            for c in (ours, ref):
                c.execute("BEGIN")
            counts = [c.execute("DELETE FROM docs").rowcount for c in (ours, ref)]
            fill(rnd.randrange(30))
            for c in (ours, ref):
                c.execute("ROLLBACK")
        else:
            cut = rnd.random()
            counts = [c.execute("DELETE FROM docs WHERE score < ?", [cut]).rowcount for c in (ours, ref)]
        assert counts[0] == counts[1], f"step {step}: rowcount {counts}"
        same(step)
        if rnd.random() < 0.4:
            fill(rnd.randrange(300))
        if rnd.random() < 0.5:
            ours.close()
            assert store_findings(db) == [], f"step {step}"
            ours = engine.Connection.open(db)
            same(step)
    ours.close()
    assert store_findings(db) == []
    ref.close()
