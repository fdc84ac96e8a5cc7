"""Publication and adoption across processes while a writer keeps writing:
readers in other processes keep opening, refreshing and querying, and every
indexed answer equals a scan of the same snapshot. The writer runs a seeded
mix of statements, transactions, schema changes and both publication calls;
the seeds are printed."""
import json
import os
import random
import subprocess
import sys
import textwrap

from ..support import printed_seed, subprocess_env

COMMON = textwrap.dedent("""
    import json, os, random, sys, time
    from oxa_mcp import errors
    from oxa_mcp_native import engine
    C = engine.Connection
    SCHEMA = ["CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b TEXT, c INTEGER)",
              "CREATE INDEX ta ON t(a)", "CREATE INDEX tb ON t(b)"]
    A = [0, 1, 2, 3, None]
    B = ["x", "y", "z", "w"]

    def ids(conn, sql, params=()):
        return sorted(r[0] for r in conn.execute(sql, list(params)).fetchall())

    def mismatches(conn):
        # Indexed probes against scans of the same snapshot (an OR with a
        # constant is no probe the column index answers). Empty when they
        # all agree; None when the table is gone in this snapshot.
        bad = []
        try:
            total = ids(conn, "SELECT id FROM t")
        except errors.OperationalError as e:
            if "no such table" in str(e) or "unknown table" in str(e):
                return None
            raise
        if conn.execute("SELECT COUNT(*) FROM t").fetchone()[0] != len(total):
            bad.append(("count", len(total)))
        for col, values in (("a", A[:-1]), ("b", B)):
            for v in values:
                got = ids(conn, f"SELECT id FROM t WHERE {col} = ?", [v])
                want = ids(conn, f"SELECT id FROM t WHERE {col} = ? OR 0", [v])
                if got != want:
                    bad.append((col, v, got, want))
        got = ids(conn, "SELECT id FROM t WHERE a IN (1, 2)")
        want = ids(conn, "SELECT id FROM t WHERE (a = 1 OR a = 2) OR 0")
        if got != want:
            bad.append(("in", got, want))
        return bad
""")

WRITER = COMMON + textwrap.dedent("""
    path, seed, ops, done = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    ready = done + ".ready"
    rng = random.Random(seed)
    w = C.open(path)
    for sql in SCHEMA:
        w.execute(sql)
    n = 0
    def row():
        global n
        n += 1
        return (f"k{n}", rng.choice(A), rng.choice(B), n)
    def some_id():
        got = w.execute("SELECT id FROM t LIMIT 1 OFFSET ?", [rng.randrange(50)]).fetchone()
        return got[0] if got else "none"
    w.executemany("INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)", [row() for _ in range(200)])
    open(ready, "w").close()
    def one():
        k = rng.random()
        if k < 0.15:
            w.execute("INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)", row())
        elif k < 0.25:
            w.executemany("INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)", [row() for _ in range(rng.randint(2, 30))])
        elif k < 0.35:
            w.execute("INSERT OR REPLACE INTO t (id, a, b, c) VALUES (?, ?, ?, ?)",
                      (some_id(), rng.choice(A), rng.choice(B), 0))
        elif k < 0.5:
            w.execute("UPDATE t SET a = ? WHERE id = ?", [rng.choice(A), some_id()])
        elif k < 0.55:
            w.execute("UPDATE t SET b = ? WHERE a = ?", [rng.choice(B), rng.choice(A[:-1])])
        elif k < 0.62:
            w.execute("UPDATE t SET id = ? WHERE id = ?", [row()[0], some_id()])
        elif k < 0.65:
            w.execute("UPDATE t SET c = ? WHERE b = ?", [rng.randrange(9), rng.choice(B)])
        else:
            w.execute("DELETE FROM t WHERE id = ?", [some_id()])
    bad = []
    kinds = {}
    for i in range(ops):
        k = rng.random()
        kind = ("publish" if k < 0.06 else "persist" if k < 0.12 else "schema" if k < 0.16 else
                "commit" if k < 0.36 else "rollback" if k < 0.46 else "single")
        kinds[kind] = kinds.get(kind, 0) + 1
        if kind == "publish":
            w.publish_read_models()
        elif kind == "persist":
            w.persist_col_indexes()
        elif kind == "schema":
            s = rng.random()
            if s < 0.5:
                w.execute("DROP TABLE t")
                for sql in SCHEMA:
                    w.execute(sql)
                w.executemany("INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)",
                              [row() for _ in range(rng.randint(0, 150))])
            else:
                w.execute("ALTER TABLE t RENAME TO t_old")
                renames = kinds["schema"]
                for sql in SCHEMA:
                    w.execute(sql.replace("INDEX ta", f"INDEX ta{renames}").replace("INDEX tb", f"INDEX tb{renames}"))
                kept = [tuple(r) for r in w.execute("SELECT id, a, b, c FROM t_old").fetchall()]
                w.executemany("INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)", kept)
                w.execute("DROP TABLE t_old")
        elif kind in ("commit", "rollback"):
            w.execute("BEGIN")
            for _ in range(rng.randint(1, 5)):
                one()
            w.execute("COMMIT" if kind == "commit" else "ROLLBACK")
            if rng.random() < 0.3:
                w.commit()
        else:
            one()
        if i % 10 == 0:
            bad += mismatches(w) or []
    w.persist_col_indexes()  # the final state's sidecar, for the readers' last open
    w.close()
    open(done, "w").close()
    print(json.dumps({"bad": bad[:5], "kinds": kinds}))
""")

READER = COMMON + textwrap.dedent("""
    path, seed, done = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rng = random.Random(seed)
    stats = {"checks": 0, "fenced": 0, "no_table": 0, "adopted_at_open": 0, "opens": 0, "refreshes": 0}
    bad = []
    def fenced(e):
        # A snapshot that the writer's commit or checkpoint invalidated, met
        # while opening, refreshing or reading: a later open or refresh sees
        # the new state.
        if isinstance(e, engine.SnapshotFenceError):
            stats["fenced"] += 1
            return True
        return False
    def attempt(f):
        try:
            return True, f()
        except errors.OperationalError as e:
            if not fenced(e):
                raise
            return False, None
    def check(conn):
        ok, got = attempt(lambda: mismatches(conn))
        if not ok:
            return False
        if got is None:
            stats["no_table"] += 1
        else:
            stats["checks"] += 1
            bad.extend(got)
        return True
    # A file still being created is no database yet: start once the writer
    # has made it.
    while not os.path.exists(done + ".ready"):
        time.sleep(0.005)
    deadline = time.monotonic() + 30  # a safety net only; the writer's end stops the loop
    while time.monotonic() < deadline:
        finished = os.path.exists(done)
        # Several readers in this process: later ones adopt what earlier
        # ones published.
        readers = []
        for _ in range(rng.randint(1, 3)):
            ok, r = attempt(lambda: C.open_read_only(path))
            if not ok:
                continue
            stats["opens"] += 1
            stats["adopted_at_open"] += r.col_index_ready("t")
            readers.append(r)
        for r in readers:
            raw = r.raw_conn()
            for _ in range(rng.randint(1, 4)):
                if not check(r):
                    break
                ok, _ = attempt(raw.refresh)
                if not ok:
                    break
                stats["refreshes"] += 1
            raw.close()
            r.close()
        if finished:
            break
    # The writer is gone and its last sidecar matches: a new reader adopts it
    # at open and answers without scanning.
    r = C.open_read_only(path)
    stats["final_adopted"] = r.col_index_ready("t")
    r.reset_cells_visited_count()
    for v in A[:-1]:
        r.execute("SELECT id FROM t WHERE a = ?", [v]).fetchall()
    stats["final_cells"] = r.cells_visited_count()
    check(r)
    r.close()
    print(json.dumps({"bad": bad[:5], "stats": stats}))
""")


def test_readers_in_other_processes_agree_with_scans_while_a_writer_writes(tmp_path):
    seed = printed_seed()
    path, done = str(tmp_path / "x.db"), str(tmp_path / "done")
    env = subprocess_env()
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path, str(seed), "200", done], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    readers = [subprocess.Popen([sys.executable, "-c", READER, path, str(seed + 1 + i), done], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(2)]
    results = []
    for p in [writer, *readers]:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        results.append(json.loads(out))
    print(results)
    wres, rres = results[0], results[1:]
    assert wres["bad"] == []
    assert all(k in wres["kinds"] for k in ("publish", "persist", "schema", "commit", "rollback", "single"))
    for r in rres:
        assert r["bad"] == []
        assert r["stats"]["checks"] > 0
        assert r["stats"]["final_adopted"] is True and r["stats"]["final_cells"] == 0
