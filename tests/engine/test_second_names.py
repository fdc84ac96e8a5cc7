"""A database reached through a second name. A symbolic link, to the file or
to a folder on its way, finds the journal, the log and the sidecar of the
file's resolved name, so writers killed through one name are rolled back by
an open through another, and commits and checkpoints through any name are
seen through every other. A hard link gives the file no name of its own and
is refused. A writer whose log is replaced or removed at its name refuses
rather than acknowledge commits that no reader of the path would see."""
import itertools
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from oxa_mcp.errors import OperationalError
from oxa_mcp_native import engine
from oxa_mcp_native.store import Store

from ..support import printed_seed, subprocess_env
from .support import store_findings

SECOND_NAME = "database file has more than one name (hard links): "
LOG_REPLACED = "write-ahead log was replaced or removed at its path: "


def names(tmp_path):
    """real/a.db, a link to it, a link to that link, and the file through a
    link to its folder."""
    (tmp_path / "real").mkdir()
    os.symlink("real/a.db", tmp_path / "link.db")
    os.symlink("link.db", tmp_path / "chain.db")
    os.symlink("real", tmp_path / "via")
    return [str(tmp_path / n) for n in ("real/a.db", "link.db", "chain.db", "via/a.db")]


def rows(c):
    return [tuple(r) for r in c.execute("SELECT k, v FROM t ORDER BY k").fetchall()]


def read(path):
    """The bytes of the file at `path`, None when there is none."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def side_files(tmp_path):
    """Journals, logs and sidecars beside any of the names."""
    return sorted(os.path.relpath(os.path.join(d, f), tmp_path)
                  for d in (tmp_path, tmp_path / "real") for f in os.listdir(d)
                  if f.endswith(("-wal", ".journal", ".colindex")))


# A writer through one name killed mid-commit, then an open through another:
# the table is as the writer's last reported UPDATE left it, or as the one it
# was inside left it: never half of one, nor an older state that a journal
# left beside another name puts back. Run by a child interpreter, which forks
# the writers and kills each one: every other one at a random moment of its
# UPDATE series, the rest a moment after a journal beside either name holds
# its record count (the commit point), while the commit writes pages.
KILLS = textwrap.dedent("""
    import json, os, random, signal, sys, time
    from oxa_mcp_native import engine

    real, link, kills, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    journals = [real + ".journal", link + ".journal"]
    rng = random.Random(seed)

    def hot():
        for j in journals:
            try:
                with open(j, "rb") as f:
                    if f.read(16)[12:16].strip(b"\\0"):
                        return True
            except FileNotFoundError:
                pass
        return False

    def value(kill, i):
        return f"{kill}-{i}-" + "x" * 40

    c = engine.Connection.open(real)
    c.execute("CREATE TABLE t (k INTEGER, v TEXT)")
    c.executemany("INSERT INTO t (k, v) VALUES (?, ?)", [(k, "start") for k in range(3000)])
    c.close()
    seen = []
    for kill in range(kills):
        writer, opener = (link, real) if kill % 2 == 0 else (real, link)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                c = engine.Connection.open(writer)
                for i in range(10 ** 9):
                    # Every row changes, so a commit rewrites every page of t.
                    c.execute("UPDATE t SET v = ?", [value(kill, i)])
                    os.write(w, b"%d\\n" % i)
            finally:
                os._exit(1)
        os.close(w)
        reported = os.read(r, 64)
        if kill % 4 < 2:
            time.sleep(rng.uniform(0, 0.04))
        else:
            deadline = time.monotonic() + 10
            while not hot() and time.monotonic() < deadline:
                pass
            time.sleep(rng.uniform(0, 0.003))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        while chunk := os.read(r, 65536):
            reported += chunk
        os.close(r)
        last = int(reported.split()[-1])
        was_hot = hot()
        c = engine.Connection.open(opener)
        groups = [list(g) for g in c.execute("SELECT v, COUNT(*) FROM t GROUP BY v").fetchall()]
        c.close()
        right = groups in ([[value(kill, last), 3000]], [[value(kill, last + 1), 3000]])
        seen.append({"kill": kill, "hot": was_hot, "right": right, "last": last,
                     "groups": [[v[:12], n] for v, n in groups]})
    print(json.dumps(seen))
""")


def test_writers_killed_through_a_link_leave_the_last_reported_update(tmp_path):
    real, link = names(tmp_path)[:2]
    seed = printed_seed()
    out = subprocess.run([sys.executable, "-c", KILLS, real, link, "32", str(seed)], env=subprocess_env(),
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    wrong = [s for s in seen if not s["right"]]
    assert not wrong, f"{len(wrong)} of {len(seen)} kills: {wrong[:4]}"
    # The kills at the commit point mostly land before the journal is gone.
    assert sum(s["hot"] for s in seen) >= 4, seen
    assert side_files(tmp_path) == []
    assert store_findings(real) == []


def test_commits_and_checkpoints_through_every_name_are_seen_through_every_other(tmp_path):
    all_names = names(tmp_path)
    c = engine.Connection.open(all_names[0])
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE t (k INTEGER, v TEXT)")
    c.close()
    expected = []
    for step, (writer, other) in enumerate(itertools.permutations(all_names, 2)):
        w = engine.Connection.open(writer)
        assert rows(w) == expected, (writer, step)
        batch = [(step * 100 + k, f"{step}-{k}") for k in range(50)]
        w.executemany("INSERT INTO t (k, v) VALUES (?, ?)", batch)
        expected += batch
        if step % 3 == 2:
            w.execute("PRAGMA wal_checkpoint")
        # Read while the writer holds the log, and after it let it go.
        for holding in (True, False):
            r = engine.Connection.open_read_only(other)
            assert rows(r) == expected, (writer, other, step, holding)
            r.close()
            if holding:
                w.close()
        assert side_files(tmp_path) == ["real/a.db-wal"], (writer, step)
    assert store_findings(all_names[0]) == []


def test_the_sidecar_is_found_through_every_name(tmp_path):
    all_names = names(tmp_path)
    engine.Connection.open(all_names[3]).close()  # made through the folder's link
    w = engine.Connection.open(all_names[2])
    w.execute("CREATE TABLE t (k INTEGER, v TEXT)")
    w.execute("CREATE INDEX tv ON t (v)")
    w.executemany("INSERT INTO t (k, v) VALUES (?, ?)", [(k, f"v{k % 7}") for k in range(200)])
    w.persist_col_indexes()
    w.close()
    assert side_files(tmp_path) == ["real/records.colindex"]
    for name, opener in itertools.product(all_names, (engine.Connection.open, engine.Connection.open_read_only)):
        c = opener(name)
        assert c.col_index_ready("t"), (name, opener.__name__)
        c.close()


def make_db(path, wal):
    c = engine.Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE t (k INTEGER, v TEXT)")
    c.execute("INSERT INTO t (k, v) VALUES (1, 'one')")
    return c


def expect(call, text):
    with pytest.raises(OperationalError) as info:
        call()
    assert type(info.value) is OperationalError
    assert info.value.args == (text,)


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_a_file_with_a_second_name_is_not_opened(tmp_path, wal):
    path, second, link = (str(tmp_path / n) for n in ("a.db", "b.db", "l.db"))
    make_db(path, wal).close()
    os.link(path, second)
    os.symlink("a.db", link)
    before = {f: read(tmp_path / f) for f in os.listdir(tmp_path)}
    for name in (path, second, link):
        for opener in (engine.Connection.open, engine.Connection.open_read_only, Store.open):
            expect(lambda: opener(name), SECOND_NAME + name)
    after = {f: read(tmp_path / f) for f in os.listdir(tmp_path)}
    assert after == before
    os.unlink(second)
    c = engine.Connection.open(link)
    assert rows(c) == [(1, "one")]
    c.close()


@pytest.mark.parametrize("wal", [False, True], ids=["journal", "wal"])
def test_a_writer_whose_file_gains_a_second_name_writes_nothing_more(tmp_path, wal):
    path, second = str(tmp_path / "a.db"), str(tmp_path / "b.db")
    c = make_db(path, wal)
    c.execute("BEGIN")
    c.executemany("INSERT INTO t (k, v) VALUES (?, ?)", [(k, "x" * 100) for k in range(2, 300)])
    os.link(path, second)
    expect(lambda: c.execute("COMMIT"), SECOND_NAME + path)
    assert c.in_transaction
    c.execute("ROLLBACK")
    expect(lambda: c.execute("INSERT INTO t (k, v) VALUES (2, 'two')"), SECOND_NAME + path)
    assert rows(c) == [(1, "one")]
    os.unlink(second)
    c.execute("INSERT INTO t (k, v) VALUES (2, 'two')")
    c.close()
    r = engine.Connection.open_read_only(path)
    assert rows(r) == [(1, "one"), (2, "two")]
    r.close()


@pytest.mark.parametrize("through_link", [False, True], ids=["by its path", "through a link"])
@pytest.mark.parametrize("how", ["replaced by a copy", "removed"])
def test_a_replaced_or_removed_log_loses_no_acknowledged_row(tmp_path, how, through_link):
    path = str(tmp_path / "a.db")
    os.symlink("a.db", tmp_path / "l.db")
    given = str(tmp_path / "l.db") if through_link else path
    engine.Connection.open(path).close()
    c = engine.Connection.open(given)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE t (k INTEGER, v TEXT)")
    acknowledged = []
    for k in (100, 101):
        c.execute("INSERT INTO t (k, v) VALUES (?, 'x')", [k])
        acknowledged.append(k)
    log = path + "-wal"
    checked = os.path.realpath(path) + "-wal"  # the log beside the file's one name, whatever name was given
    if how == "removed":
        os.unlink(log)
    else:
        shutil.copyfile(log, log + ".copy")
        os.replace(log + ".copy", log)
    at_log = read(log)
    for k in (102, 103):
        try:
            c.execute("INSERT INTO t (k, v) VALUES (?, 'x')", [k])
            acknowledged.append(k)
        except OperationalError as e:
            assert e.args == (LOG_REPLACED + checked,)
    expect(lambda: c.execute("PRAGMA wal_checkpoint"), LOG_REPLACED + checked)
    if how == "removed":
        assert read(log) is not None  # the commits the writer held, saved at the name
    else:
        assert read(log) == at_log  # a copy put there is left alone
    r = engine.Connection.open_read_only(path)
    assert [k for k, _ in rows(r)] == acknowledged
    r.close()
    c.close()
    c = engine.Connection.open(given)
    assert [k for k, _ in rows(c)] == acknowledged
    c.execute("INSERT INTO t (k, v) VALUES (104, 'x')")
    c.close()
    assert store_findings(path) == []
