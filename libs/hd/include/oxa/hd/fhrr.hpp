// Phase hypervectors: byte k at a position stands for the angle
// (k / 256) * 2*pi. Binding adds phases mod 256, unbinding subtracts them,
// bundling takes the circular mean per position (vectors of FHRR_DIM bytes
// only), permutation rotates bytes and similarity is the mean cosine of the
// phase differences. Results follow the C math library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "oxa/hd/errors.hpp"

namespace oxa::hd::fhrr {

inline constexpr std::size_t FHRR_DIM = 10000;
inline constexpr double TWO_PI = 6.283185307179586;

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The angle of a phase byte, as a 64-bit float.
inline double phase_angle(std::uint8_t k) { return static_cast<double>(k) / 256.0 * TWO_PI; }

Bytes bind(ByteSpan a, ByteSpan b);          // OperandsDiffer when lengths differ
Bytes unbind(ByteSpan bound, ByteSpan key);  // OperandsDiffer when lengths differ
// LengthMismatch{FHRR_DIM, len} for the first vector of another length.
Bytes bundle_impl(const std::vector<ByteSpan>& vectors);
inline Bytes bundle_impl(const std::vector<Bytes>& vectors) {
  return bundle_impl(std::vector<ByteSpan>(vectors.begin(), vectors.end()));
}
Bytes permute_impl(ByteSpan hv, std::int64_t shift);
double similarity(ByteSpan a, ByteSpan b);

}  // namespace oxa::hd::fhrr
