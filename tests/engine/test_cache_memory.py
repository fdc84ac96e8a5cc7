"""Large distinct statements do not pile up in a connection's parse cache or
COUNT cache: a child process runs them and reports its peak resident size,
which must stay far below what keeping every text and tree would take."""
import subprocess
import sys
import textwrap

import pytest

from ..support import subprocess_env

CHILD = textwrap.dedent("""
    import resource, sys
    from oxa_mcp_native import engine

    path, count, mib, select = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    c = engine.Connection.open(path)
    c.execute("CREATE TABLE t (id TEXT, a INTEGER)")
    # The index gives t column-index columns, so filtered counts are cached.
    c.execute("CREATE INDEX ia ON t(a)")
    c.execute("INSERT INTO t (id, a) VALUES ('k', 1)")
    pad = "p" * (mib << 20)
    for i in range(count):
        # Every text is distinct and none matches the padding.
        rows = c.execute(select.format(pad=pad, i=i)).fetchall()
        want = {"rows": [("k",)] if i == 1 else [], "count": [(1 if i == 1 else 0,)]}
        assert [tuple(r) for r in rows] == want["count" if "COUNT" in select else "rows"], i
    if sys.platform == "darwin":
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    else:
        # Linux's ru_maxrss keeps, across the exec that started this process,
        # the peak of the parent that forked it (a test runner that loaded
        # torch is far above the bound); VmHWM is this process's own.
        hwm = [line for line in open("/proc/self/status") if line.startswith("VmHWM:")]
        print(int(hwm[0].split()[1]) * 1024)
""")

MIB = 1 << 20


@pytest.mark.parametrize("count, mib, select", [
    # Kept whole, these would hold about 550 MiB of texts and trees.
    (256, 1, "SELECT id FROM t WHERE id = '{pad}' OR a = {i}"),
    # And these about 830 MiB, in both caches.
    (64, 4, "SELECT COUNT(*) FROM t WHERE id = '{pad}' OR a = {i}"),
], ids=["parse", "count"])
def test_large_distinct_statements_leave_little_behind(tmp_path, count, mib, select):
    out = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "m.db"), str(count), str(mib), select],
                         env=subprocess_env(), capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    peak = int(out.stdout.strip())
    assert peak < 200 * MIB, f"peak resident size {peak / MIB:.0f} MiB"
