// The engine's single order over values. Comparison operators, ORDER BY,
// MIN/MAX, GROUP BY and the ordered column index all use it, so an index
// path and a scan always agree.
//
// Classes first (NULL < numbers < texts < blobs); numbers by value, an
// integer against a real compared exactly (no rounding through double); a
// NaN sits above NULL and below every other number and is equivalent to any
// other NaN; texts and blobs by unsigned bytes, a prefix first. This is a
// strict weak order, so keys are safe in std::map and std::sort.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "oxa/base/variant.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/functions.hpp"
#include "oxa/store/codec.hpp"

namespace oxa::engine::eval {

using oxa::store::codec::Bytes;

// 0 NULL, 1 number (Integer and Real alike), 2 text, 3 blob.
using ValueClass = std::uint8_t;
inline constexpr ValueClass kClassNull = 0;
inline constexpr ValueClass kClassNumber = 1;
inline constexpr ValueClass kClassText = 2;
inline constexpr ValueClass kClassBlob = 3;

ValueClass value_class(const Value& v) noexcept;

class SortKey {
 public:
  enum class Kind : std::uint8_t { Null = 0, Int = 1, Float = 2, Text = 3, Blob = 4 };
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

  SortKey() = default;
  // As Value's: a failed copy leaves no torn key behind.
  SortKey(const SortKey& other) : v_(oxa::base::whole_copy(other.v_)) {}
  SortKey(SortKey&&) noexcept = default;
  SortKey& operator=(const SortKey&) = default;
  SortKey& operator=(SortKey&&) noexcept = default;
  static SortKey null() { return SortKey(); }
  static SortKey of_int(std::int64_t v) { return with<1>(v); }
  static SortKey of_float(double v) { return with<2>(v); }
  static SortKey of_text(std::string v) { return with<3>(std::move(v)); }
  static SortKey of_blob(Bytes v) { return with<4>(std::move(v)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  std::int64_t as_int() const { return std::get<1>(v_); }
  double as_float() const { return std::get<2>(v_); }
  const std::string& as_text() const { return std::get<3>(v_); }
  const Bytes& as_blob() const { return std::get<4>(v_); }
  const Storage& storage() const noexcept { return v_; }

  // The value order. Variants that never meet inside one class (a number
  // against a text, say) compare by variant so that the order stays total.
  friend std::weak_ordering operator<=>(const SortKey& a, const SortKey& b) noexcept;
  // Same variant and same contents: Int never equals Float; -0.0 equals 0.0;
  // a NaN equals a NaN, so equality stays reflexive.
  friend bool operator==(const SortKey& a, const SortKey& b) noexcept;

 private:
  template <std::size_t I, class T>
  static SortKey with(T&& payload) {
    SortKey out;
    out.v_.template emplace<I>(std::forward<T>(payload));
    return out;
  }
  Storage v_;
};

// Three-way comparison of two values by the value order, without building
// keys: class first, then within the class.
std::weak_ordering compare_order(const Value& a, const Value& b) noexcept;

// A value's ordering key: (value class, SortKey), compared class first.
struct OrderingKey {
  ValueClass value_class = kClassNull;
  SortKey key;

  friend std::weak_ordering operator<=>(const OrderingKey& a, const OrderingKey& b) noexcept {
    if (a.value_class != b.value_class) return a.value_class <=> b.value_class;
    return a.key <=> b.key;
  }
  friend bool operator==(const OrderingKey& a, const OrderingKey& b) noexcept {
    return a.value_class == b.value_class && a.key == b.key;
  }
};

OrderingKey order_key(const Value& v);

// An ordering key with an ORDER BY direction. Descending reverses the whole
// outcome, classes included: blobs first, NULL last.
struct DirectedKey {
  ValueClass value_class = kClassNull;
  SortKey key;
  bool descending = false;

  friend std::weak_ordering operator<=>(const DirectedKey& a, const DirectedKey& b) noexcept;
  friend bool operator==(const DirectedKey& a, const DirectedKey& b) noexcept {
    return a.value_class == b.value_class && a.key == b.key && a.descending == b.descending;
  }
};

// The directed key of the value, or with a function of the value under the
// function (an ORDER BY key F(column)).
DirectedKey sort_value(const Value& v, bool descending, const functions::Function* function = nullptr);

}  // namespace oxa::engine::eval
