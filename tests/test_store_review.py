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
