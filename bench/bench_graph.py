"""Graph analytics on G(n, m) graphs against networkx, python-igraph and
rustworkx (whichever are installed), timed in the same run.

Where networkx would need minutes (betweenness and all-pairs distances on the
larger graphs) its time is estimated from a subset of sources and scaled to
all of them; such rows name the reference "networkx~". The igraph and
rustworkx rows of the largest graph take a few minutes between them.
"""
import random

import numpy as np

from harness import Result, best_of, wanted

SIZES = [1000, 5000, 20000]
DEGREE = 10  # m = n * DEGREE / 2
SAMPLED_SOURCES = 256


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        return None


def make_graph(g, n):
    m = n * DEGREE // 2
    u, v = g.gnm_random_graph(n, m, 2024)
    rows = [[] for _ in range(n)]
    for a, b in zip(u, v):
        rows[a].append(b)
        rows[b].append(a)
    indptr = np.cumsum([0] + [len(r) for r in rows], dtype=np.int64)
    indices = np.array([x for r in rows for x in sorted(r)], dtype=np.int64)
    return list(zip(u, v)), (indptr, indices, n)


def benchmarks(names):
    if not wanted(names, "graph", "betweenness", "clustering", "shortest", "components"):
        return
    from oxa_mcp_native import graph as g
    nx, ig, rx = optional("networkx"), optional("igraph"), optional("rustworkx")
    for n in SIZES:
        edges, csr = make_graph(g, n)
        G = H = R = None
        if nx:
            G = nx.Graph()
            G.add_nodes_from(range(n))
            G.add_edges_from(edges)
        if ig:
            H = ig.Graph(n=n, edges=edges)
        if rx:
            R = rx.PyGraph()
            R.add_nodes_from(range(n))
            R.add_edges_from_no_data(edges)
        step = max(1, n // SAMPLED_SOURCES)
        sources = list(range(0, n, step))[:SAMPLED_SOURCES]
        rep = 3 if n <= 5000 else 1
        tag = f"G({n}, {len(edges)})"

        if wanted(names, "graph", "betweenness"):
            ours = best_of(lambda: g.betweenness_centrality(*csr), repeat=rep)
            if G is not None:
                k = min(n, 100)
                est = best_of(lambda: nx.betweenness_centrality(G, k=k, seed=1), repeat=1) * n / k
                yield Result(f"betweenness {tag}", ours, "networkx~" if k < n else "networkx", est)
            if H is not None:
                yield Result(f"betweenness {tag}", ours, "igraph", best_of(lambda: H.betweenness(directed=False), repeat=1))
            if R is not None:
                yield Result(f"betweenness {tag}", ours, "rustworkx",
                             best_of(lambda: rx.betweenness_centrality(R), repeat=rep))

        if wanted(names, "graph", "clustering"):
            ours = best_of(lambda: g.average_clustering(*csr), repeat=5)
            if G is not None:
                yield Result(f"average clustering {tag}", ours, "networkx",
                             best_of(lambda: nx.average_clustering(G), repeat=1))
            if H is not None:
                yield Result(f"average clustering {tag}", ours, "igraph",
                             best_of(lambda: H.transitivity_avglocal_undirected(mode="zero"), repeat=5))

        if wanted(names, "graph", "shortest"):
            ours = best_of(lambda: g.average_shortest_path_length(*csr), repeat=rep)
            if G is not None:
                k = min(n, 50)
                est = best_of(lambda: [nx.single_source_shortest_path_length(G, s) for s in range(k)],
                              repeat=1) * n / k
                yield Result(f"exact shortest paths {tag}", ours, "networkx~" if k < n else "networkx", est)
            if H is not None:
                yield Result(f"exact shortest paths {tag}", ours, "igraph",
                             best_of(lambda: H.average_path_length(directed=False), repeat=1))
            if R is not None:
                yield Result(f"exact shortest paths {tag}", ours, "rustworkx",
                             best_of(lambda: rx.unweighted_average_shortest_path_length(R), repeat=rep))

            ours = best_of(lambda: g.average_shortest_path_length_sampled(*csr, SAMPLED_SOURCES), repeat=5)
            name = f"sampled shortest paths ({len(sources)} sources) {tag}"
            if G is not None:
                yield Result(name, ours, "networkx",
                             best_of(lambda: [nx.single_source_shortest_path_length(G, s) for s in sources], repeat=1))
            if H is not None:
                yield Result(name, ours, "igraph", best_of(lambda: H.distances(source=sources), repeat=3))

        if wanted(names, "graph", "components"):
            ours = best_of(lambda: g.connected_components(*csr), repeat=5)
            if G is not None:
                yield Result(f"components {tag}", ours, "networkx",
                             best_of(lambda: [sorted(c) for c in nx.connected_components(G)], repeat=3))
            if H is not None:
                yield Result(f"components {tag}", ours, "igraph",
                             best_of(lambda: list(H.connected_components()), repeat=5))
            if R is not None:
                yield Result(f"components {tag}", ours, "rustworkx",
                             best_of(lambda: rx.connected_components(R), repeat=5))
