// The executor's working row, the three-valued truth, and the comparison of
// two values under an operator. Pure computation on values: nothing here
// fails or touches shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/store/codec.hpp"

namespace oxa::engine::eval {

using oxa::store::codec::Value;

// An ordered list of (name, value) pairs with lookup by exact byte name.
// Pairs are only appended or have their value replaced, so a position, once
// given, stays valid for the life of the row.
class Row {
 public:
  using Pair = std::pair<std::string, Value>;

  Row() = default;

  // Applies set() to each pair in order: a repeated name keeps the position
  // of its first occurrence and the value of its last.
  static Row from_pairs(std::vector<Pair> pairs);

  void set(std::string_view name, Value value);
  void set(std::string&& name, Value value);
  void set(const char* name, Value value) { set(std::string_view(name), std::move(value)); }

  const Value* get(std::string_view name) const noexcept {
    if (slots_.empty()) {
      for (const Pair& p : pairs_)
        if (same_name(p.first, name)) return &p.second;
      return nullptr;
    }
    return get_hashed(name);
  }
  Value get_or_null(std::string_view name) const;

  // Room for n pairs in one block: a decoder that knows the column count
  // keeps each row in one allocation instead of a chain of regrowths.
  void reserve(std::size_t n) { pairs_.reserve(n); }

  std::optional<std::size_t> position(std::string_view name) const noexcept;
  const std::vector<Pair>& pairs() const noexcept { return pairs_; }
  std::size_t size() const noexcept { return pairs_.size(); }
  bool empty() const noexcept { return pairs_.empty(); }
  const Value& value_at(std::size_t i) const { return pairs_[i].second; }
  // The value in place, for a reader that refills one row's values again
  // and again; the names and positions stay as they are.
  Value& value_at(std::size_t i) { return pairs_[i].second; }
  void set_at(std::size_t i, Value value) { pairs_[i].second = std::move(value); }
  // Gives the pairs away and leaves the row empty.
  std::vector<Pair> take_pairs() noexcept;

  friend bool operator==(const Row& a, const Row& b) { return a.pairs_ == b.pairs_; }

 private:
  // Rows are narrow, so short rows are searched directly; a hash table of
  // positions is built only once a row grows past this many pairs.
  static constexpr std::size_t kLinearLimit = 12;

  // Names are short and usually differ in length or first byte, so those
  // are checked before the remaining bytes.
  static bool same_name(const std::string& a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n == 0) return true;
    if (a[0] != b[0]) return false;
    return n == 1 || std::memcmp(a.data() + 1, b.data() + 1, n - 1) == 0;
  }
  const Value* get_hashed(std::string_view name) const noexcept;
  std::size_t find(std::string_view name) const noexcept;  // npos when absent
  void append(std::string&& name, Value value);
  void index_pair(std::size_t i);
  void rebuild_index();

  std::vector<Pair> pairs_;
  // Open addressing over positions + 1 (0 marks an empty slot); empty while
  // the row is short.
  std::vector<std::uint32_t> slots_;
};

enum class Truth : std::uint8_t { False = 0, True = 1, Unknown = 2 };

// NULL is unknown; 0, 0.0, -0.0, '' and x'' are false; everything else,
// NaN, '0' and 'false' included, is true.
Truth truth_of(const Value& v) noexcept;
// NOT in three-valued logic: unknown stays unknown.
Truth truth_not(Truth t) noexcept;
inline Truth truth_from(bool b) noexcept { return b ? Truth::True : Truth::False; }

enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Gt, Le, Ge };

// "=" "==" "!=" "<>" "<" ">" "<=" ">=" matched as exact bytes; anything else
// gives nothing.
std::optional<CompareOp> parse_compare_op(std::string_view op) noexcept;

// Applies the operator after converting a text opposite a number when it
// parses strictly as that kind of number; Null on either side, or an unknown
// operator, gives Unknown. Values are then ordered by the value order of
// sort_key.hpp.
Truth sql_compare(std::string_view op, Value left, Value right);
// The same without taking the values.
Truth compare_values(CompareOp op, const Value& left, const Value& right) noexcept;
// The operator that gives the same answer with its operands swapped.
CompareOp mirrored(CompareOp op) noexcept;
// A column's value against a literal of the statement (a bound parameter is
// one too): a number opposite a column holding text is compared as its text
// (numeric_text), anything else as compare_values does. The one rule of the
// comparisons, of IN, whose items are compared as "=" compares them, and of
// the column index's probes.
Truth compare_column_literal(CompareOp op, const Value& column, const Value& literal);

// An Integer's decimal digits, a Real through the catalog's REAL rendering,
// anything else the empty text.
std::string numeric_text(const Value& v);

}  // namespace oxa::engine::eval
