"""Writes: INSERT (statements in one transaction, and the batch call), UPDATE
and DELETE through the engine's write executor against SQLite.

Both sides start each workload from the same freshly loaded rows, at their
durable defaults (rollback journal, synced at every commit), with the
matching indexes built (SQLite: CREATE INDEX). Statements are parsed or
prepared once and run with fresh parameters.
"""
import json
import subprocess

from harness import Result, build_dir, wanted

ROWS = 100_000

WORKLOADS = [
    ("insert_plain", "INSERT x{count}, one transaction, plain table"),
    ("insert_col", "INSERT x{count}, one transaction, column index"),
    ("insert_unique", "INSERT x{count}, one transaction, UNIQUE key"),
    ("batch_plain", "batch INSERT of {count} rows, plain table"),
    ("batch_col", "batch INSERT of {count} rows, column index"),
    ("batch_unique", "batch INSERT of {count} rows, UNIQUE key"),
    ("update_by_id", "UPDATE by id x{count}, one transaction"),
    ("update_by_indexed", "UPDATE by indexed column x{count}, one transaction"),
    ("update_all", "UPDATE of all rows"),
    ("delete_by_indexed", "DELETE by indexed equality x{count}, one transaction"),
    ("delete_half", "DELETE of half the rows"),
    ("delete_all", "DELETE of all rows"),
]


def benchmarks(names):
    if not wanted(names, "write", "engine_write"):
        return
    program = build_dir() / "bench" / "native" / "engine_write" / "bench_engine_write"
    if not program.exists():
        return
    out = json.loads(subprocess.run([str(program), str(ROWS), "3"], check=True,
                                    capture_output=True, text=True).stdout)
    for key, label in WORKLOADS:
        name = label.format(count=out[f"{key}_count"])
        yield Result(f"{name} ({ROWS} rows)", out[f"{key}_s"], "sqlite3", out[f"{key}_sqlite_s"])
