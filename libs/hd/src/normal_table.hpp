// The deterministic standard-normal stream the built-in projection matrix is
// drawn from. Only integer arithmetic and the exactly rounded IEEE-754
// operations (+, -, *, /, sqrt) on doubles are used, and the logarithm is our
// own series, so the values never depend on the platform's math library:
// any machine with binary64 arithmetic (no fused multiply-add, no extended
// precision) reproduces them bit for bit, as does a plain Python port.
//
// Each matrix value is a sample rounded to float32 and then, to nearest
// even, to 11 significant bits, skipping the rare samples below 2^-14 in
// magnitude: every value is then a normal IEEE half-precision number, held
// exactly in the float32 matrix. The projection keeps the matrix in memory
// as halves and widens them exactly, which halves the bytes it streams per
// call; the arithmetic stays float32 as specified.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "oxa/base/mix.hpp"

namespace oxa::hd::detail {

class NormalStream {
 public:
  static constexpr std::uint64_t kSeed = 0x6F78612D68642D31ull;  // "oxa-hd-1"

  explicit NormalStream(std::uint64_t seed = kSeed) : state_(seed) {}

  // The next matrix value: a sample of magnitude at least 2^-14, rounded to
  // a float32 that is a normal half-precision number.
  float next_value() {
    for (;;) {
      const double z = next();
      if (std::fabs(z) < 0x1p-14) continue;
      return round_to_half(static_cast<float>(z));
    }
  }

  // Round to nearest even at 10 fraction bits, for |f| >= 2^-14.
  static float round_to_half(float f) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t mag = b & 0x7FFFFFFFu;
    const std::uint32_t rounded = (mag + 0x0FFFu + ((mag >> 13) & 1u)) & ~0x1FFFu;
    return std::bit_cast<float>((b & 0x80000000u) | rounded);
  }

  // The next sample as a double.
  double next() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    for (;;) {
      const double u = uniform();
      const double v = uniform();
      const double s = u * u + v * v;
      if (s >= 1.0 || s == 0.0) continue;
      const double f = std::sqrt(-2.0 * log_unit(s) / s);
      spare_ = v * f;
      has_spare_ = true;
      return u * f;
    }
  }

  // Natural logarithm of s in (0, 1), s normal: s = m * 2^e with m in
  // [sqrt(1/2), sqrt(2)), ln m = 2 atanh((m - 1) / (m + 1)) by its series.
  static double log_unit(double s) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(s);
    int e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    if (m > 1.4142135623730951) {
      m = m / 2.0;
      e += 1;
    }
    const double f = (m - 1.0) / (m + 1.0);
    const double f2 = f * f;
    double t = 1.0 / 29.0;
    for (int k = 27; k >= 1; k -= 2) t = t * f2 + 1.0 / static_cast<double>(k);
    return static_cast<double>(e) * 0.6931471805599453 + 2.0 * f * t;
  }

 private:
  // Uniform on [-1, 1) with 2^-52 spacing; exact.
  double uniform() { return static_cast<double>(oxa::base::splitmix64(state_) >> 11) * 0x1p-52 - 1.0; }

  std::uint64_t state_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

}  // namespace oxa::hd::detail
