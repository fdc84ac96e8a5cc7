#include "oxa/hd/fhrr.hpp"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace oxa::hd::fhrr {

using errors::HvError;

Bytes bind(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) throw HvError::operands_differ(a.size(), b.size());
  Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<std::uint8_t>(a[i] + b[i]);
  return out;
}

Bytes unbind(ByteSpan bound, ByteSpan key) {
  if (bound.size() != key.size()) throw HvError::operands_differ(bound.size(), key.size());
  Bytes out(bound.size());
  for (std::size_t i = 0; i < bound.size(); ++i) out[i] = static_cast<std::uint8_t>(bound[i] - key[i]);
  return out;
}

namespace {

// cos and sin of each of the 256 phases, from the math library's joint
// evaluation. A byte's phase is one of these 256 inputs, so looking the pair
// up gives exactly what evaluating it at every position would.
struct alignas(16) CosSin {
  double c;
  double s;
};

void phase_table(CosSin* table) {
  for (int k = 0; k < 256; ++k) {
    double s = 0.0, c = 0.0;
    ::sincos(phase_angle(static_cast<std::uint8_t>(k)), &s, &c);
    table[k] = {c, s};
  }
}

// Positions per pass: the sums of one pass stay in the first-level cache
// while every vector contributes its slice, in list order.
constexpr std::size_t kSlice = 64;

void sum_slice(const std::vector<ByteSpan>& vectors, const CosSin* table, std::size_t begin, std::size_t end,
               CosSin* sums) {
  const std::size_t n = end - begin;
#if defined(__x86_64__)
  __m128d acc[kSlice];
  for (std::size_t p = 0; p < n; ++p) acc[p] = _mm_setzero_pd();
  for (const ByteSpan& v : vectors) {
    const std::uint8_t* row = v.data() + begin;
    for (std::size_t p = 0; p < n; ++p) {
      acc[p] = _mm_add_pd(acc[p], _mm_load_pd(&table[row[p]].c));
    }
  }
  for (std::size_t p = 0; p < n; ++p) _mm_store_pd(&sums[p].c, acc[p]);
#else
  for (std::size_t p = 0; p < n; ++p) sums[p] = {0.0, 0.0};
  for (const ByteSpan& v : vectors) {
    const std::uint8_t* row = v.data() + begin;
    for (std::size_t p = 0; p < n; ++p) {
      sums[p].c += table[row[p]].c;
      sums[p].s += table[row[p]].s;
    }
  }
#endif
}

std::uint8_t mean_phase(double x, double y) {
  double theta = std::fmod(std::atan2(y, x), TWO_PI);
  if (theta < 0.0) theta += TWO_PI;
  const double q = theta / TWO_PI * 256.0;
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(q) % 256);
}

}  // namespace

Bytes bundle_impl(const std::vector<ByteSpan>& vectors) {
  for (const ByteSpan& v : vectors) {
    if (v.size() != FHRR_DIM) throw HvError::length_mismatch(FHRR_DIM, v.size());
  }
  if (vectors.empty()) return Bytes(FHRR_DIM, 0);
  if (vectors.size() == 1) return Bytes(vectors.front().begin(), vectors.front().end());
  CosSin table[256];
  phase_table(table);
  Bytes out(FHRR_DIM);
  CosSin sums[kSlice];
  for (std::size_t begin = 0; begin < FHRR_DIM; begin += kSlice) {
    const std::size_t end = std::min(FHRR_DIM, begin + kSlice);
    sum_slice(vectors, table, begin, end, sums);
    for (std::size_t p = begin; p < end; ++p) out[p] = mean_phase(sums[p - begin].c, sums[p - begin].s);
  }
  return out;
}

Bytes permute_impl(ByteSpan hv, std::int64_t shift) {
  const std::size_t len = hv.size();
  if (len == 0) return {};
  std::uint64_t s;
  if (shift >= 0) {
    s = static_cast<std::uint64_t>(shift) % len;
  } else {
    const std::uint64_t mag = static_cast<std::uint64_t>(-(shift + 1)) + 1;
    s = (len - mag % len) % len;
  }
  Bytes out(len);
  for (std::size_t i = 0; i < len; ++i) out[(i + s) % len] = hv[i];
  return out;
}

double similarity(ByteSpan a, ByteSpan b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::cos(phase_angle(a[i]) - phase_angle(b[i]));
  return sum / static_cast<double>(a.size());
}

}  // namespace oxa::hd::fhrr
