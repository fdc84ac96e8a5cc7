"""The files beside a database: its rollback journal, its write-ahead log and
the column-index sidecar. What sits at those names is never trusted to be
what the engine wrote there: something other than a regular file never
blocks an open, and a huge sidecar is not read. Every open that could block
runs in a child interpreter with a timeout, so a regression fails instead of
hanging the suite."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from oxa_mcp_native import engine

from ..support import subprocess_env

TIMEOUT = 60

# Opens the database read-write and read-only, each in turn, and reports how
# each went, with the answer of a query when it opened.
OPENS = textwrap.dedent("""
    import json, sys
    from oxa_mcp_native import engine, store

    path = sys.argv[1]
    out = {}
    for name, how in (("open", engine.Connection.open), ("open_read_only", engine.Connection.open_read_only),
                      ("store", store.Store.open)):
        try:
            c = how(path)
        except Exception as e:
            out[name] = {"error": type(e).__name__, "text": str(e)}
            continue
        if name == "store":
            out[name] = {"rows": None}
            del c
            continue
        out[name] = {"rows": [list(r) for r in c.execute("SELECT id, a FROM t WHERE a = 5").fetchall()]}
        c.close()
    print(json.dumps(out))
""")


def run_child(script, path):
    try:
        done = subprocess.run([sys.executable, "-c", script, path], env=subprocess_env(), capture_output=True,
                              text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"an open of {path} blocked")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def run_opens(path):
    return run_child(OPENS, path)


def make_db(path, wal):
    c = engine.Connection.open(path)
    c.execute("CREATE TABLE t (id TEXT, a INTEGER)")
    c.execute("CREATE INDEX ta ON t(a)")
    if wal:
        c.execute("PRAGMA journal_mode=WAL")
    c.executemany("INSERT INTO t (id, a) VALUES (?, ?)", [["x", 5], ["y", 6], ["z", 5]])
    c.persist_col_indexes()
    if wal:
        c.execute("PRAGMA wal_checkpoint")  # the rows in the file: its log gets replaced below
    c.close()


def plant(where, kind, tmp_path):
    if kind == "fifo":
        os.mkfifo(where)
    elif kind == "directory":
        os.mkdir(where)
    elif kind == "link to a fifo":
        target = str(tmp_path / "elsewhere.fifo")
        os.mkfifo(target)
        os.symlink(target, where)


NAMES = {"journal": "{db}.journal", "wal": "{db}-wal", "sidecar": "{dir}/records.colindex"}


@pytest.mark.parametrize("kind", ["fifo", "directory", "link to a fifo"])
@pytest.mark.parametrize("wal", [False, True], ids=["journal mode", "wal mode"])
@pytest.mark.parametrize("name", list(NAMES))
def test_a_file_that_is_not_regular_never_blocks_an_open(tmp_path, name, wal, kind):
    path = str(tmp_path / "d.db")
    make_db(path, wal)
    where = NAMES[name].format(db=path, dir=tmp_path)
    if os.path.exists(where):
        os.unlink(where)
    plant(where, kind, tmp_path)
    got = run_opens(path)
    # The file the database's mode uses is refused with an error that names
    # it; the other log and the sidecar (a cache) are passed over.
    used = (name == "journal" and not wal) or (name == "wal" and wal)
    right = {"rows": [["x", 5], ["z", 5]]}
    for how in ("open", "open_read_only", "store"):
        if used:
            text = f"io error: not a regular file: {where}"
            want = {"error": "OSError", "text": text} if how == "store" else \
                {"error": "OperationalError", "text": "storage io error: " + text}
            assert got[how] == want, how
        elif how == "store":
            assert got[how] == {"rows": None}
        else:
            assert got[how] == right, (how, got[how])
    # Nothing stays locked: with the name cleared the database opens again.
    if os.path.isdir(where) and not os.path.islink(where):
        os.rmdir(where)
    else:
        os.unlink(where)
    after = run_opens(path)
    assert after["open"] == right and after["open_read_only"] == right


@pytest.mark.parametrize("kind", ["fifo", "directory", "link to a fifo"])
def test_a_database_path_that_is_not_a_regular_file_is_refused_at_once(tmp_path, kind):
    path = str(tmp_path / "d.db")
    plant(path, kind, tmp_path)
    got = run_opens(path)
    text = f"io error: not a regular file: {path}"
    assert got == {"open": {"error": "OperationalError", "text": "storage io error: " + text},
                   "open_read_only": {"error": "OperationalError", "text": "storage io error: " + text},
                   "store": {"error": "OSError", "text": text}}


SPARSE = textwrap.dedent("""
    import json, sys
    from oxa_mcp_native import engine
    from tests.support import peak_rss_kib

    path = sys.argv[1]
    out = {}
    for name, how in (("open", engine.Connection.open), ("open_read_only", engine.Connection.open_read_only)):
        c = how(path)
        adopted = c.col_index_ready("t")
        out[name] = [adopted, [list(r) for r in c.execute("SELECT id, a FROM t WHERE a = 5").fetchall()]]
        c.close()
    out["peak_kb"] = peak_rss_kib()
    print(json.dumps(out))
""")


def test_a_huge_sidecar_is_not_read(tmp_path):
    path = str(tmp_path / "d.db")
    make_db(path, False)
    sidecar = tmp_path / "records.colindex"
    assert run_child(SPARSE, path)["open_read_only"][0]  # the real one is adopted
    sidecar.unlink()
    with open(sidecar, "wb") as f:
        f.truncate(2 << 30)  # sparse: costs no disk, only reading it costs
    got = run_child(SPARSE, path)
    right = [False, [["x", 5], ["z", 5]]]
    assert got["open"] == right and got["open_read_only"] == right
    # Reading it whole would take 2 GiB.
    assert got["peak_kb"] < 512 * 1024, got["peak_kb"]
