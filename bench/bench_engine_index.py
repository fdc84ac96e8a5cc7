"""In-memory index builds: our column index and ordered index, each built from
one streaming scan of a table in a store file, against SQLite's CREATE INDEX
over the same rows in a database file.

SQLite's CREATE INDEX also scans the table, sorts the keys and writes index
pages; our builds keep the index in memory only, so the comparison is the
cost of making an index usable from cold, not of the same work.
"""
import json
import subprocess
import tempfile

from harness import Result, build_dir, wanted

ROWS = (100_000, 1_000_000)


def benchmarks(names):
    if not wanted(names, "engine_index", "index", "colindex"):
        return
    program = build_dir() / "bench" / "native" / "engine_index" / "bench_engine_index"
    for rows in ROWS:
        with tempfile.TemporaryDirectory() as tmp:
            out = json.loads(subprocess.run([str(program), str(rows), "3", tmp], check=True,
                                            capture_output=True, text=True).stdout)
        yield Result(f"column index build, {rows} rows", out["col_build_s"],
                     "sqlite CREATE INDEX", out["sqlite_create_index_s"])
        yield Result(f"ordered index build, {rows} rows", out["ordered_build_s"],
                     "sqlite CREATE INDEX", out["sqlite_create_index_s"])
