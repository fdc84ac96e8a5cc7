"""The graph submodule's surface: registration, signatures, the reproducible
G(n, m) generator, every error text and the released interpreter lock."""
import inspect
import threading
import time

import numpy as np
import pytest

from .csr import arr, csr_from_edges
from oxa_mcp_native import graph as g

FUNCTIONS = [
    ("answer", "()"),
    ("betweenness_centrality", "(indptr, indices, n_nodes, normalized=True)"),
    ("average_clustering", "(indptr, indices, n_nodes)"),
    ("connected_components", "(indptr, indices, n_nodes)"),
    ("is_connected", "(indptr, indices, n_nodes)"),
    ("selfloop_edges", "(indptr, indices, n_nodes)"),
    ("gnm_random_graph", "(n, m, seed)"),
    ("average_shortest_path_length", "(indptr, indices, n_nodes)"),
    ("average_shortest_path_length_sampled", "(indptr, indices, n_nodes, n_sources)"),
]


def test_registration_and_signatures():
    assert g.__all__ == [name for name, _ in FUNCTIONS]
    for name, sig in FUNCTIONS:
        fn = getattr(g, name)
        assert str(inspect.signature(fn)) == sig
        assert fn.__doc__.strip()
    assert g.answer() == 42


def test_keywords_and_defaults():
    indptr, indices = arr(0, 1, 3, 4), arr(1, 0, 2, 1)
    by_kw, _ = g.betweenness_centrality(indices=indices, n_nodes=3, indptr=indptr)
    raw, _ = g.betweenness_centrality(indptr, indices, 3, normalized=False)
    assert by_kw.tolist() == raw.tolist() == [0.0, 1.0, 0.0]
    assert g.average_shortest_path_length_sampled(indptr, indices, n_nodes=3, n_sources=1) == 1.5
    assert g.gnm_random_graph(seed=42, m=5, n=10) == g.gnm_random_graph(10, 5, 42)


# ------------------------------------------------------------ G(n, m) graphs

@pytest.mark.parametrize("n,m,seed,expected", [
    (10, 5, 42, ([6, 6, 2, 2, 9], [1, 8, 5, 8, 1])),
    (5, 3, 0, ([4, 0, 1], [0, 3, 3])),
    (6, 4, 123456789, ([1, 2, 4, 5], [2, 3, 2, 1])),
    (5, 9, 2024, ([2, 1, 4, 2, 3, 2, 3, 1, 1], [0, 4, 0, 4, 0, 3, 4, 0, 2])),
    (1, 0, 7, ([], [])),
    (4, 0, 7, ([], [])),
])
def test_gnm_golden_values(n, m, seed, expected):
    assert g.gnm_random_graph(n, m, seed) == expected


@pytest.mark.parametrize("seed", [0, 1, 2**64 - 1])
def test_gnm_complete_graph_ignores_the_seed(seed):
    assert g.gnm_random_graph(4, 6, seed) == ([0, 0, 0, 1, 1, 2], [1, 2, 3, 2, 3, 3])


def test_gnm_is_a_simple_graph_and_reproducible():
    for n, m, seed in [(2, 1, 3), (50, 1000, 1), (1000, 5000, 99), (30, 434, 5)]:
        u, v = g.gnm_random_graph(n, m, seed)
        assert len(u) == len(v) == m
        pairs = {(min(a, b), max(a, b)) for a, b in zip(u, v)}
        assert len(pairs) == m and all(a != b and 0 <= a < n and 0 <= b < n for a, b in zip(u, v))
        assert g.gnm_random_graph(n, m, seed) == (u, v)
    assert g.gnm_random_graph(1000, 50, 1) != g.gnm_random_graph(1000, 50, 2)


def test_gnm_largest_n_draws_raw_32_bit_values():
    u, v = g.gnm_random_graph(2**32, 20, 11)
    assert len(set(zip(u, v))) == 20 and max(u + v) >= 2**31  # the full 32-bit range is drawn


# ------------------------------------------------------------------- errors

NOT_CONTIG = np.arange(8, dtype=np.int64)[::2]
CSR_FUNCS = ["betweenness_centrality", "average_clustering", "connected_components", "is_connected",
             "selfloop_edges", "average_shortest_path_length", "average_shortest_path_length_sampled"]


def call(name, indptr, indices, n):
    extra = (1,) if name == "average_shortest_path_length_sampled" else ()
    return getattr(g, name)(arr(*indptr) if isinstance(indptr, list) else indptr,
                            arr(*indices) if isinstance(indices, list) else indices, n, *extra)


V = "invalid node id: "
ERRORS = [
    # strict validation (clustering and path lengths)
    ("average_clustering", [0, 0, 0, 0, 0], [], 5, V + "indptr length 5 != n_nodes + 1 = 6"),
    ("average_shortest_path_length", [0, 2, 1, 3], [1, 0, 1], 3, V + "indptr not monotonic at 2: 1 < 2"),
    ("average_shortest_path_length_sampled", [-1, 0], [], 1, V + "indptr not monotonic at 0: -1 < 0"),
    ("average_clustering", [0, 1, 2], [1, 0, 0], 2, V + "indptr tail 2 != indices length 3"),
    ("average_shortest_path_length", [0, 1, 2, 3, 4, 5], [1, 0, 3, 5, 3], 5,
     V + "indices[3] = 5 out of range [0, 5)"),
    ("average_clustering", [0, 2, 1], [1, 0], 2, V + "indptr not monotonic at 2: 1 < 2"),
    ("average_shortest_path_length_sampled", [3], [0, 0, 0], 0, V + "indices[0] = 0 out of range [0, 0)"),
    # entry-checking builders
    ("connected_components", [0, 1, 2, 3, 4, 5], [1, 0, 3, 5, 3], 5, V + "indices[3] = 5 >= n_nodes (5)"),
    ("is_connected", [0, 1, 2, 3, 4, 5], [1, 0, 3, -1, 3], 5, V + "indices[3] = -1 is negative"),
    ("connected_components", [0, 3], [0, 0], 1, V + "indices[2] out of range"),
    ("betweenness_centrality", [0, 3], [0, 0], 1, V + "indices[2] out of range"),
    ("connected_components", [0, 0, -1], [0, 1], 2, V + "indices[2] out of range"),  # negative end runs on
    ("connected_components", [0, 1, 0], [1], 3, V + "indptr length 3 != n_nodes + 1 (4)"),
    ("is_connected", [0, 1], [0], 2, V + "indptr length 2 != n_nodes + 1 (3)"),
    ("selfloop_edges", [0, 1], [0], 2, V + "indptr length 2 != n_nodes + 1 (3)"),
    ("betweenness_centrality", [0, 1, 1], [9, 0], 2, V + "indices[0] = 9 >= n_nodes (2)"),
    ("connected_components", [0, 1, 2], [0, -4], 2, V + "indices[1] = -4 is negative"),  # skipped entries still checked
    # the unprefixed betweenness pre-check, and the null graph
    ("betweenness_centrality", [0, 1, 2], [0, 0], 4, "indptr length 3 does not match n_nodes + 1 = 5"),
    ("betweenness_centrality", [0], [], 2**64 - 1, "indptr length 1 does not match n_nodes + 1 = 18446744073709551616"),
    ("is_connected", NOT_CONTIG, [], 0, "Connectivity is undefined for the null graph."),
]


@pytest.mark.parametrize("name,indptr,indices,n,message", ERRORS)
def test_value_errors(name, indptr, indices, n, message):
    with pytest.raises(ValueError) as e:
        call(name, indptr, indices, n)
    assert str(e.value) == message and e.value.args == (message,)


@pytest.mark.parametrize("n,m,message", [
    (0, 0, "n must be >= 1 (G(n, m) is undefined for n=0)"),
    (0, 10**9, "n must be >= 1 (G(n, m) is undefined for n=0)"),
    (1, 1, "m=1 exceeds n*(n-1)/2=0 for undirected G(n, m) with n=1"),
    (4, 7, "m=7 exceeds n*(n-1)/2=6 for undirected G(n, m) with n=4"),
    (4294967297, 1, "n=4294967297 overflows usize arithmetic"),
])
def test_gnm_errors(n, m, message):
    with pytest.raises(ValueError) as e:
        g.gnm_random_graph(n, m, 0)
    assert str(e.value) == message


@pytest.mark.parametrize("name", CSR_FUNCS)
def test_argument_type_errors(name):
    ok_ptr, ok_idx = arr(0, 1, 2), arr(1, 0)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        call(name, NOT_CONTIG, ok_idx, 3)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        call(name, arr(0, 0, 0, 0, 0), NOT_CONTIG, 4)
    with pytest.raises(TypeError, match="^argument 'indptr': "):
        call(name, ok_ptr.astype(np.int32), ok_idx, 2)
    with pytest.raises(TypeError, match="^argument 'indices': "):
        call(name, ok_ptr, ok_idx.astype(np.float64), 2)
    with pytest.raises(TypeError, match="^argument 'indptr': "):
        call(name, ok_ptr.reshape(1, 3), ok_idx, 2)
    with pytest.raises(TypeError, match="^argument 'indptr': "):
        getattr(g, name)([0, 1, 2], ok_idx, 2, *((1,) if name.endswith("sampled") else ()))
    with pytest.raises(TypeError, match="^argument 'n_nodes': "):
        call(name, ok_ptr, ok_idx, "2")
    with pytest.raises(OverflowError):
        call(name, ok_ptr, ok_idx, -1)
    # conversion runs in parameter order before any check of the values
    with pytest.raises(TypeError, match="^argument 'indices': "):
        call(name, NOT_CONTIG, None, -1)
    with pytest.raises(TypeError):
        getattr(g, name)(ok_ptr, ok_idx)


def test_other_argument_errors():
    ok_ptr, ok_idx = arr(0, 1, 2), arr(1, 0)
    with pytest.raises(TypeError, match="^argument 'normalized': "):
        g.betweenness_centrality(ok_ptr, ok_idx, 2, 1)
    with pytest.raises(OverflowError):
        g.average_shortest_path_length_sampled(ok_ptr, ok_idx, 2, -1)
    for bad in [(-1, 1, 1), (4, -1, 1), (4, 1, -1), (2**64, 1, 1)]:
        with pytest.raises(OverflowError):
            g.gnm_random_graph(*bad)
    with pytest.raises(TypeError, match="^argument 'seed': "):
        g.gnm_random_graph(4, 1, 1.5)
    with pytest.raises(TypeError):
        g.answer(1)
    # a read-only, Fortran-ordered view is still a contiguous int64 array
    ro = np.asfortranarray(arr(0, 1, 2))
    ro.flags.writeable = False
    assert g.connected_components(ro, ok_idx, 2) == [[0, 1]]
    # numpy's other spelling of a 64-bit integer
    assert g.connected_components(ok_ptr.astype(np.longlong), ok_idx, 2) == [[0, 1]]


def test_huge_generator_request_raises_memory_error():
    with pytest.raises(MemoryError):
        g.gnm_random_graph(2**32, 2**62, 0)


# -------------------------------------------------------- the interpreter lock

def test_betweenness_releases_the_interpreter_lock():
    u, v = g.gnm_random_graph(6000, 30000, 3)
    indptr, indices, n = csr_from_edges(6000, zip(u, v))

    started, span = threading.Event(), {}

    def work():
        started.set()
        t0 = time.perf_counter()
        g.betweenness_centrality(indptr, indices, n)
        span["t"] = time.perf_counter() - t0

    th = threading.Thread(target=work)
    th.start()
    started.wait()
    ticks = [time.perf_counter()]
    while th.is_alive():
        ticks.append(time.perf_counter())
    th.join()
    longest_pause = max(b - a for a, b in zip(ticks, ticks[1:]))
    # With the lock held the whole call would be one pause of this thread.
    assert longest_pause < span["t"] / 2, (longest_pause, span["t"])
