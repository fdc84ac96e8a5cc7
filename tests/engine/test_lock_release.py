"""The database file's lock: held while any holder lives, released by the
last holder's close or collection, and visible to another process."""
import subprocess
import sys
import textwrap

import pytest

from oxa_mcp_native import engine

from ..support import subprocess_env
from .support import db  # noqa: F401

PROBE = textwrap.dedent("""
    import sys
    from oxa_mcp_native import engine
    try:
        engine.Connection.open(sys.argv[1]).close()
    except Exception as e:
        print(type(e).__name__)
    else:
        print("opened")
""")


def other_process_can_open(path):
    out = subprocess.run([sys.executable, "-c", PROBE, path], env=subprocess_env(), capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip() == "opened"


def test_last_holder_releases_the_file(db):
    c = engine.Connection.open(db)
    c.execute("CREATE TABLE t (a TEXT)")
    s, cur, raw = c.share(), c.execute("SELECT a FROM t"), c.raw_conn()
    assert not other_process_can_open(db)
    c.close()
    s.close()
    raw.close()
    assert not other_process_can_open(db)
    cur.close()
    assert other_process_can_open(db)


def test_collection_releases_and_open_transaction_is_not_committed(db):
    c = engine.Connection.open(db)
    c.execute("CREATE TABLE t (a TEXT)")
    s = c.share()
    c.execute("BEGIN")
    c.execute("INSERT INTO t (a) VALUES ('x')")
    del c
    assert not other_process_can_open(db)
    del s
    assert other_process_can_open(db)
    r = engine.Connection.open(db)
    assert r.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    r.close()


def test_close_with_other_holder_rolls_back_but_keeps_the_lock(db):
    c = engine.Connection.open(db)
    c.execute("CREATE TABLE t (a TEXT)")
    s = c.share()
    c.execute("BEGIN")
    c.execute("INSERT INTO t (a) VALUES ('x')")
    c.close()
    assert s.in_transaction is False
    assert s.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 0
    assert not other_process_can_open(db)
    s.close()
    assert s.is_closed and other_process_can_open(db)


# Each case, run in a function whose return drops its names, leaves the
# database reachable only from a reference cycle (or from nothing, after an
# ordinary close); "held" says whether the file stays locked until the
# collector runs.
CYCLES = [
    ("row factory closing over its connection", True, """
        c = engine.Connection.open(path)
        c.row_factory = lambda cursor, row: c
    """),
    ("the same with a transaction open", True, """
        c = engine.Connection.open(path)
        c.execute("BEGIN")
        c.execute("INSERT INTO t (a) VALUES ('uncommitted')")
        c.row_factory = lambda cursor, row: c
    """),
    ("two shared handles naming each other", True, """
        c = engine.Connection.open(path)
        s = c.share()
        c.row_factory, s.row_factory = s, c
    """),
    ("raw adapter naming itself, its connection closed", True, """
        c = engine.Connection.open(path)
        raw = c.raw_conn()
        c.close()
        raw.row_factory = [raw]
    """),
    ("raw adapter and connection naming each other", True, """
        c = engine.Connection.open(path)
        raw = c.raw_conn()
        raw.row_factory, c.row_factory = c, raw
    """),
    ("cursor kept by a connection's cycle", True, """
        c = engine.Connection.open(path)
        cur = c.execute("SELECT a FROM t")
        c.row_factory = [c, cur]
    """),
    ("ordinary closes of handles in cycles", False, """
        c = engine.Connection.open(path)
        raw = c.raw_conn()
        c.row_factory = lambda cursor, row: c
        raw.row_factory = [raw]
        raw.close()
        c.close()
    """),
]

CYCLE_PROBE = """
import gc
import sys
from oxa_mcp import errors
from oxa_mcp_native import engine
path = sys.argv[1]
gc.disable()  # only the collection below may free the cycle


def build():  # a function, so that a lambda in it closes over its handle
{setup}


build()
try:
    engine.Connection.open(path).close()
    print("free")
except errors.OperationalError:
    print("held")
gc.collect()
r = engine.Connection.open(path)
print(sorted(row[0] for row in r.execute("SELECT a FROM t")))
r.close()
"""


@pytest.mark.parametrize("setup,held", [(s, h) for _, h, s in CYCLES], ids=[n for n, _, _ in CYCLES])
def test_collecting_a_cycle_releases_the_file(db, setup, held):
    c = engine.Connection.open(db)
    c.execute("CREATE TABLE t (a TEXT)")
    c.execute("INSERT INTO t (a) VALUES ('committed')")
    c.close()
    script = CYCLE_PROBE.format(setup=textwrap.indent(textwrap.dedent(setup), "    "))
    # The debug allocator and development mode report a collected object
    # freed the wrong way or a reference dropped twice.
    out = subprocess.run([sys.executable, "-X", "dev", "-c", script, db],
                         env=subprocess_env(PYTHONMALLOC="debug"), capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr
    assert out.stdout.splitlines() == ["held" if held else "free", "['committed']"]
    assert other_process_can_open(db)
