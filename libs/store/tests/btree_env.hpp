#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace oxa::store::testing {

// Sets (or clears) VESKA_LEAF_MAX_CELLS for one scope.
class LeafCap {
 public:
  explicit LeafCap(std::optional<std::string> value) {
    if (const char* old = std::getenv("VESKA_LEAF_MAX_CELLS")) old_ = old;
    if (value) setenv("VESKA_LEAF_MAX_CELLS", value->c_str(), 1);
    else unsetenv("VESKA_LEAF_MAX_CELLS");
  }
  ~LeafCap() {
    if (old_) setenv("VESKA_LEAF_MAX_CELLS", old_->c_str(), 1);
    else unsetenv("VESKA_LEAF_MAX_CELLS");
  }

 private:
  std::optional<std::string> old_;
};

// A value for a workload with min_len, max_len and large_percent: a length
// in [min_len, max_len], or past the inline limit (an overflow chain) for
// large_percent of the values, holding a pattern from one random byte.
template <class Workload>
std::vector<std::uint8_t> value_for(std::mt19937_64& rng, const Workload& w) {
  std::size_t len = w.min_len + rng() % (w.max_len - w.min_len + 1);
  if (int(rng() % 100) < w.large_percent) len = 8158 + rng() % 20000;
  std::vector<std::uint8_t> v(len);
  const std::uint8_t seed = std::uint8_t(rng());
  for (std::size_t i = 0; i < len; ++i) v[i] = std::uint8_t(seed + i * 13);
  return v;
}

}  // namespace oxa::store::testing
