"""A small graph analysed: a seeded G(n, m) graph turned into CSR arrays."""
import numpy as np

from oxa_mcp_native import graph

n = 12
u, v = graph.gnm_random_graph(n, 14, seed=7)
print(f"G({n}, 14) with seed 7, edges:", list(zip(u, v)))

rows = [[] for _ in range(n)]
for a, b in zip(u, v):
    rows[a].append(b)
    rows[b].append(a)
indptr = np.cumsum([0] + [len(r) for r in rows], dtype=np.int64)
indices = np.array([x for r in rows for x in sorted(r)], dtype=np.int64)

print("components:          ", graph.connected_components(indptr, indices, n))
print("connected:           ", graph.is_connected(indptr, indices, n))
print("average clustering:  ", round(graph.average_clustering(indptr, indices, n), 4))
print("mean distance (exact):", round(graph.average_shortest_path_length(indptr, indices, n), 4))
print("mean distance (4 sources):", round(graph.average_shortest_path_length_sampled(indptr, indices, n, 4), 4))
scores, ids = graph.betweenness_centrality(indptr, indices, n)
top = sorted(zip(scores.tolist(), ids.tolist()), reverse=True)[:3]
print("most between nodes:  ", [(node, round(score, 3)) for score, node in top])
