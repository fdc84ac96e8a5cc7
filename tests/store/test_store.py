"""The Store class: its shape, argument rules and error mapping, its
behaviour checked against a plain dict as the model, and its use from a
finalizer and from a forked child."""
import inspect
import pathlib
import random
import subprocess
import sys
import textwrap

import pytest

from ..support import subprocess_env
from oxa_mcp import errors
from oxa_mcp_native import store as store_mod

Store = store_mod.Store

MEMBERS = [
    ("open", "(path)", "Open or create the store at `path`."),
    ("create_tree", "($self)", "Create a new empty tree and return its fixed root page number."),
    ("enable_wal_mode", "($self)", "Switch the store to write-ahead mode (the production write path)."),
    ("is_wal_mode", "($self)", "True when the store runs in write-ahead mode."),
    ("begin_write", "($self)", "Begin a write transaction."),
    ("commit", "($self)", "Commit the open transaction durably."),
    ("rollback", "($self)", "Abort the open transaction, restoring the pre-transaction state."),
    ("checkpoint", "($self)", "Merge committed write-ahead frames into the main file."),
    ("set_cache_pages", "($self, pages=None)", "Set the page-cache budget in pages (`None` is unbounded)."),
    ("insert", "($self, tree_root, key, value)",
     "Insert or replace `(key, value)` in the tree rooted at `tree_root`.\n\n"
     "`value` is stored verbatim. It crosses as opaque bytes; the store never\n"
     "inspects, normalizes, or transforms it."),
    ("get", "($self, tree_root, key)", "The value bytes for `key`, or `None` when absent."),
    ("delete", "($self, tree_root, key)", "Remove `key`. Idempotent when the key is absent."),
    ("max_key", "($self, tree_root)", "The largest key in the tree, or `None` when empty. Cost is tree height."),
    ("full_scan", "($self, tree_root)", "Every `(key, value)` pair in ascending key order."),
    ("range_scan", "($self, tree_root, lo, hi)", "Every `(key, value)` pair with `lo <= key <= hi`, ascending."),
    ("check_integrity", "($self, tree_root)",
     "Structural invariants of the tree rooted at `tree_root`. Empty when clean."),
    ("db_size", "($self)", "The total page count in the store file."),
    ("free_page_count", "($self)", "The number of pages currently on the freelist."),
    ("read_count", "($self)",
     "The number of page reads since the last reset. Lets a cost assertion show\n"
     "per-insert reads track tree height, not row count."),
    ("reset_read_count", "($self)", "Reset the page-read counter to zero."),
    ("full_scan_count", "($self)",
     "The number of whole-tree ascending walks since the last reset. Stays at\nzero across the insert path."),
    ("reset_full_scan_count", "($self)", "Reset the full-scan counter to zero."),
]


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "s.db")


def test_class_shape():
    assert store_mod.__all__ == ["Store"]
    assert Store.__module__ == "oxa_mcp_native.store" and Store.__name__ == "Store"
    assert Store.__doc__ == (
        "A handle to a paged record store.\n\n"
        "Wraps the native store behind a mutex so a host runtime can hold the handle\n"
        "across threads. Tree access is by root page number, mirroring the native\n"
        "`Store::create_tree` / `Store::tree` seam.")
    assert [n for n in vars(Store) if not n.startswith("__")] == [m[0] for m in MEMBERS]
    for name, sig, doc in MEMBERS:
        member = getattr(Store, name)
        assert member.__text_signature__ == sig, name
        assert member.__doc__ == doc, name
    assert str(inspect.signature(Store.insert)) == "(self, /, tree_root, key, value)"
    with pytest.raises(TypeError, match="No constructor defined for Store"):
        Store()


def test_new_file_and_edge_values(db):
    s = Store.open(db)
    assert (s.db_size(), s.free_page_count(), s.is_wal_mode()) == (3, 0, False)
    t = s.create_tree()
    assert t == 4
    assert (s.full_scan(t), s.max_key(t), s.check_integrity(t)) == ([], None, [])
    s.insert(t, -5, b"")
    assert s.get(t, -5) == b"" and s.get(t, 6) is None
    s.insert(tree_root=t, key=2**63 - 1, value=b"max")
    s.insert(t, True, b"one")  # __index__: True is 1
    assert s.full_scan(t) == [(-5, b""), (1, b"one"), (2**63 - 1, b"max")]
    assert s.range_scan(t, 5, 4) == [] and s.range_scan(t, 1, 1) == [(1, b"one")]
    assert s.max_key(t) == 2**63 - 1
    s.delete(t, 1)
    s.delete(t, 1)  # idempotent
    assert s.get(t, 1) is None
    s.set_cache_pages()
    s.set_cache_pages(None)
    s.set_cache_pages(0)
    s.set_cache_pages(2**64 - 1)
    assert s.check_integrity(t) == []


class Bytes2(bytes):
    pass


@pytest.mark.parametrize("call, exc, text", [
    (lambda s, t: Store.open(b"x.db"), TypeError, "argument 'path': "),
    (lambda s, t: Store.open(pathlib.Path("x.db")), TypeError, "argument 'path': "),
    (lambda s, t: s.insert(t, 2**63, b"x"), OverflowError, None),
    (lambda s, t: s.insert(t, -2**63 - 1, b"x"), OverflowError, None),
    (lambda s, t: s.insert(t, 1, bytearray(b"x")), TypeError, "argument 'value': "),
    (lambda s, t: s.insert(t, 1, memoryview(b"x")), TypeError, "argument 'value': "),
    (lambda s, t: s.insert(t, 1, "x"), TypeError, "argument 'value': "),
    (lambda s, t: s.insert(t, 1.0, b"x"), TypeError, "argument 'key': "),
    (lambda s, t: s.get(-1, 1), OverflowError, None),
    (lambda s, t: s.get(2**32, 1), OverflowError, None),
    (lambda s, t: s.get("4", 1), TypeError, "argument 'tree_root': "),
    (lambda s, t: s.range_scan(t, 0, 2**64), OverflowError, None),
    (lambda s, t: s.range_scan(t, None, 1), TypeError, "argument 'lo': "),
    (lambda s, t: s.set_cache_pages(-1), OverflowError, None),
    (lambda s, t: s.set_cache_pages(1.5), TypeError, "argument 'pages': "),
    (lambda s, t: s.insert(t, 1), TypeError, "missing"),
    (lambda s, t: s.db_size(1), TypeError, "argument"),
    (lambda s, t: s.get(t, key=1, extra=2), TypeError, "extra"),
])
def test_argument_rules(db, call, exc, text):
    s = Store.open(db)
    t = s.create_tree()
    s.insert(t, 1, b"kept")
    with pytest.raises(exc) as info:
        call(s, t)
    if exc is OverflowError:
        assert "argument" not in str(info.value)
    else:
        assert text in str(info.value)
    assert s.full_scan(t) == [(1, b"kept")]


def test_subclassed_arguments_are_accepted(db):
    class Path(str):
        pass
    s = Store.open(Path(db))
    t = s.create_tree()
    s.insert(t, 3, Bytes2(b"v"))
    assert s.get(t, 3) == b"v"


def test_error_classes_and_the_file_lock(db):
    s = Store.open(db)
    with pytest.raises(errors.DatabaseError) as info:
        s.commit()
    assert str(info.value) == "integrity violation: commit: no transaction is open"
    s.rollback()  # nothing open: succeeds
    s.begin_write()
    with pytest.raises(errors.DatabaseError, match="^integrity violation: begin_write: a transaction is already open$"):
        s.begin_write()
    s.rollback()
    with pytest.raises(OSError) as info:
        Store.open(db)
    assert type(info.value) is OSError
    assert str(info.value) == "io error: store is locked: try_lock failed because the operation would block"
    with pytest.raises(errors.DatabaseError, match="out of bounds"):
        s.get(4000, 1)
    del s  # destruction releases the lock
    Store.open(db)


def test_path_with_nul_byte_leaves_the_database_alone(db):
    s = Store.open(db)
    root = s.create_tree()
    s.insert(root, 1, b"kept")
    del s
    before = pathlib.Path(db).read_bytes()
    with pytest.raises(OSError, match="^io error: file name contained an unexpected NUL byte$"):
        Store.open(db + "\0x")
    assert pathlib.Path(db).read_bytes() == before
    assert Store.open(db).get(root, 1) == b"kept"


def test_transactions_and_reopen(db):
    s = Store.open(db)
    t = s.create_tree()
    s.begin_write()
    s.insert(t, 1, b"a")
    assert s.get(t, 1) == b"a"  # reads see the open transaction
    s.rollback()
    assert s.get(t, 1) is None
    s.begin_write()
    s.insert(t, 2, b"b")
    s.commit()
    s.begin_write()
    s.insert(t, 3, b"lost")  # still open when the object goes
    del s
    s = Store.open(db)
    assert s.full_scan(t) == [(2, b"b")]


def test_counters(db):
    s = Store.open(db)
    t = s.create_tree()
    for k in range(300):
        s.insert(t, k, b"x" * 40)
    s.reset_full_scan_count()
    s.full_scan(t)
    s.full_scan(t)
    assert s.full_scan_count() == 2
    s.range_scan(t, 0, 10)
    s.get(t, 5)
    s.insert(t, 1000, b"y")
    assert s.full_scan_count() == 2
    s.reset_full_scan_count()
    assert s.full_scan_count() == 0


def test_reads_per_insert_track_tree_height(db):
    """Page reads of one insert grow with the tree's height, not its size."""
    s = Store.open(db)
    t = s.create_tree()
    value = b"v" * 500  # about 15 cells a leaf: a few levels quickly
    per_insert = {}
    key = 0
    for size in (10, 1000, 20000):
        s.begin_write()
        while key < size:
            s.insert(t, key * 2, value)
            key += 1
        s.commit()
        s.begin_write()
        s.reset_read_count()
        for k in range(50):
            s.insert(t, 1 + 2 * ((k * 7919) % size), value)
        per_insert[size] = s.read_count() / 50
        s.rollback()
    # 20 times the rows cost one more level at most, a few reads; a cost that
    # followed the row count would be hundreds of times larger.
    assert per_insert[10] < per_insert[1000] <= per_insert[20000] <= per_insert[1000] + 4, per_insert
    assert per_insert[20000] < 16, per_insert


def test_randomised_against_a_dict(db):
    rng = random.Random(7)
    s = Store.open(db)
    trees = [s.create_tree(), s.create_tree()]
    model = {t: {} for t in trees}
    pending = None
    for step in range(3000):
        t = rng.choice(trees)
        op = rng.random()
        if op < 0.03 and pending is None:
            s.begin_write()
            pending = {tt: dict(m) for tt, m in model.items()}
        elif op < 0.06 and pending is not None:
            if rng.random() < 0.5:
                s.commit()
            else:
                s.rollback()
                model = pending
            pending = None
        elif op < 0.6:
            k = rng.randrange(-500, 500)
            v = rng.randbytes(rng.choice([0, 10, 300, 9000]))
            s.insert(t, k, v)
            model[t][k] = v
        elif op < 0.8:
            k = rng.randrange(-500, 500)
            s.delete(t, k)
            model[t].pop(k, None)
        elif op < 0.9:
            k = rng.randrange(-500, 500)
            assert s.get(t, k) == model[t].get(k)
        else:
            lo = rng.randrange(-600, 600)
            hi = lo + rng.randrange(0, 200)
            assert s.range_scan(t, lo, hi) == sorted((k, v) for k, v in model[t].items() if lo <= k <= hi)
    if pending is not None:
        s.commit()
    for t in trees:
        assert s.full_scan(t) == sorted(model[t].items())
        assert s.max_key(t) == (max(model[t]) if model[t] else None)
    del s
    s = Store.open(db)
    for t in trees:
        assert s.full_scan(t) == sorted(model[t].items())
    # Each tree's pages are orphans when the other is checked, never damage.
    other = s.check_integrity(trees[0])
    assert other and all(m.endswith("(orphaned page)") for m in other)


# ------------------------------------------ finalizers and forked processes

# A Store method that built its Python result while holding the store's
# mutex could run the garbage collector (in 3.11 a tuple allocation collects
# on the spot); a finalizer that then called any method of the same Store
# would wait for the mutex its own thread holds, and the process would hang
# for good. The call must complete (results built after the mutex is
# released) or the re-entrant call fail with a clear error.
REENTRANT_FINALIZER = textwrap.dedent("""
    import gc, os, sys, tempfile
    from oxa_mcp_native import store
    d = tempfile.mkdtemp()
    s = store.Store.open(os.path.join(d, "db"))
    t = s.create_tree()
    for k in range(50):
        s.insert(t, k, b"v")

    class Finalizer:
        def __del__(self):
            try:
                s.get(t, 1)
            except Exception:
                pass

    gc.set_threshold(1)
    for _ in range(20):
        f = Finalizer()
        f.cycle = f
        del f
        s.full_scan(t)
    print("done")
""")


def test_finalizer_calling_the_store_during_a_scan_does_not_hang():
    # The timeout only turns a hang into a failure; it measures nothing.
    try:
        out = subprocess.run([sys.executable, "-c", REENTRANT_FINALIZER], env=subprocess_env(),
                             capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        raise AssertionError("the process hung: a finalizer re-entered the Store under its own mutex")
    assert out.returncode == 0, out.stderr
    assert "done" in out.stdout


# A Store carried into a child by fork() (multiprocessing's default start
# method on Linux) shares the parent's open file and its lock but has its own
# copy of the page cache and page count. Were the child's commit to succeed,
# the parent's next commit, built on its cache from before the fork, would
# overwrite the same pages and lose the child's row without any error. A
# Store used in a process other than the one that opened it must refuse to
# work, or nothing committed may be lost.
FORKED_WRITER = textwrap.dedent("""
    import os, sys
    from oxa_mcp_native import store
    path = sys.argv[1]
    s = store.Store.open(path)
    t = s.create_tree()
    s.insert(t, 0, b"before fork")
    pid = os.fork()
    if pid == 0:
        try:
            s.insert(t, 1, b"child")
        except RuntimeError as e:
            refusal = ("store opened in another process: a Store cannot be used across fork(); "
                       "open it again in this process")
            os._exit(7 if str(e) == refusal else 8)   # refused: fine, with this text
        except BaseException:
            os._exit(9)
        os._exit(0)       # reported as committed
    _, status = os.waitpid(pid, 0)
    s.insert(t, 2, b"parent after fork")
    print(t, os.waitstatus_to_exitcode(status))
""")


def test_a_store_carried_across_fork_loses_no_committed_row(tmp_path):
    path = str(tmp_path / "db")
    out = subprocess.run([sys.executable, "-c", FORKED_WRITER, path], env=subprocess_env(),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    root, child_status = map(int, out.stdout.split())
    assert child_status in (0, 7), child_status
    s = Store.open(path)
    keys = [k for k, _ in s.full_scan(root)]
    assert s.check_integrity(root) == []
    if child_status == 0:
        assert keys == [0, 1, 2], "the child's commit was reported but is gone"
    else:
        assert keys == [0, 2]
