// Copies of variants that an allocation failure cannot tear.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

namespace oxa::base {

// A copy of `from` (never valueless) that is whole or not made at all.
// GCC 12's std::variant takes one whose alternatives all move without
// throwing (scalars, std::string, std::vector) for never valueless, and its
// copy constructor, when an alternative's copy throws (std::bad_alloc),
// destroys the half-made copy by an index that was never set: a jump through
// its table at 0xff. Built in place from the alternative instead, a copy
// that throws was never a variant, and nothing is destroyed.
template <class V, std::size_t I = 0>
V whole_copy(const V& from) {
  if constexpr (I + 1 < std::variant_size_v<V>) {
    if (from.index() != I) return whole_copy<V, I + 1>(from);
  }
  return V(std::in_place_index<I>, *std::get_if<I>(&from));
}

}  // namespace oxa::base
