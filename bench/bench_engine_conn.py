"""The engine connection against Python's sqlite3 in the same run, on the same
disk: opening a file (schema replay of 10 and 200 tables with indexes, and of
a long history of ALTER TABLE statements) and running a first query; reopening
the same file; autocommitted single-row INSERTs in rollback-journal and
write-ahead mode (sqlite3 with synchronous=FULL, journal_mode DELETE and WAL);
and a read-only connection moving to the newest snapshot after one small
commit (sqlite3: a new read transaction on an open connection after the same
commit by another connection). Ratios are sqlite3's time over ours."""
import os
import shutil
import sqlite3
import tempfile

from harness import Result, best_of

N_INSERTS = 100
HISTORY = 300  # ALTER TABLE ADD COLUMN statements in the long history


def wanted(names, label):
    return not names or any(n in "engine_conn " + label for n in names)


def remove(path):
    for suffix in ("", "-wal", "-shm", "-journal", ".journal", ".colidx"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)


def schema(tables):
    out = []
    for i in range(tables):
        out.append(f"CREATE TABLE t{i} (id INTEGER PRIMARY KEY, a TEXT, b INTEGER, c REAL)")
        out.append(f"CREATE INDEX t{i}_a ON t{i} (a)")
        out.append(f"CREATE INDEX t{i}_b ON t{i} (b)")
    return out


def history():
    out = ["CREATE TABLE h (id INTEGER PRIMARY KEY, c0 TEXT)"]
    out += [f"ALTER TABLE h ADD COLUMN c{i} TEXT" for i in range(1, HISTORY)]
    return out


FIRST_QUERY = {"schema": "SELECT COUNT(*) FROM t0", "history": "SELECT COUNT(*) FROM h"}


class Ours:
    name = "engine"

    def __init__(self):
        from oxa_mcp_native import engine
        self.engine = engine

    def build(self, path, statements):
        c = self.engine.Connection.open(path)
        c.execute("BEGIN")
        for s in statements:
            c.execute(s)
        c.execute("COMMIT")
        c.close()

    def open_query(self, path, sql):
        c = self.engine.Connection.open(path)
        c.execute(sql).fetchall()
        c.close()

    def insert_conn(self, path, wal):
        c = self.engine.Connection.open(path)
        if wal:
            c.execute("PRAGMA journal_mode=WAL")
        c.execute("CREATE TABLE IF NOT EXISTS k (id INTEGER PRIMARY KEY, v TEXT)")
        return c

    def reader(self, path):
        r = self.engine.Connection.open_read_only(path)
        return r, r.raw_conn()

    def refresh(self, reader):
        r, raw = reader
        raw.refresh()
        r.execute("SELECT COUNT(*) FROM k").fetchall()


class Reference:
    name = "sqlite3"

    def build(self, path, statements):
        c = sqlite3.connect(path, isolation_level=None)
        c.execute("BEGIN")
        for s in statements:
            c.execute(s)
        c.execute("COMMIT")
        c.close()

    def open_query(self, path, sql):
        c = sqlite3.connect(path, isolation_level=None)
        c.execute("PRAGMA synchronous=FULL")
        c.execute(sql).fetchall()
        c.close()

    def insert_conn(self, path, wal):
        c = sqlite3.connect(path, isolation_level=None)
        c.execute("PRAGMA journal_mode=" + ("WAL" if wal else "DELETE"))
        c.execute("PRAGMA synchronous=FULL")
        c.execute("CREATE TABLE IF NOT EXISTS k (id INTEGER PRIMARY KEY, v TEXT)")
        return c

    def reader(self, path):
        c = sqlite3.connect(path, isolation_level=None)
        return c

    def refresh(self, reader):
        # A new read transaction sees the newest commit.
        reader.execute("BEGIN")
        reader.execute("SELECT COUNT(*) FROM k").fetchall()
        reader.execute("COMMIT")


def open_rows(tmp, names):
    ours, ref = Ours(), Reference()
    cases = [("open + first query, 10 tables with indexes", "schema", schema(10)),
             ("open + first query, 200 tables with indexes", "schema", schema(200)),
             (f"open + first query, {HISTORY} ALTER TABLE history", "history", history())]
    for label, kind, statements in cases:
        if not wanted(names, label) and not wanted(names, "reopen " + label):
            continue
        times = {}
        for side in (ours, ref):
            path = os.path.join(tmp, f"{side.name}-{kind}.db")
            remove(path)
            side.build(path, statements)
            # The first open of the file after it was written, then reopens.
            first = best_of(lambda: side.open_query(path, FIRST_QUERY[kind]), repeat=1)
            again = best_of(lambda: side.open_query(path, FIRST_QUERY[kind]), repeat=7)
            times[side.name] = (first, again)
        yield Result(label, times["engine"][0], "sqlite3", times["sqlite3"][0])
        yield Result("reopen, " + label.split(", ", 1)[1], times["engine"][1], "sqlite3", times["sqlite3"][1])


def insert_rows(tmp, names):
    ours, ref = Ours(), Reference()
    for wal in (False, True):
        label = f"autocommit INSERT, {'WAL' if wal else 'journal'} mode (per row)"
        if not wanted(names, label):
            continue
        times = {}
        for side in (ours, ref):
            path = os.path.join(tmp, f"{side.name}-ins.db")
            remove(path)
            c = side.insert_conn(path, wal)
            counter = iter(range(10**9))

            def run():
                for _ in range(N_INSERTS):
                    c.execute("INSERT INTO k (v) VALUES (?)", [f"value {next(counter)}"])

            times[side.name] = best_of(run, repeat=3) / N_INSERTS
            c.close()
        yield Result(label, times["engine"], "sqlite3 sync=FULL", times["sqlite3"])


def refresh_rows(tmp, names):
    label = "read-only refresh after one small commit"
    if not wanted(names, label):
        return
    ours, ref = Ours(), Reference()
    times = {}
    for side in (ours, ref):
        path = os.path.join(tmp, f"{side.name}-ro.db")
        remove(path)
        w = side.insert_conn(path, True)
        w.execute("INSERT INTO k (v) VALUES ('x')")
        r = side.reader(path)
        side.refresh(r)
        n, total = 0, float("inf")
        for _ in range(50):
            w.execute("INSERT INTO k (v) VALUES (?)", [f"v{n}"])
            n += 1
            total = min(total, best_of(lambda: side.refresh(r), repeat=1))
        times[side.name] = total
        if side is ours:
            r[0].close()
        else:
            r.close()
        w.close()
    yield Result(label + " (WAL)", times["engine"], "sqlite3 new read txn", times["sqlite3"])


def benchmarks(names):
    tmp = tempfile.mkdtemp(prefix="bench_engine_conn_")
    try:
        yield from open_rows(tmp, names)
        yield from insert_rows(tmp, names)
        yield from refresh_rows(tmp, names)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
