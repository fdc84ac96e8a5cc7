"""WHERE evaluation over in-memory rows against SQLite counting the same rows.

Ours evaluates the bound WHERE expression against rows already in memory;
SQLite runs SELECT count(*) FROM t WHERE ... over an in-memory table with the
same rows, so it also walks its B-tree and decodes records: the reference is
what a scan-and-filter costs in SQLite, the closest thing it has to ours.
"""
import json
import subprocess

from harness import Result, build_dir, wanted

ROWS = 200_000


def benchmarks(names):
    if not wanted(names, "engine_eval", "eval", "where"):
        return
    program = build_dir() / "bench" / "native" / "engine_eval" / "bench_engine_eval"
    out = json.loads(subprocess.run([str(program), str(ROWS), "5"], check=True,
                                    capture_output=True, text=True).stdout)
    for q in out["queries"]:
        yield Result(f"WHERE {q['name']} over {out['rows']} rows", q["ours_s"],
                     "SQLite count(*)", q["sqlite_s"])
