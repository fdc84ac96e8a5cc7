"""A read-only open that meets a database still being created by a writer
that holds it: the file is empty, page 1 is not written yet, or the metadata
tree is not. Nothing is damaged, so the reader gets the retryable fence error,
never a corruption; the same files with no writer keep their errors."""
import json
import os
import subprocess
import sys
import textwrap
import zlib

import pytest

from oxa_mcp_native import engine
from oxa_mcp.errors import DatabaseError, OperationalError

from ..support import subprocess_env

PAGE = 8192
BEING_CREATED = "open_read_only: the database is being created"


def zero_page():
    """A page of zeros with its checksum trailer, as creation reserves pages 2 and 3."""
    body = bytes(PAGE - 4)
    return body + zlib.crc32(body).to_bytes(4, "big")


def empty(path):
    os.truncate(path, 0)


def short(path):
    os.truncate(path, 100)


def page_1_not_written(path):
    # What creation leaves before its first commit: pages 2 and 3 written, page 1 a hole.
    with open(path, "r+b") as f:
        f.truncate(0)
        f.seek(PAGE)
        f.write(zero_page() * 2)


def metadata_not_written(path):
    with open(path, "r+b") as f:
        f.seek(2 * PAGE)
        f.write(zero_page())


# Each state of a database being created, with the error a reader gets when
# no writer holds the file: (class, text).
STATES = [
    (empty, DatabaseError, "storage corruption: integrity violation: open_read_only: store file is empty"),
    (short, OperationalError, "storage io error: io error: failed to fill whole buffer"),
    (page_1_not_written, DatabaseError, "storage corruption: checksum mismatch on page 1"),
    (metadata_not_written, OperationalError,
     "meta-table storage error: integrity violation: begin_write: pager is read-only"),
]


@pytest.mark.parametrize("state,cls,text", STATES, ids=[s[0].__name__ for s in STATES])
def test_a_database_being_created_is_retried_not_corrupt(tmp_path, state, cls, text):
    path = str(tmp_path / "c.db")
    writer = engine.Connection.open(path)
    state(path)
    with pytest.raises(engine.SnapshotFenceError) as info:
        engine.Connection.open_read_only(path)
    assert info.value.args == (BEING_CREATED,)
    writer.close()
    # No writer any more: the same file is what it is.
    state(path)
    with pytest.raises(cls) as info:
        engine.Connection.open_read_only(path)
    assert not isinstance(info.value, engine.SnapshotFenceError)
    assert info.value.args[0].startswith(text), info.value.args


CREATOR = textwrap.dedent("""
    import json, os, sys
    from oxa_mcp_native import engine

    path, rounds, done = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    for i in range(rounds):
        for name in (path, path + ".journal", path + "-wal"):
            if os.path.exists(name):
                os.unlink(name)
        c = engine.Connection.open(path)
        if i % 2:
            c.execute("PRAGMA journal_mode=WAL")
        c.execute("CREATE TABLE t (a INTEGER)")
        c.execute("INSERT INTO t (a) VALUES (1)")
        c.close()
    open(done, "w").close()
""")

READER = textwrap.dedent("""
    import json, os, sys
    from oxa_mcp_native import engine

    path, done = sys.argv[1], sys.argv[2]
    out = {"opened": 0, "fenced": 0, "missing": 0, "bad": []}
    while not os.path.exists(done):
        try:
            r = engine.Connection.open_read_only(path)
        except engine.SnapshotFenceError:
            out["fenced"] += 1
            continue
        except Exception as e:
            # The creator removes the file before each round.
            if "No such file or directory" in str(e):
                out["missing"] += 1
            elif len(out["bad"]) < 10:
                out["bad"].append(type(e).__name__ + ": " + str(e))
            continue
        out["opened"] += 1
        r.close()
    print(json.dumps(out))
""")


def race_creation(path, done, rounds, creator_env):
    """Two readers open `path` over and over while a creator with
    `creator_env` makes `rounds` databases there: they meet only databases,
    no file, or the retryable error."""
    env = subprocess_env()
    readers = [subprocess.Popen([sys.executable, "-c", READER, path, done], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        creator = subprocess.run([sys.executable, "-c", CREATOR, path, str(rounds), done], env=creator_env,
                                 capture_output=True, text=True, timeout=300)
    finally:
        open(done, "w").close()
    results = []
    for p in readers:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        results.append(json.loads(out))
    assert creator.returncode == 0, creator.stderr
    print(results)
    for res in results:
        assert res["bad"] == [], res
        assert res["opened"] > 0, res


def test_a_reader_racing_the_creation_of_databases_only_meets_retryable_errors(tmp_path):
    race_creation(str(tmp_path / "r.db"), str(tmp_path / "done"), 150, subprocess_env())
