"""A batch whose closing commit fails: the file-size limit of a child process
makes the store's commit writes fail after every row has run. The error
reaches Python as an I/O error, the connection leaves the transaction, forgets
every cached index and count built over the batch, and neither that
connection nor a reopened one sees any row of it; the file stays clean."""
import json
import subprocess
import sys
import textwrap

import pytest

from oxa_mcp_native import engine

from ..support import subprocess_env
from .support import db, store_findings  # noqa: F401

SETUP = [
    "CREATE TABLE t (k TEXT UNIQUE, a TEXT, g INTEGER)",
    "CREATE INDEX t_a ON t (a)",
]
BASE_ROWS = 120
BATCH_ROWS = 3000

# The answers that lean on the connection's caches: the COUNT(*) fast path
# and its cache, a scan the executor runs, the column index, the ordered
# index and the id lookup. After the failed batch each must be what it was.
PROBES = [
    ("SELECT COUNT(*) FROM t", []),
    ("SELECT COUNT(*) FROM t WHERE g >= 0", []),
    ("SELECT rowid, k FROM t WHERE a = ?", ["a7"]),
    ("SELECT rowid FROM t WHERE a = ?", ["batch"]),
    ("SELECT a FROM t ORDER BY a DESC LIMIT 3", []),
    ("SELECT k FROM t WHERE rowid = ?", [BASE_ROWS + 1]),
    ("SELECT COUNT(*) FROM t WHERE g = 7", []),
]

CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys
    from oxa_mcp_native import engine

    path, kind, probes = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    batch, base = int(sys.argv[4]), int(sys.argv[5])
    big = "x" * 2000
    batches = {
        # The one-batch INSERT path.
        "insert": ("INSERT INTO t (k, a, g) VALUES (?, ?, ?)",
                   [[f"b{i}", "batch", 7] for i in range(batch)]),
        # Row by row through the statement path.
        "update": ("UPDATE t SET a = ?, g = 7 WHERE rowid = ?",
                   [[f"bigger-{i}" + big, i] for i in range(1, base + 1)]),
        # Replacing the rows whose unique keys it repeats.
        "insert_or_replace": ("INSERT OR REPLACE INTO t (k, a, g) VALUES (?, ?, ?)",
                              [[f"k{i}", "batch", 7] for i in range(batch)]),
    }
    c = engine.Connection.open(path)
    c.execute("PRAGMA cache_size = -400000")  # no page leaves the cache before the commit
    ask = lambda: [[list(r) for r in c.execute(sql, params).fetchall()] for sql, params in probes]
    before = ask()
    c.execute("INSERT INTO t (k, a, g) VALUES ('warm', 'w', 0)")  # the conflict index is built
    c.execute("DELETE FROM t WHERE k = 'warm'")
    before = ask()

    sql, rows = batches[kind]
    sizes = [os.path.getsize(p) for p in (path, path + "-wal", path + ".journal") if os.path.exists(p)]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (max(sizes), hard))
    error = None
    try:
        c.executemany(sql, rows)
    except Exception as e:
        error = [type(e).__module__, type(e).__name__, list(map(str, e.args))]
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))

    out = {"error": error, "in_transaction": c.in_transaction, "before": before, "after": ask()}
    # The unique keys the batch held are free: no stale conflict entry refuses them.
    c.execute("INSERT INTO t (k, a, g) VALUES (?, 'after', 1)", [rows[-1][0] if kind != "update" else "b0"])
    out["after_insert"] = ask()
    c.close()
    print(json.dumps(out))
""")


def make_db(path, wal):
    c = engine.Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode=WAL")
    for sql in SETUP:
        c.execute(sql)
    c.executemany("INSERT INTO t (k, a, g) VALUES (?, ?, ?)", [[f"k{i}", f"a{i % 10}", i % 10] for i in range(BASE_ROWS)])
    if wal:
        c.execute("PRAGMA wal_checkpoint")
    c.close()


def answers(path):
    c = engine.Connection.open(path)
    try:
        return [[list(r) for r in c.execute(sql, params).fetchall()] for sql, params in PROBES]
    finally:
        c.close()


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
@pytest.mark.parametrize("kind", ["insert", "update", "insert_or_replace"])
def test_failed_closing_commit_of_executemany(db, wal, kind):
    make_db(db, wal)
    out = subprocess.run([sys.executable, "-c", CHILD, db, kind, json.dumps(PROBES), str(BATCH_ROWS), str(BASE_ROWS)], env=subprocess_env(),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["error"] is not None, "the commit did not fail: the limit missed it"
    module, name, args = got["error"]
    assert (module, name, len(args)) == ("oxa_mcp.errors", "OperationalError", 1), got["error"]
    assert args[0].startswith("storage io error: "), args
    assert got["in_transaction"] is False
    # Every cached answer is what it was before the batch, and the COUNT(*)
    # fast path agrees with the executor's scan.
    assert got["after"] == got["before"]
    assert got["after"][0] == got["after"][1] == [[BASE_ROWS]]
    assert got["after"][3] == [] and got["after"][6] == [[BASE_ROWS // 10]]
    # The connection goes on: one more row is the only change.
    assert got["after_insert"][0] == [[BASE_ROWS + 1]]

    expected = got["after_insert"]
    assert answers(db) == expected
    assert store_findings(db) == []
