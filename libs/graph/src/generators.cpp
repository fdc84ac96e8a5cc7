/*
 * Builds m distinct undirected edges by rejection: gnm_random_graph_core draws endpoint pairs from
 * Pcg64, and self-pairs or pairs that PairSet already holds are dropped and drawn again. Edgeless
 * and complete graphs return before any generator exists, so the seed does not affect them.
 * Otherwise a seed's edges depend on the exact sequence of draws, so a changed constant, draw
 * order or rejection test changes the result.
 */
#include "oxa/graph/generators.hpp"

#include <bit>
#include <cstring>
#include <new>

namespace oxa::graph::generators {

namespace {

using u128 = unsigned __int128;

constexpr u128 kMul = (static_cast<u128>(0x2360ED051FC65DA4ull) << 64) | 0x4385DF649FCCF645ull;

// One output of the PCG-32 (XSH RR) step that expands the 64-bit seed.
std::uint32_t expand_step(std::uint64_t& s) {
  s = s * 0x5851F42D4C957F2Dull + 0xA17654E46FBE17F3ull;
  const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
  const auto r = static_cast<int>(s >> 59);
  return std::rotr(x, r);
}

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Set of unordered pairs already placed, open addressing on (low << 32) | high;
// 0 never occurs as a key (high > low >= 0) and marks an empty slot.
class PairSet {
 public:
  // Capacity is a power of two at least twice expected, so half the slots stay empty and the probe
  // in insert ends; expected 9 gives 32 slots and a shift of 59.
  explicit PairSet(std::uint64_t expected) {
    std::uint64_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 64 - std::countr_zero(cap);
  }
  // True when the key was not there and has been added.
  bool insert(std::uint64_t key) {
    std::uint64_t i = (key * 0x9E3779B97F4A7C15ull) >> shift_;
    while (true) {
      const std::uint64_t k = slots_[i];
      if (k == key) return false;
      if (k == 0) {
        slots_[i] = key;
        return true;
      }
      i = (i + 1) & mask_;
    }
  }

 private:
  std::vector<std::uint64_t> slots_;
  std::uint64_t mask_ = 0;
  int shift_ = 60;
};

}  // namespace

Pcg64::Pcg64(std::uint64_t seed) {
  unsigned char bytes[32];
  std::uint64_t s = seed;
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t o = expand_step(s);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(o >> (8 * b));
  }
  const std::uint64_t w0 = load_le64(bytes), w1 = load_le64(bytes + 8);
  const std::uint64_t w2 = load_le64(bytes + 16), w3 = load_le64(bytes + 24);
  state_ = (static_cast<u128>(w1) << 64) | w0;
  // The increment must be odd for the generator to run through its full period of 2^128 states.
  inc_ = ((static_cast<u128>(w3) << 64) | w2) | 1;
  state_ += inc_;
  state_ = state_ * kMul + inc_;
}

std::uint64_t Pcg64::next_u64() {
  state_ = state_ * kMul + inc_;
  const auto hi = static_cast<std::uint64_t>(state_ >> 64);
  const auto lo = static_cast<std::uint64_t>(state_);
  return std::rotr(hi ^ lo, static_cast<int>(hi >> 58));
}

std::uint64_t Pcg64::uniform(std::uint64_t n) {
  const auto range = static_cast<std::uint32_t>(n);
  // n = 2^32 narrows to 0, and a raw 32-bit draw already covers that range evenly.
  if (range == 0) return next_u32();
  // This is 2^32 mod range: rejecting low halves below it leaves each result equally many accepted
  // draws. For range 10 it is 6, leaving 429496729 draws per result; for a power of two it is 0.
  const std::uint32_t threshold = (0u - range) % range;
  while (true) {
    const std::uint64_t p = static_cast<std::uint64_t>(next_u32()) * range;
    if (static_cast<std::uint32_t>(p) >= threshold) return p >> 32;
  }
}

EdgeLists gnm_random_graph_core(std::uint64_t n, std::uint64_t m, std::uint64_t seed) {
  if (n == 0) throw GeneratorError("n must be >= 1 (G(n, m) is undefined for n=0)");
  std::uint64_t limit = 0;
  if (n >= 2) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(n, n - 1, &product)) {
      throw GeneratorError("n=" + std::to_string(n) + " overflows usize arithmetic");
    }
    limit = product / 2;
  }
  if (m > limit) {
    throw GeneratorError("m=" + std::to_string(m) + " exceeds n*(n-1)/2=" + std::to_string(limit) +
                         " for undirected G(n, m) with n=" + std::to_string(n));
  }
  EdgeLists out;
  if (m == 0) return out;
  // Two lists and the pair set: refuse sizes no machine holds before the
  // vectors would report them as a length error.
  if (m > (SIZE_MAX / 64)) throw std::bad_alloc();
  out.u.reserve(m);
  out.v.reserve(m);
  // Rejection would be slowest here, since the last free pair is rarely drawn, so the pairs are
  // listed in ascending order instead.
  if (m == limit) {
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
      for (std::uint64_t j = i + 1; j < n; ++j) {
        out.u.push_back(i);
        out.v.push_back(j);
      }
    }
    return out;
  }
  Pcg64 rng(seed);
  PairSet placed(m);
  while (out.u.size() < m) {
    const std::uint64_t u = rng.uniform(n);
    const std::uint64_t v = rng.uniform(n);
    if (u == v) continue;
    // Ordering the ends gives (5, 2) and (2, 5) one key, 0x200000005, while the output keeps the
    // ends as drawn.
    const std::uint64_t lo = u < v ? u : v, hi = u < v ? v : u;
    if (!placed.insert((lo << 32) | hi)) continue;
    out.u.push_back(u);
    out.v.push_back(v);
  }
  return out;
}

}  // namespace oxa::graph::generators
