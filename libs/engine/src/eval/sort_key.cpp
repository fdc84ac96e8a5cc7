/*
 * Defines the order in which values sort: by class first, then numbers by magnitude and texts and
 * blobs by bytes. compare_order works directly on two values, while order_key and sort_value build
 * keys that can be kept and compared repeatedly. Both routes go through the same helpers, so they
 * agree on mixed integers and reals, NaN and prefixes. A directed key adds the sort direction and
 * may first pass the value through a function.
 */
#include "oxa/engine/eval/sort_key.hpp"

#include <cmath>
#include <cstring>

#include "oxa/engine/eval/expr.hpp"

namespace oxa::engine::eval {

namespace {

// 2^63 as a double: the first real above every int64.
constexpr double kTwo63 = 9223372036854775808.0;

// Bytes compare as unsigned, and a prefix sorts before the longer string: "ab" comes before "abc".
// With no common bytes memcmp is skipped, as an empty operand may have a null data pointer.
template <class A, class B>
std::weak_ordering bytes_order(const A& a, const B& b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.size() <=> b.size();
}

std::weak_ordering float_order(double a, double b) noexcept {
  const bool an = std::isnan(a), bn = std::isnan(b);
  // With only a NaN, false <=> true yields less; with both NaN the flags match and the result is
  // equivalent, which keeps the order consistent for sorting.
  if (an || bn) return bn <=> an;  // a NaN is below every other number
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;  // -0.0 and 0.0 included
}

// Exact: no conversion of the integer to double, so integers beyond 2^53
// keep their order against reals.
std::weak_ordering int_float_order(std::int64_t i, double f) noexcept {
  if (std::isnan(f)) return std::weak_ordering::greater;
  // Both range checks must precede the cast, which is undefined for a real outside int64. The
  // bounds differ because -2^63 is itself an int64 while 2^63 is not.
  if (f < -kTwo63) return std::weak_ordering::greater;
  if (f >= kTwo63) return std::weak_ordering::less;
  const auto t = static_cast<std::int64_t>(f);  // truncation, in range here
  // Different whole parts settle the order: 3 against 2.5 compares 3 with 2. When they match, the
  // fraction decides: 2 against 2.5 is less, and -2 against -2.5 is greater.
  if (i != t) return i <=> t;
  const double td = static_cast<double>(t);  // exact: |t| < 2^63 came from f
  if (f > td) return std::weak_ordering::less;
  if (f < td) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Comparing 0 with the ordering swaps less and greater and leaves equivalent alone.
std::weak_ordering reverse(std::weak_ordering o) noexcept { return 0 <=> o; }

}  // namespace

// Integers and reals share one class, so that they interleave by magnitude instead of sorting as
// separate blocks.
ValueClass value_class(const Value& v) noexcept {
  switch (v.tag()) {
    case Value::Tag::Null: return kClassNull;
    case Value::Tag::Integer:
    case Value::Tag::Real: return kClassNumber;
    case Value::Tag::Text: return kClassText;
    case Value::Tag::Blob: return kClassBlob;
  }
  return kClassNull;
}

std::weak_ordering operator<=>(const SortKey& a, const SortKey& b) noexcept {
  using K = SortKey::Kind;
  const K ka = a.kind(), kb = b.kind();
  if (ka == K::Int && kb == K::Int) return a.as_int() <=> b.as_int();
  if (ka == K::Float && kb == K::Float) return float_order(a.as_float(), b.as_float());
  if (ka == K::Int && kb == K::Float) return int_float_order(a.as_int(), b.as_float());
  if (ka == K::Float && kb == K::Int) return reverse(int_float_order(b.as_int(), a.as_float()));
  if (ka == K::Text && kb == K::Text) return bytes_order(a.as_text(), b.as_text());
  if (ka == K::Blob && kb == K::Blob) return bytes_order(a.as_blob(), b.as_blob());
  // Null against Null is equal; other pairs never share a class, and ranking
  // them by variant keeps the order total should they ever meet.
  auto rank = [](K k) {
    switch (k) {
      case K::Null: return 0;
      case K::Int:
      case K::Float: return 1;
      case K::Text: return 2;
      case K::Blob: return 3;
    }
    return 0;
  };
  return rank(ka) <=> rank(kb);
}

// Stricter than the ordering, since the kinds must match: Int 1 and Float 1.0 are equivalent under
// <=> but unequal here. NaN equals NaN, so a key always equals itself.
bool operator==(const SortKey& a, const SortKey& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case SortKey::Kind::Null: return true;
    case SortKey::Kind::Int: return a.as_int() == b.as_int();
    case SortKey::Kind::Float: {
      const double x = a.as_float(), y = b.as_float();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case SortKey::Kind::Text: return a.as_text() == b.as_text();
    case SortKey::Kind::Blob: return a.as_blob() == b.as_blob();
  }
  return false;
}

std::weak_ordering compare_order(const Value& a, const Value& b) noexcept {
  const ValueClass ca = value_class(a), cb = value_class(b);
  // Past this point only numbers can differ in tag, so in the number cases below a value that is
  // not of the one kind is surely of the other.
  if (ca != cb) return ca <=> cb;
  switch (a.tag()) {
    case Value::Tag::Null: return std::weak_ordering::equivalent;
    case Value::Tag::Integer:
      if (b.is_integer()) return a.as_integer() <=> b.as_integer();
      return int_float_order(a.as_integer(), b.as_real());
    case Value::Tag::Real:
      if (b.is_real()) return float_order(a.as_real(), b.as_real());
      return reverse(int_float_order(b.as_integer(), a.as_real()));
    case Value::Tag::Text: return bytes_order(a.as_text(), b.as_text());
    case Value::Tag::Blob: return bytes_order(a.as_blob(), b.as_blob());
  }
  return std::weak_ordering::equivalent;
}

// Each number keeps its own kind in the key, since turning integers into doubles would merge
// neighbours such as 2^53 and 2^53 + 1.
OrderingKey order_key(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null: return {kClassNull, SortKey::null()};
    case Value::Tag::Integer: return {kClassNumber, SortKey::of_int(v.as_integer())};
    case Value::Tag::Real: return {kClassNumber, SortKey::of_float(v.as_real())};
    case Value::Tag::Text: return {kClassText, SortKey::of_text(v.as_text())};
    case Value::Tag::Blob: return {kClassBlob, SortKey::of_blob(v.as_blob())};
  }
  return {};
}

std::weak_ordering operator<=>(const DirectedKey& a, const DirectedKey& b) noexcept {
  std::weak_ordering o = a.value_class != b.value_class ? a.value_class <=> b.value_class : a.key <=> b.key;
  // Only the left key's direction is read, so both keys must have been built with the same one.
  // The class order is reversed as well, which moves nulls to the opposite end in a descending
  // sort.
  return a.descending ? reverse(o) : o;
}

// The class comes from the function's result, not from its input, so a text the function turns
// into NULL sorts among the nulls.
DirectedKey sort_value(const Value& v, bool descending, const functions::Function* function) {
  OrderingKey k = function != nullptr ? order_key(apply(*function, v)) : order_key(v);
  return DirectedKey{k.value_class, std::move(k.key), descending};
}

}  // namespace oxa::engine::eval
