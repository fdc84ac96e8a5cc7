// Element-wise kernels of the forward pass, with AVX-512 and AVX2 paths
// chosen at run time by what the CPU has (the plain C++ path elsewhere).
#pragma once

#include <cstddef>

namespace oxa::embed::kernels {

// The instruction sets a kernel can be run with; every entry point below
// takes the best one the CPU has, the `_on` forms take the one named (tests
// compare the paths). A path the CPU lacks falls back to the next lower one.
enum class Path { Scalar, Avx2, Avx512 };
Path best_path();
bool path_available(Path p);

void softmax_row_on(Path p, float* row, const float* bias, std::size_t n, float scale);
void bias_gelu_on(Path p, float* x, const float* bias, std::size_t n);
void bias_add_on(Path p, float* x, const float* bias, std::size_t n);
void add_layer_norm_row_on(Path p, const float* a, const float* b, const float* weight, const float* bias,
                           float eps, float* out, std::size_t n);

// row[j] = softmax_j(row[j] * scale + bias[j]) over n values.
void softmax_row(float* row, const float* bias, std::size_t n, float scale);
// x[j] = GELU(x[j] + bias[j]) with the erf form of GELU.
void bias_gelu(float* x, const float* bias, std::size_t n);
// x[j] += bias[j].
void bias_add(float* x, const float* bias, std::size_t n);
// out[j] = (v[j] - mean(v)) / sqrt(var(v) + eps) * weight[j] + bias[j] with
// v = a + b (b may be null); out may alias a or b.
void add_layer_norm_row(const float* a, const float* b, const float* weight, const float* bias, float eps,
                        float* out, std::size_t n);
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
