"""Scans against Python's sqlite3 on random tables: ORDER BY with LIMIT and
OFFSET, filtered COUNT(*), SUM, MIN and MAX, GROUP BY and filtered plain
SELECTs, with ties, NULLs and mixed types. No index is created, so every
statement is answered by a table scan.

Rows tied on every ORDER BY key come in row order on our side; sqlite3
leaves their order open, so its statement adds rowid as a last key. Values
are compared with their Python types, so 2 and 2.0 differ. The WHERE
filters compare a column with values of its own kind only: a text column
opposite a number compares as text here and as a number in sqlite3."""
import math
import random
import sqlite3

from oxa_mcp_native import engine

from ..support import printed_seed
from .support import db  # noqa: F401

SCHEMA = "CREATE TABLE t (a BLOB, b INTEGER, c TEXT, d REAL, e TEXT)"
COLUMNS = "abcde"


def typed(rows):
    return [tuple((type(v).__name__, v) for v in r) for r in rows]


def random_value(rnd, column):
    """Small domains, so that keys tie often; NULL in every column."""
    if rnd.random() < 0.15:
        return None
    if column == "a":  # every class, and integers equal to reals
        return rnd.choice([rnd.randrange(-3, 4), rnd.randrange(-3, 4) + rnd.choice([0.0, 0.5]),
                           rnd.choice(["", "a", "B", "ab", "é", "zz"]), rnd.choice([b"", b"\x00", b"\x01", b"a"])])
    if column == "b":
        return rnd.randrange(-5, 6)
    if column == "c":
        return rnd.choice(["x", "y", "yy", "Y", "", "longer text than fifteen bytes"])
    if column == "d":
        return rnd.choice([0.0, -0.0, 1.5, -2.25, 3.0, 1e300])
    return "body %d" % rnd.randrange(1000)


def random_where(rnd):
    """(SQL text, parameters), or None for no WHERE."""
    return rnd.choice([
        None,
        ("b < ?", [rnd.randrange(-6, 7)]),
        ("b >= ? AND c <> ?", [rnd.randrange(-6, 7), rnd.choice(["x", "y"])]),
        ("c = ? OR b IS NULL", [rnd.choice(["x", "y", "Y"])]),
        ("d > ?", [rnd.choice([-1.0, 0.0, 1.5])]),
        ("c IN ('x', 'yy') AND d IS NOT NULL", []),
        ("b IS NULL", []),
        ("NOT (b = ?)", [rnd.randrange(-5, 6)]),
    ])


def fill(rnd, ours, ref):
    rows = [tuple(random_value(rnd, c) for c in COLUMNS) for _ in range(rnd.choice([0, 1, 5, 30, 300]))]
    insert = "INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)"
    for c in (ours, ref):
        c.execute(SCHEMA)
        c.executemany(insert, rows)
        # Gaps in the row keys, and rows rewritten in place.
        c.execute("DELETE FROM t WHERE e = ?", ["body 7"])
        c.execute("UPDATE t SET b = ? WHERE e = ?", [2, "body 8"])
    return len(rows)


def window(rnd, n):
    """LIMIT and OFFSET as text and parameters: zero, negative, and beyond
    the table included; OFFSET may be absent."""
    limit = rnd.choice([0, 1, 2, 3, 10, n, n + 5, -1])
    offset = rnd.choice([None, 0, 1, 3, n, n + 2, -2])
    if offset is None:
        return " LIMIT ?", [limit], limit, offset
    return " LIMIT ? OFFSET ?", [limit, offset], limit, offset


def test_scans_against_sqlite(db):
    seed = printed_seed()
    rnd = random.Random(seed)
    for table in range(12):
        path = f"{db}.{table}"
        ours = engine.Connection.open(path)
        ref = sqlite3.connect(":memory:")
        n = fill(rnd, ours, ref)
        for _ in range(60):
            where = random_where(rnd)
            clause, params = ("", []) if where is None else (" WHERE " + where[0], list(where[1]))
            shape = rnd.randrange(5)
            if shape == 0:
                keys = [f"{rnd.choice(COLUMNS)}{rnd.choice(['', ' ASC', ' DESC'])}"
                        for _ in range(rnd.choice([1, 2]))]
                select = rnd.choice(["*", "e, a", "a, b, c, d, e", "d"])
                tail, more, limit, offset = window(rnd, n)
                sql = f"SELECT {select} FROM t{clause} ORDER BY {', '.join(keys)}"
                got = typed(ours.execute(sql + tail, params + more).fetchall())
                want = typed(ref.execute(f"{sql}, rowid{tail}", params + more).fetchall())
                assert got == want, (seed, sql + tail, params + more)
                # The first rows of the whole sort, ties included.
                every = typed(ours.execute(sql, params).fetchall())
                start = max(offset or 0, 0)
                assert got == (every[start:start + limit] if limit >= 0 else every[start:]), (seed, sql + tail)
            elif shape == 1:
                sql = f"SELECT COUNT(*) FROM t{clause}"
                got = typed(ours.execute(sql, params).fetchall())
                assert got == typed(ref.execute(sql, params).fetchall()), (seed, sql, params)
            elif shape == 2:
                column = rnd.choice("bce")
                sql = f"SELECT {column}, COUNT(*) FROM t{clause} GROUP BY {column}"
                got = typed(ours.execute(sql, params).fetchall())
                want = typed(ref.execute(f"{sql} ORDER BY {column}", params).fetchall())
                assert got == want, (seed, sql, params)
            elif shape == 3:
                item = rnd.choice(["SUM(b)", "MIN(b)", "MAX(b)", "MIN(c)", "MAX(c)", "MIN(d)", "MAX(d)", "SUM(d)"])
                order = rnd.choice(["", " ORDER BY c"])
                sql = f"SELECT {item} FROM t{clause}{order}"
                got = typed(ours.execute(sql, params).fetchall())
                want = typed(ref.execute(sql, params).fetchall())
                if item == "SUM(d)" and got[0][0][0] == want[0][0][0] == "float":
                    # Compensated sums on both sides; the last bits may differ.
                    assert math.isclose(got[0][0][1], want[0][0][1], rel_tol=1e-12), (seed, sql, params)
                else:
                    assert got == want, (seed, sql, params)
            else:
                sql = f"SELECT e, c, b FROM t{clause}"
                got = typed(ours.execute(sql, params).fetchall())
                want = typed(ref.execute(f"{sql} ORDER BY rowid", params).fetchall())
                assert got == want, (seed, sql, params)
        ours.close()
        ref.close()


def test_group_identity_against_a_model(db):
    """GROUP BY tells values apart by exact identity (1 and 1.0, 0.0 and
    -0.0 are two groups each, every NaN one group), orders groups by the
    value order (a NaN below every other number) and keeps groups that
    compare equal in the order their first rows came. sqlite3 merges such
    groups, so a model in Python is the reference here."""
    seed = printed_seed()
    rnd = random.Random(seed)
    pool = [None, 0, 1, 2, -3, 1.0, 0.0, -0.0, 2.5, float("nan"), float("inf"), "", "a", "B", "ab",
            b"", b"a", b"\x00", 10 ** 18, float(10 ** 18)]
    values = [rnd.choice(pool) for _ in range(rnd.randrange(1, 400))]
    ours = engine.Connection.open(db)
    ours.execute("CREATE TABLE g (x BLOB, n INTEGER)")
    ours.executemany("INSERT INTO g (x, n) VALUES (?, ?)", [(v, i) for i, v in enumerate(values)])

    def identity(v):
        return (type(v).__name__, repr(v))

    def order(v):
        if v is None:
            return (0, 0, 0)
        if isinstance(v, (int, float)):
            if v != v:
                return (1, 0, 0)  # NaN below every other number
            return (1, 1, v)
        return (2, v, 0) if isinstance(v, str) else (3, v, 0)

    firsts, counts = {}, {}
    for v in values:
        firsts.setdefault(identity(v), v)
        counts[identity(v)] = counts.get(identity(v), 0) + 1
    # dicts keep first-met order; sorted() is stable.
    want = [(identity(v), counts[k]) for k, v in sorted(firsts.items(), key=lambda kv: order(kv[1]))]
    got = [(identity(r[0]), r[1]) for r in ours.execute("SELECT x, COUNT(*) FROM g GROUP BY x").fetchall()]
    assert got == want, seed
    ours.close()


# Values of the indexed column: every class and NULL, none that another
# class reads as equal (no integral reals, no texts that read as numbers), so
# that sqlite3 groups and compares them as the engine does.
KINDS = [None, -2, 0, 3, 7, 0.5, -1.25, 2.5, "k0", "k1", "K1", "", "é", "zz", b"", b"\x00", b"k1"]
# Probed values the table never holds, besides the pool's own.
ABSENT = ["nope", 99, 1.75, b"\x01", "k"]


def test_indexed_lookups_and_groups_against_sqlite(db):
    """Statements the column index on kind (and the id index) answer, and
    GROUP BY over that column, against sqlite3 holding the same index, while
    rows are added, deleted and have their kind changed between statements,
    so the engine's indexes are built early and kept current after. A column
    added later reads NULL in the rows stored before it."""
    seed = printed_seed()
    rnd = random.Random(seed)
    for table in range(6):
        ours = engine.Connection.open(f"{db}.{table}")
        ref = sqlite3.connect(":memory:", isolation_level=None)
        both = (ours, ref)
        for c in both:
            c.execute("CREATE TABLE docs (id TEXT, kind BLOB, score REAL, body TEXT)")
            c.execute("CREATE INDEX docs_kind ON docs (kind)")
        next_id = 0
        group_columns = ["kind"]

        def add(count):
            nonlocal next_id
            rows = []
            for _ in range(count):
                rows.append((f"d{next_id}", rnd.choice(KINDS), rnd.random(), "b" * rnd.randrange(30)))
                next_id += 1
            for c in both:
                c.executemany("INSERT INTO docs (id, kind, score, body) VALUES (?, ?, ?, ?)", rows)

        def change():
            victim = [f"d{rnd.randrange(max(next_id, 1))}"]
            value = rnd.choice(KINDS)
            step = rnd.randrange(4)
            for c in both:
                if step == 0:
                    c.execute("DELETE FROM docs WHERE id = ?", victim)
                elif step == 1:
                    c.execute("UPDATE docs SET kind = ? WHERE id = ?", [value] + victim)
                elif step == 2:
                    c.execute("DELETE FROM docs WHERE kind = ?", [value])
            if step == 3:
                add(rnd.randrange(1, 20))

        add(rnd.choice([0, 1, 40, 300]))
        if table % 2:
            # Rows stored before the column was added hold no value for it.
            for c in both:
                c.execute("ALTER TABLE docs ADD COLUMN tag BLOB")
                c.execute("UPDATE docs SET tag = kind WHERE score < 0.3")
            group_columns.append("tag")
            add(rnd.randrange(20))
        for step in range(80):
            if step % 4 == 3:
                change()
            kind = rnd.choice(KINDS + ABSENT)
            other = rnd.choice(KINDS + ABSENT)
            shape = rnd.randrange(8)
            if shape == 0:
                column = rnd.choice(group_columns)
                sql = f"SELECT {column}, COUNT(*) FROM docs GROUP BY {column}"
                got = typed(ours.execute(sql).fetchall())
                want = typed(ref.execute(f"{sql} ORDER BY {column}").fetchall())
            elif shape == 1:
                sql, params = "SELECT COUNT(*) FROM docs WHERE kind = ?", [kind]
                got, want = typed(ours.execute(sql, params).fetchall()), typed(ref.execute(sql, params).fetchall())
            elif shape == 2:
                sql, params = "SELECT COUNT(*) FROM docs WHERE kind IN (?, ?) AND score < ?", [kind, other, 0.6]
                got, want = typed(ours.execute(sql, params).fetchall()), typed(ref.execute(sql, params).fetchall())
            elif shape == 3:
                sql, params = "SELECT id, score FROM docs WHERE kind = ?", [kind]
                got = typed(ours.execute(sql, params).fetchall())
                want = typed(ref.execute(sql + " ORDER BY rowid", params).fetchall())
            elif shape == 4:
                sql = "SELECT * FROM docs WHERE kind = ? OR kind = ?"
                tail, more = rnd.choice([("", []), (" LIMIT ?", [2]), (" LIMIT ? OFFSET ?", [3, 1])])
                params = [kind, other] + more
                got = typed(ours.execute(sql + tail, params).fetchall())
                want = typed(ref.execute(sql + " ORDER BY rowid" + tail, params).fetchall())
            elif shape == 5:
                sql, params = "SELECT id, kind FROM docs WHERE kind = ? ORDER BY score DESC LIMIT 3", [kind]
                got, want = typed(ours.execute(sql, params).fetchall()), typed(ref.execute(sql, params).fetchall())
            elif shape == 6:
                # Ranges meet numbers with a text bound only: a number
                # against a stored text compares as text here.
                bound = rnd.choice(["", "k", "k1", "zz"])
                sql, params = "SELECT body, kind FROM docs WHERE kind > ? AND score >= ?", [bound, 0.2]
                got = typed(ours.execute(sql, params).fetchall())
                want = typed(ref.execute(sql + " ORDER BY rowid", params).fetchall())
            else:
                ids = [f"d{rnd.randrange(max(next_id, 1))}" for _ in range(2)]
                sql = rnd.choice(["SELECT kind, id FROM docs WHERE id = ?",
                                  "SELECT score FROM docs WHERE id IN (?, ?)"])
                params = ids[:sql.count("?")]
                got = typed(ours.execute(sql, params).fetchall())
                want = typed(ref.execute(sql + " ORDER BY rowid", params).fetchall())
            assert got == want, (seed, table, step, sql)
        ours.close()
        ref.close()
