// The kernels of the forward pass: the matrix product over weights in
// panels and the element-wise kernels, with AVX-512 and AVX2 paths chosen at
// run time by what the CPU has (the plain path elsewhere).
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
// Matrix products read their right-hand side in panels of kPanel columns:
// row i of a panel is kPanel consecutive values. Weights are rearranged
// into that form once, at load (pack_panels); other operands already have it
// wherever kPanel columns of a row lie side by side.
inline constexpr std::size_t kPanel = 16;
// Values that pack_panels writes for a (rows, in) matrix: its rows padded
// to whole panels.
std::size_t packed_size(std::size_t rows, std::size_t in);
// Rows [0, rows) of w (row r at w + r * ldw, `in` values each) become the
// columns of panels: panel p holds row 16p + j of w as its column j, value
// i of that row at out[p * kPanel * in + i * kPanel + j]. The columns past
// the last row are zero.
void pack_panels(const float* w, std::size_t ldw, std::size_t rows, std::size_t in, float* out);
// Columns [0, cols) of the rows of src (row i at src + i * lds) become
// panels as they lie, each panel's rows one after another: column 16p + j of
// row i at out[p * kPanel * rows + i * kPanel + j], the columns past the
// last zero. packed_size(cols, rows) values.
void gather_panels(const float* src, std::size_t lds, std::size_t rows, std::size_t cols, float* out);
// What a product does to each sum before storing it: nothing, or add
// bias[j] to column j, then, when asked, apply the exact GELU.
struct Finish {
  const float* bias = nullptr;
  bool gelu = false;
  // The same for the columns from j on.
  Finish at(std::size_t j) const { return {bias ? bias + j : nullptr, gelu}; }
};
// c[r * ldc + j] = sum over i < k of a[r * lda + i] * B(i, j) for r < m and
// j < ncols, B(i, j) being b[(j / kPanel) * panel_stride + i * ldb + j %
// kPanel], finished as `fin` says; each sum is one chain of fused
// multiply-adds in the order of i, so a value does not depend on how the
// rows and columns are shared out. Nothing beyond column ncols is read or
// written in the last panel. The AVX2 kernel serves the AVX-512 path too;
// the plain path is the BLAS's general product, panel by panel, followed by
// bias_add or bias_gelu.
void product(const float* a, std::size_t lda, std::size_t m, const float* b, std::size_t ldb,
             std::size_t panel_stride, std::size_t ncols, std::size_t k, float* c, std::size_t ldc,
             const Finish& fin = {});
void product_on(Path p, const float* a, std::size_t lda, std::size_t m, const float* b, std::size_t ldb,
                std::size_t panel_stride, std::size_t ncols, std::size_t k, float* c, std::size_t ldc,
                const Finish& fin);
// True when the AVX2 path is in use.
bool has_avx2();

}  // namespace oxa::embed::kernels
