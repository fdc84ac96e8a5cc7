"""The exact vector index on 100,000 x 384 float32 (k = 10) against numpy
(`1 - M @ q` with argpartition), hnswlib's brute-force index and faiss's flat
inner-product index, each measured in the same run; references that are not
installed are skipped. Also how close the search runs to memory bandwidth."""
import json
import os
import subprocess
import tempfile

import numpy as np

from harness import Result, best_of, build_dir, wanted

N, DIM, K, BATCH = 100_000, 384, 10, 100


def optional(module):
    try:
        return __import__(module)
    except ImportError:
        return None


def np_topk(m, q, k):
    d = 1 - m @ q
    idx = np.argpartition(d, k)[:k]
    return idx[np.argsort(d[idx], kind="stable")]


def np_topk_batch(m, qs, k):
    d = 1 - m @ qs.T  # (N, BATCH)
    idx = np.argpartition(d, k, axis=0)[:k]
    return np.take_along_axis(idx, np.argsort(np.take_along_axis(d, idx, axis=0), axis=0), axis=0)


def unit(a):
    return (a / np.linalg.norm(a, axis=1, keepdims=True)).astype(np.float32)


def fsynced_np_save(path, arr):
    with open(path, "wb") as f:
        np.save(f, arr)
        f.flush()
        os.fsync(f.fileno())


def benchmarks(names):
    if not wanted(names, "vec", "knn", "add_items", "save", "load", "bandwidth"):
        return
    from oxa_mcp_native.vec import ExactIndex

    hnswlib = optional("hnswlib")
    faiss = optional("faiss")
    rng = np.random.default_rng(0)
    data = rng.standard_normal((N, DIM)).astype(np.float32)
    labels = np.arange(N, dtype=np.int64)
    queries = rng.standard_normal((BATCH, DIM)).astype(np.float32)
    m = unit(data)
    qn = unit(queries)

    ix = ExactIndex(DIM, N)
    ix.add_items(data, labels)
    bf = fl = None
    if hnswlib:
        bf = hnswlib.BFIndex(space="cosine", dim=DIM)
        bf.init_index(max_elements=N)
        bf.add_items(data, labels)
    if faiss:
        fl = faiss.IndexFlatIP(DIM)
        fl.add(m)

    # Same neighbours as the references (up to float rounding at the edge).
    ours = ix.knn_query(queries[0], K)[0][0]
    assert len(set(ours) & set(np_topk(m, qn[0], K))) >= K - 1

    def single(fn):
        state = {"i": 0}

        def run():
            fn(state["i"] % BATCH)
            state["i"] += 1
        return best_of(lambda: [run() for _ in range(10)], repeat=5) / 10

    if wanted(names, "vec", "knn"):
        t_ours = single(lambda i: ix.knn_query(queries[i], K))
        name = f"knn_query {N}x{DIM} k={K}, one query"
        yield Result(name, t_ours, "numpy", single(lambda i: np_topk(m, qn[i], K)))
        if bf:
            yield Result(name, t_ours, "hnswlib BF", single(lambda i: bf.knn_query(queries[i], K)))
        if fl:
            yield Result(name, t_ours, "faiss FlatIP", single(lambda i: fl.search(qn[i:i + 1], K)))

        t_batch = best_of(lambda: [ix.knn_query(q, K) for q in queries], repeat=3)
        name = f"knn_query {N}x{DIM} k={K}, {BATCH} queries"
        yield Result(name, t_batch, "numpy", best_of(lambda: np_topk_batch(m, qn, K), repeat=3))
        if bf:
            yield Result(name, t_batch, "hnswlib BF", best_of(lambda: bf.knn_query(queries, K), repeat=3))
        if fl:
            yield Result(name, t_batch, "faiss FlatIP", best_of(lambda: fl.search(qn, K), repeat=3))

    if wanted(names, "vec", "bandwidth"):
        # Expressed in seconds per GB, so that the ratio reads as the search's
        # scan rate over the machine's rate.
        t_scan = single(lambda i: ix.knn_query(queries[i], K))
        scanned = N * DIM * 4
        scan = f"search scans {scanned / t_scan / 1e9:.1f} GB/s"
        prog = build_dir() / "bench" / "native" / "vec" / "bench_vec_bandwidth"
        if prog.exists():
            rates = json.loads(subprocess.run([str(prog)], check=True, capture_output=True, text=True).stdout)
            yield Result(scan, t_scan / scanned * 1e9, f"pool read {rates['read_gbps']:.1f} GB/s",
                         1 / rates["read_gbps"])
            yield Result(scan, t_scan / scanned * 1e9, f"1-thread copy {rates['copy_gbps']:.1f} GB/s",
                         1 / rates["copy_gbps"])
        else:
            big = np.ones(64 * 1024 * 1024, dtype=np.float32)  # 256 MB, beyond every cache
            dst = np.empty_like(big)
            t_copy = best_of(lambda: np.copyto(dst, big), repeat=5)
            yield Result(scan, t_scan / scanned * 1e9, f"numpy copy {big.nbytes / t_copy / 1e9:.1f} GB/s",
                         t_copy / big.nbytes * 1e9)

    if wanted(names, "vec", "add_items"):
        def ours_add():
            ExactIndex(DIM, N).add_items(data, labels)
        name = f"add_items {N}x{DIM}"
        t_add = best_of(ours_add, repeat=3)
        yield Result(name, t_add, "numpy normalise", best_of(lambda: unit(data), repeat=3))
        if hnswlib:
            def bf_add():
                b = hnswlib.BFIndex(space="cosine", dim=DIM)
                b.init_index(max_elements=N)
                b.add_items(data, labels)
            yield Result(name, t_add, "hnswlib BF", best_of(bf_add, repeat=3))
        if faiss:
            def fl_add():
                x = data.copy()
                faiss.normalize_L2(x)
                faiss.IndexFlatIP(DIM).add(x)
            yield Result(name, t_add, "faiss FlatIP", best_of(fl_add, repeat=3))

    if wanted(names, "vec", "save", "load"):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "ix.idx")
            npy = os.path.join(tmp, "m.npy")
            t_save = best_of(lambda: ix.save_index(path), repeat=3)
            name = f"save_index {N}x{DIM} (synced)"
            yield Result(name, t_save, "np.save+fsync", best_of(lambda: fsynced_np_save(npy, m), repeat=3))
            if fl:
                fpath = os.path.join(tmp, "f.faiss")
                yield Result(name, t_save, "faiss write", best_of(lambda: faiss.write_index(fl, fpath), repeat=3))
            t_load = best_of(lambda: ExactIndex.load(path, 0), repeat=3)
            name = f"load {N}x{DIM}"
            yield Result(name, t_load, "np.load", best_of(lambda: np.load(npy), repeat=3))
            if fl:
                yield Result(name, t_load, "faiss read", best_of(lambda: faiss.read_index(fpath), repeat=3))
            if bf:
                hpath = os.path.join(tmp, "h.bin")
                bf.save_index(hpath)

                def bf_load():
                    b = hnswlib.BFIndex(space="cosine", dim=DIM)
                    b.load_index(hpath, max_elements=N)
                yield Result(name, t_load, "hnswlib BF", best_of(bf_load, repeat=3))
