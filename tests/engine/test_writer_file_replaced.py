"""A writer whose database file was replaced (a backup restored by a rename,
a sync tool) or removed at its path since it was opened: every write
statement is refused with OperationalError before anything is written
beside the path, which may hold another database now, so that no write is
acknowledged and then lost with the unlinked file; a COMMIT under way is
refused and the transaction rolls back; the writer keeps reading the file
it holds, and what it committed before stays there."""
import os

import pytest

from oxa_mcp.errors import OperationalError
from oxa_mcp_native import engine

from ..store.test_replaced_file import IDS, SETTINGS, expect_refused, files_at, move_away, read

# Every kind of write a connection runs, each refused on its own.
WRITES = [
    ("insert", lambda c: c.execute("INSERT INTO t (a, b) VALUES (2, 'x')")),
    ("update", lambda c: c.execute("UPDATE t SET b = 'y'")),
    ("delete", lambda c: c.execute("DELETE FROM t WHERE a = 1")),
    ("delete all", lambda c: c.execute("DELETE FROM t")),
    ("begin", lambda c: c.execute("BEGIN")),
    ("executemany", lambda c: c.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [(3, "p"), (4, "q")])),
    ("create table", lambda c: c.execute("CREATE TABLE u (x INTEGER)")),
    ("create index", lambda c: c.execute("CREATE INDEX ib ON t (b)")),
    ("alter table", lambda c: c.execute("ALTER TABLE t ADD COLUMN c TEXT")),
    ("drop table", lambda c: c.execute("DROP TABLE t")),
    ("journal mode", lambda c: c.execute("PRAGMA journal_mode=WAL")),
    # Raises the label counter in a metadata transaction of its own first.
    ("insert numbering labels", lambda c: c.execute("INSERT INTO v (x) VALUES ('n')")),
    ("label high-water mark", lambda c: c.set_vec_label_hwm("v", 50)),
]


def rows(c, table="t"):
    return [tuple(r) for r in c.execute(f"SELECT a, b FROM {table} ORDER BY a").fetchall()]


def opened(tmp_path, wal):
    """A writer whose table t holds (1, 'kept') in its file alone (checkpointed)."""
    path = str(tmp_path / "db")
    c = engine.Connection.open(path)
    if wal:
        c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE t (a INTEGER, b TEXT)")
    c.execute("CREATE INDEX ia ON t (a)")
    c.execute("INSERT INTO t (a, b) VALUES (1, 'kept')")
    c.execute("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, x TEXT)")
    if wal:
        c.execute("PRAGMA wal_checkpoint")
    return path, c


def other_database(path):
    o = engine.Connection.open(path)
    o.execute("CREATE TABLE t (a INTEGER, b TEXT)")
    o.execute("INSERT INTO t (a, b) VALUES (9, 'other')")
    o.close()


def expect_only_the_first_commit(tmp_path):
    k = engine.Connection.open(str(tmp_path / "kept"))
    assert rows(k) == [(1, "kept")]
    with pytest.raises(OperationalError, match="unknown table"):
        k.execute("SELECT * FROM u")
    k.close()


@pytest.mark.parametrize("wal,how", SETTINGS, ids=IDS)
def test_every_write_is_refused_and_nothing_lands_beside_the_path(tmp_path, wal, how):
    path, c = opened(tmp_path, wal)
    shared = c.share()
    move_away(tmp_path, path, how, other_database)
    before = files_at(path)
    for name, write in WRITES:
        if wal and name == "journal mode":
            continue  # already switched: nothing to write
        expect_refused(lambda: write(c), path)
        assert not c.in_transaction, name
        assert rows(c) == [(1, "kept")], name
    assert files_at(path) == before
    # Closing writes nothing more, and so cannot fail for want of the file.
    shared.close()
    c.close()
    assert files_at(path) == before
    expect_only_the_first_commit(tmp_path)
    if how == "replaced":
        o = engine.Connection.open_read_only(path)
        assert rows(o) == [(9, "other")]
        o.close()


@pytest.mark.parametrize("wal,how", SETTINGS, ids=IDS)
@pytest.mark.parametrize("finish", ["COMMIT", "commit()"])
def test_a_commit_under_way_is_refused_and_rolls_back(tmp_path, wal, how, finish):
    path, c = opened(tmp_path, wal)
    c.execute("BEGIN")
    c.execute("UPDATE t SET b = 'changed'")
    c.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [(k, "x" * 100) for k in range(2, 400)])
    c.execute("CREATE TABLE u (x INTEGER)")
    move_away(tmp_path, path, how, other_database)
    before = files_at(path)
    expect_refused(lambda: c.execute("COMMIT") if finish == "COMMIT" else c.commit(), path)
    # The transaction stays open, as after any failed commit, for the caller
    # to roll back; nothing of it reached a file.
    assert c.in_transaction
    c.execute("ROLLBACK")
    assert not c.in_transaction
    assert rows(c) == [(1, "kept")]
    expect_refused(lambda: c.execute("INSERT INTO t (a, b) VALUES (2, 'x')"), path)
    c.close()
    if how == "removed":
        assert not os.path.exists(path) and not os.path.exists(path + ".journal")
    else:
        assert files_at(path) == before
    expect_only_the_first_commit(tmp_path)


def test_a_second_writer_of_the_new_file_keeps_its_journal(tmp_path):
    """The new file at the path is opened by a second writer, inside a
    transaction of its own when the first gives up its transaction."""
    path, c = opened(tmp_path, False)
    c.execute("BEGIN")
    c.execute("INSERT INTO t (a, b) VALUES (2, 'lost')")
    move_away(tmp_path, path, "replaced", other_database)
    os.unlink(path + ".journal")
    second = engine.Connection.open(path)
    second.execute("BEGIN")
    second.execute("INSERT INTO t (a, b) VALUES (10, 'second')")
    journal = read(path + ".journal")
    expect_refused(lambda: c.execute("COMMIT"), path)
    c.execute("ROLLBACK")
    c.close()
    assert read(path + ".journal") == journal
    second.execute("COMMIT")
    assert rows(second) == [(9, "other"), (10, "second")]
    second.close()
    expect_only_the_first_commit(tmp_path)
