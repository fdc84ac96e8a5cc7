"""The numpy emulation of the index's float32 arithmetic, shared by the vec
tests (no tests of its own)."""
import numpy as np

F32 = np.float32


def np_normalize(rows):
    """Unit normalisation of each row: a sequential float32 sum of float32
    squares, the float32 square root, a true float32 division; rows whose sum
    is not positive (zero or NaN) become zeros."""
    rows = np.array(rows, dtype=F32, ndmin=2)
    s = np.zeros(rows.shape[0], dtype=F32)
    with np.errstate(all="ignore"):
        for d in range(rows.shape[1]):
            s = s + rows[:, d] * rows[:, d]
        out = rows / np.sqrt(s)[:, None]
    out[~(s > 0)] = 0
    return out


def np_search(stored, live, labels, query, k):
    """Distances 1 - dot with each dot a sequential float32 sum over the
    components, then a stable sort on distance (numpy puts NaN last) and the
    first k live slots."""
    q = np_normalize(query)[0]
    acc = np.zeros(stored.shape[0], dtype=F32)
    with np.errstate(all="ignore"):
        for d in range(stored.shape[1]):
            acc = acc + stored[:, d] * q[d]
        dist = F32(1) - acc
    idx = np.flatnonzero(live)
    order = idx[np.argsort(dist[idx], kind="stable")][:k]
    return np.asarray(labels, dtype=np.int64)[order], dist[order]
