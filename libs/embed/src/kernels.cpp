#include "kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace oxa::embed::kernels {

namespace {

// erf(x) for |x| <= 4 as a ratio of an odd and an even polynomial in x
// (beyond 4, erf is ±1 in single precision); absolute error about 1e-7.
constexpr float kA1 = -1.60960333262415e-02f, kA3 = -2.95459980854025e-03f,
                kA5 = -7.34990630326855e-04f, kA7 = -5.69250639462346e-05f,
                kA9 = -2.10102402082508e-06f, kA11 = 2.77068142495902e-08f,
                kA13 = -2.72614225801306e-10f;
constexpr float kB0 = -1.42647390514189e-02f, kB2 = -7.37332916720468e-03f,
                kB4 = -1.68282697438203e-03f, kB6 = -2.13374055278905e-04f,
                kB8 = -1.45660718464996e-05f;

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

constexpr float kInvSqrt2 = 0.70710678118654752440f;

void softmax_row_scalar(float* row, const float* bias, std::size_t n, float scale) {
  float mx = std::numeric_limits<float>::lowest();
  for (std::size_t j = 0; j < n; ++j) {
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

__attribute__((target("avx2"))) inline __m256 exp256(__m256 x) {
  // exp(x) = 2^k · exp(r), k = round(x / ln 2), r = x − k·ln 2 (in two
  // parts), exp(r) by its degree-6 Taylor-like minimax polynomial.
  const __m256 hi = _mm256_set1_ps(88.3762626647949f);
  const __m256 lo = _mm256_set1_ps(-87.3365447505531f);
  const __m256 below = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  x = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(k, _mm256_set1_ps(0.693359375f)));
  r = _mm256_sub_ps(r, _mm256_mul_ps(k, _mm256_set1_ps(-2.12194440e-4f)));
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(p, r), r), r);
  p = _mm256_add_ps(p, _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
  const __m256 res = _mm256_mul_ps(p, _mm256_castsi256_ps(e));
  return _mm256_andnot_ps(below, res);  // far below the range: exactly 0
}

__attribute__((target("avx2"))) inline float hmax(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

__attribute__((target("avx2"))) inline float hsum(__m256 v) {
  __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_add_ps(m, _mm_movehl_ps(m, m));
  m = _mm_add_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

__attribute__((target("avx2"))) void softmax_row_avx2(float* row, const float* bias, std::size_t n,
                                                     float scale) {
  const __m256 vs = _mm256_set1_ps(scale);
  const __m256 zero = _mm256_setzero_ps();
  __m256 vmax = _mm256_set1_ps(std::numeric_limits<float>::lowest());
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(row + j), vs), zero),
                             _mm256_loadu_ps(bias + j));
    _mm256_storeu_ps(row + j, v);
    vmax = _mm256_max_ps(vmax, v);
  }
  float mx = hmax(vmax);
  for (; j < n; ++j) {
    row[j] = (row[j] * scale + 0.0f) + bias[j];
    mx = std::max(mx, row[j]);
  }
  const __m256 vm = _mm256_set1_ps(mx);
  __m256 vsum = _mm256_setzero_ps();
  j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(row + j), vm));
    _mm256_storeu_ps(row + j, e);
    vsum = _mm256_add_ps(vsum, e);
  }
  float s = hsum(vsum);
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

__attribute__((target("avx2"))) inline __m256 madd(__m256 a, __m256 b, float c) {
  return _mm256_add_ps(_mm256_mul_ps(a, b), _mm256_set1_ps(c));
}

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

const bool kAvx2 = __builtin_cpu_supports("avx2");
const bool kFma = kAvx2 && __builtin_cpu_supports("fma");

__attribute__((target("avx2,fma"))) inline float hsum_fma(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Blocks of 3 rows by 4 weight rows: twelve sums of eight lanes each, seven
// loads per twelve multiply-adds, the block's weights read from L1 for every
// block of rows.
__attribute__((target("avx2,fma"))) void rows_times_weights_fma(const float* x, std::size_t m, const float* w,
                                                                std::size_t nout, std::size_t in, float* y,
                                                                std::size_t ldy) {
  constexpr std::size_t R = 3, O = 4;
  const std::size_t k8 = in & ~std::size_t(7);
  for (std::size_t o = 0; o < nout; o += O) {
    const std::size_t no = std::min(O, nout - o);
    const float* wr[O];
    for (std::size_t j = 0; j < O; ++j) wr[j] = w + (o + std::min(j, no - 1)) * in;
    for (std::size_t r = 0; r < m; r += R) {
      const std::size_t nr = std::min(R, m - r);
      const float* xr[R];
      for (std::size_t i = 0; i < R; ++i) xr[i] = x + (r + std::min(i, nr - 1)) * in;
      __m256 acc[R][O];
      for (auto& row : acc)
        for (auto& a : row) a = _mm256_setzero_ps();
      for (std::size_t k = 0; k < k8; k += 8) {
        const __m256 x0 = _mm256_loadu_ps(xr[0] + k), x1 = _mm256_loadu_ps(xr[1] + k),
                     x2 = _mm256_loadu_ps(xr[2] + k);
        for (std::size_t j = 0; j < O; ++j) {
          const __m256 wv = _mm256_loadu_ps(wr[j] + k);
          acc[0][j] = _mm256_fmadd_ps(x0, wv, acc[0][j]);
          acc[1][j] = _mm256_fmadd_ps(x1, wv, acc[1][j]);
          acc[2][j] = _mm256_fmadd_ps(x2, wv, acc[2][j]);
        }
      }
      for (std::size_t i = 0; i < nr; ++i) {
        for (std::size_t j = 0; j < no; ++j) {
          float sum = hsum_fma(acc[i][j]);
          for (std::size_t k = k8; k < in; ++k) sum += xr[i][k] * wr[j][k];
          y[(r + i) * ldy + o + j] = sum;
        }
      }
    }
  }
}

}  // namespace

bool rows_times_weights(const float* x, std::size_t m, const float* w, std::size_t nout, std::size_t in, float* y,
                        std::size_t ldy) {
  if (!kFma) return false;
  if (m != 0 && nout != 0) rows_times_weights_fma(x, m, w, nout, in, y, ldy);
  return true;
}

bool has_avx2() { return kAvx2; }

float erf_approx(float x) { return erf_scalar(x); }

void softmax_row(float* row, const float* bias, std::size_t n, float scale) {
  if (kAvx2)
    softmax_row_avx2(row, bias, n, scale);
  else
    softmax_row_scalar(row, bias, n, scale);
}

void bias_gelu(float* x, const float* bias, std::size_t n) {
  if (kAvx2) return bias_gelu_avx2(x, bias, n);
  for (std::size_t j = 0; j < n; ++j) {
    const float u = x[j] + bias[j];
    x[j] = 0.5f * u * (1.0f + erf_scalar(u * kInvSqrt2));
  }
}

void bias_add(float* x, const float* bias, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) x[j] += bias[j];
}

}  // namespace oxa::embed::kernels
