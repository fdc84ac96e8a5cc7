"""CSR builders shared by the graph tests (no tests of its own)."""
import numpy as np


def arr(*values):
    return np.array(values, dtype=np.int64)


def csr_from_rows(rows):
    """(indptr, indices, n) from a list of rows, kept exactly as given."""
    indptr = [0]
    indices = []
    for row in rows:
        indices.extend(row)
        indptr.append(len(indices))
    return np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int64), len(rows)


def csr_from_edges(n, edges):
    """Symmetric CSR with sorted rows from undirected edges."""
    rows = [[] for _ in range(n)]
    for u, v in edges:
        rows[u].append(v)
        if u != v:
            rows[v].append(u)
    return csr_from_rows([sorted(r) for r in rows])


def random_edges(rng, n, m):
    """m distinct undirected edges without self-loops (fewer if n is small)."""
    limit = n * (n - 1) // 2
    m = min(m, limit)
    seen = set()
    while len(seen) < m:
        u, v = (int(x) for x in rng.integers(0, n, 2))
        if u != v:
            seen.add((min(u, v), max(u, v)))
    return sorted(seen)
