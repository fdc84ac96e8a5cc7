// SplitMix64 (Steele, Lea and Flood), the one 64-bit mix of the libraries:
// the seeded streams of the hypervector kernels, the log's salts and the
// tests' page patterns all come from it, and files and tests hold its
// outputs, so it must never change.
#pragma once

#include <cstdint>

namespace oxa::base {

// The stream's increment, the golden ratio in 64 bits.
inline constexpr std::uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15ull;

// The output mix: a bijection of 64-bit values whose results for nearby
// inputs look independent.
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One step of the stream: advances `state` by the increment and returns the
// mix of the new state.
constexpr std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  state += kSplitMixGamma;
  return mix64(state);
}

}  // namespace oxa::base
