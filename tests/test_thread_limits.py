"""The shared data-parallel pool when the system refuses its threads.

A fresh interpreter sets a limit and then makes the first call that uses the
pool (which starts it) and a second one: under an address space capped
16 MiB above what it uses, and under a process-count limit that leaves no
thread or two more threads to start. Each call must give the result an
interpreter without a limit computes, or raise MemoryError, and the
interpreter must go on to print its results and exit normally.
"""
import numpy as np
import pytest

from .support import json_result, start_python

CHILD_LIMIT = 60  # seconds; far more than the calls take

SCRIPT = r'''
import json, os, resource, signal, sys
import numpy as np
from oxa_mcp_native import graph, vec

call_name, limit = sys.argv[1], sys.argv[2]
signal.alarm(int(sys.argv[3]))  # a hang ends the child with SIGALRM


def knn_setup():
    # Above the size from which the search runs on the pool.
    rng = np.random.default_rng(5)
    n = 100_000
    index = vec.ExactIndex(16, n)
    index.add_items(rng.standard_normal((n, 16)).astype(np.float32), np.arange(n))
    q = rng.standard_normal(16).astype(np.float32)
    return lambda: [a.tolist() for a in index.knn_query(q, 10)]


def graph_setup(fn):
    # 50 nodes or more: the pool runs the sources.
    n = 300
    src, dst = graph.gnm_random_graph(n, 1200, 9)
    u = np.array(src + dst, np.int64)
    v = np.array(dst + src, np.int64)
    order = np.lexsort((v, u))
    indptr = np.searchsorted(u[order], np.arange(n + 1)).astype(np.int64)
    indices = v[order]

    def call():
        r = fn(indptr, indices, n)
        return r[0].tolist() if isinstance(r, tuple) else r
    return call


call = knn_setup() if call_name == "knn_query" else graph_setup(getattr(graph, call_name))
if len(sys.argv) > 4:  # the results without a limit
    print(json.dumps(call()))
    sys.exit(0)


def threads_now():
    return len(os.listdir("/proc/self/task"))


if limit.startswith("address space"):
    # "address space": 16 MiB above use; "address space: a stack and N KiB":
    # room for one thread's stack and N KiB beside it.
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    extra = 16 << 20
    if ":" in limit:
        stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
        extra = (stack if 0 < stack < (64 << 20) else 8 << 20) + (int(limit.split()[-2]) << 10)
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, resource.RLIM_INFINITY))
else:
    # RLIMIT_NPROC binds root only once it is another user.
    if os.geteuid() == 0:
        try:
            os.setgid(65534)
            os.setuid(65534)
        except OSError as e:
            print(json.dumps({"skip": f"root cannot become another user here: {e}"}))
            sys.exit(0)
    more = 0 if limit == "no thread" else 2
    resource.setrlimit(resource.RLIMIT_NPROC, (threads_now() + more,) * 2)

out = {}
for name in ("first", "second"):
    try:
        out[name] = call()
    except MemoryError:
        out[name] = "MemoryError"
print(json.dumps(out))
'''

LIMITS = ["address space", "no thread", "a few threads"]
CALLS = ["knn_query", "betweenness_centrality", "average_shortest_path_length"]


def start_child(call_name, limit, *extra):
    return start_python(SCRIPT, call_name, limit, CHILD_LIMIT, *extra)


def child_output(child, call_name, limit):
    return json_result(child, CHILD_LIMIT + 30, f"{call_name} under {limit}")


def run_child(call_name, limit, *extra):
    return child_output(start_child(call_name, limit, *extra), call_name, limit)


def check(call_name, out, want):
    for name in ("first", "second"):
        got = out[name]
        if got == "MemoryError":
            continue
        if call_name == "betweenness_centrality":
            # Sums over sources in parallel are not bit-stable.
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15, err_msg=name)
        else:
            assert got == want, name


@pytest.fixture(scope="module")
def own_results():
    # In a child too: this process may have used the pool already, or be a
    # forked child of one that did.
    children = {name: start_child(name, "none", "own") for name in CALLS}
    return {name: child_output(child, name, "none") for name, child in children.items()}


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("call_name", CALLS)
def test_first_pool_call_under_a_thread_limit_gives_the_result_or_memory_error(call_name, limit, own_results):
    out = run_child(call_name, limit)
    if "skip" in out:
        pytest.skip(out["skip"])
    check(call_name, out, own_results[call_name])


def test_room_for_a_thread_stack_and_little_more_never_ends_the_process(own_results):
    """Room for one helper's stack and a few KiB more, in steps: the helper
    starts, and then must not need memory whose refusal ends the process (the
    C library ends it when a thread cannot allocate the thread-local
    variables of a library loaded at run time at their first use, as when a
    piece on a helper throws MemoryError's exception for the first time)."""
    cases = [(call_name, f"address space: a stack and {kib} KiB")
             for call_name in ("knn_query", "betweenness_centrality") for kib in range(4, 400, 24)]
    for at in range(0, len(cases), 8):
        children = [(call_name, limit, start_child(call_name, limit)) for call_name, limit in cases[at:at + 8]]
        for call_name, limit, child in children:
            check(call_name, child_output(child, call_name, limit), own_results[call_name])
