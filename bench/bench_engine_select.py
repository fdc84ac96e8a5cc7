"""SELECT access paths: the engine's index and scan paths against SQLite.

Both sides hold the same rows in files warm in memory; SQLite has the
matching CREATE INDEX. Each statement is parsed and planned (ours) or
prepared (SQLite) per call. Warm runs use built indexes; the cold first
statement (index build included) is reported beside them.
"""
import json
import subprocess

from harness import Result, build_dir, wanted

ROWS = 100_000

SHAPES = [
    ("point_id", "point SELECT by id"),
    ("eq_indexed", "indexed equality"),
    ("range_indexed", "indexed range ORDER BY LIMIT 100"),
    ("order_desc_limit", "ORDER BY c DESC LIMIT 10"),
    ("count_all", "COUNT(*)"),
    ("count_where", "COUNT(*) WHERE"),
    ("group_100", "GROUP BY, 100 groups"),
    ("group_10k", "GROUP BY, 10k groups"),
]


def benchmarks(names):
    if not wanted(names, "select", "engine_select"):
        return
    program = build_dir() / "bench" / "native" / "engine_select" / "bench_engine_select"
    if not program.exists():
        return
    out = json.loads(subprocess.run([str(program), str(ROWS), "3"], check=True,
                                    capture_output=True, text=True).stdout)
    for key, label in SHAPES:
        batch = out[f"{key}_batch"]
        yield Result(f"{label} x{batch} ({ROWS} rows)", out[f"{key}_s"], "sqlite3", out[f"{key}_sqlite_s"])
    yield Result(f"cold first point SELECT by id ({ROWS} rows)", out["cold_point_id_s"], "sqlite3 warm",
                 out["cold_sqlite_point_id_s"])
