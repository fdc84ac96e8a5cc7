"""Over-long AND/OR chains, wherever they sit in a statement, on the main
thread and on threads with small stacks: an answer or an OperationalError,
never a signal. Each run is a child process, so a crash fails the test
instead of ending the suite."""
import json
import subprocess
import sys
import textwrap

import pytest

from ..support import subprocess_env

CHILD = textwrap.dedent(r"""
    import json, sys, threading
    from oxa_mcp_native import engine
    import oxa_mcp.errors as errors

    path, op, stack = sys.argv[1], sys.argv[2], int(sys.argv[3])
    terms = [int(n) for n in sys.argv[4].split(",")]

    # Both chains hold exactly for the rows whose a is below 7.
    def chain(n):
        if op == "OR":
            return " OR ".join(f"a = {i % 7}" for i in range(n))
        return " AND ".join(f"a < {7 + i}" for i in range(n))

    conn = engine.Connection.open(path)
    conn.execute("CREATE TABLE t (k INTEGER, a INTEGER, b INTEGER)")
    for i in range(10):
        conn.execute("INSERT INTO t (k, a, b) VALUES (?, ?, 9)", (i + 1, i))

    def run():
        for n in terms:
            c = chain(n)
            statements = {
                "where": f"SELECT k FROM t WHERE {c} ORDER BY k",
                "in_item": f"SELECT k FROM t WHERE 1 IN (5, ({c})) ORDER BY k",
                "set": f"UPDATE t SET b = ({c})",
                "delete": f"DELETE FROM t WHERE NOT ({c})",
            }
            for place, sql in statements.items():
                try:
                    conn.execute("BEGIN")
                    rows = conn.execute(sql).fetchall()
                    if place == "set":
                        rows = conn.execute("SELECT k FROM t WHERE b = 1 ORDER BY k").fetchall()
                    elif place == "delete":
                        rows = conn.execute("SELECT k FROM t ORDER BY k").fetchall()
                    outcome = ["rows", [r[0] for r in rows]]
                except errors.OperationalError as e:
                    outcome = ["error", str(e)]
                finally:
                    conn.execute("ROLLBACK")
                print(json.dumps([n, place, outcome]), flush=True)

    if stack:
        threading.stack_size(stack)
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    else:
        run()
    conn.close()
""")

TOO_DEEP = "expression tree depth exceeds maximum of 1000; simplify the expression"
NO_STACK = "expression too deep for this thread's stack"
EXPECTED_KEYS = list(range(1, 8))  # a = 0..6


@pytest.mark.parametrize("op", ["OR", "AND"])
@pytest.mark.parametrize("stack", [0, 256 * 1024, 64 * 1024], ids=["main", "256k", "64k"])
def test_long_chains_answer_or_fail_cleanly(tmp_path, op, stack):
    terms = [50, 998, 10**4, 10**5, 10**6]
    out = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "t.db"), op, str(stack),
                          ",".join(map(str, terms))],
                         env=subprocess_env(), capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, (out.returncode, out.stdout[-2000:], out.stderr[-2000:])
    results = [json.loads(line) for line in out.stdout.splitlines()]
    assert [(n, place) for n, place, _ in results] == [
        (n, place) for n in terms for place in ("where", "in_item", "set", "delete")]
    for n, place, (kind, value) in results:
        if kind == "rows":
            assert value == EXPECTED_KEYS, (n, place)
            assert n < 1000, (n, place)
        elif n >= 1000:
            assert value == TOO_DEEP, (n, place)
        else:
            # Within the height bound only a small stack may refuse.
            assert stack and value.startswith(NO_STACK), (n, place, value)
    if stack == 0:
        # The default stack answers every chain within the bound.
        assert all(kind == "rows" for n, _, (kind, _) in results if n < 1000)
    if stack != 64 * 1024:
        # A stack that a thread of the service might have answers short chains.
        assert all(kind == "rows" for n, _, (kind, _) in results if n == 50)
