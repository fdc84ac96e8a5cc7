/*
 * Stores a row as name and value pairs in insertion order, finding a name by linear scan until the
 * row outgrows kLinearLimit and through an open-addressing hash table after that. A table slot
 * holds a pair's position plus one, so that 0 can mark an empty slot. Both setters look the name
 * up first and append only when it is absent, and append keeps the table in step with the pairs.
 * The truth helpers at the end turn values into three-valued logic.
 */
#include "oxa/engine/eval/row.hpp"

#include <cstring>
#include <functional>

namespace oxa::engine::eval {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

std::size_t hash_name(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }

}  // namespace

// A repeated name keeps its first position and its last value: (a, 1), (b, 2), (a, 3) gives a = 3,
// b = 2.
Row Row::from_pairs(std::vector<Pair> pairs) {
  Row row;
  row.pairs_.reserve(pairs.size());
  for (auto& [name, value] : pairs) row.set(std::move(name), std::move(value));
  return row;
}

std::size_t Row::find(std::string_view name) const noexcept {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < pairs_.size(); ++i)
      if (same_name(pairs_[i].first, name)) return i;
    return npos;
  }
  const std::size_t mask = slots_.size() - 1;
  // The probe needs no bound: at most half the slots are taken, so it reaches an empty one.
  // Masking works as a modulo because the table size is a power of two.
  for (std::size_t s = hash_name(name) & mask;; s = (s + 1) & mask) {
    const std::uint32_t slot = slots_[s];
    if (slot == 0) return npos;
    if (same_name(pairs_[slot - 1].first, name)) return slot - 1;
  }
}

void Row::index_pair(std::size_t i) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash_name(pairs_[i].first) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = static_cast<std::uint32_t>(i + 1);
}

// Sizes double from 32 until twice the pairs fit: 16 pairs get 32 slots, 17 get 64.
void Row::rebuild_index() {
  std::size_t cap = 32;
  while (cap < pairs_.size() * 2) cap *= 2;
  slots_.assign(cap, 0);
  for (std::size_t i = 0; i < pairs_.size(); ++i) index_pair(i);
}

// Does not look for duplicates, so the caller must already know that the name is absent.
void Row::append(std::string&& name, Value value) {
  pairs_.emplace_back(std::move(name), std::move(value));
  if (pairs_.size() <= kLinearLimit) return;
  // Keep the table at most half full.
  if (slots_.empty() || pairs_.size() * 2 > slots_.size())
    rebuild_index();
  else
    index_pair(pairs_.size() - 1);
}

void Row::set(std::string_view name, Value value) {
  const std::size_t i = find(name);
  if (i != npos) {
    pairs_[i].second = std::move(value);
    return;
  }
  append(std::string(name), std::move(value));
}

void Row::set(std::string&& name, Value value) {
  const std::size_t i = find(name);
  if (i != npos) {
    pairs_[i].second = std::move(value);
    return;
  }
  append(std::move(name), std::move(value));
}

// The pointer aims into the pair storage, so an append that reallocates it leaves the pointer
// dangling.
const Value* Row::get_hashed(std::string_view name) const noexcept {
  const std::size_t i = find(name);
  return i == npos ? nullptr : &pairs_[i].second;
}

Value Row::get_or_null(std::string_view name) const {
  const Value* v = get(name);
  return v ? *v : Value();
}

std::optional<std::size_t> Row::position(std::string_view name) const noexcept {
  const std::size_t i = find(name);
  if (i == npos) return std::nullopt;
  return i;
}

// The index goes too, since its positions would point past the emptied pairs.
std::vector<Row::Pair> Row::take_pairs() noexcept {
  slots_.clear();
  return std::exchange(pairs_, {});
}

Truth truth_of(const Value& v) noexcept {
  switch (v.tag()) {
    case Value::Tag::Null: return Truth::Unknown;
    case Value::Tag::Integer: return truth_from(v.as_integer() != 0);
    // NaN != 0.0, so a NaN is true.
    case Value::Tag::Real: return truth_from(v.as_real() != 0.0);
    // Only length counts, so the text "0" is true.
    case Value::Tag::Text: return truth_from(!v.as_text().empty());
    case Value::Tag::Blob: return truth_from(!v.as_blob().empty());
  }
  return Truth::Unknown;
}

Truth truth_not(Truth t) noexcept {
  switch (t) {
    case Truth::True: return Truth::False;
    case Truth::False: return Truth::True;
    default: return Truth::Unknown;
  }
}

}  // namespace oxa::engine::eval
