#include "oxa/hd/bsc.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "cpu.hpp"
#include "oxa/base/memory.hpp"

namespace oxa::hd::bsc {

using errors::HvError;

Bytes unpack_bits_msb(ByteSpan bytes) {
  Bytes out(bytes.size() * 8);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (int b = 0; b < 8; ++b) out[i * 8 + b] = (bytes[i] >> (7 - b)) & 1u;
  }
  return out;
}

Bytes pack_bits_msb(ByteSpan values) {
  Bytes out((values.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] & 1u) out[i / 8] |= static_cast<std::uint8_t>(1u << (7 - i % 8));
  }
  return out;
}

Bytes bind(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) throw HvError::operands_differ(a.size(), b.size());
  Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

namespace {

// Bit-sliced majority over blocks of 256 bits. Each block keeps a small
// counter of 4 bit planes (up to 15 vectors) that is folded into the wide
// counter of P planes every 15 vectors, so most additions touch only four
// planes. Byte order inside a word does not matter: counting is per bit and
// the result is stored back in the order it was read.
typedef std::uint64_t u64x4 __attribute__((vector_size(32)));

constexpr std::size_t kBlockBytes = 32;
constexpr int kSmallPlanes = 4;
constexpr std::size_t kSmallMax = 15;
constexpr int kMaxPlanes = 64;

__attribute__((always_inline)) inline void fold(u64x4* big, int planes, u64x4* small) {
  u64x4 carry = {0, 0, 0, 0};
  for (int k = 0; k < planes; ++k) {
    const u64x4 b = k < kSmallPlanes ? small[k] : u64x4{0, 0, 0, 0};
    const u64x4 a = big[k];
    const u64x4 ab = a ^ b;
    big[k] = ab ^ carry;
    carry = (a & b) | (carry & ab);
  }
  for (int k = 0; k < kSmallPlanes; ++k) small[k] = u64x4{0, 0, 0, 0};
}

// Majority of the 32-byte blocks at `offset` of every vector; `tail` bytes
// (< 32) are valid when the block is the short last one.
__attribute__((always_inline)) inline void majority_blocks(const std::vector<const std::uint8_t*>& rows,
                                                           std::size_t len, std::uint64_t threshold, int planes,
                                                           std::uint8_t* out) {
  const std::size_t n = rows.size();
  for (std::size_t offset = 0; offset < len; offset += kBlockBytes) {
    const std::size_t valid = std::min(kBlockBytes, len - offset);
    u64x4 big[kMaxPlanes];
    for (int k = 0; k < planes; ++k) big[k] = u64x4{0, 0, 0, 0};
    u64x4 small[kSmallPlanes] = {};
    std::size_t pending = 0;
    for (std::size_t r = 0; r < n; ++r) {
      u64x4 carry = {0, 0, 0, 0};
      if (valid == kBlockBytes) {
        std::memcpy(&carry, rows[r] + offset, kBlockBytes);  // a fixed size: one vector load
      } else {
        std::memcpy(&carry, rows[r] + offset, valid);
      }
      for (int k = 0; k < kSmallPlanes; ++k) {
        const u64x4 t = small[k] & carry;
        small[k] ^= carry;
        carry = t;
      }
      if (++pending == kSmallMax) {
        fold(big, planes, small);
        pending = 0;
      }
    }
    if (pending) fold(big, planes, small);
    // Compare every position's count with the threshold, top plane first.
    u64x4 eq = ~u64x4{0, 0, 0, 0};
    u64x4 gt = {0, 0, 0, 0};
    for (int k = planes - 1; k >= 0; --k) {
      if ((threshold >> k) & 1u) {
        eq &= big[k];
      } else {
        gt |= eq & big[k];
        eq &= ~big[k];
      }
    }
    const u64x4 result = gt | eq;
    std::uint8_t bytes[kBlockBytes];
    std::memcpy(bytes, &result, sizeof bytes);
    std::memcpy(out + offset, bytes, valid);
  }
}

void majority_default(const std::vector<const std::uint8_t*>& rows, std::size_t len, std::uint64_t threshold,
                      int planes, std::uint8_t* out) {
  majority_blocks(rows, len, threshold, planes, out);
}

#if OXA_HD_X86
OXA_HD_AVX2_TARGET void majority_avx2(const std::vector<const std::uint8_t*>& rows, std::size_t len,
                                        std::uint64_t threshold, int planes, std::uint8_t* out) {
  majority_blocks(rows, len, threshold, planes, out);
}
#endif

int bit_length(std::uint64_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

}  // namespace

Bytes bundle_impl(const std::vector<ByteSpan>& vectors, std::uint64_t d) {
  if (d % 8 != 0) throw HvError::dimension_not_whole_bytes(d);
  const std::uint64_t len = d / 8;
  for (const ByteSpan& v : vectors) {
    if (v.size() != len) throw HvError::length_mismatch(len, v.size());
  }
  if (vectors.empty()) {
    // A size no allocation can satisfy is an out-of-memory error, not a
    // fault, and says which size it was.
    try {
      if (len > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) throw std::bad_alloc();
      return Bytes(static_cast<std::size_t>(len), 0);
    } catch (const std::bad_alloc&) {
      throw oxa::base::OutOfMemory("cannot allocate " + std::to_string(len) + " bytes for a bundle of dimension " +
                                   std::to_string(d));
    }
  }
  if (vectors.size() == 1) return Bytes(vectors.front().begin(), vectors.front().end());
  Bytes out(static_cast<std::size_t>(len));
  if (len == 0) return out;
  std::vector<const std::uint8_t*> rows;
  rows.reserve(vectors.size());
  for (const ByteSpan& v : vectors) rows.push_back(v.data());
  const std::uint64_t n = vectors.size();
  const std::uint64_t threshold = n - n / 2;
  const int planes = std::max(bit_length(n), kSmallPlanes);
#if OXA_HD_X86
  if (detail::has_avx2()) {
    majority_avx2(rows, out.size(), threshold, planes, out.data());
    return out;
  }
#endif
  majority_default(rows, out.size(), threshold, planes, out.data());
  return out;
}

Bytes permute_impl(ByteSpan hv, std::int64_t shift) {
  const std::size_t len = hv.size();
  if (len == 0) return {};
  const std::uint64_t nbits = static_cast<std::uint64_t>(len) * 8;
  // Non-negative remainder of a signed shift, without overflowing on INT64_MIN.
  std::uint64_t s;
  if (shift >= 0) {
    s = static_cast<std::uint64_t>(shift) % nbits;
  } else {
    const std::uint64_t mag = static_cast<std::uint64_t>(-(shift + 1)) + 1;
    s = (nbits - mag % nbits) % nbits;
  }
  const std::size_t whole = static_cast<std::size_t>(s / 8);
  const unsigned rest = static_cast<unsigned>(s % 8);
  Bytes rotated(len);
  for (std::size_t i = 0; i < len; ++i) rotated[(i + whole) % len] = hv[i];
  if (rest == 0) return rotated;
  Bytes out(len);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t prev = rotated[(i + len - 1) % len];
    out[i] = static_cast<std::uint8_t>((rotated[i] >> rest) | (prev << (8 - rest)));
  }
  return out;
}

namespace {

__attribute__((always_inline)) inline std::uint64_t xor_popcount_body(const std::uint8_t* a, const std::uint8_t* b,
                                                                      std::size_t len) {
  std::uint64_t h = 0;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    h += static_cast<std::uint64_t>(__builtin_popcountll(x ^ y));
  }
  for (; i < len; ++i) h += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(a[i] ^ b[i])));
  return h;
}

std::uint64_t xor_popcount_default(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  return xor_popcount_body(a, b, len);
}

#if OXA_HD_X86
OXA_HD_AVX2_TARGET std::uint64_t xor_popcount_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  return xor_popcount_body(a, b, len);
}
#endif

std::uint64_t xor_popcount(ByteSpan a, ByteSpan b) {
#if OXA_HD_X86
  if (detail::has_avx2()) return xor_popcount_avx2(a.data(), b.data(), a.size());
#endif
  return xor_popcount_default(a.data(), b.data(), a.size());
}

}  // namespace

double hamming(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return 1.0;
  if (a.empty()) return 0.0;
  return static_cast<double>(xor_popcount(a, b)) / (static_cast<double>(a.size()) * 8.0);
}

double cosine_packed(ByteSpan a, ByteSpan b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  const double dim = static_cast<double>(a.size()) * 8.0;
  const double h = static_cast<double>(xor_popcount(a, b));
  return (dim - 2.0 * h) / dim;
}

}  // namespace oxa::hd::bsc
