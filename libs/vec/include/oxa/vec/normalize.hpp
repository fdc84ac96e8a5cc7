// Unit normalisation: a sequential float32 sum of float32 squares, then a
// true division of each component by the float32 square root; a sum that is
// not positive (zero or NaN) gives all zeros. Every vector added to an index
// and every query goes through it.
#pragma once

#include <cstddef>

namespace oxa::vec {

void normalize(float* v, std::size_t dim) noexcept;
// The same for `rows` consecutive vectors, with the same result bit for bit.
void normalize_rows(float* data, std::size_t rows, std::size_t dim) noexcept;

}  // namespace oxa::vec
