"""Opening a database and answering its first indexed query, with the
column indexes taken from the sidecar or from another connection's
publication, against sqlite3 opening the same data with equivalent indexes.

One table of ROWS rows (id TEXT, three indexed columns a, b, c). Every
"open + first query" row runs in a fresh child process, so nothing cached in
the measuring process helps either side; the file pages are warm for both.
The rebuild rows move the sidecar away: the engine scans the table to build
the column index, the cost a missing sidecar falls back to. The publication
row opens a reader in the writer's process after publish_read_models. The
persist row compares writing the sidecar with sqlite3 creating its indexes
on the same rows.
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

from harness import ROOT, Result, best_of, build_dir, wanted

ROWS = int(os.environ.get("OXA_BENCH_SHARE_ROWS", 1_000_000))
CHUNK = 50_000
QUERY = "SELECT id FROM t WHERE a = ?"
PROBE = 5
REPEAT = 5


def rows(start, stop):
    return [(f"k{i}", i % 1000, f"b{i % 5000}", i % 97) for i in range(start, stop)]


CHILD = textwrap.dedent("""
    import json, sqlite3, sys, time
    kind, path, query, probe = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    if kind == "sqlite3":
        t0 = time.perf_counter()
        c = sqlite3.connect(path)
        n = len(c.execute(query, [probe]).fetchall())
    else:
        from oxa_mcp_native import engine
        t0 = time.perf_counter()
        c = engine.Connection.open(path) if kind == "rw" else engine.Connection.open_read_only(path)
        n = len(c.execute(query, [probe]).fetchall())
    print(json.dumps({"s": time.perf_counter() - t0, "n": n}))
    c.close()
""")


def child_time(kind, path, expected):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(build_dir() / "python"), str(ROOT / "hostpkg"), env.get("PYTHONPATH", "")])
    best = float("inf")
    for _ in range(REPEAT):
        out = subprocess.run([sys.executable, "-c", CHILD, kind, path, QUERY, str(PROBE)], env=env, check=True,
                             capture_output=True, text=True).stdout
        got = json.loads(out)
        assert got["n"] == expected, (kind, got)
        best = min(best, got["s"])
    return best


def benchmarks(names):
    if not wanted(names, "share", "sidecar", "adopt", "engine_share"):
        return
    from oxa_mcp_native import engine

    with tempfile.TemporaryDirectory() as tmp:
        ours_dir, ref_dir = Path(tmp) / "ours", Path(tmp) / "ref"
        ours_dir.mkdir()
        ref_dir.mkdir()
        ours, ref = str(ours_dir / "t.db"), str(ref_dir / "t.sqlite")
        expected = sum(1 for i in range(ROWS) if i % 1000 == PROBE)

        w = engine.Connection.open(ours)
        w.execute("CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT, c INTEGER)")
        for col in "abc":
            w.execute(f"CREATE INDEX t{col} ON t({col})")
        for start in range(0, ROWS, CHUNK):
            w.executemany("INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)", rows(start, min(ROWS, start + CHUNK)))
        t0 = time.perf_counter()
        w.persist_col_indexes()
        persist_s = time.perf_counter() - t0
        sidecar = ours_dir / "records.colindex"
        size = sidecar.stat().st_size

        s = sqlite3.connect(ref)
        s.execute("PRAGMA journal_mode=WAL")
        s.execute("CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT, c INTEGER)")
        for start in range(0, ROWS, CHUNK):
            s.executemany("INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)", rows(start, min(ROWS, start + CHUNK)))
        s.commit()
        t0 = time.perf_counter()
        for col in "abc":
            s.execute(f"CREATE INDEX t{col} ON t({col})")
        s.commit()
        index_s = time.perf_counter() - t0
        s.close()
        yield Result(f"persist_col_indexes {ROWS} rows ({size / 1e6:.1f} MB)", persist_s,
                     "sqlite3 CREATE INDEX x3", index_s)

        # Reader adoption of a publication, in the writer's process, with no
        # sidecar to fall back on.
        aside = ours_dir / "records.colindex.aside"
        sidecar.rename(aside)
        w.publish_read_models()

        def adopt_and_query():
            r = engine.Connection.open_read_only(ours)
            n = len(r.execute(QUERY, [PROBE]).fetchall())
            assert n == expected and r.col_index_ready("t")
            r.close()

        def sqlite_open_and_query():
            c = sqlite3.connect(ref)
            assert len(c.execute(QUERY, [PROBE]).fetchall()) == expected
            c.close()

        sqlite_in_process = best_of(sqlite_open_and_query, repeat=REPEAT)
        yield Result("reader open adopting a publication + query", best_of(adopt_and_query, repeat=REPEAT),
                     "sqlite3 connect + query", sqlite_in_process)
        w.close()
        aside.rename(sidecar)

        sqlite_child = child_time("sqlite3", ref, expected)
        yield Result("open rw + first query (sidecar)", child_time("rw", ours, expected),
                     "sqlite3 connect + query", sqlite_child)
        yield Result("open ro + first query (sidecar)", child_time("ro", ours, expected),
                     "sqlite3 connect + query", sqlite_child)
        sidecar.rename(aside)
        yield Result("open rw + first query (rebuild)", child_time("rw", ours, expected),
                     "sqlite3 connect + query", sqlite_child)
        yield Result("open ro + first query (rebuild)", child_time("ro", ours, expected),
                     "sqlite3 connect + query", sqlite_child)
