"""Reviewer's reproductions of faults in the Store class. A failing test
here marks a fault still open."""
import subprocess
import sys
import textwrap

from conftest import subprocess_env

# Shows: a Store method that builds its Python result while holding the
# store's mutex can run the garbage collector (in 3.11 a tuple allocation
# collects on the spot); a finalizer that then calls any method of the same
# Store waits for the mutex its own thread holds, and the process hangs for
# good. Expected: the call completes (results built after the mutex is
# released) or the re-entrant call fails with a clear error.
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


# Shows: a Store carried into a child by fork() (multiprocessing's default
# start method on Linux) still writes: the child shares the parent's open file
# and its lock, and its own copy of the page cache and page count. Its commit
# reports success, then the parent's next commit, built on its cache from
# before the fork, overwrites the same pages and the child's row is lost
# without any error. Expected: a Store used in a process other than the one
# that opened it refuses to work, or nothing committed is lost.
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
    from oxa_mcp_native.store import Store
    s = Store.open(path)
    keys = [k for k, _ in s.full_scan(root)]
    assert s.check_integrity(root) == []
    if child_status == 0:
        assert keys == [0, 1, 2], "the child's commit was reported but is gone"
    else:
        assert keys == [0, 2]
