// Element-wise kernels of the forward pass, with an AVX2 path chosen at run
// time where the CPU has it.
#pragma once

#include <cstddef>

namespace oxa::embed::kernels {

// row[j] = softmax_j(row[j] * scale + bias[j]) over n values.
void softmax_row(float* row, const float* bias, std::size_t n, float scale);
// x[j] = GELU(x[j] + bias[j]) with the erf form of GELU.
void bias_gelu(float* x, const float* bias, std::size_t n);
// x[j] += bias[j].
void bias_add(float* x, const float* bias, std::size_t n);
// erf as the GELU kernel computes it (exposed for tests).
float erf_approx(float x);
// y[r * ldy + o] = x row r · w row o for r < m, o < nout, both rows of `in`
// values: a product of a few rows with the weights as stored, with nothing
// packed or copied. False (and nothing written) when the CPU lacks AVX2 and
// FMA; the caller then uses the general product.
bool rows_times_weights(const float* x, std::size_t m, const float* w, std::size_t nout, std::size_t in, float* y,
                        std::size_t ldy);
// True when the AVX2 path is in use.
bool has_avx2();

}  // namespace oxa::embed::kernels
