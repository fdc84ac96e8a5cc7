/*
 * Computes on sparse hypervectors held as lists of 16-bit positions: union, difference, majority
 * vote, cyclic shift modulo 2048 and overlap ratio. Inputs may be unsorted; position results come
 * back ascending. Union and difference always end with exactly SPARSE_K distinct positions, cut to
 * the smallest or padded with draws seeded from both inputs, so equal inputs give equal results.
 * Vote and shift never pad.
 */
#include "oxa/hd/sparse.hpp"

#include <algorithm>
#include <utility>

#include "oxa/hd/codebook.hpp"
#include "oxa/base/mix.hpp"

namespace oxa::hd::sparse {

namespace {

Positions sorted_distinct(PositionSpan v) {
  Positions out(v.begin(), v.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Duplicates stay: {3, 1, 3} gives "[1, 3, 3]". The text feeds the seed, so changing its format
// changes the padding.
void append_list(std::string& text, PositionSpan v) {
  Positions sorted(v.begin(), v.end());
  std::sort(sorted.begin(), sorted.end());
  text += '[';
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(sorted[i]);
  }
  text += ']';
}

// `set` must be sorted and distinct, or the cut would not keep the smallest.
Positions smallest_or_padded(Positions set, PositionSpan a, PositionSpan b) {
  if (set.size() >= SPARSE_K) {
    set.resize(SPARSE_K);
    return set;
  }
  return pad_to_k(std::move(set), a, b);
}

}  // namespace

// Order inside a list does not matter, but swapping the lists does: "[1]|[2]" and "[2]|[1]" seed
// differently.
std::string pad_seed_text(PositionSpan a, PositionSpan b) {
  std::string text;
  append_list(text, a);
  text += '|';
  append_list(text, b);
  return text;
}

Positions pad_to_k(Positions set, PositionSpan a, PositionSpan b) {
  std::uint64_t s = codebook::seed_from_str("sparse-pad", pad_seed_text(a, b));
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  // Draws lie in 0..2047 and repeats are skipped, so this ends only if SPARSE_K distinct values
  // can be reached.
  while (set.size() < SPARSE_K) {
    const auto candidate = static_cast<std::uint16_t>(oxa::base::splitmix64(s) & 0x7FF);
    auto it = std::lower_bound(set.begin(), set.end(), candidate);
    if (it == set.end() || *it != candidate) set.insert(it, candidate);
  }
  return set;
}

Positions bind_impl(PositionSpan a, PositionSpan b) {
  Positions u(a.begin(), a.end());
  u.insert(u.end(), b.begin(), b.end());
  return smallest_or_padded(sorted_distinct(u), a, b);
}

Positions unbind_impl(PositionSpan bound, PositionSpan key) {
  const Positions k = sorted_distinct(key);
  Positions d;
  for (std::uint16_t p : sorted_distinct(bound)) {
    if (!std::binary_search(k.begin(), k.end(), p)) d.push_back(p);
  }
  // Padding checks only `d`, so it may bring back a position of the key.
  return smallest_or_padded(std::move(d), bound, key);
}

Positions bundle_impl(const std::vector<Positions>& vectors) {
  Positions all;
  for (const Positions& v : vectors) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // (count, position) for every distinct position; an occurrence repeated
  // inside one vector counts again.
  std::vector<std::pair<std::size_t, std::uint16_t>> counted;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    while (j < all.size() && all[j] == all[i]) ++j;
    counted.emplace_back(j - i, all[i]);
    i = j;
  }
  std::sort(counted.begin(), counted.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  Positions kept;
  // Fewer than SPARSE_K distinct positions give a shorter result. Ties in count went to the
  // smaller position.
  for (std::size_t i = 0; i < counted.size() && i < SPARSE_K; ++i) kept.push_back(counted[i].second);
  std::sort(kept.begin(), kept.end());
  return kept;
}

Positions permute_impl(PositionSpan hv, std::int64_t shift) {
  // The low 11 bits of the two's complement shift are its non-negative
  // remainder modulo 2048.
  const auto s = static_cast<std::uint32_t>(static_cast<std::uint64_t>(shift) & 0x7FF);
  Positions out;
  out.reserve(hv.size());
  // Position 0 with shift -1 gives s = 2047 and lands on 2047. Wrapping breaks the order, hence
  // the sort.
  for (std::uint16_t p : hv) out.push_back(static_cast<std::uint16_t>((p + s) & 0x7FF));
  std::sort(out.begin(), out.end());
  return out;
}

double similarity_impl(PositionSpan a, PositionSpan b) {
  const Positions x = sorted_distinct(a);
  const Positions y = sorted_distinct(b);
  // Avoids 0/0. Otherwise {1, 2, 3} and {2, 3, 4} share 2 of 4, giving 0.5.
  if (x.empty() && y.empty()) return 0.0;
  std::size_t common = 0;
  std::size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (x[i] < y[j]) {
      ++i;
    } else if (y[j] < x[i]) {
      ++j;
    } else {
      ++common;
      ++i;
      ++j;
    }
  }
  const std::size_t uni = x.size() + y.size() - common;
  return static_cast<double>(common) / static_cast<double>(uni);
}

}  // namespace oxa::hd::sparse
