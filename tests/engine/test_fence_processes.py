"""Readers in other processes against a writer that keeps committing and
checkpointing. Every writer transaction sets one generation number on every
row (and adds rows, so the file grows); a reader that meets the snapshot fence
refreshes and asks again. No answer may mix two generations, and the
generation one reader sees never goes back."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from oxa_mcp_native import engine

from ..support import subprocess_env
from .support import db, store_findings  # noqa: F401

READERS = 3
WRITER_SECONDS = 2.0

WRITER = textwrap.dedent("""
    import json, sys, time
    from oxa_mcp_native import engine

    path, seconds = sys.argv[1], float(sys.argv[2])
    c = engine.Connection.open(path)
    pad = "p" * 200
    gen, deadline = 0, time.monotonic() + seconds
    while time.monotonic() < deadline:
        gen += 1
        c.execute("BEGIN")
        c.execute("UPDATE t SET g = ?", [gen])
        c.executemany("INSERT INTO t (g, pad) VALUES (?, ?)", [[gen, pad]] * (1 + gen % 3))
        if gen % 4 == 0:
            c.execute("DELETE FROM t WHERE rowid < ?", [gen])
        c.execute("COMMIT")
        if gen % 3 == 0:
            c.execute("PRAGMA wal_checkpoint")
    c.close()
    print(json.dumps({"last": gen}))
""")

READER = textwrap.dedent("""
    import json, os, sys, time
    from oxa_mcp_native import engine

    path, done = sys.argv[1], sys.argv[2]
    for attempt in range(2000):
        try:
            # Opening reads the schema too, and may meet a write in progress.
            r = engine.Connection.open_read_only(path)
            break
        except engine.SnapshotFenceError:
            time.sleep(0.0005)
    raw = r.raw_conn()
    queries = [
        lambda: [row[0] for row in r.execute("SELECT g FROM t").fetchall()],
        lambda: [row[0] for row in r.execute("SELECT g, COUNT(*) FROM t GROUP BY g").fetchall()],
        lambda: [row[0] for row in r.execute("SELECT g FROM t WHERE rowid > 5 ORDER BY rowid DESC").fetchall()],
    ]
    out = {"answers": 0, "fences": 0, "refreshes": 0, "mixed": [], "backwards": [], "seen": 0}
    stale = [False]

    def fenced(call):
        # The fence may meet the refresh itself: the next try refreshes again.
        for attempt in range(2000):
            try:
                if stale[0]:
                    raw.refresh()
                    stale[0] = False
                return call()
            except engine.SnapshotFenceError:
                out["fences"] += 1
                stale[0] = True
                time.sleep(0.0005)
        raise AssertionError("the fence never let a query through")

    def ask(n):
        return fenced(queries[n % len(queries)])

    n, last, final = 0, 0, False
    while True:
        final = os.path.exists(done)
        if final:
            fenced(raw.refresh)
        gens = set(ask(n)) - {None}
        out["answers"] += 1
        if len(gens) > 1:
            out["mixed"].append(sorted(gens)[:4])
        elif gens:
            g = gens.pop()
            if g < last:
                out["backwards"].append([last, g])
            last = g
        n += 1
        if n % 7 == 0 and fenced(raw.refresh):
            out["refreshes"] += 1
        if final or len(out["mixed"]) + len(out["backwards"]) > 20:
            break
    out["seen"] = last
    r.close()
    print(json.dumps(out))
""")


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_readers_in_other_processes_see_one_generation(db, wal):
    c = engine.Connection.open(db)
    if wal:
        c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE t (g INTEGER, pad TEXT)")
    c.executemany("INSERT INTO t (g, pad) VALUES (?, ?)", [[0, "p" * 200]] * 300)
    c.close()

    done = db + ".done"
    env = subprocess_env()
    readers = [subprocess.Popen([sys.executable, "-c", READER, db, done], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for _ in range(READERS)]
    try:
        writer = subprocess.run([sys.executable, "-c", WRITER, db, str(WRITER_SECONDS)], env=env,
                                capture_output=True, text=True, timeout=120)
    finally:
        with open(done, "w"):
            pass
    results = []
    for p in readers:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        results.append(json.loads(out))
    assert writer.returncode == 0, writer.stderr
    last = json.loads(writer.stdout)["last"]
    print(f"writer generations: {last}; readers: {results}")
    assert last > 3
    for res in results:
        assert res["mixed"] == [] and res["backwards"] == [], res
        # The last answer comes after a refresh made once the writer was done.
        assert res["seen"] == last, res
        assert res["answers"] > 1
    assert store_findings(db) == []
