"""Statements a table scan answers, through the engine's Python face against
Python's sqlite3 in the same run on the same rows: `docs (id TEXT, kind
TEXT, score REAL, body TEXT)` with an index on kind (500 kinds) on both
sides, none on score.

Rows: ORDER BY score DESC LIMIT 10 at 100k rows and at 1M rows (a 1M ratio
below the 100k one means our time grows faster than sqlite3's), GROUP BY kind
with COUNT(*), COUNT(*) WHERE score < ?, and 2,000 lookups of one kind each,
its rows and its count, which go through the index on kind.

Writes (see inserts()): executemany INSERT of 100k rows into fresh tables in
one transaction, and one INSERT of a 1,000- and a 4,000-column row with its
commit. Both sides sync every commit (our default; sqlite3's rollback
journal with synchronous=FULL).

UPDATE docs SET score = ? of every row, each statement committed on its own
(autocommit on both sides).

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
    for words, section in SECTIONS:
        if wanted(names, "scan", "engine_scan", *words):
            tmp = tempfile.mkdtemp(prefix="bench_engine_scan_")
            try:
                yield from section(tmp)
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


# ------------------------------------------------------------------ INSERT

SQLITE_MAX_COLUMNS = 2000


def fresh_pair(tmp, name):
    """Our connection and sqlite3's (autocommit) on new files."""
    from oxa_mcp_native import engine
    ours = engine.Connection.open(os.path.join(tmp, f"ours_{name}.db"))
    ref = sqlite3.connect(os.path.join(tmp, f"ref_{name}.db"), isolation_level=None)
    return ours, ref


def batch_insert_times(tmp, rows):
    """Best time of executemany INSERT of `rows` into new tables (the docs
    shape, its kind index built), one transaction; ours then sqlite3's."""
    best_ours = best_ref = float("inf")
    for r in range(REPEATS):
        ours, ref = fresh_pair(tmp, f"batch{r}")
        for c in (ours, ref):
            c.execute(SCHEMA)
            c.execute(INDEX)
        t0 = time.perf_counter()
        ours.executemany(INSERT, rows)
        best_ours = min(best_ours, time.perf_counter() - t0)
        t0 = time.perf_counter()
        ref.execute("BEGIN")
        ref.executemany(INSERT, rows)
        ref.execute("COMMIT")
        best_ref = min(best_ref, time.perf_counter() - t0)
        assert ours.execute("SELECT COUNT(*) FROM docs").fetchone()[0] == len(rows)
        ours.close()
        ref.close()
    return best_ours, best_ref


def wide_row(columns):
    """Names, declared types and values of a row of `columns` columns."""
    types = ("INTEGER", "REAL", "TEXT")
    return ([f"c{i}" for i in range(columns)], [types[i % 3] for i in range(columns)],
            [(i, i + 0.5, f"value {i}")[i % 3] for i in range(columns)])


def create_and_insert(table, names, types):
    create = f"CREATE TABLE {table} (" + ", ".join(f"{n} {t}" for n, t in zip(names, types)) + ")"
    insert = f"INSERT INTO {table} ({', '.join(names)}) VALUES ({', '.join('?' for _ in names)})"
    return create, insert


def wide_insert_times(tmp, columns, repeats=5):
    """Best time of one INSERT of a `columns`-column row and its commit into
    a table just created. sqlite3 takes at most 2,000 columns a table: past
    that it writes the same values as one row in each of several tables, in
    one transaction."""
    names, types, values = wide_row(columns)
    create, insert = create_and_insert("w", names, types)
    step = SQLITE_MAX_COLUMNS
    parts = [(create_and_insert(f"w{k}", names[a:a + step], types[a:a + step]), values[a:a + step])
             for k, a in enumerate(range(0, columns, step))]
    best_ours = best_ref = float("inf")
    for r in range(repeats):
        ours, ref = fresh_pair(tmp, f"wide{columns}_{r}")
        ours.execute(create)
        t0 = time.perf_counter()
        ours.execute(insert, values)
        best_ours = min(best_ours, time.perf_counter() - t0)
        for (part_create, _), _ in parts:
            ref.execute(part_create)
        t0 = time.perf_counter()
        if len(parts) > 1:
            ref.execute("BEGIN")
        for (_, part_insert), part_values in parts:
            ref.execute(part_insert, part_values)
        if len(parts) > 1:
            ref.execute("COMMIT")
        best_ref = min(best_ref, time.perf_counter() - t0)
        assert [tuple(row) for row in ours.execute("SELECT * FROM w")] == [tuple(values)]
        ours.close()
        ref.close()
    return best_ours, best_ref


def inserts(tmp):
    rows = rows_of(100_000, 7)
    ours_s, ref_s = batch_insert_times(tmp, rows)
    yield Result("executemany INSERT of 100k rows, one transaction", ours_s, "sqlite3", ref_s)
    for columns, label in ((1000, "1,000"), (4000, "4,000")):
        ours_s, ref_s = wide_insert_times(tmp, columns)
        reference = "sqlite3" if columns <= SQLITE_MAX_COLUMNS else "sqlite3, 2 tables"
        yield Result(f"INSERT one row of {label} columns", ours_s, reference, ref_s)


# ------------------------------------------------------------------ UPDATE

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


# The rows by the words that pick them (besides the group's own names).
SECTIONS = (
    (("ORDER BY", "GROUP BY", "COUNT", "kind = ?"), run),
    (("INSERT", "executemany"), inserts),
    (("UPDATE",), run_update),
    (("DELETE",), run_deletes),
)
