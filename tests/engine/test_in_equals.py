"""x IN (v1, ..., vn) must keep exactly the rows x = v1 OR ... OR x = vn
keeps, and x NOT IN (...) exactly those NOT (x = v1 OR ...) keeps, NULLs
included. A seeded random walk over tables whose columns have every affinity
(and none), holding values of every class that read alike ('007', 7, 7.0,
'7', x'07', NULL, ...), with and without column indexes, asks both forms on
SELECT, COUNT(*), UPDATE and DELETE, with the items written inline or bound.

The engine is checked against itself on every statement. Against Python's
sqlite3 it is checked where sqlite3 and the engine agree on the OR of "=":
there they must agree on IN too. (They do not always agree on "=": the
engine compares a number written in the statement with a stored text as
the number's text, sqlite3 converts by the column's affinity; and a column
without a type has TEXT affinity here, none there.) A literal tested against
columns, 7 IN (x, y), is compared with the engine alone: sqlite3 itself
answers it differently from 7 = x OR 7 = y."""
import random
import sqlite3

from oxa_mcp_native import engine

from ..support import printed_seed
from .support import db, outcome  # noqa: F401

# name, declared type; "id" is served by the id index, the others by column
# indexes where declared.
COLUMNS = [("id", "TEXT"), ("s", "TEXT"), ("i", "INTEGER"), ("r", "REAL"), ("n", "NUMERIC"), ("b", "BLOB"),
           ("u", "")]
NAMES = [c for c, _ in COLUMNS]
# Values that compare alike across classes, and some that do not.
POOL = [None, 7, 7.0, "7", "007", "07", "+7", "7.0", " 7", b"\x07", b"7", 0, 0.0, "0", "", b"", 8, "8", 7.5,
        "7.5", "abc", "ABC"]
# Written only as parameters: the lexer has no minus sign.
BOUND_ONLY = [-0.0, -7, "-7"]
# (value, may be written inline)
ITEMS = [(v, True) for v in POOL] + [(v, False) for v in BOUND_ONLY]
TEXTS = [(v, True) for v in POOL if isinstance(v, str)]


def literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, bytes):
        return "X'" + v.hex() + "'"
    if isinstance(v, str):
        return "'" + v + "'"
    return repr(v)


def schema(rnd, table):
    cols = ", ".join(f"{c} {t}".strip() for c, t in COLUMNS)
    out = [f"CREATE TABLE {table} (k INTEGER, {cols}, tag INTEGER)"]
    out += [f"CREATE INDEX {table}_{c} ON {table} ({c})" for c in NAMES if rnd.random() < 0.5]
    return out


class Walk:
    def __init__(self, seed, path):
        self.seed = seed
        self.rnd = random.Random(seed)
        self.ours = engine.Connection.open(path)
        self.ref = sqlite3.connect(":memory:", isolation_level=None)
        self.next_key = 0
        self.against_sqlite = 0

    def both(self, sql, params=()):
        a, b = outcome(self.ours, sql, list(params)), outcome(self.ref, sql, list(params))
        assert a[0] == b[0] == "ok", (self.seed, sql, params, a, b)

    def item(self, params, pool=ITEMS):
        """One value as the SQL for it, inline or as "?" (then appended to
        params)."""
        v, inline = self.rnd.choice(pool)
        if not inline or self.rnd.random() < 0.4:
            params.append(v)
            return "?"
        return literal(v)

    def predicate(self):
        """(IN form, OR form, params, compared with sqlite3): the same
        items, in the same order, so one parameter list serves both."""
        rnd, params = self.rnd, []
        negated = rnd.random() < 0.3
        if rnd.random() < 0.15:
            # A literal against columns; the OR form repeats it.
            probe = self.item(params)
            cols = rnd.sample(NAMES, rnd.randint(1, 3))
            in_form = f"{probe} IN ({', '.join(cols)})"
            or_form = " OR ".join(f"{probe} = {c}" for c in cols)
            in_params, or_params = params, params * len(cols)
            vs_sqlite = False
        else:
            col = rnd.choice(NAMES)
            if rnd.random() < 0.1:
                # Long lists of texts are answered through a set.
                items = [self.item(params, TEXTS) for _ in range(rnd.randint(16, 20))]
            else:
                items = [self.item(params) for _ in range(rnd.randint(1, 4))]
            in_form = f"{col} IN ({', '.join(items)})"
            or_form = " OR ".join(f"{col} = {x}" for x in items)
            in_params = or_params = params
            vs_sqlite = True
        if negated:
            in_form = in_form.replace(" IN (", " NOT IN (", 1)
            or_form = f"NOT ({or_form})"
        else:
            or_form = f"({or_form})"
        if rnd.random() < 0.3:
            # Another term: the access paths take one side of an AND, and
            # serve an OR only when both sides are servable.
            join = rnd.choice(["AND", "OR"])
            other = rnd.choice(NAMES)
            extra = []
            term = f"{other} = {self.item(extra)}"
            in_form, or_form = f"{in_form} {join} {term}", f"{or_form} {join} {term}"
            in_params, or_params = in_params + extra, or_params + extra
        return in_form, or_form, in_params, or_params, vs_sqlite

    def row(self):
        self.next_key += 1
        return [self.next_key] + [self.rnd.choice(POOL + BOUND_ONLY) for _ in NAMES]

    def insert(self):
        values = self.row()
        marks = ", ".join("?" * (len(NAMES) + 1))
        for table in ("t_in", "t_or"):
            self.both(f"INSERT INTO {table} (k, {', '.join(NAMES)}) VALUES ({marks})", values)

    def ask(self, conn, sql, params):
        got = outcome(conn, sql, params)
        assert got[0] == "ok", (self.seed, sql, params, got)
        return got

    def keys(self, conn, table):
        return [r[0] for r in self.ask(conn, f"SELECT k FROM {table} ORDER BY k", [])[1]]

    def contents(self, conn, table):
        return self.ask(conn, f"SELECT * FROM {table} ORDER BY k", [])[1]

    def check_read(self, template, forms):
        in_form, or_form, in_params, or_params, vs_sqlite = forms
        q_in, q_or = template.format(where=in_form), template.format(where=or_form)
        ours_in, ours_or = self.ask(self.ours, q_in, in_params), self.ask(self.ours, q_or, or_params)
        where = (self.seed, q_in, in_params, q_or, or_params)
        assert ours_in[1] == ours_or[1], where
        if vs_sqlite:
            lite_in, lite_or = self.ask(self.ref, q_in, in_params), self.ask(self.ref, q_or, or_params)
            if lite_or[1] == ours_or[1]:
                self.against_sqlite += 1
                assert ours_in[1] == lite_in[1], (where, lite_in)

    def changed(self, conn, statement, table, params, tag):
        """The keys a statement changed (UPDATE sets the tag, DELETE removes
        rows) and its rowcount."""
        before = self.keys(conn, table)
        got = self.ask(conn, statement.format(table=table), params)
        if statement.startswith("UPDATE"):
            rows = self.ask(conn, f"SELECT k FROM {table} WHERE tag = ? ORDER BY k", [tag])[1]
            return [r[0] for r in rows], got[2]
        after = set(self.keys(conn, table))
        return [k for k in before if k not in after], got[2]

    def check_write(self, step, forms):
        in_form, or_form, in_params, or_params, vs_sqlite = forms
        if self.rnd.random() < 0.5:
            col, value = self.rnd.choice(NAMES), self.rnd.choice(POOL + BOUND_ONLY)
            text = "UPDATE {table} SET tag = ?, " + col + " = ? WHERE {where}"
            head = [step, value]
        else:
            text, head = "DELETE FROM {table} WHERE {where}", []
        s_in, s_or = text.replace("{where}", in_form), text.replace("{where}", or_form)
        results = {}
        for name, conn in (("ours", self.ours), ("lite", self.ref)):
            # sqlite3 answers a literal IN columns unlike its OR: there it
            # runs the OR form on both tables, which keeps them alike.
            s, p = (s_in, in_params) if name == "ours" or vs_sqlite else (s_or, or_params)
            results[name] = (self.changed(conn, s, "t_in", head + p, step),
                             self.changed(conn, s_or, "t_or", head + or_params, step))
        where = (self.seed, step, s_in, head + in_params, s_or, head + or_params)
        (ours_in, ours_or), (lite_in, lite_or) = results["ours"], results["lite"]
        assert ours_in == ours_or, where
        assert self.contents(self.ours, "t_in") == self.contents(self.ours, "t_or"), where
        if vs_sqlite and lite_or == ours_or:
            self.against_sqlite += 1
            assert ours_in == lite_in, (where, lite_in)
        # Each side's tables stay alike, so the next statement starts even.
        assert self.contents(self.ref, "t_in") == self.contents(self.ref, "t_or"), where


def test_in_keeps_the_rows_of_or_equals(db):
    seed = printed_seed()
    w = Walk(seed, db)
    for rnd_round in range(12):
        for table in ("t_in", "t_or"):
            w.both(f"DROP TABLE IF EXISTS {table}")
        for table_sql in schema(w.rnd, "t_in"):
            for table in ("t_in", "t_or"):
                w.both(table_sql.replace("t_in", table))
        for _ in range(w.rnd.randint(8, 24)):
            w.insert()
        for step in range(60):
            op = w.rnd.randrange(10)
            forms = w.predicate()
            if op < 3:
                w.check_read("SELECT k FROM t_in WHERE {where} ORDER BY k", forms)
            elif op == 3:
                w.check_read("SELECT k, COALESCE(i, 0) AS z FROM t_in WHERE {where} ORDER BY k", forms)
            elif op < 6:
                w.check_read("SELECT COUNT(*) FROM t_in WHERE {where}", forms)
            elif op < 9:
                w.check_write(step, forms)
            else:
                w.insert()
    print("compared with sqlite3:", w.against_sqlite)
    # The reference must have taken part, or the walk proves nothing against it.
    assert w.against_sqlite > 0, seed
    w.ours.close()
