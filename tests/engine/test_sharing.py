"""Built indexes shared between connections of one process: readers that
refresh, open anew or adopt an exported snapshot agree with a model; a
snapshot never changes; the non-blocking export; and the process-wide
settings and registries, each case in a process of its own (they are read
once per process)."""
import json
import random
import subprocess
import sys
import textwrap
import threading

import pytest

from oxa_mcp_native import engine

from ..support import subprocess_env
from .support import db  # noqa: F401

Connection = engine.Connection

SCHEMA = ["CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT)", "CREATE INDEX ta ON t(a)",
          "CREATE INDEX tb ON t(b)"]
A_VALUES = [0, 1, 2, 3, None]
B_VALUES = ["x", "y", "z"]


def create(c):
    for sql in SCHEMA:
        c.execute(sql)


def indexed_ids(c, column, value):
    return sorted(r[0] for r in c.execute(f"SELECT id FROM t WHERE {column} = ?", [value]).fetchall())


def scanned_ids(c, column, value):
    # An OR with a constant keeps the meaning but is no probe the column
    # index answers, so the engine scans.
    return sorted(r[0] for r in c.execute(f"SELECT id FROM t WHERE {column} = ? OR 0", [value]).fetchall())


def expected_ids(model, column, value):
    pos = 0 if column == "a" else 1
    return sorted(k for k, row in model.items() if value is not None and row[pos] == value)


def check_against(c, model, who):
    """Every indexed answer equals the model and a scan of the same state."""
    for column, values in (("a", A_VALUES[:-1]), ("b", B_VALUES)):
        for v in values:
            want = expected_ids(model, column, v)
            assert indexed_ids(c, column, v) == want, (who, column, v)
            assert scanned_ids(c, column, v) == want, (who, column, v)
    assert c.execute("SELECT COUNT(*) FROM t").fetchone()[0] == len(model), who


class Writer:
    """A writer and the model of its committed table."""

    def __init__(self, conn, rng):
        self.c, self.rng, self.model, self.next_id = conn, rng, {}, 0

    def new_row(self):
        self.next_id += 1
        return (f"k{self.next_id}", self.rng.choice(A_VALUES), self.rng.choice(B_VALUES))

    def some_id(self, model):
        return self.rng.choice(sorted(model)) if model else "none"

    def op(self, model):
        """One random statement applied to the engine and to `model`."""
        rng, c = self.rng, self.c
        kind = rng.choice(["insert", "batch", "replace", "update_a", "update_id", "delete"])
        if kind == "insert":
            row = self.new_row()
            c.execute("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", row)
            model[row[0]] = row[1:]
        elif kind == "batch":
            rows = [self.new_row() for _ in range(rng.randint(1, 6))]
            c.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", rows)
            model.update({r[0]: r[1:] for r in rows})
        elif kind == "replace":
            key = self.some_id(model) if rng.random() < 0.7 else self.new_row()[0]
            row = (key, rng.choice(A_VALUES), rng.choice(B_VALUES))
            c.execute("INSERT OR REPLACE INTO t (id, a, b) VALUES (?, ?, ?)", row)
            model[key] = row[1:]
        elif kind == "update_a":
            key, a = self.some_id(model), rng.choice(A_VALUES)
            c.execute("UPDATE t SET a = ? WHERE id = ?", [a, key])
            if key in model:
                model[key] = (a, model[key][1])
        elif kind == "update_id":
            key, new = self.some_id(model), self.new_row()[0]
            c.execute("UPDATE t SET id = ? WHERE id = ?", [new, key])
            if key in model:
                model[new] = model.pop(key)
        else:
            a, b = rng.choice(A_VALUES[:-1]), rng.choice(B_VALUES)
            c.execute("DELETE FROM t WHERE b = ? AND a = ?", [b, a])
            for k in [k for k, row in model.items() if row == (a, b)]:
                del model[k]

    def step(self):
        """A statement, a committed transaction or a rolled back one."""
        rng, c = self.rng, self.c
        shape = rng.random()
        if shape < 0.5:
            self.op(self.model)
        else:
            c.execute("BEGIN")
            staged = dict(self.model)
            for _ in range(rng.randint(1, 4)):
                self.op(staged)
            if shape < 0.8:
                c.execute("COMMIT")
                self.model = staged
            else:
                c.execute("ROLLBACK")


def seeded_writer(db, ops):
    """A writer on a new table at `db` after `ops` random statements, its
    random source seeded from a printed seed."""
    seed = random.randrange(2 ** 32)
    print("seed", seed)
    w = Connection.open(db)
    create(w)
    writer = Writer(w, random.Random(seed))
    for _ in range(ops):
        writer.op(writer.model)
    return writer


def test_readers_refreshed_new_and_adopting_agree_with_the_model(db):
    writer = seeded_writer(db, 20)
    w, rng = writer.c, writer.rng
    long_lived = Connection.open_read_only(db)
    raw = long_lived.raw_conn()
    for round_ in range(12):
        for _ in range(rng.randint(1, 5)):
            writer.step()
        check_against(w, writer.model, ("writer", round_))
        if rng.random() < 0.5:
            w.publish_read_models()
        snap = w.export_built_indexes()
        moved = raw.refresh()
        assert isinstance(moved, bool)
        check_against(long_lived, writer.model, ("refreshed", round_))
        fresh = Connection.open_read_only(db)
        check_against(fresh, writer.model, ("new", round_))
        fresh.close()
        adopting = Connection.open_read_only(db)
        adopting.adopt_built_indexes(snap)
        assert adopting.col_index_ready("t"), round_
        adopting.reset_cells_visited_count()
        for v in A_VALUES[:-1]:
            assert indexed_ids(adopting, "a", v) == expected_ids(writer.model, "a", v), (round_, v)
        assert adopting.cells_visited_count() == 0, round_  # answered from the adopted index
        check_against(adopting, writer.model, ("adopting", round_))
        adopting.close()
    raw.close()
    long_lived.close()
    w.close()


@pytest.mark.parametrize("mode", ["wal", "delete"])
def test_refresh_reports_a_move_only_when_it_can_tell(db, mode):
    # With a write-ahead log the reader can tell that nothing was committed;
    # a journal-mode file leaves no trace of an in-place rewrite that a
    # refresh could trust, so there every refresh reports a move.
    w = Connection.open(db)
    if mode == "wal":
        w.execute("PRAGMA journal_mode=WAL")
    create(w)
    w.execute("INSERT INTO t (id, a, b) VALUES ('k', 1, 'x')")
    r = Connection.open_read_only(db)
    raw = r.raw_conn()
    raw.refresh()
    assert raw.refresh() is (mode != "wal")
    w.execute("INSERT INTO t (id, a, b) VALUES ('l', 1, 'x')")
    assert raw.refresh() is True
    assert r.execute("SELECT COUNT(*) FROM t WHERE a = 1").fetchone()[0] == 2
    assert raw.refresh() is (mode != "wal")
    raw.close()
    r.close()
    w.close()


def test_an_exported_snapshot_never_changes(db):
    writer = seeded_writer(db, 30)
    w, rng = writer.c, writer.rng
    before = dict(writer.model)
    # Readers of this state, opened before anything was built or published.
    old = [Connection.open_read_only(db) for _ in range(2)]
    assert not any(r.col_index_ready("t") for r in old)
    check_against(w, before, "writer")  # builds the writer's indexes
    snap = w.export_built_indexes()
    # The writer's indexes move on under an open transaction, which the
    # readers' snapshot does not see.
    w.execute("BEGIN")
    staged = dict(before)
    for _ in range(25):
        writer.op(staged)
    check_against(w, staged, "writer inside")
    for i, r in enumerate(old):
        r.adopt_built_indexes(snap)  # adoptable any number of times
        assert r.col_index_ready("t"), i
        r.reset_cells_visited_count()
        for v in A_VALUES[:-1]:
            assert indexed_ids(r, "a", v) == expected_ids(before, "a", v), (i, v)
        for v in B_VALUES:
            assert indexed_ids(r, "b", v) == expected_ids(before, "b", v), (i, v)
        assert r.cells_visited_count() == 0, i
        check_against(r, before, ("old reader", i))
    # Inside a transaction the export is empty: adopting it changes nothing.
    # (This reader may hold what the old readers published after their
    # queries; it sees the same committed state.)
    empty = w.export_built_indexes()
    fresh = Connection.open_read_only(db)
    had = fresh.col_index_ready("t")
    fresh.adopt_built_indexes(empty)
    assert fresh.col_index_ready("t") == had
    check_against(fresh, before, "fresh reader")
    fresh.close()
    if rng.random() < 0.5:
        w.execute("ROLLBACK")
        for i, r in enumerate(old):
            check_against(r, before, ("old reader after rollback", i))
        check_against(w, before, "writer after rollback")
    else:
        w.execute("COMMIT")
        check_against(w, staged, "writer after commit")
        if staged != before:
            # A reader of the new state refuses the old snapshot's generation.
            new = Connection.open_read_only(db)
            had = new.col_index_ready("t")
            new.adopt_built_indexes(snap)
            assert new.col_index_ready("t") == had
            check_against(new, staged, "new reader")
            new.close()
    for r in old:
        r.close()
    w.close()


def test_try_export_returns_none_while_another_thread_runs_a_statement(db):
    w = Connection.open(db)
    create(w)
    w.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", [(f"k{i}", i % 4, "x") for i in range(20000)])
    assert isinstance(w.try_export_built_indexes(), type(w.export_built_indexes()))
    running, stop = threading.Event(), threading.Event()
    errors = []

    def busy():
        try:
            while not stop.is_set():
                running.set()
                w.execute("SELECT COUNT(*) FROM t WHERE b = 'x' OR 0")  # a whole scan under the mutex
        except Exception as e:  # noqa: BLE001
            errors.append(e)
            running.set()

    t = threading.Thread(target=busy)
    t.start()
    running.wait()
    seen_none = False
    # Statements keep the mutex almost all the time, so a try soon lands
    # inside one; every result is None or a snapshot, never a wait.
    for _ in range(1_000_000):
        got = w.try_export_built_indexes()
        if got is None:
            seen_none = True
            break
        assert type(got).__name__ == "IndexSnapshot"
        assert not errors
    stop.set()
    t.join()
    assert not errors
    assert seen_none
    assert w.try_export_built_indexes() is not None
    w.close()


# ------------------------------------------------------- one process each

CHILD = textwrap.dedent("""
    import json, os, sys
    from oxa_mcp_native import engine
    C = engine.Connection
    d = sys.argv[1]

    def make(name, rows=3):
        path = os.path.join(d, name)
        w = C.open(path)
        w.execute("CREATE TABLE t (id TEXT, a INTEGER)")
        w.execute("CREATE INDEX ta ON t(a)")
        w.executemany("INSERT INTO t (id, a) VALUES (?, ?)", [(f"k{i}", i) for i in range(rows)])
        return path, w

    def commit_one(w):
        w.execute("BEGIN")
        w.execute("INSERT INTO t (id, a) VALUES ('n', 1)")
        w.execute("COMMIT")

    def demand(path):
        C.open_read_only(path).close()

    def adopts(path):
        # Whether a reader opened now finds a publication for the current
        # generation (there is no sidecar).
        r = C.open_read_only(path)
        try:
            return r.col_index_ready("t")
        finally:
            r.close()

    out = {}
    exec(sys.argv[2])
    print(json.dumps(out))
""")


def run_children(tmp_path, body, envs):
    """Runs `body` once per environment, each in its own process and
    directory, all at once; their `out` dicts in order."""
    procs = []
    for i, env in enumerate(envs):
        d = tmp_path / str(i)
        d.mkdir()
        procs.append(subprocess.Popen([sys.executable, "-c", CHILD, str(d), textwrap.dedent(body)],
                                      env=subprocess_env(**env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True))
    outs = []
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        outs.append(json.loads(out))
    return outs


def run_child(tmp_path, body, **env):
    return run_children(tmp_path, body, [env])[0]


# The commit after a reader's demand publishes only while the demand is
# active: a TTL of 0 never is, every unparsable value falls back to 900 s.
TTL_CASES = [("0", False), ("+0", False), ("000", False), ("1", True), ("+300", True), ("0300", True),
             ("", True), ("+", True), ("-0", True), (" 0", True), ("0 ", True), ("0s", True), ("0.0", True),
             ("++0", True), ("18446744073709551615", True), ("18446744073709551616", True), ("\u0660", True)]

PUBLISHES_AFTER_DEMAND = """
    path, w = make("p.db")
    demand(path)
    commit_one(w)
    out["published"] = adopts(path)
    # Read once per process: a later change has no effect.
    os.environ["VESKA_INDEX_DEMAND_TTL_SEC"] = "0" if out["published"] else "900"
    demand(path)
    commit_one(w)
    out["again"] = adopts(path)
"""


def test_demand_ttl_setting(tmp_path):
    envs = [{"VESKA_INDEX_DEMAND_TTL_SEC": v, "VESKA_INDEX_PUBLISH_MIN_INTERVAL_MS": "0"} for v, _ in TTL_CASES]
    got = run_children(tmp_path, PUBLISHES_AFTER_DEMAND, envs)
    assert got == [{"published": active, "again": active} for _, active in TTL_CASES]


THROTTLE = """
    path, w = make("p.db")
    demand(path)
    seen = []
    commit_one(w); seen.append(adopts(path))   # the first attempt is due
    commit_one(w); seen.append(adopts(path))   # within the interval: deferred
    w.execute("SELECT COUNT(*) FROM t")        # the next statement publishes it
    seen.append(adopts(path))
    commit_one(w); seen.append(adopts(path))   # deferred again
    w.execute("SELECT COUNT(*) FROM t")        # the drain has its own interval
    seen.append(adopts(path))
    w.execute("BEGIN")                         # inside a transaction no drain
    w.execute("SELECT COUNT(*) FROM t")
    w.execute("ROLLBACK")
    out["seen"] = seen
    os.environ["VESKA_INDEX_PUBLISH_MIN_INTERVAL_MS"] = "0"  # read once: no effect
    commit_one(w); out["later"] = adopts(path)
"""


INTERVAL_CASES = [("0", True), ("+0", True), ("00", True), ("86400000", False), ("+86400000", False)]


def test_publication_interval_throttle_and_deferral(tmp_path):
    got = run_children(tmp_path, THROTTLE, [{"VESKA_INDEX_PUBLISH_MIN_INTERVAL_MS": v} for v, _ in INTERVAL_CASES])
    want = [{"seen": [True] * 5, "later": True} if zero else {"seen": [True, False, True, False, False], "later": False}
            for _, zero in INTERVAL_CASES]
    assert got == want


# 33 databases in one process, each with a writer that commits twice after a
# reader's demand: the first commit publishes, the second is deferred. The
# 33rd demand empties the demand registry, the 33rd attempt the attempt
# times, the 33rd deferral the pending set.
CAPS = """
    dbs = []
    for i in range(33):
        path, w = make(f"d{i}.db", 1)
        demand(path)
        commit_one(w)
        commit_one(w)
        dbs.append((path, w))
    # db 0 lost its pending entry: with its demand renewed, a drain
    # publishes nothing.
    demand(dbs[0][0])
    dbs[0][1].execute("SELECT COUNT(*) FROM t")
    out["pending_0_dropped"] = not adopts(dbs[0][0])
    # db 1 lost its attempt time: its next commit is due at once.
    demand(dbs[1][0])
    commit_one(dbs[1][1])
    out["attempt_1_forgotten"] = adopts(dbs[1][0])
    # db 32 stays pending: its drain publishes.
    dbs[32][1].execute("SELECT COUNT(*) FROM t")
    out["pending_32_published"] = adopts(dbs[32][0])
    # Control: db 32's attempt time, set after the emptying, is kept, so
    # its next commit is deferred.
    commit_one(dbs[32][1])
    out["attempt_32_kept"] = not adopts(dbs[32][0])
"""


def test_registry_caps_empty_before_the_33rd_entry(tmp_path):
    got = run_child(tmp_path, CAPS, VESKA_INDEX_PUBLISH_MIN_INTERVAL_MS="86400000")
    assert got == {"pending_0_dropped": True, "attempt_1_forgotten": True, "pending_32_published": True,
                   "attempt_32_kept": True}


# ------------------------------------------------- the Python face of errors

def test_publication_and_persistence_errors_reach_python(db, tmp_path):
    import os

    from oxa_mcp import errors

    w = Connection.open(db)
    create(w)
    w.execute("INSERT INTO t (id, a, b) VALUES ('k', 1, 'x')")
    r = Connection.open_read_only(db)
    raw_w, raw_r = w.raw_conn(), r.raw_conn()
    sidecar, temp = tmp_path / "records.colindex", tmp_path / "records.colindex.tmp"
    # A read-only connection persists nothing and touches no file.
    assert r.persist_col_indexes() is None and not sidecar.exists()
    w.execute("BEGIN")
    cases = [
        (w.persist_col_indexes, "persist_col_indexes: cannot persist while a transaction is open"),
        (w.publish_read_models, "publish_read_models: cannot run inside an open transaction"),
        (raw_w.publish_read_models, "publish_read_models: cannot run inside an open transaction"),
        (r.publish_read_models, "publish_read_models: connection is not read-write"),
        (raw_r.publish_read_models, "publish_read_models: connection is not read-write"),
    ]
    for call, text in cases:
        with pytest.raises(errors.OperationalError) as info:
            call()
        assert info.value.args == (text,)
    w.execute("ROLLBACK")
    # A link planted at the temporary name is never written through.
    os.symlink(tmp_path / "nowhere", temp)
    with pytest.raises(errors.OperationalError) as info:
        w.persist_col_indexes()
    assert info.value.args[0].startswith("persist_col_indexes: write error: ")
    assert not (tmp_path / "nowhere").exists() and not sidecar.exists()
    assert w.col_index_ready("t")  # what it built stays
    os.unlink(temp)
    assert w.persist_col_indexes() is None
    assert sidecar.stat().st_mode & 0o7777 == 0o600
    assert raw_w.publish_read_models() is None
    for c in (raw_w, raw_r, r, w):
        c.close()
