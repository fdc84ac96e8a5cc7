/*
 * Scans a range of vector blocks against one query and offers the distance of each live slot to a
 * running selection. Within a block the vectors are interleaved: component d of lane l sits at d *
 * BLOCK + l, so one query component is multiplied into all lanes at once. The scan skips blocks
 * with an empty live mask, lets a kernel compute whole blocks, and then uses the mask to pick
 * which lanes are offered.
 */
#include "scan.hpp"

#include "oxa/vec/exact_index.hpp"
#include "simd.hpp"

namespace oxa::vec::detail {

namespace {

// Distances 1 - dot of the BLOCK slots of one block. Each lane's dot is the
// plain sequential float32 sum over components of float32-rounded products.
void block_distances_generic(const float* blk, const float* q, std::size_t dim, float* out) noexcept {
  float acc[BLOCK] = {};
  for (std::size_t d = 0; d < dim; ++d) {
    const float qd = q[d];
    const float* p = blk + d * BLOCK;
    for (std::size_t l = 0; l < BLOCK; ++l) {
      const float prod = p[l] * qd;
      acc[l] = acc[l] + prod;
    }
  }
  // For unit vectors this is the cosine distance: a dot of 0.75 gives 0.25.
  for (std::size_t l = 0; l < BLOCK; ++l) out[l] = 1.0f - acc[l];
}

#if defined(__x86_64__)
// The same arithmetic eight lanes at a time: a multiply and a separate add
// (never a fused multiply-add), so every lane rounds exactly like the
// generic loop. Two blocks at once keep eight independent sums in flight.
__attribute__((target("avx2"))) void block_distances_avx2(const float* blk, const float* q, std::size_t dim,
                                                          float* out) noexcept {
  // Four registers of eight lanes make up one block, so this kernel relies on BLOCK being 32.
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  for (std::size_t d = 0; d < dim; ++d) {
    const __m256 qd = _mm256_broadcast_ss(q + d);
    const float* p = blk + d * BLOCK;
    // The aligned loads need blk on a 32-byte boundary; each step of d moves 128 bytes, which
    // keeps it there. The query and out may have any alignment.
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_load_ps(p), qd));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_load_ps(p + 8), qd));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_load_ps(p + 16), qd));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_load_ps(p + 24), qd));
  }
  const __m256 one = _mm256_set1_ps(1.0f);
  _mm256_storeu_ps(out, _mm256_sub_ps(one, a0));
  _mm256_storeu_ps(out + 8, _mm256_sub_ps(one, a1));
  _mm256_storeu_ps(out + 16, _mm256_sub_ps(one, a2));
  _mm256_storeu_ps(out + 24, _mm256_sub_ps(one, a3));
}

// Expects the second block directly after the first and room for 64 floats in out: the a sums fill
// 0 to 31, the b sums 32 to 63.
__attribute__((target("avx2"))) void block_pair_distances_avx2(const float* blk, const float* q, std::size_t dim,
                                                               float* out) noexcept {
  const float* blk2 = blk + BLOCK * dim;
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
  for (std::size_t d = 0; d < dim; ++d) {
    const __m256 qd = _mm256_broadcast_ss(q + d);
    const float* p = blk + d * BLOCK;
    const float* r = blk2 + d * BLOCK;
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_load_ps(p), qd));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_load_ps(p + 8), qd));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_load_ps(p + 16), qd));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_load_ps(p + 24), qd));
    b0 = _mm256_add_ps(b0, _mm256_mul_ps(_mm256_load_ps(r), qd));
    b1 = _mm256_add_ps(b1, _mm256_mul_ps(_mm256_load_ps(r + 8), qd));
    b2 = _mm256_add_ps(b2, _mm256_mul_ps(_mm256_load_ps(r + 16), qd));
    b3 = _mm256_add_ps(b3, _mm256_mul_ps(_mm256_load_ps(r + 24), qd));
  }
  const __m256 one = _mm256_set1_ps(1.0f);
  _mm256_storeu_ps(out, _mm256_sub_ps(one, a0));
  _mm256_storeu_ps(out + 8, _mm256_sub_ps(one, a1));
  _mm256_storeu_ps(out + 16, _mm256_sub_ps(one, a2));
  _mm256_storeu_ps(out + 24, _mm256_sub_ps(one, a3));
  _mm256_storeu_ps(out + 32, _mm256_sub_ps(one, b0));
  _mm256_storeu_ps(out + 40, _mm256_sub_ps(one, b1));
  _mm256_storeu_ps(out + 48, _mm256_sub_ps(one, b2));
  _mm256_storeu_ps(out + 56, _mm256_sub_ps(one, b3));
}
#endif


// Visits the set bits of live from the lowest up, clearing each in turn: a mask of 0b1010 offers
// lane 1, then lane 3. Distances of lanes without a bit are ignored.
void offer_block(Selection& sel, const float* dist, std::uint32_t live, std::uint64_t first_slot) {
  while (live) {
    const int l = std::countr_zero(live);
    live &= live - 1;
    const std::uint32_t key = order_key(dist[l]);
    // Smaller keys are better. Once the selection is full, a key equal to the worst is dropped
    // too, so on such a tie the entry already held stays.
    if (sel.full() && key >= sel.worst()) continue;
    sel.offer(key, dist[l], first_slot + static_cast<std::uint64_t>(l));
  }
}

}  // namespace

// Covers blocks b0 up to but not including b1, in ascending order. Lane l of block b is slot b *
// BLOCK + l, so lane 5 of block 2 is slot 69.
void scan_blocks(const float* vectors, const std::uint32_t* live, std::size_t dim, const float* q, std::size_t b0,
                 std::size_t b1, Selection& sel) {
  alignas(32) float dist[2 * BLOCK];
  const std::size_t stride = BLOCK * dim;
  std::size_t b = b0;
#if defined(__x86_64__)
  if (HAS_AVX2) {
    while (b < b1) {
      if (!live[b]) {
        ++b;
        continue;
      }
      // The bound is tested first so that live is not read at b1. With blocks 0, 1 and 3 live out
      // of four, 0 and 1 go as a pair, 2 is skipped and 3 goes alone.
      if (b + 1 < b1 && live[b + 1]) {
        block_pair_distances_avx2(vectors + b * stride, q, dim, dist);
        offer_block(sel, dist, live[b], b * BLOCK);
        offer_block(sel, dist + BLOCK, live[b + 1], (b + 1) * BLOCK);
        b += 2;
      } else {
        block_distances_avx2(vectors + b * stride, q, dim, dist);
        offer_block(sel, dist, live[b], b * BLOCK);
        ++b;
      }
    }
    return;
  }
#endif
  for (; b < b1; ++b) {
    if (!live[b]) continue;
    block_distances_generic(vectors + b * stride, q, dim, dist);
    offer_block(sel, dist, live[b], b * BLOCK);
  }
}

}  // namespace oxa::vec::detail
