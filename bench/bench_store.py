"""Pager commit latency and bulk page writes (rollback-journal mode) against
Python's sqlite3 in journal_mode=DELETE, synchronous=FULL, on the same disk in
the same run. The sqlite3 side keeps 8000-byte blobs in a table with 8192-byte
pages, so that each row is one page write like ours. Both sides are bound by
their fsyncs; the ratios show what the code around them costs."""
import json
import os
import sqlite3
import statistics
import subprocess
import tempfile
import time

from harness import Result, build_dir, wanted

COMMITS = 50    # per round
ROUNDS = 5      # latency rounds, ours and the reference taking turns
BULK = 2000
REPEATS = 3
ROWS = 64
BLOB = 8000


def connect(path):
    for suffix in ("", "-journal"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA page_size=8192")
    db.execute("PRAGMA journal_mode=DELETE")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)")
    return db


def payload(seed):
    return bytes((seed * 31 + i * 7) & 0xFF for i in range(BLOB))


def sqlite_commit_latency(tmp):
    """The median of COMMITS autocommitted one-row updates."""
    db = connect(os.path.join(tmp, "latency.sqlite"))
    db.execute("BEGIN")
    db.executemany("INSERT INTO t VALUES(?, ?)", [(i, payload(i)) for i in range(ROWS)])
    db.execute("COMMIT")
    blobs = [payload(1000 + c) for c in range(COMMITS)]
    each = []
    for c in range(COMMITS):
        t0 = time.perf_counter()
        db.execute("UPDATE t SET v = ? WHERE id = ?", (blobs[c], c % ROWS))
        each.append(time.perf_counter() - t0)
    db.close()
    return statistics.median(each)


def sqlite_bulk(tmp):
    blobs = [payload(i) for i in range(BULK)]
    best_insert = best_update = float("inf")
    for r in range(REPEATS):
        db = connect(os.path.join(tmp, "bulk.sqlite"))
        t0 = time.perf_counter()
        db.execute("BEGIN")
        db.executemany("INSERT INTO t VALUES(?, ?)", enumerate(blobs))
        db.execute("COMMIT")
        best_insert = min(best_insert, time.perf_counter() - t0)
        t0 = time.perf_counter()
        db.execute("BEGIN")
        db.executemany("UPDATE t SET v = ? WHERE id = ?", [(blobs[(i + r + 1) % BULK], i) for i in range(BULK)])
        db.execute("COMMIT")
        best_update = min(best_update, time.perf_counter() - t0)
        db.close()
    return best_insert, best_update


def benchmarks(names):
    if not wanted(names, "store", "pager", "journal", "commit"):
        return
    exe = str(build_dir() / "bench" / "native" / "store" / "bench_store")

    def ours(*args):
        return json.loads(subprocess.run([exe, *map(str, args)], check=True, capture_output=True, text=True).stdout)

    with tempfile.TemporaryDirectory(prefix="oxa_bench_store_") as tmp:
        # Commits are fsync-bound and the disk is shared: alternate rounds so
        # that both sides meet the same conditions, and keep the median.
        ours_lat, ref_lat = [], []
        for _ in range(ROUNDS):
            ours_lat.append(ours(tmp, "latency", COMMITS)["commit_s"])
            ref_lat.append(sqlite_commit_latency(tmp))
        bulk = ours(tmp, "bulk", BULK, REPEATS)
        ref_insert, ref_update = sqlite_bulk(tmp)
    mb = BULK * 8192 / 1e6
    yield Result("commit latency, 1 page (median)", statistics.median(ours_lat), "sqlite3", statistics.median(ref_lat))
    yield Result(f"bulk insert {BULK} pages ({mb:.0f} MB)", bulk["bulk_insert_s"], "sqlite3", ref_insert)
    yield Result(f"bulk rewrite {BULK} pages ({mb:.0f} MB)", bulk["bulk_update_s"], "sqlite3", ref_update)
