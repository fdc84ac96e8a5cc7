// G(n, m) random graphs, reproducible from a 64-bit seed on every platform.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace oxa::graph::generators {

// Refusal of the generator's arguments; raised in Python as ValueError with
// this text and no prefix.
class GeneratorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// PCG XSL RR 128/64 seeded from a 64-bit value through eight PCG-32 outputs,
// with the 32-bit widening-multiply integer sampler.
class Pcg64 {
 public:
  explicit Pcg64(std::uint64_t seed);
  std::uint64_t next_u64();
  std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64()); }
  // Uniform in [0, n) for 1 <= n <= 2^32.
  std::uint64_t uniform(std::uint64_t n);

 private:
  unsigned __int128 state_;
  unsigned __int128 inc_;
};

struct EdgeLists {
  std::vector<std::uint64_t> u;
  std::vector<std::uint64_t> v;
};

// Throws GeneratorError for refused arguments and std::bad_alloc when the
// lists cannot be held.
EdgeLists gnm_random_graph_core(std::uint64_t n, std::uint64_t m, std::uint64_t seed);

}  // namespace oxa::graph::generators
