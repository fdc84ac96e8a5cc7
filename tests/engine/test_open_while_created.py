"""A read-only open that meets a database still being created by a writer
that holds it: the file is empty, page 1 is not written yet, or the metadata
tree is not. Nothing is damaged, so the reader gets the retryable fence error,
never a corruption. With no writer, a file as a killed creator leaves it (page
1 or the metadata tree not written) still reads as being created, until a
read-write open finishes it; an empty or short file, and damage, keep their
errors."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
import zlib

import pytest

from oxa_mcp_native import engine
from oxa_mcp.errors import DatabaseError, OperationalError

from ..support import printed_seed, subprocess_env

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
    (page_1_not_written, engine.SnapshotFenceError, BEING_CREATED),
    (metadata_not_written, engine.SnapshotFenceError, BEING_CREATED),
]


def read_only_error(path):
    with pytest.raises(DatabaseError) as info:
        engine.Connection.open_read_only(path)
    return info.value


@pytest.mark.parametrize("state,cls,text", STATES, ids=[s[0].__name__ for s in STATES])
def test_a_database_being_created_is_retried_not_corrupt(tmp_path, state, cls, text):
    path = str(tmp_path / "c.db")
    writer = engine.Connection.open(path)
    state(path)
    error = read_only_error(path)
    assert (type(error), error.args) == (engine.SnapshotFenceError, (BEING_CREATED,))
    writer.close()
    # No writer any more: the same file is what it is.
    state(path)
    error = read_only_error(path)
    assert type(error) is cls and error.args[0].startswith(text), (type(error), error.args)


def a_table(path):
    c = engine.Connection.open(path)
    c.execute("CREATE TABLE t (a INTEGER)")
    c.close()


def page_1_blank_in_a_longer_file(path):
    a_table(path)
    with open(path, "r+b") as f:
        f.write(bytes(PAGE))


def page_1_garbage(path):
    engine.Connection.open(path).close()
    with open(path, "r+b") as f:
        f.write(random.Random(1).randbytes(PAGE))


def metadata_blank_in_a_grown_database(path):
    a_table(path)
    metadata_not_written(path)


# Files no creator leaves, read with no writer: damage, whatever a read-write
# open would make of them.
DAMAGED = [
    (page_1_blank_in_a_longer_file, DatabaseError, "storage corruption: checksum mismatch on page 1"),
    (page_1_garbage, DatabaseError, "storage corruption: checksum mismatch on page 1"),
    (metadata_blank_in_a_grown_database, OperationalError,
     "meta-table storage error: integrity violation: begin_write: pager is read-only"),
]


@pytest.mark.parametrize("state,cls,text", DAMAGED, ids=[s[0].__name__ for s in DAMAGED])
def test_a_damaged_file_is_not_taken_for_one_being_created(tmp_path, state, cls, text):
    path = str(tmp_path / "d.db")
    state(path)
    error = read_only_error(path)
    assert type(error) is cls and error.args[0].startswith(text), (type(error), error.args)


@pytest.mark.parametrize("state", [page_1_not_written, metadata_not_written])
def test_what_a_killed_creator_left_is_finished_by_the_next_writer(tmp_path, state):
    path = str(tmp_path / "k.db")
    engine.Connection.open(path).close()
    state(path)
    left, names = open(path, "rb").read(), sorted(os.listdir(tmp_path))
    assert type(read_only_error(path)) is engine.SnapshotFenceError
    # The reader wrote nothing, nor anything beside the file.
    assert open(path, "rb").read() == left and sorted(os.listdir(tmp_path)) == names
    writer = engine.Connection.open(path)
    writer.execute("CREATE TABLE t (a INTEGER)")
    writer.execute("INSERT INTO t (a) VALUES (7)")
    writer.close()
    assert [row[0] for row in engine.Connection.open_read_only(path).execute("SELECT a FROM t")] == [7]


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


KILLED_CREATOR = textwrap.dedent("""
    import sys, time
    from oxa_mcp_native import engine

    engine.Connection.open(sys.argv[1])
    print("created", flush=True)
    time.sleep(600)
""")


def creator(path):
    return subprocess.Popen([sys.executable, "-c", KILLED_CREATOR, path], env=subprocess_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_path(path, proc):
    while not os.path.exists(path):
        assert proc.poll() is None, proc.communicate()


def left_state(path):
    """What the killed creator left, for the printed tally."""
    data = open(path, "rb").read()

    def page(n):
        if len(data) < n * PAGE:
            return "absent"
        return "blank" if data[(n - 1) * PAGE:n * PAGE - 4] == bytes(PAGE - 4) else "written"

    journal = ", journal" if os.path.exists(path + ".journal") else ""
    return f"{len(data)} bytes, page 1 {page(1)}, page 3 {page(3)}{journal}"


def test_a_creator_killed_right_after_the_path_appears_leaves_no_damage(tmp_path):
    """60 creators killed at moments spread over their Connection.open: a
    reader then opens the database or is told it is being created, and
    changes nothing; the next writer finishes the creation."""
    rng = random.Random(printed_seed())
    # How long a whole creation takes here, from the moment the path appears.
    path = str(tmp_path / "timed.db")
    proc = creator(path)
    wait_for_path(path, proc)
    start = time.monotonic()
    assert proc.stdout.readline() == "created\n", proc.stderr.read()
    span = time.monotonic() - start
    proc.kill()
    proc.wait()
    print("creation takes", span)

    outcomes, bad = {}, []
    for i in range(60):
        path = str(tmp_path / f"k{i}.db")
        proc = creator(path)
        wait_for_path(path, proc)
        # A third die as soon as the path is there, the rest somewhere in the
        # creation (page 1 and the metadata page written or not).
        if i % 3:
            time.sleep(rng.uniform(0, span * 1.2))
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
        state = left_state(path)
        names = sorted(os.listdir(tmp_path))
        left = open(path, "rb").read()
        try:
            engine.Connection.open_read_only(path).close()
            outcome = "opened"
        except engine.SnapshotFenceError as e:
            outcome = "being created" if e.args == (BEING_CREATED,) else f"{e!r}"
        except Exception as e:
            outcome = f"{type(e).__name__}: {e}"
        outcomes.setdefault(state, {}).setdefault(outcome, 0)
        outcomes[state][outcome] += 1
        if outcome not in ("opened", "being created"):
            bad.append((i, state, outcome))
        if open(path, "rb").read() != left or sorted(os.listdir(tmp_path)) != names:
            bad.append((i, state, "the reader changed the files"))
        writer = engine.Connection.open(path)
        writer.execute("CREATE TABLE t (a INTEGER)")
        writer.execute("INSERT INTO t (a) VALUES (?)", [i])
        writer.close()
        reader = engine.Connection.open_read_only(path)
        assert [row[0] for row in reader.execute("SELECT a FROM t")] == [i], (i, state)
        reader.close()
    for state, counts in sorted(outcomes.items()):
        print(state, counts)
    assert bad == []
