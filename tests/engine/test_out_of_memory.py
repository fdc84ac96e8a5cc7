"""Running out of memory inside a statement: a child process caps its address
space (RLIMIT_AS) a little above what it uses, then runs a one-row INSERT of
a large text or a SELECT of many large rows, in journal and write-ahead-log
mode, in autocommit and inside BEGIN. The statement either runs or raises
MemoryError (that class exactly), never a signal; a connection whose engine
ran out then refuses further work, as the binding does after any such
failure (one that ran out making the result's Python objects goes on); the
file is whole, holding the statement all or nothing; and a new connection's
statements work. How much memory is left decides where the statement runs
out, so each case tries several amounts."""
import json
import subprocess
import sys
import textwrap

import pytest

from ..support import subprocess_env

CHILD = textwrap.dedent("""
    import json
    import resource
    import sys

    from oxa_mcp import errors
    from oxa_mcp_native import engine
    from tests.engine.support import store_findings

    MIB = 1 << 20
    path, mode, kind, txn, size_mib, spare_mib = sys.argv[1:7]
    txn, size_mib, spare_mib = txn == "1", int(size_mib), int(spare_mib)


    def address_space():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


    c = engine.Connection.open(path)
    if mode == "wal":
        c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT)")
    c.execute("INSERT INTO t (id, b) VALUES (1, 'first')")
    rows = [(i, chr(97 + i % 26) * MIB) for i in range(2, 2 + size_mib)] if kind == "select" else []
    c.executemany("INSERT INTO t (id, b) VALUES (?, ?)", rows)
    value = "x" * (size_mib * MIB) if kind == "insert" else None
    out = {"raised": None}
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + spare_mib * MIB, hard))
    try:
        if txn:
            c.execute("BEGIN")
        if kind == "insert":
            c.execute("INSERT INTO t (id, b) VALUES (?, ?)", (1000, value))
            if txn:
                c.execute("COMMIT")
        else:
            got = c.execute("SELECT b FROM t").fetchall()
            out["rows_right"] = [r[0] for r in got] == ["first"] + [b for _, b in rows]
            got = None
    except MemoryError as e:
        out["raised"] = type(e).__name__
    except BaseException as e:
        out["raised"] = repr(e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    if out["raised"]:
        # Refused when the engine ran out; a failure making the Python
        # objects of the result leaves the connection as it was.
        try:
            out["refused"], out["ids_then"] = None, [r[0] for r in c.execute("SELECT id FROM t ORDER BY id")]
        except errors.OperationalError as e:
            out["refused"] = str(e)
    try:
        c.close()
    except errors.OperationalError:
        pass
    c = None
    out["findings"] = store_findings(path)
    c = engine.Connection.open(path)
    out["ids"] = [r[0] for r in c.execute("SELECT id FROM t ORDER BY id")]
    if 1000 in out["ids"]:
        out["value_right"] = c.execute("SELECT b FROM t WHERE id = 1000").fetchone()[0] == value
    c.execute("INSERT INTO t (id, b) VALUES (5000, 'next')")
    out["next"] = [tuple(r) for r in c.execute("SELECT id, b FROM t WHERE id >= 5000")]
    c.close()
    print(json.dumps(out))
""")

POISONED = "connection poisoned: a prior operation failed unexpectedly; reopen it"


def run_child(path, mode, kind, txn, size_mib, spare_mib):
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path), mode, kind, "1" if txn else "0", str(size_mib),
                           str(spare_mib)], env=subprocess_env(), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"spare {spare_mib} MiB: exit status {proc.returncode}, stderr {proc.stderr!r}"
    assert "Traceback" not in proc.stderr, proc.stderr
    return json.loads(proc.stdout)


def check_outcome(out, spare_mib):
    assert out["raised"] in (None, "MemoryError"), (spare_mib, out["raised"])
    if out["raised"] and out["refused"] is None:
        assert out["ids_then"] == out["ids"], spare_mib
    if out["raised"]:
        assert out["refused"] in (None, POISONED), spare_mib
    assert out["findings"] == [], spare_mib
    assert out["next"] == [[5000, "next"]], spare_mib


@pytest.mark.parametrize("mode", ["journal", "wal"])
@pytest.mark.parametrize("txn", [False, True], ids=["autocommit", "begin"])
def test_insert_of_a_large_text_runs_or_raises_memory_error(tmp_path, mode, txn):
    # A 64 MiB text, with room left for a little more than one copy of it,
    # and up to enough for the statement.
    for spare in (96, 224, 320):
        out = run_child(tmp_path / f"{spare}.db", mode, "insert", txn, 64, spare)
        check_outcome(out, spare)
        assert out["ids"] in ([1], [1, 1000]), spare
        assert out["ids"] == [1] or out["value_right"], spare
        if not out["raised"]:
            assert out["ids"] == [1, 1000], spare


@pytest.mark.parametrize("mode", ["journal", "wal"])
def test_select_of_many_large_rows_runs_or_raises_memory_error(tmp_path, mode):
    # 48 rows of 1 MiB, with room for hardly any of them, and up to enough
    # for the statement.
    for spare in (8, 80, 160):
        out = run_child(tmp_path / f"{spare}.db", mode, "select", False, 48, spare)
        check_outcome(out, spare)
        assert out["ids"] == list(range(1, 50)), spare
        if not out["raised"]:
            assert out["rows_right"], spare
