"""Hypervector kernels against numpy formulations of the same results, on
the same inputs and (for the projection) the same matrix, in the same run."""
import json
import os
import subprocess
import sys

import numpy as np

from harness import Result, best_of, build_dir, wanted

N_BUNDLE = 1000
N_BATCH = 1000


def numpy_single_thread_project_s(matrix_path):
    """numpy's time for one projection with its BLAS held to one thread (set
    before numpy loads, so it needs a fresh interpreter)."""
    code = f"""
import json, time, numpy as np
p = np.fromfile({str(matrix_path)!r}, dtype="<f4").reshape(384, 10000)
e = np.random.default_rng(0).standard_normal(384).astype(np.float32)
best = float("inf")
for _ in range(5):
    t = time.perf_counter()
    for _ in range(200):
        np.packbits(e @ p >= 0)
    best = min(best, (time.perf_counter() - t) / 200)
print(json.dumps(best))
"""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def benchmarks(names):
    from oxa_mcp_native import hd

    rng = np.random.default_rng(0)
    matrix_path = build_dir() / "libs" / "hd" / "projection.bin"
    if wanted(names, "hd", "project") and matrix_path.exists():
        p = np.fromfile(matrix_path, dtype="<f4").reshape(384, 10000)
        emb = rng.standard_normal(384).astype(np.float32)
        ours = best_of(lambda: hd.project(emb), repeat=7, number=200)
        yield Result("project, one call", ours, "numpy emb @ P",
                     best_of(lambda: np.packbits(emb @ p >= 0), repeat=7, number=200))
        yield Result("project, one call", ours, "numpy emb @ P, 1 BLAS thread",
                     numpy_single_thread_project_s(matrix_path))
        batch = rng.standard_normal((N_BATCH, 384)).astype(np.float32)
        ours = best_of(lambda: [hd.project(e) for e in batch], repeat=3)
        yield Result(f"project, {N_BATCH} in a loop", ours, "numpy loop",
                     best_of(lambda: [np.packbits(e @ p >= 0) for e in batch], repeat=2))
        yield Result(f"project, {N_BATCH} in a loop", ours, "numpy one batched matmul",
                     best_of(lambda: np.packbits(batch @ p >= 0, axis=1), repeat=3))

    if wanted(names, "hd", "bsc", "bundle"):
        vs = rng.integers(0, 256, size=(N_BUNDLE, 1250), dtype=np.uint8)
        items = [v.tobytes() for v in vs]

        def numpy_majority():
            counts = np.unpackbits(vs, axis=1).sum(axis=0, dtype=np.int32)
            return np.packbits(2 * counts >= N_BUNDLE).tobytes()

        assert hd.bsc_bundle(items, 10000) == numpy_majority()
        yield Result(f"bsc_bundle of {N_BUNDLE} x 10000 bits", best_of(lambda: hd.bsc_bundle(items, 10000), repeat=7),
                     "numpy unpackbits/sum", best_of(numpy_majority, repeat=7))

    if wanted(names, "hd", "fhrr", "bundle"):
        vs = rng.integers(0, 256, size=(N_BUNDLE, 10000), dtype=np.uint8)
        items = [v.tobytes() for v in vs]
        two_pi = 6.283185307179586

        def numpy_mean_phase():
            angles = vs / 256.0 * two_pi
            theta = np.fmod(np.arctan2(np.sin(angles).sum(axis=0), np.cos(angles).sum(axis=0)), two_pi)
            theta = np.where(theta < 0.0, theta + two_pi, theta)
            return (np.trunc(theta / two_pi * 256.0).astype(np.int64) % 256).astype(np.uint8).tobytes()

        yield Result(f"fhrr_bundle of {N_BUNDLE} x 10000", best_of(lambda: hd.fhrr_bundle(items), repeat=5),
                     "numpy sin/cos/arctan2", best_of(numpy_mean_phase, repeat=5))
