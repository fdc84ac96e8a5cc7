/*
 * Scales vectors to unit length in place, either one alone or rows packed back to back in one
 * array. Rows are taken in groups of eight whose sums of squares are built side by side, and the
 * remainder goes through the single-vector routine. Each route adds a row's squares in component
 * order and divides by the root of that sum, so grouping does not change the order of additions.
 */
#include "oxa/vec/normalize.hpp"

#include <algorithm>
#include <cmath>

#include "simd.hpp"

namespace oxa::vec {

#if defined(__x86_64__)
using detail::HAS_AVX2;
#endif

void normalize(float* v, std::size_t dim) noexcept {
  float sum = 0.0f;
  for (std::size_t i = 0; i < dim; ++i) {
    const float sq = v[i] * v[i];
    sum = sum + sq;
  }
  // The negated test also catches a NaN sum, besides a zero or empty vector and one whose squares
  // all underflow.
  if (!(sum > 0.0f)) {
    std::fill(v, v + dim, 0.0f);
    return;
  }
  // For {3, 4} the sum is 25 and the norm 5, leaving {0.6, 0.8}.
  const float norm = std::sqrt(sum);
  for (std::size_t i = 0; i < dim; ++i) v[i] = v[i] / norm;
}

namespace {

#if defined(__x86_64__)
using detail::transpose8;

// Sums of squares of eight rows, one per lane, each in component order.
__attribute__((target("avx2"))) void sums_of_squares8_avx2(const float* base, std::size_t dim, float* out) noexcept {
  __m256 s = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    __m256 r[8];
    for (int g = 0; g < 8; ++g) r[g] = _mm256_loadu_ps(base + g * dim + i);
    // Afterwards r[j] holds component i + j of all eight rows, so adding r[0] through r[7] in turn
    // keeps each row's order.
    transpose8(r);
    for (int j = 0; j < 8; ++j) s = _mm256_add_ps(s, _mm256_mul_ps(r[j], r[j]));
  }
  for (; i < dim; ++i) {
    // _mm256_set_ps takes the highest lane first, so row 0 ends up in lane 0 and in out[0].
    const __m256 x = _mm256_set_ps(base[7 * dim + i], base[6 * dim + i], base[5 * dim + i], base[4 * dim + i],
                                   base[3 * dim + i], base[2 * dim + i], base[dim + i], base[i]);
    s = _mm256_add_ps(s, _mm256_mul_ps(x, x));
  }
  _mm256_storeu_ps(out, s);
}

// Divides instead of multiplying by a reciprocal, so that vector lanes round like the scalar tail.
__attribute__((target("avx2"))) void divide_avx2(float* v, std::size_t dim, float norm) noexcept {
  const __m256 n = _mm256_set1_ps(norm);
  std::size_t i = 0;
  for (; i + 8 <= dim; i += 8) _mm256_storeu_ps(v + i, _mm256_div_ps(_mm256_loadu_ps(v + i), n));
  for (; i < dim; ++i) v[i] = v[i] / norm;
}
#endif

void sums_of_squares8_generic(const float* base, std::size_t dim, float* sum) noexcept {
  for (std::size_t g = 0; g < 8; ++g) sum[g] = 0.0f;
  for (std::size_t i = 0; i < dim; ++i) {
    for (std::size_t g = 0; g < 8; ++g) {
      const float x = base[g * dim + i];
      const float sq = x * x;
      sum[g] = sum[g] + sq;
    }
  }
}

}  // namespace

void normalize_rows(float* data, std::size_t rows, std::size_t dim) noexcept {
  // Eight rows at a time, one per SIMD lane: their sums are independent, so
  // each stays strictly sequential.
  constexpr std::size_t G = 8;
  std::size_t r = 0;
  // With 19 rows, two groups cover rows 0 to 15 and normalize takes 16 to 18.
  for (; r + G <= rows; r += G) {
    float sum[G];
    float* base = data + r * dim;
#if defined(__x86_64__)
    if (HAS_AVX2) {
      sums_of_squares8_avx2(base, dim, sum);
    } else {
      sums_of_squares8_generic(base, dim, sum);
    }
#else
    sums_of_squares8_generic(base, dim, sum);
#endif
    for (std::size_t g = 0; g < G; ++g) {
      float* v = base + g * dim;
      if (!(sum[g] > 0.0f)) {
        std::fill(v, v + dim, 0.0f);
        continue;
      }
      const float norm = std::sqrt(sum[g]);
#if defined(__x86_64__)
      if (HAS_AVX2) {
        divide_avx2(v, dim, norm);
        continue;
      }
#endif
      for (std::size_t i = 0; i < dim; ++i) v[i] = v[i] / norm;
    }
  }
  for (; r < rows; ++r) normalize(data + r * dim, dim);
}

}  // namespace oxa::vec
