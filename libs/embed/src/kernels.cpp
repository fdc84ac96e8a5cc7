/*
 * Computes single-precision matrix products, softmax rows, GELU, bias additions and layer
 * normalisation, with vector and plain variants chosen at run time. Weights are first laid out in
 * zero-padded panels of kPanel columns, which the products then walk panel by panel, applying an
 * optional bias and GELU to the finished sums. The functions ending in _on take a requested path
 * and lower it to what best_path allows; the short forms ask for best_path itself. That choice is
 * made once from the CPU flags and one environment variable and is the only state shared between
 * calls. The variants follow the same formulas but group and round their sums differently, so
 * their results may differ in the last bits.
 */
#include "kernels.hpp"

#if defined(OXA_EMBED_MKL)
#include <mkl_cblas.h>
#else
#include <cblas.h>
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

// GCC 12 warns, wherever its AVX-512 reductions and masked loads are
// inlined, about the deliberately undefined registers they start from.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace oxa::embed::kernels {

namespace {

// erf(x) for |x| <= 4 as a ratio of an odd and an even polynomial in x
// (beyond 4, erf is ±1 in single precision); absolute error about 1e-7.
constexpr float kA1 = -1.60960333262415e-02f, kA3 = -2.95459980854025e-03f,
                kA5 = -7.34990630326855e-04f, kA7 = -5.69250639462346e-05f,
                kA9 = -2.10102402082508e-06f, kA11 = 2.77068142495902e-08f,
                kA13 = -2.72614225801306e-10f;
// The denominator's coefficients are all negative and are multiplied by even powers of x, so it is
// at most kB0 and cannot reach zero. Near x = 0 the ratio is x * kA1 / kB0, about 1.1284 * x,
// which is the slope 2/sqrt(pi) of erf.
constexpr float kB0 = -1.42647390514189e-02f, kB2 = -7.37332916720468e-03f,
                kB4 = -1.68282697438203e-03f, kB6 = -2.13374055278905e-04f,
                kB8 = -1.45660718464996e-05f;

// Clamps first, since the polynomials hold only within [-4, 4], then evaluates both from the
// highest power down in x * x. The numerator gets its odd powers from the single multiplication by
// x at the end.
inline float erf_scalar(float v) {
  const float x = std::min(4.0f, std::max(-4.0f, v));
  const float x2 = x * x;
  float p = x2 * kA13 + kA11;
  p = x2 * p + kA9;
  p = x2 * p + kA7;
  p = x2 * p + kA5;
  p = x2 * p + kA3;
  p = x2 * p + kA1;
  p = x * p;
  float q = x2 * kB8 + kB6;
  q = x2 * q + kB4;
  q = x2 * q + kB2;
  q = x2 * q + kB0;
  return p / q;
}

// GELU is computed as u / 2 * (1 + erf(u / sqrt(2))); this is the factor inside erf.
constexpr float kInvSqrt2 = 0.70710678118654752440f;

// Replaces the row by the softmax of row * scale + bias. The largest score is subtracted before
// the exponential, so no term exceeds 1 and the largest is 1. Two scores of 1000 would overflow
// exp directly; here both become exp(0) = 1, the sum is 2 and each result is 0.5.
void softmax_row_scalar(float* row, const float* bias, std::size_t n, float scale) {
  float mx = std::numeric_limits<float>::lowest();
  for (std::size_t j = 0; j < n; ++j) {
    // Adding zero changes nothing but the sign of a negative zero. It does keep the product
    // rounded on its own: where a compiler fuses a multiplication with the addition after it, it
    // fuses with the zero and not with the bias.
    row[j] = (row[j] * scale + 0.0f) + bias[j];
    mx = std::max(mx, row[j]);
  }
  float s = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    row[j] = std::exp(row[j] - mx);
    s += row[j];
  }
  const float inv = 1.0f / s;
  for (std::size_t j = 0; j < n; ++j) row[j] *= inv;
}

// ---------------------------------------------------------------- AVX2 path

__attribute__((target("avx2,fma"))) inline __m256 exp256(__m256 x) {
  // exp(x) = 2^k · exp(r), k = round(x / ln 2), r = x − k·ln 2 (in two
  // parts), exp(r) by its degree-6 Taylor-like minimax polynomial.
  const __m256 lo = _mm256_set1_ps(-87.3365447505531f);
  // Taken before the clamp, which would otherwise hide which lanes were too small.
  const __m256 below = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  // The bounds keep k within -126 to 127, the exponents of normal floats. At the lower bound x /
  // ln 2 is -126, and at the upper one it stays just under 127.5 and so rounds to 127.
  x = _mm256_min_ps(_mm256_max_ps(x, lo), _mm256_set1_ps(88.3762626647949f));
  // For x = -1, x / ln 2 is about -1.44, so k = -1 and r = -1 + 0.693 = -0.307. Then exp(r) is
  // about 0.736, and half of that is 0.368, which is exp(-1).
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // The first part of ln 2 is 355/512, short enough that k times it is exact; the second part,
  // which is negative, restores the remaining digits. Subtracting a single rounded ln 2 would lose
  // accuracy in r when k is large.
  __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  // Forms p * r * r + r and adds the 1 last, so that the small terms are summed before they meet
  // the large one.
  p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r);
  p = _mm256_add_ps(p, _mm256_set1_ps(1.0f));
  // Builds 2^k directly as float bits: the exponent field is k + 127, placed above the 23 mantissa
  // bits. For k = -1 the field is 126, which reads as 0.5. The clamp above keeps the field between
  // 1 and 254; outside that range the bits would not be a power of two.
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
  return _mm256_andnot_ps(below, _mm256_mul_ps(p, _mm256_castsi256_ps(e)));  // far below: exactly 0
}

// Folds the upper half onto the lower, eight lanes to four, to two, to one.
__attribute__((target("avx2"))) inline float hmax(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// The same folding as hmax with additions. Lanes 1 to 8 give 6, 8, 10, 12, then 16, 20, then 36.
// The order of additions differs from a left-to-right loop, and so may the rounding.
__attribute__((target("avx2"))) inline float hsum(__m256 v) {
  __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_add_ps(m, _mm_movehl_ps(m, m));
  m = _mm_add_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// The exponentials two vectors at a time with fused multiply-adds (two
// independent chains keep the multiply-add units busy), as on AVX-512.
__attribute__((target("avx2,fma"))) void softmax_row_avx2(float* row, const float* bias, std::size_t n,
                                                          float scale) {
  const __m256 vs = _mm256_set1_ps(scale);
  const __m256 zero = _mm256_setzero_ps();
  // The lowest finite float, so that a row shorter than eight, which never enters the vector loop,
  // leaves the maximum to the scalar tail.
  __m256 vmax = _mm256_set1_ps(std::numeric_limits<float>::lowest());
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(row + j), vs), zero),
                             _mm256_loadu_ps(bias + j));
    // The shifted scores are kept in the row itself; the second pass reads them from there.
    _mm256_storeu_ps(row + j, v);
    vmax = _mm256_max_ps(vmax, v);
  }
  float mx = hmax(vmax);
  // The tail must join the maximum before any exponential is taken, because every element is
  // shifted by the same value.
  for (; j < n; ++j) {
    row[j] = (row[j] * scale + 0.0f) + bias[j];
    mx = std::max(mx, row[j]);
  }
  const __m256 vm = _mm256_set1_ps(mx);
  __m256 s0 = _mm256_setzero_ps(), s1 = s0;
  j = 0;
  // For n = 29 this loop takes 16 elements, the next one 8 and the scalar loop the last 5.
  for (; j + 16 <= n; j += 16) {
    const __m256 e0 = exp256(_mm256_sub_ps(_mm256_loadu_ps(row + j), vm));
    const __m256 e1 = exp256(_mm256_sub_ps(_mm256_loadu_ps(row + j + 8), vm));
    _mm256_storeu_ps(row + j, e0);
    _mm256_storeu_ps(row + j + 8, e1);
    s0 = _mm256_add_ps(s0, e0);
    s1 = _mm256_add_ps(s1, e1);
  }
  for (; j + 8 <= n; j += 8) {
    const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(row + j), vm));
    _mm256_storeu_ps(row + j, e);
    s0 = _mm256_add_ps(s0, e);
  }
  float s = hsum(_mm256_add_ps(s0, s1));
  // The tail uses the library's exp, not exp256, so its elements may differ in the last bits from
  // what a vector lane would give for the same score.
  for (; j < n; ++j) {
    row[j] = std::exp(row[j] - mx);
    s += row[j];
  }
  const float inv = 1.0f / s;
  const __m256 vi = _mm256_set1_ps(inv);
  j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(row + j, _mm256_mul_ps(_mm256_loadu_ps(row + j), vi));
  for (; j < n; ++j) row[j] *= inv;
}

// a * b + c written as two separate operations, since the functions built on it are compiled for
// AVX2 without asking for FMA; fmadd_c is the fused counterpart.
__attribute__((target("avx2"))) inline __m256 madd(__m256 a, __m256 b, float c) {
  return _mm256_add_ps(_mm256_mul_ps(a, b), _mm256_set1_ps(c));
}

// erf_scalar on eight lanes. The constants come first in min and max on purpose to be noticed when
// editing: these instructions return their second operand when either is NaN, so a NaN in v passes
// through to the result.
__attribute__((target("avx2"))) inline __m256 erf256(__m256 v) {
  const __m256 x = _mm256_min_ps(_mm256_set1_ps(4.0f), _mm256_max_ps(_mm256_set1_ps(-4.0f), v));
  const __m256 x2 = _mm256_mul_ps(x, x);
  __m256 p = madd(x2, _mm256_set1_ps(kA13), kA11);
  p = madd(x2, p, kA9);
  p = madd(x2, p, kA7);
  p = madd(x2, p, kA5);
  p = madd(x2, p, kA3);
  p = madd(x2, p, kA1);
  p = _mm256_mul_ps(x, p);
  __m256 q = madd(x2, _mm256_set1_ps(kB8), kB6);
  q = madd(x2, q, kB4);
  q = madd(x2, q, kB2);
  q = madd(x2, q, kB0);
  return _mm256_div_ps(p, q);
}

// Replaces x by GELU(x + bias), eight elements at a time, and finishes the last n % 8 with the
// scalar formula. For n = 11 the vector loop handles eight and the scalar loop three.
__attribute__((target("avx2"))) void bias_gelu_avx2(float* x, const float* bias, std::size_t n) {
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), c = _mm256_set1_ps(kInvSqrt2);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 u = _mm256_add_ps(_mm256_loadu_ps(x + j), _mm256_loadu_ps(bias + j));
    const __m256 e = erf256(_mm256_mul_ps(u, c));
    _mm256_storeu_ps(x + j, _mm256_mul_ps(_mm256_mul_ps(half, u), _mm256_add_ps(one, e)));
  }
  for (; j < n; ++j) {
    const float u = x[j] + bias[j];
    x[j] = 0.5f * u * (1.0f + erf_scalar(u * kInvSqrt2));
  }
}

// ------------------------------------------------------------- AVX-512 path
// The same arithmetic as the AVX2 path on sixteen lanes, the tails masked.

#define OXA_AVX512 __attribute__((target("avx512f")))

// exp as exp256 computes it, the power of two
// applied by scalef.
OXA_AVX512 inline __m512 exp512(__m512 x) {
  const __m512 lo = _mm512_set1_ps(-87.3365447505531f);
  const __mmask16 below = _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ);
  // The same limits as exp256. Here scalef could take a wider range of k, but equal limits keep
  // the two paths alike at the extremes.
  x = _mm512_min_ps(_mm512_max_ps(x, lo), _mm512_set1_ps(88.3762626647949f));
  const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(k, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r);
  p = _mm512_add_ps(p, _mm512_set1_ps(1.0f));
  // scalef multiplies p by 2^k with k still a float, so no exponent bits are assembled. Lanes
  // marked below the limit are zeroed by the inverted mask.
  return _mm512_maskz_mov_ps(static_cast<__mmask16>(~below), _mm512_scalef_ps(p, k));  // far below: 0
}

// Sets the lowest min(left, 16) bits: 5 elements left give 0x1f. Large counts are handled first
// because shifting a 32-bit value by 32 or more is undefined. The loops call it only while j < n,
// so the mask is never empty.
OXA_AVX512 inline __mmask16 tail_mask(std::size_t left) {
  return left >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << left) - 1u);
}

// Whole vectors two at a time (two independent exp chains keep the
// multiply-add units busy), the tail masked.
OXA_AVX512 void softmax_row_avx512(float* row, const float* bias, std::size_t n, float scale) {
  const __m512 vs = _mm512_set1_ps(scale);
  const __m512 zero = _mm512_setzero_ps();
  __m512 vmax = _mm512_set1_ps(std::numeric_limits<float>::lowest());
  for (std::size_t j = 0; j < n; j += 16) {
    const __mmask16 m = tail_mask(n - j);
    // Lanes outside the mask read as zero and their memory is not touched, so the row and the bias
    // may end at element n.
    const __m512 v = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(m, row + j), vs), zero),
                                   _mm512_maskz_loadu_ps(m, bias + j));
    _mm512_mask_storeu_ps(row + j, m, v);
    // The maximum has to be masked as well. Lanes past the end hold 0, which would win over a row
    // whose scores are all negative and shift it by the wrong amount.
    vmax = _mm512_mask_max_ps(vmax, m, vmax, v);
  }
  const __m512 vm = _mm512_set1_ps(_mm512_reduce_max_ps(vmax));
  __m512 s0 = zero, s1 = zero;
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    const __m512 e0 = exp512(_mm512_sub_ps(_mm512_loadu_ps(row + j), vm));
    const __m512 e1 = exp512(_mm512_sub_ps(_mm512_loadu_ps(row + j + 16), vm));
    _mm512_storeu_ps(row + j, e0);
    _mm512_storeu_ps(row + j + 16, e1);
    s0 = _mm512_add_ps(s0, e0);
    s1 = _mm512_add_ps(s1, e1);
  }
  // Takes what the pairs left, up to one whole vector and one partial. For n = 50 the pairs cover
  // 32, then come 16 under a full mask and 2 under the mask 0x3.
  for (; j < n; j += 16) {
    const __mmask16 m = tail_mask(n - j);
    const __m512 e = exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, row + j), vm));
    _mm512_mask_storeu_ps(row + j, m, e);
    // Lanes past the end hold exp(0 - maximum), not zero, so an unmasked addition would inflate
    // the sum and the row would no longer add up to 1.
    s0 = _mm512_mask_add_ps(s0, m, s0, e);
  }
  const __m512 vi = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(_mm512_add_ps(s0, s1)));
  for (j = 0; j < n; j += 16) {
    const __mmask16 m = tail_mask(n - j);
    _mm512_mask_storeu_ps(row + j, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, row + j), vi));
  }
}

// Fused, where madd rounds twice, so this path's GELU may differ from the AVX2 one in the last
// bits.
OXA_AVX512 inline __m512 madd512(__m512 a, __m512 b, float c) {
  return _mm512_fmadd_ps(a, b, _mm512_set1_ps(c));
}

OXA_AVX512 inline __m512 erf512(__m512 v) {
  const __m512 x = _mm512_min_ps(_mm512_set1_ps(4.0f), _mm512_max_ps(_mm512_set1_ps(-4.0f), v));
  const __m512 x2 = _mm512_mul_ps(x, x);
  __m512 p = madd512(x2, _mm512_set1_ps(kA13), kA11);
  p = madd512(x2, p, kA9);
  p = madd512(x2, p, kA7);
  p = madd512(x2, p, kA5);
  p = madd512(x2, p, kA3);
  p = madd512(x2, p, kA1);
  p = _mm512_mul_ps(x, p);
  __m512 q = madd512(x2, _mm512_set1_ps(kB8), kB6);
  q = madd512(x2, q, kB4);
  q = madd512(x2, q, kB2);
  q = madd512(x2, q, kB0);
  return _mm512_div_ps(p, q);
}

// Needs no scalar tail: lanes past the end compute the GELU of 0 and the masked store drops them.
OXA_AVX512 void bias_gelu_avx512(float* x, const float* bias, std::size_t n) {
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f), c = _mm512_set1_ps(kInvSqrt2);
  for (std::size_t j = 0; j < n; j += 16) {
    const __mmask16 m = tail_mask(n - j);
    const __m512 u = _mm512_add_ps(_mm512_maskz_loadu_ps(m, x + j), _mm512_maskz_loadu_ps(m, bias + j));
    const __m512 e = erf512(_mm512_mul_ps(u, c));
    _mm512_mask_storeu_ps(x + j, m, _mm512_mul_ps(_mm512_mul_ps(half, u), _mm512_add_ps(one, e)));
  }
}

OXA_AVX512 void bias_add_avx512(float* x, const float* bias, std::size_t n) {
  for (std::size_t j = 0; j < n; j += 16) {
    const __mmask16 m = tail_mask(n - j);
    _mm512_mask_storeu_ps(x + j, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, x + j), _mm512_maskz_loadu_ps(m, bias + j)));
  }
}

// Two passes over the row (the mean, then the squared deviations from it),
// as the plain path does, each summed in sixteen lanes.
OXA_AVX512 void add_layer_norm_row_avx512(const float* a, const float* b, const float* weight,
                                          const float* bias, float eps, float* out, std::size_t n) {
  __m512 vs = _mm512_setzero_ps();
  for (std::size_t j = 0; j < n; j += 16) {
    const __mmask16 m = tail_mask(n - j);
    // A null b means that a alone is normalised. Both inputs are read before out is written at the
    // same place, and the later passes read only out, so out may be the same array as a or b. It
    // must not overlap weight or bias, which are read in the last pass.
    __m512 v = _mm512_maskz_loadu_ps(m, a + j);
    if (b) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, b + j));
    _mm512_mask_storeu_ps(out + j, m, v);
    // No mask is needed here, because the lanes past the end were loaded as zero.
    vs = _mm512_add_ps(vs, v);
  }
  // Divides by the row length, so n must not be 0.
  const float mean = _mm512_reduce_add_ps(vs) / static_cast<float>(n);
  const __m512 vm = _mm512_set1_ps(mean);
  __m512 vv = _mm512_setzero_ps();
  for (std::size_t j = 0; j < n; j += 16) {
    const __mmask16 m = tail_mask(n - j);
    // The subtraction is masked, unlike the sum above: a lane past the end would hold 0 - mean and
    // add mean squared to the variance.
    const __m512 d = _mm512_maskz_sub_ps(m, _mm512_maskz_loadu_ps(m, out + j), vm);
    vv = _mm512_fmadd_ps(d, d, vv);
  }
  const float var = _mm512_reduce_add_ps(vv) / static_cast<float>(n);
  // eps sits under the root, so a row of equal values, whose variance is 0, still divides by a
  // positive number when eps is positive.
  const __m512 vi = _mm512_set1_ps(1.0f / std::sqrt(var + eps));
  for (std::size_t j = 0; j < n; j += 16) {
    const __mmask16 m = tail_mask(n - j);
    const __m512 d = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, out + j), vm), vi);
    _mm512_mask_storeu_ps(out + j, m,
                          _mm512_add_ps(_mm512_mul_ps(d, _mm512_maskz_loadu_ps(m, weight + j)),
                                        _mm512_maskz_loadu_ps(m, bias + j)));
  }
}

// The AVX2 form of the same two passes. Without masks the last n % 8 elements are summed in a
// scalar that joins the vector sum before each division, so mean and variance cover the whole row.
__attribute__((target("avx2,fma"))) void add_layer_norm_row_avx2(const float* a, const float* b,
                                                                 const float* weight, const float* bias,
                                                                 float eps, float* out, std::size_t n) {
  __m256 vs = _mm256_setzero_ps();
  std::size_t j = 0;
  float tail = 0.0f;
  for (; j + 8 <= n; j += 8) {
    __m256 v = _mm256_loadu_ps(a + j);
    if (b) v = _mm256_add_ps(v, _mm256_loadu_ps(b + j));
    _mm256_storeu_ps(out + j, v);
    vs = _mm256_add_ps(vs, v);
  }
  // Stores the element first and then adds the stored value to the tail; the passes below depend
  // on out being filled.
  for (; j < n; ++j) tail += out[j] = b ? a[j] + b[j] : a[j];
  const float mean = (hsum(vs) + tail) / static_cast<float>(n);
  const __m256 vm = _mm256_set1_ps(mean);
  __m256 vv = _mm256_setzero_ps();
  tail = 0.0f;
  for (j = 0; j + 8 <= n; j += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(out + j), vm);
    vv = _mm256_fmadd_ps(d, d, vv);
  }
  for (; j < n; ++j) tail += (out[j] - mean) * (out[j] - mean);
  const float var = (hsum(vv) + tail) / static_cast<float>(n);
  const float inv = 1.0f / std::sqrt(var + eps);
  const __m256 vi = _mm256_set1_ps(inv);
  for (j = 0; j + 8 <= n; j += 8) {
    const __m256 d = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(out + j), vm), vi);
    _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_mul_ps(d, _mm256_loadu_ps(weight + j)), _mm256_loadu_ps(bias + j)));
  }
  for (; j < n; ++j) out[j] = (out[j] - mean) * inv * weight[j] + bias[j];
}

// Sums from left to right. For a = {1, 3}, no b, weights 1, bias 0 and eps 0, the mean is 2, the
// variance ((-1)^2 + 1^2) / 2 = 1, and the result {-1, 1}. The variance divides by n, not n - 1.
void add_layer_norm_row_scalar(const float* a, const float* b, const float* weight, const float* bias, float eps,
                               float* out, std::size_t n) {
  float mean = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    out[j] = b ? a[j] + b[j] : a[j];
    mean += out[j];
  }
  mean /= static_cast<float>(n);
  float var = 0.0f;
  for (std::size_t j = 0; j < n; ++j) var += (out[j] - mean) * (out[j] - mean);
  var /= static_cast<float>(n);
  const float inv = 1.0f / std::sqrt(var + eps);
  for (std::size_t j = 0; j < n; ++j) out[j] = (out[j] - mean) * inv * weight[j] + bias[j];
}

// Each flag includes the one before it. The products run the FMA kernel on the AVX-512 path too,
// so kAvx512 must not be true without kFma.
const bool kAvx2 = __builtin_cpu_supports("avx2");
const bool kFma = kAvx2 && __builtin_cpu_supports("fma");
const bool kAvx512 = kFma && __builtin_cpu_supports("avx512f");

#define OXA_FMA __attribute__((target("avx2,fma")))

// Lanes [0, count) of eight, for the part of a panel past the last column.
OXA_FMA inline __m256i first_lanes(std::ptrdiff_t count) {
  // Lane i is set when count > i. The clamp turns a negative count into an empty mask and a count
  // above eight into a full one, so callers need not split the width themselves.
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::clamp<std::ptrdiff_t>(count, 0, 8))),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

OXA_FMA inline __m256 fmadd_c(__m256 a, __m256 b, float c) { return _mm256_fmadd_ps(a, b, _mm256_set1_ps(c)); }

// erf256 with fused multiply-adds, for the products' last step.
OXA_FMA inline __m256 erf256_fma(__m256 v) {
  const __m256 x = _mm256_min_ps(_mm256_set1_ps(4.0f), _mm256_max_ps(_mm256_set1_ps(-4.0f), v));
  const __m256 x2 = _mm256_mul_ps(x, x);
  __m256 p = fmadd_c(x2, _mm256_set1_ps(kA13), kA11);
  p = fmadd_c(x2, p, kA9);
  p = fmadd_c(x2, p, kA7);
  p = fmadd_c(x2, p, kA5);
  p = fmadd_c(x2, p, kA3);
  p = fmadd_c(x2, p, kA1);
  p = _mm256_mul_ps(x, p);
  __m256 q = fmadd_c(x2, _mm256_set1_ps(kB8), kB6);
  q = fmadd_c(x2, q, kB4);
  q = fmadd_c(x2, q, kB2);
  q = fmadd_c(x2, q, kB0);
  return _mm256_div_ps(p, q);
}

// What a product does to each sum before it is stored.
OXA_FMA inline __m256 finish(__m256 sum, const float* bias, __m256i mask, bool narrow, bool gelu) {
  // Without a bias the sum is returned as it is and gelu has no effect; the plain path in
  // product_on follows the same rule. The mask is looked at only when narrow is set, so that a
  // bias ending at the last column is not read beyond its end.
  if (!bias) return sum;
  const __m256 u = _mm256_add_ps(sum, narrow ? _mm256_maskload_ps(bias, mask) : _mm256_loadu_ps(bias));
  if (!gelu) return u;
  const __m256 e = erf256_fma(_mm256_mul_ps(u, _mm256_set1_ps(kInvSqrt2)));
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), u), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// How far ahead, in rows of a panel, the kernel asks for the weights.
constexpr std::size_t kAhead = 32;

// MR rows of a times NP panels of b: 2·MR·NP sums of eight lanes kept in
// registers over the whole of k, two vector loads of b and MR broadcasts of
// a per step. The last of the NP panels may be narrower than kPanel
// (`width`); its loads and stores are then masked.
template <int MR, int NP, bool Narrow>
OXA_FMA inline void panel_block(const float* a, std::size_t lda, const float* b, std::size_t ldb,
                                std::size_t panel_stride, std::size_t k, float* c, std::size_t ldc,
                                std::size_t width, const Finish& fin) {
  // The sums start at zero and c is only ever written, so its old contents do not matter. With k =
  // 0 the result is what finish makes of a zero sum.
  __m256 acc[MR][NP][2];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) acc[r][p][0] = acc[r][p][1] = _mm256_setzero_ps();
  }
  __m256i lo_mask = _mm256_setzero_si256(), hi_mask = lo_mask;
  if constexpr (Narrow) {
    // A width of 11 gives eight lanes in the first mask and three in the second; a width of 5
    // gives five and none, the second count being -3.
    lo_mask = first_lanes(static_cast<std::ptrdiff_t>(width));
    hi_mask = first_lanes(static_cast<std::ptrdiff_t>(width) - 8);
  }
#pragma GCC unroll 4
  for (std::size_t i = 0; i < k; ++i) {
#pragma GCC unroll 4
    // Step i multiplies element i of each row of a by row i of each panel, so that c[r][j] gathers
    // a[r][i] * b[i][j] over all i.
    for (int p = 0; p < NP; ++p) {
      const float* bp = b + p * panel_stride + i * ldb;
      // Weights that come from memory (a short text's few rows pass each
      // panel once) arrive sooner when asked for two kilobytes ahead.
      if constexpr (MR >= 4) _mm_prefetch(reinterpret_cast<const char*>(bp + kAhead * ldb), _MM_HINT_T0);
      __m256 b0, b1;
      // Only the last panel of the group can be narrow. Its masked loads leave the memory past the
      // last column alone, so b need not be padded there.
      if (Narrow && p == NP - 1) {
        b0 = _mm256_maskload_ps(bp, lo_mask);
        b1 = _mm256_maskload_ps(bp + 8, hi_mask);
      } else {
        b0 = _mm256_loadu_ps(bp);
        b1 = _mm256_loadu_ps(bp + 8);
      }
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) {
        const __m256 av = _mm256_broadcast_ss(a + r * lda + i);
        acc[r][p][0] = _mm256_fmadd_ps(av, b0, acc[r][p][0]);
        acc[r][p][1] = _mm256_fmadd_ps(av, b1, acc[r][p][1]);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) {
      float* cp = c + r * ldc + p * kPanel;
      const float* bias = fin.bias ? fin.bias + p * kPanel : nullptr;
      const bool narrow = Narrow && p == NP - 1;
      // Bias and GELU are applied here, once the sums over k are complete; GELU is not linear and
      // could not be applied to partial sums.
      const __m256 lo = finish(acc[r][p][0], bias, lo_mask, narrow, fin.gelu);
      const __m256 hi = finish(acc[r][p][1], bias ? bias + 8 : nullptr, hi_mask, narrow, fin.gelu);
      if (narrow) {
        _mm256_maskstore_ps(cp, lo_mask, lo);
        _mm256_maskstore_ps(cp + 8, hi_mask, hi);
      } else {
        _mm256_storeu_ps(cp, lo);
        _mm256_storeu_ps(cp + 8, hi);
      }
    }
  }
}

template <int MR, int NP>
OXA_FMA inline void panel_block_of(const float* a, std::size_t lda, const float* b, std::size_t ldb,
                                   std::size_t panel_stride, std::size_t k, float* c, std::size_t ldc,
                                   std::size_t width, const Finish& fin) {
  // width describes the last panel of the group only. Choosing the template here keeps the masked
  // loads out of the loop for full panels.
  if (width == kPanel)
    panel_block<MR, NP, false>(a, lda, b, ldb, panel_stride, k, c, ldc, width, fin);
  else
    panel_block<MR, NP, true>(a, lda, b, ldb, panel_stride, k, c, ldc, width, fin);
}

// MR rows (fewer than six) against every panel, NP panels at a time so that
// there are enough independent sums to hide the multiply-add latency.
template <int MR, int NP>
OXA_FMA void few_rows(const float* a, std::size_t lda, const float* b, std::size_t ldb, std::size_t panel_stride,
                      std::size_t ncols, std::size_t k, float* c, std::size_t ldc, const Finish& fin) {
  // Rounds up, so a partly filled last panel counts as one.
  const std::size_t panels = (ncols + kPanel - 1) / kPanel;
  std::size_t p = 0;
  // For NP = 4 and 70 columns there are five panels. The first round takes four with a last width
  // of min(16, 70 - 48) = 16, and the loop below takes the fifth with width 70 - 64 = 6. The
  // finish is moved to the block's first column each time.
  for (; p + NP <= panels; p += NP)
    panel_block_of<MR, NP>(a, lda, b + p * panel_stride, ldb, panel_stride, k, c + p * kPanel, ldc,
                           std::min(kPanel, ncols - (p + NP - 1) * kPanel), fin.at(p * kPanel));
  for (; p < panels; ++p)
    panel_block_of<MR, 1>(a, lda, b + p * panel_stride, ldb, panel_stride, k, c + p * kPanel, ldc,
                          std::min(kPanel, ncols - p * kPanel), fin.at(p * kPanel));
}

// Six rows by one panel (twelve sums, eight loads per twelve multiply-adds)
// for the rows in whole blocks of six, then the rows left over, a few panels
// at a time, so that the panels are read from the core's own cache for every
// block of rows.
template <int MR, int NP>
OXA_FMA void product_with(const float* a, std::size_t lda, std::size_t m, const float* b, std::size_t ldb,
                          std::size_t panel_stride, std::size_t ncols, std::size_t k, float* c, std::size_t ldc,
                          const Finish& fin) {
  // Six rows by one panel need twelve sums, two vectors of b and one broadcast, fifteen of the
  // sixteen AVX2 registers. For m = 14, whole is 12 and two rows remain; MR must equal that
  // remainder, or rows would be skipped or overrun.
  constexpr std::size_t R = 6;
  const std::size_t panels = (ncols + kPanel - 1) / kPanel, whole = m / R * R;
  for (std::size_t p0 = 0; p0 < panels; p0 += NP) {
    const std::size_t p1 = std::min(panels, p0 + NP);
    for (std::size_t p = p0; p < p1; ++p) {
      const std::size_t width = std::min(kPanel, ncols - p * kPanel);
      // All blocks of six rows pass over one panel before the next panel is touched, which lets
      // the panel stay cached between blocks.
      for (std::size_t r = 0; r < whole; r += R)
        panel_block_of<R, 1>(a + r * lda, lda, b + p * panel_stride, ldb, panel_stride, k, c + r * ldc + p * kPanel,
                             ldc, width, fin.at(p * kPanel));
    }
    // MR = 0 means that m is a multiple of six. The branch must be settled at compile time, since
    // a block of zero rows would declare an array of size zero.
    if constexpr (MR != 0)
      few_rows<MR, NP>(a + whole * lda, lda, b + p0 * panel_stride, ldb, panel_stride,
                       std::min(ncols, p1 * kPanel) - p0 * kPanel, k, c + whole * ldc + p0 * kPanel, ldc,
                       fin.at(p0 * kPanel));
  }
}

OXA_FMA void product_fma(const float* a, std::size_t lda, std::size_t m, const float* b, std::size_t ldb,
                         std::size_t panel_stride, std::size_t ncols, std::size_t k, float* c, std::size_t ldc,
                         const Finish& fin) {
  // Turns the leftover row count into a template argument. Fewer rows get more panels at once: the
  // counts of independent sums are 8, 8, 6, 8 and 10 for one to five rows. With m = 13, two blocks
  // of six are followed by one row against four panels at a time.
  switch (m % 6) {
    case 0: return product_with<0, 1>(a, lda, m, b, ldb, panel_stride, ncols, k, c, ldc, fin);
    case 1: return product_with<1, 4>(a, lda, m, b, ldb, panel_stride, ncols, k, c, ldc, fin);
    case 2: return product_with<2, 2>(a, lda, m, b, ldb, panel_stride, ncols, k, c, ldc, fin);
    case 3: return product_with<3, 1>(a, lda, m, b, ldb, panel_stride, ncols, k, c, ldc, fin);
    case 4: return product_with<4, 1>(a, lda, m, b, ldb, panel_stride, ncols, k, c, ldc, fin);
    default: return product_with<5, 1>(a, lda, m, b, ldb, panel_stride, ncols, k, c, ldc, fin);
  }
}

}  // namespace

// The number of floats pack_panels writes: rows rounded up to whole panels, times in. Twenty rows
// of 3 inputs make two panels of 16, or 96 floats.
std::size_t packed_size(std::size_t rows, std::size_t in) { return (rows + kPanel - 1) / kPanel * kPanel * in; }

// Transposes while packing: row r0 + j of w becomes column j of its panel, so that a product
// yields one output column per row of w. The result is read with ldb = kPanel and panel_stride =
// kPanel * in. Rows missing from the last panel become columns of zeros, so the whole of out is
// defined.
void pack_panels(const float* w, std::size_t ldw, std::size_t rows, std::size_t in, float* out) {
  for (std::size_t p = 0; p * kPanel < rows; ++p) {
    float* panel = out + p * kPanel * in;
    const std::size_t r0 = p * kPanel, n = std::min(kPanel, rows - r0);
    for (std::size_t j = 0; j < kPanel; ++j) {
      if (j < n) {
        const float* row = w + (r0 + j) * ldw;
        for (std::size_t i = 0; i < in; ++i) panel[i * kPanel + j] = row[i];
      } else {
        for (std::size_t i = 0; i < in; ++i) panel[i * kPanel + j] = 0.0f;
      }
    }
  }
}

// Cuts a matrix into panels without transposing it. Each panel holds all rows one after another,
// so the panels lie rows * kPanel floats apart, and out needs cols rounded up to whole panels
// times rows. With 20 columns the second panel has 4 copied values and 12 zeros in each row.
void gather_panels(const float* src, std::size_t lds, std::size_t rows, std::size_t cols, float* out) {
  for (std::size_t j0 = 0; j0 < cols; j0 += kPanel) {
    const std::size_t w = std::min(kPanel, cols - j0);
    for (std::size_t i = 0; i < rows; ++i, out += kPanel) {
      std::copy(src + i * lds + j0, src + i * lds + j0 + w, out);
      std::fill(out + w, out + kPanel, 0.0f);
    }
  }
}

void product(const float* a, std::size_t lda, std::size_t m, const float* b, std::size_t ldb,
             std::size_t panel_stride, std::size_t ncols, std::size_t k, float* c, std::size_t ldc,
             const Finish& fin) {
  product_on(best_path(), a, lda, m, b, ldb, panel_stride, ncols, k, c, ldc, fin);
}

bool has_avx2() { return kAvx2; }

float erf_approx(float x) { return erf_scalar(x); }

Path best_path() {
  // OXA_EMBED_PLAIN_KERNELS=1 takes the path of a CPU without AVX2 and FMA
  // (the BLAS's products) on any CPU, so that the tests cover it everywhere.
  // Read at the first product, not at load: importing the module reads no
  // environment variable.
  static const Path best = [] {
    // Unset, empty and "0" leave the choice to the CPU; any other text, even "no", selects the
    // plain path. The static is initialised once, also when several threads arrive together, so
    // later changes to the variable have no effect.
    const char* plain = std::getenv("OXA_EMBED_PLAIN_KERNELS");
    if (plain && *plain && std::string_view(plain) != "0") return Path::Scalar;
    return kAvx512 ? Path::Avx512 : kFma ? Path::Avx2 : Path::Scalar;
  }();
  return best;
}

// Relies on the values of Path rising from Scalar through Avx2 to Avx512, as does usable below.
bool path_available(Path p) { return p <= best_path(); }

namespace {
// Lowers a request to what may run: asking for Avx512 where the best is Avx2 gives Avx2, and with
// the plain kernels forced every request becomes Scalar.
Path usable(Path p) { return std::min(p, best_path()); }
}  // namespace

void product_on(Path p, const float* a, std::size_t lda, std::size_t m, const float* b, std::size_t ldb,
                std::size_t panel_stride, std::size_t ncols, std::size_t k, float* c, std::size_t ldc,
                const Finish& fin) {
  if (m == 0 || ncols == 0) return;
  // Avx2 and Avx512 share this kernel; there is no separate product for sixteen lanes.
  if (usable(p) != Path::Scalar) return product_fma(a, lda, m, b, ldb, panel_stride, ncols, k, c, ldc, fin);
  // One BLAS call per panel, because neighbouring panels are panel_stride apart and do not form a
  // single matrix. Columns 32 to 47 come from b + 2 * panel_stride and go to c + 32.
  for (std::size_t j = 0; j < ncols; j += kPanel) {
    const std::size_t w = std::min(kPanel, ncols - j);
    if (k == 0) {  // no sums to form, and no leading dimension the BLAS accepts
      for (std::size_t r = 0; r < m; ++r) std::fill(c + r * ldc + j, c + r * ldc + j + w, 0.0f);
      continue;
    }
    // The factor 0 for c makes the call overwrite it, as the vector kernel does. The sizes and
    // leading dimensions are narrowed to int and must fit in one.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(w),
                static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b + j / kPanel * panel_stride,
                static_cast<int>(ldb), 0.0f, c + j, static_cast<int>(ldc));
  }
  // Runs after all panels are written, so each row gets its bias over the full ncols, including
  // the rows of zeros from k = 0. As in finish, gelu counts only together with a bias.
  if (!fin.bias) return;
  for (std::size_t r = 0; r < m; ++r) {
    if (fin.gelu)
      bias_gelu_on(Path::Scalar, c + r * ldc, fin.bias, ncols);
    else
      bias_add_on(Path::Scalar, c + r * ldc, fin.bias, ncols);
  }
}

void softmax_row_on(Path p, float* row, const float* bias, std::size_t n, float scale) {
  switch (usable(p)) {
    case Path::Avx512: return softmax_row_avx512(row, bias, n, scale);
    case Path::Avx2: return softmax_row_avx2(row, bias, n, scale);
    case Path::Scalar: return softmax_row_scalar(row, bias, n, scale);
  }
}

// Works in place, with bias holding n values. The plain case repeats the formula of the vector
// tails.
void bias_gelu_on(Path p, float* x, const float* bias, std::size_t n) {
  switch (usable(p)) {
    case Path::Avx512: return bias_gelu_avx512(x, bias, n);
    case Path::Avx2: return bias_gelu_avx2(x, bias, n);
    case Path::Scalar:
      for (std::size_t j = 0; j < n; ++j) {
        const float u = x[j] + bias[j];
        x[j] = 0.5f * u * (1.0f + erf_scalar(u * kInvSqrt2));
      }
  }
}

void bias_add_on(Path p, float* x, const float* bias, std::size_t n) {
  // Only AVX-512 has a version of its own; the other two paths share the plain loop, whose single
  // addition per element rounds the same way on each path.
  if (usable(p) == Path::Avx512) return bias_add_avx512(x, bias, n);
  for (std::size_t j = 0; j < n; ++j) x[j] += bias[j];
}

void add_layer_norm_row_on(Path p, const float* a, const float* b, const float* weight, const float* bias,
                           float eps, float* out, std::size_t n) {
  switch (usable(p)) {
    case Path::Avx512: return add_layer_norm_row_avx512(a, b, weight, bias, eps, out, n);
    case Path::Avx2: return add_layer_norm_row_avx2(a, b, weight, bias, eps, out, n);
    case Path::Scalar: return add_layer_norm_row_scalar(a, b, weight, bias, eps, out, n);
  }
}

// This and the short forms below pass best_path, whose answer is cached, so after the first call
// the choice costs little per row.
void softmax_row(float* row, const float* bias, std::size_t n, float scale) {
  softmax_row_on(best_path(), row, bias, n, scale);
}

void bias_gelu(float* x, const float* bias, std::size_t n) { bias_gelu_on(best_path(), x, bias, n); }

void bias_add(float* x, const float* bias, std::size_t n) { bias_add_on(best_path(), x, bias, n); }

void add_layer_norm_row(const float* a, const float* b, const float* weight, const float* bias, float eps,
                        float* out, std::size_t n) {
  add_layer_norm_row_on(best_path(), a, b, weight, bias, eps, out, n);
}

}  // namespace oxa::embed::kernels
