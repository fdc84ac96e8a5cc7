"""Threads on one connection: shared handles, cursors and raw adapters
writing and reading at random end in the state of a serial model; the
interpreter lock is free while a statement runs; one object used from two
threads at once gives the borrow errors and nothing else."""
import random
import threading

import pytest

from oxa_mcp import errors
from oxa_mcp_native import engine

from ..support import printed_seed
from .support import db  # noqa: F401


def test_threads_share_one_connection(db):
    seed = printed_seed()
    c = engine.Connection.open(db)
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT, n INTEGER)")
    expected, failures = [], []
    lock = threading.Lock()

    def worker(i):
        rnd = random.Random(seed + i)
        handle = [c.share(), c.raw_conn(), c.share().cursor()][i % 3]
        try:
            for j in range(60):
                op = rnd.random()
                if op < 0.5:
                    key = f"w{i}-{j}"
                    handle.execute("INSERT INTO t (k, n) VALUES (?, ?)", [key, j])
                    with lock:
                        expected.append((key, j))
                elif op < 0.7 and not isinstance(handle, engine.RawConn):
                    rows = [(f"m{i}-{j}-{x}", x) for x in range(3)]
                    handle.executemany("INSERT INTO t (k, n) VALUES (?, ?)", rows)
                    with lock:
                        expected.extend(rows)
                else:
                    cur = handle.execute("SELECT k, n FROM t WHERE k = ?", [f"w{i}-{j - 1}"])
                    assert len(cur.fetchall()) <= 1
        except Exception as e:  # reported to the main thread
            failures.append(e)
        finally:
            handle.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    got = sorted(tuple(r) for r in c.execute("SELECT k, n FROM t"))
    assert got == sorted(expected)
    c.close()


@pytest.fixture
def big(db):
    c = engine.Connection.open(db)
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT, n INTEGER)")
    c.executemany("INSERT INTO t (k, n) VALUES (?, ?)", ((f"k{i}", i) for i in range(20000)))
    yield c
    c.close()


LONG = "SELECT COUNT(*) FROM t WHERE k LIKE '%9%9%' OR n < 0"


def test_interpreter_runs_while_a_statement_does(big):
    done = threading.Event()
    ticks = []

    def statement():
        for _ in range(5):
            big.execute(LONG).fetchone()
        done.set()

    t = threading.Thread(target=statement)
    t.start()
    while not done.is_set():
        ticks.append(1)
    t.join()
    assert ticks


def test_concurrent_use_of_one_object_gives_borrow_errors(big):
    for make, exclusive, shared, closes in [
        (lambda: big.cursor(), lambda o: o.fetchone(), lambda o: o.rowcount, False),
        (lambda: big.raw_conn(), lambda o: o.close(), lambda o: o.cells_visited_count(), True),
        (lambda: big.share(), lambda o: o.close(), lambda o: o.col_index_ready("t"), True),
    ]:
        obj = make()
        seen = set()
        running = threading.Event()
        done = threading.Event()
        statements = []

        def statement():
            running.set()
            try:
                for _ in range(5):
                    obj.execute(LONG)
                    statements.append(1)
            except errors.ProgrammingError:
                pass  # closed by the other thread between two statements
            finally:
                done.set()

        t = threading.Thread(target=statement)
        t.start()
        running.wait()
        closed = False
        while not done.is_set() and not closed:
            for call in (exclusive, shared):
                try:
                    call(obj)
                except RuntimeError as e:
                    seen.add(str(e))
                    continue
                if closes and call is exclusive:
                    closed = True
                    break
        t.join()
        # Only the borrow texts; close never went through mid-statement, so
        # every statement the thread began ran to its end.
        assert seen <= {"Already borrowed", "Already mutably borrowed"}
        if not closed:
            assert len(statements) == 5
