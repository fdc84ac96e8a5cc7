"""The exact vector index: build, search, delete, save and load."""
import os
import tempfile

import numpy as np

from oxa_mcp_native.vec import ExactIndex

rng = np.random.default_rng(42)
docs = rng.standard_normal((1000, 384)).astype(np.float32)

index = ExactIndex(384, 1000)
index.add_items(docs, np.arange(1000) * 10)  # labels are the caller's own ids
print(f"built an index of {index.get_current_count()} vectors of dimension 384")

query = docs[123] + 0.1 * rng.standard_normal(384).astype(np.float32)
labels, distances = index.knn_query(query, 3)
print("nearest to a noisy copy of label 1230:", labels[0].tolist(), [f"{d:.4f}" for d in distances[0]])

index.mark_deleted(1230)
labels, _ = index.knn_query(query, 3)
print("after mark_deleted(1230):", labels[0].tolist(), "- still counted:", index.get_current_count())

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "docs.idx")
    index.save_index(path)
    print(f"saved {os.path.getsize(path):,} bytes, owner-only ({oct(os.stat(path).st_mode & 0o777)})")
    loaded = ExactIndex.load(path, 0)
    same = all((a == b).all() for a, b in zip(loaded.knn_query(query, 5), index.knn_query(query, 5)))
    print("loaded it back:", loaded.get_current_count(), "vectors; same answers:", same)
    loaded.unmark_deleted(1230)
    print("restored 1230 in the copy:", loaded.knn_query(query, 1)[0].tolist())
