// Short constructors of sort keys and rows for the index tests, and a
// bit-exact key equality (the order's own equality takes every NaN as one).
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/eval/sort_key.hpp"

namespace sktest {

using oxa::engine::eval::SortKey;

inline SortKey sk_null() { return SortKey::null(); }
inline SortKey sk_int(std::int64_t v) { return SortKey::of_int(v); }
inline SortKey sk_float(double v) { return SortKey::of_float(v); }
inline SortKey sk_text(std::string v) { return SortKey::of_text(std::move(v)); }
inline SortKey sk_blob(std::vector<std::uint8_t> v) { return SortKey::of_blob(std::move(v)); }

inline bool same_key(const SortKey& a, const SortKey& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == SortKey::Kind::Float) {
    return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
  }
  return a == b;
}

inline oxa::engine::eval::Row row_of(std::initializer_list<std::pair<std::string, oxa::store::codec::Value>> pairs) {
  return oxa::engine::eval::Row::from_pairs(std::vector<oxa::engine::eval::Row::Pair>(pairs));
}

}  // namespace sktest
