"""Row decoding: our stored rows to values against SQLite stepping SELECT *.

Both sides read the same 5-column rows (integer, real, two texts, a blob)
from files whose pages are warm in memory. SQLite's step walks its B-tree and
hands out column pointers; "decode" is our decoder alone over the stored
records, "scan + decode" adds the walk of our table tree.
"""
import json
import subprocess

from harness import Result, build_dir, wanted

ROWS = 500_000


def benchmarks(names):
    if not wanted(names, "rows", "decode", "engine_rows"):
        return
    program = build_dir() / "bench" / "native" / "engine_rows" / "bench_engine_rows"
    if not program.exists():
        return
    out = json.loads(subprocess.run([str(program), str(ROWS), "5"], check=True,
                                    capture_output=True, text=True).stdout)
    ref = "sqlite3 step SELECT *"
    yield Result(f"decode {ROWS} rows (fresh vectors)", out["decode_s"], ref, out["sqlite_s"])
    yield Result(f"decode {ROWS} rows (one vector)", out["decode_into_s"], ref, out["sqlite_s"])
    yield Result(f"scan + decode {ROWS} rows", out["scan_decode_s"], ref, out["sqlite_s"])
