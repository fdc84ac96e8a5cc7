"""A Store whose file was replaced (a rename over its path) or removed there
since it was opened: every write is refused with OperationalError, before
anything is written beside the path, which may hold another database now;
a commit already under way is refused and rolls back; what was committed
before stays in the file the store holds, which it keeps reading."""
import os

import pytest

from oxa_mcp.errors import OperationalError
from oxa_mcp_native.store import Store

SIDES = ("", ".journal", "-wal")


def files_at(path):
    """The bytes at the path and beside it, by suffix; a missing file has no entry."""
    return {s: read(path + s) for s in SIDES if os.path.exists(path + s)}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def move_away(tmp_path, path, how, make_other):
    """Makes the path stop naming the file opened there, which is moved to
    "kept" (where it can be opened once the writer let it go; to the writer
    that is a removal): then removed, or replaced by the database
    `make_other(name)` makes, renamed over it with a journal and a log of its
    own beside it (new files: one held open there keeps its bytes)."""
    os.rename(path, tmp_path / "kept")
    if how == "removed":
        return
    other = str(tmp_path / "other")
    make_other(other)
    os.replace(other, path)
    for suffix, fill in ((".journal", b"j"), ("-wal", b"w")):
        with open(other + suffix, "wb") as f:
            f.write(fill * 100)
        os.replace(other + suffix, path + suffix)


def other_store(path):
    s = Store.open(path)
    s.insert(s.create_tree(), 1, b"other")


def opened(tmp_path, wal):
    """A store holding key 1 -> b"kept" in its file alone (checkpointed)."""
    path = str(tmp_path / "db")
    s = Store.open(path)
    if wal:
        s.enable_wal_mode()
    root = s.create_tree()
    s.insert(root, 1, b"kept")
    s.checkpoint()
    return path, s, root


def expect_refused(call, path):
    with pytest.raises(OperationalError) as info:
        call()
    assert type(info.value) is OperationalError
    assert info.value.args == ("database file was replaced or removed at its path: " + path,)


def expect_only_the_first_commit(tmp_path, root):
    s = Store.open(str(tmp_path / "kept"))
    assert s.full_scan(root) == [(1, b"kept")]
    assert s.check_integrity(root) == []


SETTINGS = [(wal, how) for wal in (False, True) for how in ("replaced", "removed")]
IDS = [f"{'wal' if wal else 'journal'}-{how}" for wal, how in SETTINGS]


@pytest.mark.parametrize("wal,how", SETTINGS, ids=IDS)
def test_every_write_is_refused_and_nothing_lands_beside_the_path(tmp_path, wal, how):
    path, s, root = opened(tmp_path, wal)
    move_away(tmp_path, path, how, other_store)
    before = files_at(path)
    writes = [lambda: s.insert(root, 2, b"x"), lambda: s.delete(root, 1), lambda: s.create_tree(),
              lambda: s.begin_write()]
    if not wal:
        writes.append(lambda: s.enable_wal_mode())
    for write in writes:
        expect_refused(write, path)
    assert files_at(path) == before
    assert s.get(root, 1) == b"kept"
    assert s.full_scan(root) == [(1, b"kept")]
    del s
    assert files_at(path) == before
    expect_only_the_first_commit(tmp_path, root)


@pytest.mark.parametrize("wal,how", SETTINGS, ids=IDS)
def test_a_commit_under_way_is_refused_and_rolls_back(tmp_path, wal, how):
    path, s, root = opened(tmp_path, wal)
    s.begin_write()
    s.insert(root, 1, b"new")
    for k in range(2, 400):
        s.insert(root, k, b"x" * 100)
    move_away(tmp_path, path, how, other_store)
    before = files_at(path)
    expect_refused(lambda: s.commit(), path)
    s.rollback()
    assert s.full_scan(root) == [(1, b"kept")]
    expect_refused(lambda: s.insert(root, 2, b"x"), path)
    del s
    if how == "removed":
        assert not os.path.exists(path) and not os.path.exists(path + ".journal")
    else:
        assert files_at(path) == before
    expect_only_the_first_commit(tmp_path, root)
