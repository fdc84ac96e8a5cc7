"""SQL text handling: our lexer and parser against SQLite on the same statements.

SQLite's sqlite3_complete scans tokens like our lexer; sqlite3_prepare_v2
parses and also resolves names and compiles bytecode, so it does more work
than our parse step (name checks come later in our engine, at planning).
"""
import json
import subprocess

from harness import Result, build_dir, wanted

STATEMENTS = 20_000


def benchmarks(names):
    if not wanted(names, "sql", "parse", "lex"):
        return
    program = build_dir() / "bench" / "native" / "sql" / "bench_sql"
    out = json.loads(subprocess.run([str(program), str(STATEMENTS), "5"], check=True,
                                    capture_output=True, text=True).stdout)
    yield Result(f"tokenize {STATEMENTS} statements", out["tokenize_s"], "sqlite3_complete", out["complete_s"])
    yield Result(f"parse {STATEMENTS} statements", out["parse_s"], "sqlite3_prepare_v2", out["prepare_s"])
