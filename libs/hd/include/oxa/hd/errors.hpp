// The one error type of the hypervector kernels. Errors travel as C++
// exceptions; the Python bindings turn every HvError into ValueError with
// its message. A broken internal invariant (a projection matrix of the wrong
// length or digest) is not an HvError but a MatrixFault, which the binding
// layer reports as its fault exception.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace oxa::hd::errors {

class HvError : public std::exception {
 public:
  enum class Kind { LengthMismatch, OperandsDiffer, NonFinite };

  static HvError length_mismatch(std::uint64_t expected, std::uint64_t got);
  // LengthMismatch for a dimension d that is not a multiple of 8: expected
  // is d rounded down to a multiple of 8, plus 8, which for the largest d is
  // 2^64: the text says so and first() holds the largest 64-bit value.
  static HvError dimension_not_whole_bytes(std::uint64_t d);
  static HvError operands_differ(std::uint64_t first, std::uint64_t second);
  static HvError non_finite();

  Kind kind() const noexcept { return kind_; }
  // LengthMismatch: expected/got; OperandsDiffer: first/second length.
  std::uint64_t first() const noexcept { return first_; }
  std::uint64_t second() const noexcept { return second_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  HvError(Kind kind, std::uint64_t first, std::uint64_t second, std::string message)
      : kind_(kind), first_(first), second_(second), message_(std::move(message)) {}
  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
  std::string message_;
};

// The projection matrix failed its length or digest check.
class MatrixFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace oxa::hd::errors
