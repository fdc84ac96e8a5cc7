"""A thread's first call into the module while memory is short.

The module and the C++ runtime arrive by dlopen, so a thread's thread-local
blocks of both (the runtime's record of exceptions in flight among them) are
allocated at their first use; where that allocation fails, the C library ends
the process with status 127 ("cannot allocate memory for thread-local data").
A first exception thrown because memory ran out, or a first use of the
module's thread-local data with none left, must instead reach the caller as
MemoryError. Each call runs in a child interpreter, from its main thread or
from a fresh Python thread, under an address space capped a margin above what
the child uses (for Store.get: with every block malloc could still give taken
but a little slack, also once the thread has made a first call while memory
was there, after which the store's first use of its own thread-local data
must still not end the process); the child must print the call's result or
MemoryError and exit normally. The margins are where these calls ended the
process.

The children use one malloc arena (MALLOC_ARENA_MAX=1): a thread's own arena
reserves 64 MiB of address space up front, beyond the reach of any cap here,
so only thus does a fresh thread's allocation meet the cap as the main
thread's does.
"""
import os

import pytest

from .support import json_result, start_python

CHILD_LIMIT = 60  # seconds; far more than the calls take

SCRIPT = r'''
import ctypes, json, os, resource, signal, sys, tempfile, threading
import numpy as np
from oxa_mcp_native import graph, store, vec

call_name, thread, margin_kib = sys.argv[1], sys.argv[2] == "thread", int(sys.argv[3])
signal.alarm(int(sys.argv[4]))  # a hang ends the child with SIGALRM


# Each sets up its data (with no limit yet) and gives the call and a check
# of its result, which runs once the limit is lifted again.
def ids_list():
    n = 100_000
    index = vec.ExactIndex(4, n)
    index.add_items(np.ones((n, 4), np.float32), np.arange(n))
    return index.get_ids_list, lambda r: sorted(r) == list(range(n))


def components():
    # No edges: a million one-node components, whose lists take the memory.
    n = 10**6
    indptr = np.zeros(n + 1, np.int64)
    indices = np.zeros(0, np.int64)
    return (lambda: graph.connected_components(indptr, indices, n),
            lambda r: len(r) == n and all(c == [k] for k, c in enumerate(r)))


def random_graph():
    n, m = 10**6, 5 * 10**6

    def check(r):
        u, v = np.array(r[0]), np.array(r[1])
        return (len(u) == len(v) == m and u.min() >= 0 and max(u.max(), v.max()) < n and not (u == v).any()
                and len(np.unique(np.minimum(u, v) * n + np.maximum(u, v))) == m)
    return lambda: graph.gnm_random_graph(n, m, 1), check


def store_get():
    # Written by one Store, read by another that has read nothing yet.
    path = os.path.join(tempfile.mkdtemp(), "db")
    writer = store.Store.open(path)
    writer.begin_write()
    root = writer.create_tree()
    for k in range(2000):
        writer.insert(root, k, b"%d" % k * 50)
    writer.commit()
    del writer
    reader = store.Store.open(path)
    return lambda: reader.get(root, 1234), lambda r: r == b"1234" * 50


call, check = {"get_ids_list": ids_list, "connected_components": components, "gnm_random_graph": random_graph,
               "store_get": store_get, "store_get after another call": store_get}[call_name]()


# Room for the blocks fill takes, made before any limit.
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
blocks = (ctypes.c_void_p * (1 << 20))()
block_sizes = (ctypes.c_size_t * len(blocks))()


def fill(slack):
    # Takes every block malloc can still give, largest first, then gives
    # `slack` bytes of them back. (The interpreter itself running short
    # meanwhile only ends the filling.)
    n = 0
    try:
        for size in (1 << 20, 64 << 10, 4096, 512, 64, 16):
            while n < len(blocks):
                p = libc.malloc(size)
                if not p:
                    break
                blocks[n], block_sizes[n] = p, size
                n += 1
    except MemoryError:
        pass
    given = 0
    while n and given < slack:
        n -= 1
        given += block_sizes[n]
        libc.free(blocks[n])


out = {}


def run():
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    if call_name.startswith("store_get"):
        if call_name.endswith("another call"):
            graph.answer()  # the thread's first call, while memory is there
        resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 20), resource.RLIM_INFINITY))
        fill(margin_kib << 10)
    else:
        resource.setrlimit(resource.RLIMIT_AS, (used + (margin_kib << 10), resource.RLIM_INFINITY))
    try:
        result = call()
    except MemoryError:
        result = MemoryError
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
    out["result"] = "MemoryError" if result is MemoryError else "right" if check(result) else "wrong"


if thread:
    # Started before the limit, like any thread of a running program.
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    run()
print(json.dumps(out))
'''

# One malloc arena (see above), and the default allocator of Python objects
# whatever the test run uses (an empty PYTHONMALLOC is no setting): the
# margins are where the calls met their limits with it.
CHILD_ENV = {"MALLOC_ARENA_MAX": "1", "PYTHONMALLOC": ""}

MIB = 1024
# KiB above use, but for Store.get: KiB of slack once memory is filled.
MARGINS = {
    "get_ids_list": [1792, 2560, 3584, 4608],
    "connected_components": [48 * MIB, 64 * MIB, 80 * MIB, 96 * MIB],
    "gnm_random_graph": [224 * MIB, 320 * MIB, 448 * MIB],
    "store_get": [0, 8, 64],
    "store_get after another call": [0, 8, 64],
}


@pytest.mark.parametrize("call_name", MARGINS)
def test_a_first_call_under_memory_pressure_gives_its_result_or_memory_error(call_name):
    cases = [(where, margin) for where in ("main", "thread") for margin in MARGINS[call_name]]
    batch = min(8, os.cpu_count() or 1)
    for at in range(0, len(cases), batch):
        children = [(where, margin, start_python(SCRIPT, call_name, where, margin, CHILD_LIMIT, **CHILD_ENV))
                    for where, margin in cases[at:at + batch]]
        for where, margin, child in children:
            what = f"{call_name} from {'the main' if where == 'main' else 'a fresh'} thread at {margin} KiB"
            out = json_result(child, CHILD_LIMIT + 30, what)
            assert out["result"] in ("right", "MemoryError"), (what, out)
