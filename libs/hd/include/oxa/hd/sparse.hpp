// Sparse hypervectors: lists of active positions (unsigned 16-bit), canonically
// SPARSE_K distinct positions below SPARSE_SPACE in ascending order. Binding
// keeps the smallest positions of the union, unbinding those of the set
// difference, and both fill a short result with positions drawn reproducibly
// from the operands. No operation fails; results are ascending.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace oxa::hd::sparse {

inline constexpr std::size_t SPARSE_K = 20;
inline constexpr std::uint16_t SPARSE_SPACE = 2048;

using Positions = std::vector<std::uint16_t>;
using PositionSpan = std::span<const std::uint16_t>;

// The text the padding seed is derived from: sorted `a`, "|", sorted `b`,
// each as "[p, q, ...]".
std::string pad_seed_text(PositionSpan a, PositionSpan b);
// Fills `set` (fewer than SPARSE_K distinct positions) up to SPARSE_K from a
// SplitMix64 stream seeded by the operands; returns it ascending.
Positions pad_to_k(Positions set, PositionSpan a, PositionSpan b);

Positions bind_impl(PositionSpan a, PositionSpan b);
Positions unbind_impl(PositionSpan bound, PositionSpan key);
Positions bundle_impl(const std::vector<Positions>& vectors);
Positions permute_impl(PositionSpan hv, std::int64_t shift);
double similarity_impl(PositionSpan a, PositionSpan b);

}  // namespace oxa::hd::sparse
