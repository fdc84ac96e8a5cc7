// Values and the stored record: the one value type the store, the SQL engine
// and the Python conversions share, varints, and the record byte format.
//
// The record resembles SQLite's with three differences every reader and
// writer keeps: text serial types are even and blob types odd (the reverse of
// SQLite), there are no 3- or 6-byte integer bodies, and serial types 10 and
// 11 are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/base/variant.hpp"

namespace oxa::store::codec {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

// One SQL value. The variant index is the tag: Null 0, Integer 1, Real 2,
// Text 3 (UTF-8), Blob 4. Copies are deep.
class Value {
 public:
  enum class Tag : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };
  using Storage = std::variant<Null, std::int64_t, double, std::string, Bytes>;

  Value() = default;
  // A copy that fails to allocate throws and leaves no torn value behind.
  Value(const Value& other) : v_(oxa::base::whole_copy(other.v_)) {}
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Built by emplace on a default value: GCC 12 misreads a variant built in
  // place and returned by value as possibly uninitialised.
  static Value null() { return Value(); }
  static Value integer(std::int64_t v) { return with<1>(v); }
  static Value real(double v) { return with<2>(v); }
  static Value text(std::string v) { return with<3>(std::move(v)); }
  static Value blob(Bytes v) { return with<4>(std::move(v)); }
  static Value blob(std::string_view v) { return blob(Bytes(v.begin(), v.end())); }

  Tag tag() const noexcept { return static_cast<Tag>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }
  bool is_integer() const noexcept { return v_.index() == 1; }
  bool is_real() const noexcept { return v_.index() == 2; }
  bool is_text() const noexcept { return v_.index() == 3; }
  bool is_blob() const noexcept { return v_.index() == 4; }

  std::int64_t as_integer() const { return std::get<1>(v_); }
  double as_real() const { return std::get<2>(v_); }
  const std::string& as_text() const { return std::get<3>(v_); }
  const Bytes& as_blob() const { return std::get<4>(v_); }

  const Storage& storage() const noexcept { return v_; }
  Storage& storage() noexcept { return v_; }

  // Structural equality (same tag, same payload; reals compared as doubles).
  // Not the SQL value order, which belongs to the query engine.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  template <std::size_t I, class T>
  static Value with(T&& payload) {
    Value out;
    out.v_.template emplace<I>(std::forward<T>(payload));
    return out;
  }
  Storage v_;
};

// ------------------------------------------------------------------ varints

// Appends the 1-9 byte varint of `value` to `out`.
void encode_varint_into(std::uint64_t value, Bytes& out);
Bytes encode_varint(std::uint64_t value);
// Number of bytes encode_varint would produce (inline: the page builders and
// the split's fit tests call it once per key).
inline std::size_t varint_length(std::uint64_t value) noexcept {
  if (value >= (std::uint64_t{1} << 56)) return 9;
  const std::size_t bits = 64 - static_cast<std::size_t>(__builtin_clzll(value | 1));
  return (bits + 6) / 7;
}
// Reads the varint starting at `pos`: (value, length 1..9). Throws
// StoreError::Integrity "varint: buffer too short".
std::pair<std::uint64_t, std::size_t> decode_varint(ByteView buf, std::size_t pos);

// ------------------------------------------------------------------ records

// Body length of a serial type; throws for refused types (3, 5, 10, 11, < 0).
std::size_t body_size(std::int64_t serial_type);
// The serial type the writer chooses for a value.
std::int64_t serial_type_of(const Value& v) noexcept;

Bytes encode_record(std::span<const Value> values);
void encode_record_into(std::span<const Value> values, Bytes& out);

struct DecodedRecord {
  std::vector<Value> values;
  std::size_t consumed;  // bytes from `start` to the end of the last body
};
DecodedRecord decode_record(ByteView buf, std::size_t start);

// start + header_length after the overflow and bounds checks.
std::size_t checked_header_end(std::size_t start, std::uint64_t header_length, std::size_t buf_length);

// Decodes only the columns whose `wanted` entry is true; the others (and all
// at or beyond wanted.size()) come back as Null without their bodies being
// examined. One value per serial type in the header.
std::vector<Value> decode_record_columns(ByteView buf, std::size_t start, const std::vector<bool>& wanted);
// decode_record's values, written over `out`: the values already there lend
// their text and blob buffers, so decoding row after row into one vector
// allocates nothing once the buffers are large enough. Same checks, same
// errors; on a failure `out` holds unspecified values.
void decode_record_into(ByteView buf, std::size_t start, std::vector<Value>& out);
// decode_record_columns's values, each wanted one written over the value
// its slot points to (texts and blobs keep their buffers), the others left
// alone: a scan reading the same few columns of row after row then
// allocates nothing per row. `slots` has an entry for every wanted position.
// Same checks, same errors. Returns the number of values the record holds.
std::size_t decode_record_columns_into(ByteView buf, std::size_t start, const std::vector<bool>& wanted,
                                       std::span<Value* const> slots);

// Where column `index` of an ordinary record lies: the record's value count
// and, when the index is below it, the column's serial type and body bytes
// (serial type 0 and no body otherwise). An ordinary record is one that
// decode_record_columns_into reads in its single pass, header and bodies
// checked; none for any other, which the decoders alone can read (or
// refuse). Of two ordinary records, decoding the column from equal serial
// types and bodies gives equal values, or the same failure.
struct RecordColumn {
  std::size_t count = 0;
  std::int64_t serial_type = 0;
  ByteView body;
};
std::optional<RecordColumn> ordinary_record_column(ByteView buf, std::size_t start, std::size_t index) noexcept;

// Decodes one body of `size` bytes (from body_size) at `pos`.
Value decode_cell(std::int64_t serial_type, std::size_t size, ByteView buf, std::size_t pos);
void decode_cell_into(std::int64_t serial_type, std::size_t size, ByteView buf, std::size_t pos, Value& out);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong
// forms, nothing above U+10FFFF).
bool is_valid_utf8(const std::uint8_t* p, std::size_t n) noexcept;

inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace oxa::store::codec
