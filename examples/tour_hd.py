"""Hypervectors: project embeddings onto 10,000-bit codes and compare them."""
import numpy as np

from oxa_mcp_native import hd

rng = np.random.default_rng(42)
base = rng.standard_normal(384).astype(np.float32)
near = (base + 0.3 * rng.standard_normal(384)).astype(np.float32)
far = rng.standard_normal(384).astype(np.float32)

codes = {name: hd.project(e) for name, e in [("base", base), ("near", near), ("far", far)]}
print(f"project(emb) -> {len(codes['base'])} bytes, starting {codes['base'][:8].hex()}")
for other in ("near", "far"):
    print(f"  base vs {other}: hamming {hd.bsc_hamming(codes['base'], codes[other]):.3f}, "
          f"cosine {hd.bsc_cosine_packed(codes['base'], codes[other]):+.3f}")

# A role-filler record: bind each role to its value, bundle the pairs, and
# unbind a role to recover something close to its value.
role_a, role_b, role_c = (rng.integers(0, 256, 1250, dtype=np.uint8).tobytes() for _ in range(3))
record = hd.bsc_bundle([hd.bsc_bind(role_a, codes["base"]), hd.bsc_bind(role_b, codes["far"]),
                        hd.bsc_bind(role_c, codes["near"])], 10000)
probe = hd.bsc_bind(record, role_a)
print(f"record unbound by role a: cosine to base {hd.bsc_cosine_packed(probe, codes['base']):+.3f}, "
      f"to far {hd.bsc_cosine_packed(probe, codes['far']):+.3f}")

phase = [rng.integers(0, 256, 10000, dtype=np.uint8).tobytes() for _ in range(3)]
print(f"phase bundle of 3: similarity to a member {hd.fhrr_similarity(hd.fhrr_bundle(phase), phase[0]):.3f}")
print("sparse bind of [1, 2, 3] and [3, 4]:", hd.sparse_bind([1, 2, 3], [3, 4]))
