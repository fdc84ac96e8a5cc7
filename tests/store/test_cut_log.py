"""A write-ahead log cut short, overwritten or removed under its live writer.

Cut short or overwritten in place (truncated, zeroed: the name still names
the same file, so only its length and its header tell), the writer refuses
every write from then on, before it appends a frame nobody could find again,
and no checkpoint copies into the database file a frame it did not read back
whole and check. So a new reader never meets a damaged file, and every write
acknowledged after the cut is there; what the cut took was never copied in
part. Removed, the log's commits are saved at its name, crash-safe."""
import collections
import gc
import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

from oxa_mcp.errors import OperationalError
from oxa_mcp_native import engine
from oxa_mcp_native.store import Store

from ..engine.support import store_findings
from ..support import printed_seed, subprocess_env

CUT = "write-ahead log was cut short or overwritten at its path: "
PAYLOAD = b"x" * 3000  # a few rows a page: the automatic checkpoint comes after some hundreds of writes


class Sql:
    """The engine: one table, a row a write."""

    def __init__(self, path):
        self.path = path
        self.c = engine.Connection.open(path)
        self.c.execute("PRAGMA journal_mode=WAL")
        self.c.execute("CREATE TABLE t (k INTEGER, v BLOB)")
        self.c.execute("PRAGMA wal_checkpoint")

    def write(self, k):
        self.c.execute("INSERT INTO t (k, v) VALUES (?, ?)", (k, PAYLOAD))

    def checkpoint(self):
        self.c.execute("PRAGMA wal_checkpoint")

    def close(self):
        self.c.close()

    def keys_seen_by_a_new_reader(self):
        r = engine.Connection.open_read_only(self.path)
        try:
            return [k for (k,) in r.execute("SELECT k FROM t ORDER BY k").fetchall()]
        finally:
            r.close()

    def findings(self):
        return store_findings(self.path)

    def reopen_and_write(self, k):
        self.c = engine.Connection.open(self.path)
        self.write(k)
        self.close()


class KeyValue:
    """store.Store: one tree, a key a write."""

    def __init__(self, path):
        self.path = path
        self.s = Store.open(path)
        self.s.enable_wal_mode()
        self.root = self.s.create_tree()
        self.s.checkpoint()

    def write(self, k):
        self.s.insert(self.root, k, PAYLOAD)

    def checkpoint(self):
        self.s.checkpoint()

    def close(self):
        del self.s
        gc.collect()

    def keys_seen_by_a_new_reader(self):
        s = Store.open(self.path)
        try:
            return [k for k, _ in s.range_scan(self.root, -(2**63), 2**63 - 1)]
        finally:
            del s
            gc.collect()

    def findings(self):
        s = Store.open(self.path)
        try:
            return s.check_integrity(self.root)
        finally:
            del s
            gc.collect()

    def reopen_and_write(self, k):
        self.s = Store.open(self.path)
        self.write(k)
        self.close()


def truncate_to_zero(log):
    os.truncate(log, 0)


def truncate_to_half(log):
    os.truncate(log, os.path.getsize(log) // 2)


def zero_in_place(log):
    size = os.path.getsize(log)
    with open(log, "r+b") as f:  # the same file, every byte zero
        f.write(bytes(size))


@pytest.mark.parametrize("api", [Sql, KeyValue], ids=["engine", "store"])
@pytest.mark.parametrize("cut", [truncate_to_zero, truncate_to_half, zero_in_place])
@pytest.mark.parametrize("after", [5, 700], ids=["explicit checkpoint", "past the automatic checkpoint"])
def test_a_log_cut_under_its_writer_damages_nothing_and_loses_no_later_write(tmp_path, api, cut, after):
    db = api(str(tmp_path / "d.db"))
    for k in range(100):
        db.write(k)
    cut(db.path + "-wal")
    acknowledged_after = []
    for k in range(100, 100 + after):
        try:
            db.write(k)
            acknowledged_after.append(k)
        except OperationalError as e:
            assert e.args == (CUT + db.path + "-wal",)
    try:
        db.checkpoint()
    except OperationalError as e:
        assert e.args == (CUT + db.path + "-wal",)
    db.close()
    # Some earlier state whole, and every write acknowledged after the cut.
    keys = db.keys_seen_by_a_new_reader()
    assert keys == list(range(len(keys))) or keys == list(range(100)) + acknowledged_after
    assert set(acknowledged_after) <= set(keys)
    assert db.findings() == []
    db.reopen_and_write(10**6)
    assert db.keys_seen_by_a_new_reader()[-1] == 10**6


# A writer whose log was removed saves the commits it holds at the name
# before it refuses: killed at any moment of that, it leaves the table as the
# last checkpoint had it or with every commit since, never part of one.
RESCUE = textwrap.dedent("""
    import os, sys, time
    from oxa_mcp_native import engine

    path = sys.argv[1]
    c = engine.Connection.open(path)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE t (k INTEGER, kind TEXT, body TEXT)")
    c.executemany("INSERT INTO t (k, kind, body) VALUES (?, 'A', ?)", [(k, "a" * 2000) for k in range(600)])
    c.execute("PRAGMA wal_checkpoint")
    c.execute("UPDATE t SET kind = 'B'")
    c.execute("UPDATE t SET kind = 'C'")
    os.unlink(path + "-wal")
    print("go", flush=True)
    start = time.perf_counter()
    try:
        c.execute("INSERT INTO t (k, kind) VALUES (600, 'D')")
    except Exception as e:
        print(type(e).__name__, e, flush=True)
    print(time.perf_counter() - start, flush=True)
""")


def kinds(path, read_only):
    c = engine.Connection.open_read_only(path) if read_only else engine.Connection.open(path)
    try:
        return dict(c.execute("SELECT kind, COUNT(*) FROM t GROUP BY kind").fetchall())
    finally:
        c.close()


def test_a_writer_killed_while_it_saves_a_removed_log_leaves_no_table_half_updated(tmp_path):
    rng = random.Random(printed_seed())
    env = subprocess_env()

    def writer(path):
        return subprocess.Popen([sys.executable, "-c", RESCUE, path], stdout=subprocess.PIPE, text=True, env=env)

    # Unkilled: the refusal, the commits saved, and how long saving takes.
    path = str(tmp_path / "calibrate.db")
    p = writer(path)
    out = p.communicate(timeout=60)[0].splitlines()
    assert out[1] == "OperationalError write-ahead log was replaced or removed at its path: " + path + "-wal"
    took = float(out[2])
    assert kinds(path, True) == {"C": 600}
    seen = collections.Counter()
    for kill in range(36):
        path = str(tmp_path / f"k{kill}.db")
        p = writer(path)
        assert p.stdout.readline() == "go\n"
        time.sleep(rng.uniform(0, 1.5 * took))
        p.kill()
        p.wait(timeout=60)
        read_only = kill % 2 == 0  # a reader first, or the next writer's recovery
        found = kinds(path, read_only)
        assert found in ({"A": 600}, {"C": 600}), f"kill {kill}: {found}"
        assert kinds(path, not read_only) == found
        assert store_findings(path) == []
        seen[next(iter(found))] += 1
    print("kills leaving the old table, the new one:", seen["A"], seen["C"])
