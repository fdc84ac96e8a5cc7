#include "oxa/hd/errors.hpp"

namespace oxa::hd::errors {

HvError HvError::length_mismatch(std::uint64_t expected, std::uint64_t got) {
  return HvError(Kind::LengthMismatch, expected, got,
                 "length mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(got));
}

HvError HvError::dimension_not_whole_bytes(std::uint64_t d) {
  const std::uint64_t floor = d / 8 * 8;
  if (floor <= UINT64_MAX - 8) return length_mismatch(floor + 8, d);
  return HvError(Kind::LengthMismatch, UINT64_MAX, d,
                 "length mismatch: expected 18446744073709551616, got " + std::to_string(d));
}

HvError HvError::operands_differ(std::uint64_t first, std::uint64_t second) {
  return HvError(Kind::OperandsDiffer, first, second,
                 "operands differ in length: " + std::to_string(first) + " vs " + std::to_string(second));
}

HvError HvError::non_finite() { return HvError(Kind::NonFinite, 0, 0, "input contains a non-finite value"); }

}  // namespace oxa::hd::errors
