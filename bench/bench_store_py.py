"""The Store class against Python's sqlite3 (CREATE TABLE kv(k INTEGER
PRIMARY KEY, v BLOB), journal_mode=WAL, synchronous=FULL) and LMDB's Python
binding, in the same run on the same disk: bulk inserts in one transaction
(sequential and random keys, 100-byte and 4 KB values; 100,000 ascending
100-byte values), random point gets,
range scans, a full scan, and autocommitted single inserts in write-ahead
mode. Each row prints the ratio against sqlite3 (the reference) and, where
it applies, LMDB's time alongside. The bulk rows whose key order or value
size makes our page layout write many more pages than sqlite3's get a second
row against "layout I/O": the write-ahead commit's I/O alone for the pages our
commit wrote (see layout_io)."""
import os
import random
import shutil
import sqlite3
import tempfile
import time

from harness import Result

N_BULK = 20000
N_BULK_LARGE = 100000
N_GETS = 20000
N_RANGES = 2000
RANGE_LEN = 50
N_AUTOCOMMIT = 200
REPEATS = 3


def wanted(names, label):
    return not names or any(n in "store_py " + label for n in names)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def best(fn, setup):
    times = []
    for _ in range(REPEATS):
        state = setup()
        times.append(timed(lambda: fn(state)))
    return min(times)


class Ours:
    name = "Store"

    def __init__(self, tmp):
        from oxa_mcp_native.store import Store
        path = os.path.join(tmp, "ours.db")
        for suffix in ("", "-wal", ".journal"):
            if os.path.exists(path + suffix):
                os.unlink(path + suffix)
        self.s = Store.open(path)
        self.s.enable_wal_mode()
        self.t = self.s.create_tree()

    def bulk(self, items):
        s, t = self.s, self.t
        s.begin_write()
        for k, v in items:
            s.insert(t, k, v)
        s.commit()

    def autocommit(self, items):
        s, t = self.s, self.t
        for k, v in items:
            s.insert(t, k, v)

    def gets(self, keys):
        g, t = self.s.get, self.t
        for k in keys:
            g(t, k)

    def ranges(self, los):
        r, t = self.s.range_scan, self.t
        for lo in los:
            r(t, lo, lo + RANGE_LEN - 1)

    def scan(self):
        return self.s.full_scan(self.t)


class Sqlite:
    name = "sqlite3"

    def __init__(self, tmp):
        path = os.path.join(tmp, "ref.sqlite")
        for suffix in ("", "-wal", "-shm", "-journal"):
            if os.path.exists(path + suffix):
                os.unlink(path + suffix)
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE TABLE kv(k INTEGER PRIMARY KEY, v BLOB)")

    def bulk(self, items):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT OR REPLACE INTO kv VALUES(?, ?)", items)
        self.db.execute("COMMIT")

    def autocommit(self, items):
        ex = self.db.execute
        for kv in items:
            ex("INSERT OR REPLACE INTO kv VALUES(?, ?)", kv)

    def gets(self, keys):
        ex = self.db.execute
        for k in keys:
            ex("SELECT v FROM kv WHERE k = ?", (k,)).fetchone()

    def ranges(self, los):
        ex = self.db.execute
        for lo in los:
            ex("SELECT k, v FROM kv WHERE k BETWEEN ? AND ? ORDER BY k", (lo, lo + RANGE_LEN - 1)).fetchall()

    def scan(self):
        return self.db.execute("SELECT k, v FROM kv ORDER BY k").fetchall()


class Lmdb:
    name = "lmdb"

    def __init__(self, tmp):
        import lmdb
        path = os.path.join(tmp, "ref.lmdb")
        shutil.rmtree(path, ignore_errors=True)
        # sync=True, metasync=True: every commit is durable, as on the others.
        self.env = lmdb.open(path, map_size=1 << 32, sync=True, metasync=True)

    @staticmethod
    def key(k):
        return (k ^ (1 << 63)).to_bytes(8, "big")  # signed order as bytes

    def bulk(self, items):
        key = self.key
        with self.env.begin(write=True) as txn:
            for k, v in items:
                txn.put(key(k), v)

    def autocommit(self, items):
        key = self.key
        for k, v in items:
            with self.env.begin(write=True) as txn:
                txn.put(key(k), v)

    def gets(self, keys):
        key = self.key
        with self.env.begin() as txn:
            for k in keys:
                txn.get(key(k))

    def ranges(self, los):
        key = self.key
        with self.env.begin() as txn:
            cur = txn.cursor()
            for lo in los:
                hi = key(lo + RANGE_LEN - 1)
                out = []
                if cur.set_range(key(lo)):
                    for k, v in cur:
                        if k > hi:
                            break
                        out.append((k, v))

    def scan(self):
        with self.env.begin() as txn:
            return list(txn.cursor())


PAGE = 8192
FRAME_HEADER = 24


def layout_io(tmp, pages):
    """The least a write-ahead commit of `pages` new pages costs on this
    machine, without any tree work: the pages held in fresh memory until the
    commit (the cache holds every changed page), each written to the log as a
    frame and synced, then copied to the database file and synced, in large
    sequential writes."""
    t0 = time.perf_counter()
    mem = bytearray(b"\x5a") * (pages * PAGE)  # touched, as the cache's images are
    frames = bytearray(b"\x5a") * (128 * (PAGE + FRAME_HEADER))
    for name, run, step in (("layout_io-wal", frames, PAGE + FRAME_HEADER), ("layout_io.db", mem, PAGE)):
        fd = os.open(os.path.join(tmp, name), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            for at in range(0, pages, 128):
                n = min(128, pages - at)
                if run is mem:
                    os.pwrite(fd, memoryview(mem)[at * PAGE:(at + n) * PAGE], at * PAGE)
                else:
                    os.pwrite(fd, memoryview(frames)[:n * step], at * step)
            os.fsync(fd)
        finally:
            os.close(fd)
    took = time.perf_counter() - t0
    for name in ("layout_io-wal", "layout_io.db"):
        os.unlink(os.path.join(tmp, name))
    return took


def committed_pages(tmp, items):
    """Pages our commit of `items` wrote into a fresh store."""
    inst = Ours(tmp)
    path = os.path.join(tmp, "ours.db")
    before = os.path.getsize(path) // PAGE
    inst.bulk(items)
    return os.path.getsize(path) // PAGE - before


# The bulk rows compared with the I/O of their pages as well.
LAYOUT_BOUND = {("random", 100), ("sequential", 4096)}


def engines():
    out = [Ours, Sqlite]
    try:
        import lmdb  # noqa: F401
        out.append(Lmdb)
    except ImportError:
        pass
    return out


def bulk_items(order, size, n=N_BULK):
    rng = random.Random(1)
    keys = list(range(n))
    if order == "random":
        rng.shuffle(keys)
    value = bytes(rng.randrange(256) for _ in range(size))
    return [(k, value) for k in keys]


def benchmarks(names):
    tmp = tempfile.mkdtemp(prefix="bench_store_py_", dir=os.environ.get("OXA_BENCH_DIR"))
    try:
        yield from _run(names, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def _rows(label, times):
    ours = times.pop("Store")
    ref = times.pop("sqlite3")
    extra = "".join(f", {n} {t * 1e3:.1f} ms" for n, t in times.items())
    yield Result(f"{label}{extra}", ours, "sqlite3", ref)


def _run(names, tmp):
    kinds = engines()
    for order in ("sequential", "random"):
        for size in (100, 4096):
            label = f"bulk insert {N_BULK} {order} {size}B"
            if not wanted(names, label):
                continue
            items = bulk_items(order, size)
            times = {e.name: best(lambda st: st.bulk(items), lambda e=e: e(tmp)) for e in kinds}
            ours = times["Store"]
            yield from _rows(label, times)
            if (order, size) in LAYOUT_BOUND:
                pages = committed_pages(tmp, items)
                ref = min(layout_io(tmp, pages) for _ in range(REPEATS))
                yield Result(f"{label}, {pages} pages", ours, "layout I/O", ref)

    # A larger load in key order: the append path of a deeper tree.
    label = f"bulk insert {N_BULK_LARGE} ascending 100B"
    if wanted(names, label):
        items = bulk_items("sequential", 100, N_BULK_LARGE)
        times = {e.name: best(lambda st: st.bulk(items), lambda e=e: e(tmp)) for e in kinds}
        yield from _rows(label, times)

    # Reads over one loaded database per engine.
    items = bulk_items("random", 100)
    loaded = {}
    for e in kinds:
        inst = e(tmp)
        inst.bulk(items)
        loaded[e.name] = inst
    rng = random.Random(2)
    keys = [rng.randrange(N_BULK) for _ in range(N_GETS)]
    los = [rng.randrange(N_BULK - RANGE_LEN) for _ in range(N_RANGES)]
    reads = [
        (f"point get x{N_GETS}", lambda inst: inst.gets(keys)),
        (f"range scan x{N_RANGES} of {RANGE_LEN}", lambda inst: inst.ranges(los)),
        (f"full scan {N_BULK}", lambda inst: inst.scan()),
    ]
    for label, fn in reads:
        if not wanted(names, label):
            continue
        times = {}
        for name, inst in loaded.items():
            times[name] = min(timed(lambda: fn(inst)) for _ in range(REPEATS))
        yield from _rows(label, times)
    loaded.clear()

    label = f"autocommit insert x{N_AUTOCOMMIT} (WAL, durable)"
    if wanted(names, label):
        one = [(k, b"v" * 100) for k in range(N_AUTOCOMMIT)]
        times = {}
        # Ours and the reference take turns, so disk noise hits both alike.
        for _ in range(REPEATS):
            for e in kinds:
                inst = e(tmp)
                t = timed(lambda: inst.autocommit(one))
                times[e.name] = min(times.get(e.name, float("inf")), t)
        yield from _rows(label, times)
