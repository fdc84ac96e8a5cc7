"""The database file's lock: held while any holder lives, released by the
last holder's close or collection, and visible to another process."""
import subprocess
import sys
import textwrap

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
