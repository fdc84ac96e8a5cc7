// Helpers the index's sources share: sizes of the blocked slot layout and
// the ways the index reports a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "oxa/base/memory.hpp"
#include "oxa/vec/exact_index.hpp"

namespace oxa::vec::detail {

[[noreturn]] inline void value_error(const std::string& text) { throw VecError(VecError::Kind::Value, text); }
[[noreturn]] inline void runtime_error(const std::string& text) { throw VecError(VecError::Kind::Runtime, text); }

// Room for `slots` vectors that cannot be had, in the words the binding
// shows with MemoryError.
[[noreturn]] inline void reserve_failed(std::uint64_t slots, std::uint64_t dim) {
  throw oxa::base::OutOfMemory("cannot reserve room for " + std::to_string(slots) + " vectors of dimension " +
                               std::to_string(dim));
}

// Sizes that cannot be represented end as an allocation failure, which the
// binding reports as MemoryError instead of ending the process.
inline std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw std::bad_array_new_length();
  return r;
}

inline std::size_t blocks_for(std::size_t slots) noexcept { return slots / BLOCK + (slots % BLOCK != 0); }

}  // namespace oxa::vec::detail
