"""Graph analytics checked against networkx on random graphs, and the
library's own semantics (multigraph entries, one-sided rows, self-loops) on
small hand-made CSR fixtures and a model of the entry rules."""
import math
from collections import deque

import networkx as nx
import numpy as np
import pytest

from .csr import arr, csr_from_edges, csr_from_rows, random_edges
from oxa_mcp_native import graph as g

# Sizes across the 50-node threshold where betweenness and the distance
# searches switch to the parallel pool; sparse cases come out disconnected.
CASES = [(n, m, seed) for seed, (n, m) in enumerate(
    [(1, 0), (2, 1), (3, 2), (7, 6), (12, 9), (30, 60), (49, 40), (49, 150), (50, 49), (50, 200),
     (51, 30), (64, 500), (130, 150), (200, 800), (257, 2000)])]


def nx_graph(n, edges):
    G = nx.Graph()
    G.add_nodes_from(range(n))
    G.add_edges_from(edges)
    return G


def largest_component(G):
    comps = sorted((sorted(c) for c in nx.connected_components(G)), key=lambda c: c[0])
    return G.subgraph(max(comps, key=len)) if comps else G


@pytest.fixture(params=CASES, ids=lambda c: f"n{c[0]}-m{c[1]}")
def random_graph(request):
    n, m, seed = request.param
    edges = random_edges(np.random.default_rng(seed), n, m)
    return n, edges, csr_from_edges(n, edges)


def test_connectivity_matches_networkx(random_graph):
    n, edges, (indptr, indices, _) = random_graph
    G = nx_graph(n, edges)
    expected = sorted((sorted(c) for c in nx.connected_components(G)), key=lambda c: c[0])
    assert g.connected_components(indptr, indices, n) == expected
    assert g.is_connected(indptr, indices, n) == nx.is_connected(G)
    assert g.selfloop_edges(indptr, indices, n) == []


def test_path_lengths_match_networkx(random_graph):
    n, edges, (indptr, indices, _) = random_graph
    H = largest_component(nx_graph(n, edges))
    t = H.number_of_nodes()
    expected = nx.average_shortest_path_length(H) if t > 1 else 0.0
    assert g.average_shortest_path_length(indptr, indices, n) == expected
    assert g.average_shortest_path_length_sampled(indptr, indices, n, t + 5) == expected
    nodes = sorted(H.nodes)
    for k in (1, 3, 17, 64, 65):
        s = min(k, t)
        total = pairs = 0
        for i in range(s):
            for node, d in nx.single_source_shortest_path_length(H, nodes[t * i // s]).items():
                if d > 0:
                    total, pairs = total + d, pairs + 1
        want = total / pairs if pairs else 0.0
        assert g.average_shortest_path_length_sampled(indptr, indices, n, k) == want, k


def test_betweenness_matches_networkx(random_graph):
    n, edges, (indptr, indices, _) = random_graph
    G = nx_graph(n, edges)
    for normalized in (True, False):
        scores, ids = g.betweenness_centrality(indptr, indices, n, normalized=normalized)
        assert scores.dtype == np.float64 and ids.dtype == np.int64
        assert ids.tolist() == list(range(n))
        ref = nx.betweenness_centrality(G, normalized=normalized)
        expected = np.array([ref[i] for i in range(n)])
        if n < 50:  # serial: sources in order, so only summation grouping differs
            np.testing.assert_allclose(scores, expected, rtol=1e-12, atol=1e-12)
        else:  # parallel additions land in any order
            np.testing.assert_allclose(scores, expected, rtol=1e-9, atol=1e-12)


def test_clustering_matches_networkx(random_graph):
    n, edges, (indptr, indices, _) = random_graph
    expected = nx.average_clustering(nx_graph(n, edges)) if n else 0.0
    assert g.average_clustering(indptr, indices, n) == expected


def test_serial_betweenness_is_reproducible():
    indptr, indices, n = csr_from_edges(40, random_edges(np.random.default_rng(7), 40, 120))
    a, _ = g.betweenness_centrality(indptr, indices, n)
    b, _ = g.betweenness_centrality(indptr, indices, n)
    assert a.tobytes() == b.tobytes()


# ---------------------------------------------------------------- semantics

def model_betweenness(rows, normalized):
    """Brandes on the multigraph of entries v >= u of row u (one edge per entry)."""
    n = len(rows)
    adj = [[] for _ in range(n)]
    for u, row in enumerate(rows):
        for v in row:
            if v > u:
                adj[u].append(v)
                adj[v].append(u)
    score = [0.0] * n
    for s in range(n):
        dist, sigma, preds, order = {s: 0}, [0] * n, [[] for _ in range(n)], []
        sigma[s] = 1
        q = deque([s])
        while q:
            v = q.popleft()
            order.append(v)
            for w in adj[v]:
                if w not in dist:
                    dist[w] = dist[v] + 1
                    q.append(w)
                if dist[w] == dist[v] + 1:
                    sigma[w] += sigma[v]
                    preds[w].append(v)
        delta = [0.0] * n
        for w in reversed(order):
            for v in preds[w]:
                delta[v] += (1 + delta[w]) / sigma[w] * sigma[v]
            if w != s:
                score[w] += delta[w]
    if normalized:
        return [x / ((n - 1) * (n - 2)) for x in score] if n >= 3 else score
    return [x * 0.5 for x in score]


@pytest.mark.parametrize("n", [6, 25, 60])
def test_betweenness_multigraph_model(n):
    """Messy rows (repeats, self-loops, one-sided entries, unsorted) follow the entry rules."""
    rng = np.random.default_rng(n)
    for _ in range(3):
        rows = [[] for _ in range(n)]
        for u, v in random_edges(rng, n, 2 * n):
            for _ in range(int(rng.integers(1, 3))):  # sometimes a parallel edge
                rows[u].append(v)
                if rng.random() < 0.85:  # sometimes listed on one side only
                    rows[v].append(u)
        for u in rng.integers(0, n, 3):
            rows[u].append(int(u))
        for row in rows:
            rng.shuffle(row)
        indptr, indices, _ = csr_from_rows(rows)
        for normalized in (True, False):
            got, _ = g.betweenness_centrality(indptr, indices, n, normalized)
            np.testing.assert_allclose(got, model_betweenness(rows, normalized), rtol=1e-9, atol=1e-12)
        # connectivity sees the same edges; path lengths see entries from either row
        lower = nx.Graph()
        lower.add_nodes_from(range(n))
        lower.add_edges_from((u, v) for u, row in enumerate(rows) for v in row if v > u)
        comps = sorted((sorted(c) for c in nx.connected_components(lower)), key=lambda c: c[0])
        assert g.connected_components(indptr, indices, n) == comps
        both = nx.Graph()
        both.add_nodes_from(range(n))
        both.add_edges_from((u, v) for u, row in enumerate(rows) for v in row if v != u)
        H = largest_component(both)
        want = nx.average_shortest_path_length(H) if H.number_of_nodes() > 1 else 0.0
        assert g.average_shortest_path_length(indptr, indices, n) == want


@pytest.mark.parametrize("rows,normalized,expected", [
    ([[1], [0, 2], [1]], True, [0.0, 1.0, 0.0]),
    ([[1], [0, 2], [1]], False, [0.0, 1.0, 0.0]),
    ([[1, 2, 3], [0], [0], [0]], True, [1.0, 0.0, 0.0, 0.0]),
    ([[1, 2, 3], [0], [0], [0]], False, [3.0, 0.0, 0.0, 0.0]),
    ([[1], [0]], True, [0.0, 0.0]),
    ([[1], [0]], False, [0.0, 0.0]),
    ([[1, 2], [0, 3], [0, 3], [1, 2]], True, [1 / 6] * 4),
    ([[1, 2], [0, 3], [0, 3], [1, 2]], False, [0.5] * 4),
    ([[1, 1, 2], [0, 0, 3], [0, 3], [1, 2]], False, [2 / 3, 2 / 3, 1 / 3, 1 / 3]),
    ([[0, 1], [0, 1, 1, 2], [1, 2]], True, [0.0, 1.0, 0.0]),  # path with self-loops
    ([[]], True, [0.0]),
])
def test_betweenness_fixtures(rows, normalized, expected):
    indptr, indices, n = csr_from_rows(rows)
    scores, ids = g.betweenness_centrality(indptr, indices, n, normalized)
    np.testing.assert_allclose(scores, expected, rtol=1e-15)
    assert ids.tolist() == list(range(n))


def test_empty_graph_results():
    empty, none = arr(0), arr()
    scores, ids = g.betweenness_centrality(empty, none, 0)
    assert (scores.dtype, ids.dtype, scores.size, ids.size) == (np.float64, np.int64, 0, 0)
    assert g.average_clustering(empty, none, 0) == 0.0
    assert g.connected_components(empty, none, 0) == []
    assert g.selfloop_edges(empty, none, 0) == []
    assert g.average_shortest_path_length(empty, none, 0) == 0.0
    assert g.average_shortest_path_length_sampled(empty, none, 0, 3) == 0.0
    edgeless = arr(0, 0, 0, 0)
    assert g.average_shortest_path_length(edgeless, none, 3) == 0.0
    assert g.average_shortest_path_length_sampled(edgeless, none, 3, 3) == 0.0


@pytest.mark.parametrize("rows,components", [
    ([[]], [[0]]),
    ([[1], [0], []], [[0, 1], [2]]),
    ([[2], [], [0], [4], [3]], [[0, 2], [1], [3, 4]]),
    ([[], [0]], [[0], [1]]),  # listed only in the higher row: joins nothing
    ([[1], []], [[0, 1]]),  # listed only in the lower row: joins
])
def test_component_fixtures(rows, components):
    indptr, indices, n = csr_from_rows(rows)
    assert g.connected_components(indptr, indices, n) == components
    assert g.is_connected(indptr, indices, n) == (len(components) == 1)


def test_components_accept_a_decreasing_row_pair():
    assert g.connected_components(arr(0, 2, 1), arr(1, 0), 2) == [[0, 1]]


@pytest.mark.parametrize("indptr,indices,n,expected", [
    ([0, 0, 0, 3, 3, 3], [3, 2, 2], 5, [(2, 2)]),
    ([0, 0, 2, 2, 2, 4], [0, 1, 3, 4], 5, [(1, 1), (4, 4)]),
    ([0, 5], [0], 1, [(0, 0)]),  # positions past the end are ignored
    ([0, 5], [-7], 1, []),
    ([0, 1, 0], [1], 2, []),  # decreasing pair: empty row
])
def test_selfloop_fixtures(indptr, indices, n, expected):
    assert g.selfloop_edges(arr(*indptr), arr(*indices), n) == expected


@pytest.mark.parametrize("rows,expected", [
    ([[1, 2], [0, 2], [0, 1]], 1.0),
    ([[1, 2, 3], [0], [0], [0]], 0.0),
    ([[1, 2, 3], [0, 2], [0, 1], [0]], 7 / 12),
    ([[0, 1, 2], [0, 2], [0, 1]], 7 / 9),  # a self-loop raises the degree only
    ([[1, 1, 2], [0, 0, 2], [0, 1]], (4 / 6 + 4 / 6 + 1) / 3),  # repeated neighbour pairs with each entry
    ([[1, 1, 2], [0, 1, 2], [0, 1]], (6 / 6 + 2 / 6 + 1) / 3),  # the copies' own pair counts when 1 lists 1
])
def test_clustering_fixtures(rows, expected):
    indptr, indices, n = csr_from_rows(rows)
    assert g.average_clustering(indptr, indices, n) == pytest.approx(expected, rel=1e-15)


def test_clustering_binary_search_on_unsorted_rows():
    """Unsorted rows get whatever the ascending-row search finds, not set membership."""
    # Row 1 = [2, 0]: searching it for 0 lands on 2 and misses, so the pair (1, 2) of node 0 does not count.
    indptr, indices, n = csr_from_rows([[1, 2], [2, 0], [0, 1]])
    assert g.average_clustering(indptr, indices, n) == pytest.approx((0 + 1 + 1) / 3)


def model_clustering(rows):
    """The clustering rule on raw rows, pairs tested by the ascending-row search."""
    def found(row, w):
        if not row:
            return False
        base, size = 0, len(row)
        while size > 1:
            half = size // 2
            if row[base + half] <= w:
                base += half
            size -= half
        return row[base] == w
    total = 0.0
    for u, r in enumerate(rows):
        d = len(r)
        if d >= 2:
            t = sum(1 for p in range(d) for q in range(p + 1, d)
                    if r[p] != u and r[q] != u and found(rows[r[p]], r[q]))
            total += 2 * t / (d * (d - 1))
    return total / len(rows) if rows else 0.0


def test_clustering_messy_rows_model():
    """Sorted, repeated, self-looped and shuffled rows mixed in one graph."""
    rng = np.random.default_rng(5)
    for n in (8, 40, 90):
        rows = [[] for _ in range(n)]
        for u, v in random_edges(rng, n, 4 * n):
            rows[u].append(v)
            rows[v].append(u)
        for u in range(n):
            kind = rng.integers(0, 4)
            if kind == 1 and rows[u]:
                rows[u].append(rows[u][0])  # a repeat
            elif kind == 2:
                rows[u].append(u)  # a self-loop
            rows[u].sort()
            if rng.integers(0, 4) == 0:
                rng.shuffle(rows[u])
        indptr, indices, _ = csr_from_rows(rows)
        assert g.average_clustering(indptr, indices, n) == pytest.approx(model_clustering(rows), rel=1e-14)


@pytest.mark.parametrize("rows,exact", [
    ([[1], [0, 2], [1]], 8 / 6),
    ([[2], [4, 5], [0, 3], [2], [1, 5], [1, 4]], 8 / 6),  # tie: the component with node 0
    ([[4, 5], [2], [1, 3], [2], [0, 5], [0, 4]], 1.0),  # the triangle is larger
    ([[], [0]], 1.0),  # one-sided entry still makes the edge
    ([[0, 1, 1], [0, 0, 2, 2], [1]], 8 / 6),  # self-loops and repeats change nothing
])
def test_path_length_fixtures(rows, exact):
    indptr, indices, n = csr_from_rows(rows)
    assert g.average_shortest_path_length(indptr, indices, n) == exact
    assert g.average_shortest_path_length_sampled(indptr, indices, n, n) == exact


@pytest.mark.parametrize("k,expected", [(0, 0.0), (1, 1.5), (2, 1.25), (3, 8 / 6), (10, 8 / 6)])
def test_sampled_path_sources(k, expected):
    assert g.average_shortest_path_length_sampled(arr(0, 1, 3, 4), arr(1, 0, 2, 1), 3, k) == expected


def test_sampled_sources_are_strided_over_ascending_ids():
    # A path 0-1-...-9 listed in scrambled id order: sources at positions 0, 3, 6.
    perm = [7, 2, 9, 0, 5, 1, 8, 3, 6, 4]
    edges = [(perm[i], perm[i + 1]) for i in range(9)]
    indptr, indices, n = csr_from_edges(10, edges)
    H = nx_graph(10, edges)
    dists = [d for s in (0, 3, 6) for d in nx.single_source_shortest_path_length(H, s).values() if d]
    assert g.average_shortest_path_length_sampled(indptr, indices, n, 3) == sum(dists) / len(dists)


def test_long_path_distances():
    """Many levels of search (diameter 2999) on a component past the parallel threshold."""
    n = 3000
    indptr, indices, _ = csr_from_edges(n, [(i, i + 1) for i in range(n - 1)])
    assert g.average_shortest_path_length(indptr, indices, n) == (n + 1) / 3
    assert g.average_shortest_path_length_sampled(indptr, indices, n, 2) == pytest.approx(
        (sum(range(n)) + sum(range(1, 1501)) + sum(range(1, 1500))) / (2 * (n - 1)), rel=1e-15)
