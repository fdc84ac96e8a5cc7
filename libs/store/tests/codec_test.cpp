#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "oxa/store/codec.hpp"
#include "oxa/store/error.hpp"

using namespace oxa::store::codec;
using oxa::store::error::Kind;
using oxa::store::error::StoreError;

namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

std::string integrity_detail(const std::function<void()>& f) {
  try {
    f();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), Kind::Integrity);
    return e.detail();
  }
  return "<no error>";
}

// A value of every storage class, texts of varied length among them, for
// the column decoders' randomized tests.
Value random_column_value(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return Value();
    case 1: return Value::integer(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    case 2: return Value::real(static_cast<double>(rng() % 1000) / 7.0);
    case 3: return Value::text(std::string(rng() % 3 == 0 ? 60 + rng() % 200 : rng() % 20, 'a'));
    case 4: return Value::blob(Bytes(rng() % 70, 0x01));
    default: return Value::integer(static_cast<std::int64_t>(rng() % 2));
  }
}

}  // namespace

TEST(Varint, LengthBoundariesAndBytes) {
  for (int k = 1; k <= 8; ++k) {
    const std::uint64_t limit = std::uint64_t{1} << (7 * k);
    EXPECT_EQ(encode_varint(limit - 1).size(), static_cast<std::size_t>(k)) << k;
    EXPECT_EQ(encode_varint(limit).size(), static_cast<std::size_t>(k == 8 ? 9 : k + 1)) << k;
  }
  EXPECT_EQ(encode_varint(0), B({0x00}));
  EXPECT_EQ(encode_varint(127), B({0x7f}));
  EXPECT_EQ(encode_varint(128), B({0x81, 0x00}));
  EXPECT_EQ(encode_varint(300), B({0x82, 0x2c}));
  EXPECT_EQ(encode_varint(~std::uint64_t{0}), Bytes(9, 0xff));
  // 2^56: bits 63..8 in eight 7-bit groups, then the low byte whole.
  EXPECT_EQ(encode_varint(std::uint64_t{1} << 56), B({0x80, 0xc0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}));
  // A negative key is its two's-complement pattern: always 9 bytes.
  EXPECT_EQ(encode_varint(static_cast<std::uint64_t>(std::int64_t{-1})).size(), 9u);
}

TEST(Varint, RandomRoundTripsAndTruncation) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t v = rng() >> (rng() % 64);
    Bytes enc = encode_varint(v);
    Bytes buf = B({0xaa});
    buf.insert(buf.end(), enc.begin(), enc.end());
    auto [dec, len] = decode_varint(buf, 1);
    ASSERT_EQ(dec, v);
    ASSERT_EQ(len, enc.size());
    ASSERT_EQ(len, varint_length(v));
    Bytes cut(buf.begin(), buf.end() - 1);
    EXPECT_EQ(integrity_detail([&] { decode_varint(cut, 1); }), "varint: buffer too short");
  }
  EXPECT_EQ(integrity_detail([&] { decode_varint(B({0x01}), 1); }), "varint: buffer too short");
  EXPECT_EQ(integrity_detail([&] { decode_varint(Bytes{}, 0); }), "varint: buffer too short");
}

TEST(Record, SerialTypesAndExactBytes) {
  struct Case {
    Value v;
    std::int64_t type;
    Bytes body;
  } cases[] = {
      {Value::null(), 0, {}},
      {Value::integer(0), 8, {}},
      {Value::integer(1), 9, {}},
      {Value::integer(-1), 1, B({0xff})},
      {Value::integer(2), 1, B({0x02})},
      {Value::integer(127), 1, B({0x7f})},
      {Value::integer(-128), 1, B({0x80})},
      {Value::integer(128), 2, B({0x00, 0x80})},
      {Value::integer(-129), 2, B({0xff, 0x7f})},
      {Value::integer(32767), 2, B({0x7f, 0xff})},
      {Value::integer(-32768), 2, B({0x80, 0x00})},
      {Value::integer(32768), 4, B({0x00, 0x00, 0x80, 0x00})},
      {Value::integer(INT32_MAX), 4, B({0x7f, 0xff, 0xff, 0xff})},
      {Value::integer(INT32_MIN), 4, B({0x80, 0x00, 0x00, 0x00})},
      {Value::integer(std::int64_t{1} << 31), 6, B({0, 0, 0, 0, 0x80, 0, 0, 0})},
      {Value::integer(std::int64_t{INT32_MIN} - 1), 6, B({0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff})},
      {Value::integer(INT64_MAX), 6, B({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {Value::integer(INT64_MIN), 6, B({0x80, 0, 0, 0, 0, 0, 0, 0})},
      {Value::real(1.5), 7, B({0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
      {Value::real(-0.0), 7, B({0x80, 0, 0, 0, 0, 0, 0, 0})},
      {Value::text("abc"), 18, B({'a', 'b', 'c'})},
      {Value::blob(std::string_view("abc")), 19, B({'a', 'b', 'c'})},
      {Value::text(""), 12, {}},
      {Value::blob(Bytes{}), 13, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serial_type_of(c.v), c.type);
    const Value one[] = {c.v};
    Bytes rec = encode_record(one);
    Bytes want = encode_varint(1 + varint_length(static_cast<std::uint64_t>(c.type)));
    Bytes t = encode_varint(static_cast<std::uint64_t>(c.type));
    want.insert(want.end(), t.begin(), t.end());
    want.insert(want.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(rec, want) << "type " << c.type;
    DecodedRecord d = decode_record(rec, 0);
    ASSERT_EQ(d.values.size(), 1u);
    EXPECT_EQ(d.values[0], c.v);
    EXPECT_EQ(d.consumed, rec.size());
  }
}

TEST(Record, EmptyRecordAndHeaderLengthGrowth) {
  EXPECT_EQ(encode_record({}), B({0x01}));
  DecodedRecord d = decode_record(B({0x01}), 0);
  EXPECT_TRUE(d.values.empty());
  EXPECT_EQ(d.consumed, 1u);

  // 126 one-byte serial types: header length 127 in one byte.
  std::vector<Value> v126(126, Value::null());
  Bytes r = encode_record(v126);
  EXPECT_EQ(r[0], 127);
  EXPECT_EQ(r.size(), 127u);
  // 127 of them: the header-length varint needs 2 bytes, value 129.
  std::vector<Value> v127(127, Value::null());
  r = encode_record(v127);
  EXPECT_EQ(decode_varint(r, 0), (std::pair<std::uint64_t, std::size_t>{129, 2}));
  EXPECT_EQ(decode_record(r, 0).values.size(), 127u);
}

TEST(Record, RandomRoundTrips) {
  std::mt19937_64 rng(987);
  auto random_value = [&]() {
    switch (rng() % 6) {
      case 0: return Value::null();
      case 1: {
        const int shift = static_cast<int>(rng() % 64);
        return Value::integer(static_cast<std::int64_t>(rng()) >> shift);
      }
      case 2: {
        double d;
        const std::uint64_t bits = rng();
        std::memcpy(&d, &bits, 8);
        return Value::real(d);
      }
      case 3: {
        std::string s;
        const std::size_t n = rng() % 300;
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 26);
        if (rng() % 4 == 0) s += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
        return Value::text(s);
      }
      default: {
        Bytes b(rng() % 300);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return Value::blob(b);
      }
    }
  };
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<Value> vals(rng() % 40);
    for (auto& v : vals) v = random_value();
    Bytes rec = encode_record(vals);
    Bytes buf = B({1, 2, 3});
    buf.insert(buf.end(), rec.begin(), rec.end());
    buf.push_back(0xee);  // trailing bytes are not part of the record
    DecodedRecord d = decode_record(buf, 3);
    ASSERT_EQ(d.consumed, rec.size());
    ASSERT_EQ(d.values.size(), vals.size());
    for (std::size_t i = 0; i < vals.size(); ++i) {
      if (vals[i].is_real() && std::isnan(vals[i].as_real())) {
        std::uint64_t a, b;
        double x = vals[i].as_real(), y = d.values[i].as_real();
        std::memcpy(&a, &x, 8);
        std::memcpy(&b, &y, 8);
        ASSERT_EQ(a, b);  // NaN payloads survive bit for bit
      } else {
        ASSERT_EQ(d.values[i], vals[i]) << "iter " << iter << " col " << i;
      }
    }
    std::vector<bool> wanted(vals.size() / 2 + 1);
    for (std::size_t i = 0; i < wanted.size(); ++i) wanted[i] = rng() % 2;
    std::vector<Value> cols = decode_record_columns(buf, 3, wanted);
    ASSERT_EQ(cols.size(), vals.size());
    for (std::size_t i = 0; i < vals.size(); ++i) {
      const bool w = i < wanted.size() && wanted[i];
      if (!w) {
        ASSERT_TRUE(cols[i].is_null());
      } else if (!(vals[i].is_real() && std::isnan(vals[i].as_real()))) {
        ASSERT_EQ(cols[i], vals[i]);
      }
    }
  }
}

TEST(Record, Refusals) {
  struct Case {
    Bytes buf;
    const char* detail;
  } cases[] = {
      {{}, "varint: buffer too short"},
      {B({0x02, 10}), "record: unknown serial type 10"},
      {B({0x02, 11}), "record: unknown serial type 11"},
      {B({0x02, 3, 0, 0, 0}), "record: unknown serial type 3"},
      {B({0x02, 5, 0, 0, 0, 0, 0}), "record: unknown serial type 5"},
      // A serial type of 2^63 or more reads as negative.
      {B({0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "record: unknown serial type -1"},
      {B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "record: negative header size"},
      {B({0x05, 0x00}), "record: header runs past buffer"},
      {B({0x02, 0x80}), "varint: buffer too short"},
      {B({0x02, 7, 0, 0}), "record: float body past end"},
      {B({0x02, 1}), "record: integer body past end"},
      {B({0x02, 6, 1, 2, 3}), "record: integer body past end"},
      {B({0x02, 18, 'a'}), "record: text body past end"},
      {B({0x02, 19, 'a'}), "record: blob body past end"},
      {B({0x02, 16, 0xc3}), "record: text body past end"},
      {B({0x02, 14, 0xc3, 0x28}), "record: text column is not valid UTF-8"},
      {B({0x02, 16, 0xed, 0xa0, 0x80}), "record: text column is not valid UTF-8"},  // surrogate
      {B({0x02, 14, 0xc0, 0x80}), "record: text column is not valid UTF-8"},        // overlong NUL
      {B({0x02, 18, 0xf4, 0x90, 0x80, 0x80}), "record: text column is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(integrity_detail([&] { decode_record(c.buf, 0); }), c.detail);
  }
  // A header length that overflows when added to a large start.
  Bytes big = B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00});
  EXPECT_EQ(integrity_detail([&] { checked_header_end(SIZE_MAX - 2, 0x7fffffffffffffffULL, SIZE_MAX); }),
            "record: header end offset overflow");
  EXPECT_EQ(integrity_detail([&] { decode_cell(6, 8, big, SIZE_MAX - 3); }), "record: body end offset overflow");
  EXPECT_EQ(integrity_detail([&] { decode_cell(7, 8, big, SIZE_MAX - 3); }), "record: body end offset overflow");
  for (std::int64_t t : {3, 5, 10, 11, -7}) {
    EXPECT_EQ(integrity_detail([&] { body_size(t); }), "record: unknown serial type " + std::to_string(t));
  }
}

TEST(Record, DecodeQuirks) {
  // A refused type fails the whole record even in a column that is not wanted.
  EXPECT_EQ(integrity_detail([&] { decode_record_columns(B({0x03, 9, 10}), 0, {true, false}); }),
            "record: unknown serial type 10");
  // Unwanted bodies are not examined: invalid UTF-8 in a skipped column is fine.
  std::vector<Value> cols = decode_record_columns(B({0x03, 9, 14, 0xff}), 0, {true});
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0], Value::integer(1));
  EXPECT_TRUE(cols[1].is_null());
  // An empty `wanted` gives one Null per serial type.
  cols = decode_record_columns(B({0x04, 1, 9, 0, 0x05}), 0, {});
  ASSERT_EQ(cols.size(), 3u);
  for (const Value& v : cols) EXPECT_TRUE(v.is_null());
  // A header length smaller than its own varint yields no values.
  Bytes two_byte_len = B({0x80, 0x01, 9});
  DecodedRecord d = decode_record(two_byte_len, 0);
  EXPECT_TRUE(d.values.empty());
  EXPECT_EQ(d.consumed, 1u);  // bodies start at start + header length
  // A serial-type varint that starts inside the header is read whole even
  // when it ends past the header; bodies still start at the header's end.
  Bytes straddle = B({0x02, 0x81, 0x00, 0x41});  // header len 2; type varint 0x81 0x00 = 128 (text of 58)
  EXPECT_EQ(integrity_detail([&] { decode_record(straddle, 0); }), "record: text body past end");
  Bytes straddle_ok = B({0x02, 0x80, 0x0c});  // type 12 (empty text) straddles the header end
  d = decode_record(straddle_ok, 0);
  ASSERT_EQ(d.values.size(), 1u);
  EXPECT_EQ(d.values[0], Value::text(""));
  EXPECT_EQ(d.consumed, 2u);
  // Non-zero start: consumed counts from the start.
  Bytes off = B({0xde, 0xad, 0x02, 0x09});
  d = decode_record(off, 2);
  EXPECT_EQ(d.values[0], Value::integer(1));
  EXPECT_EQ(d.consumed, 2u);
}

// The in-place column decoder against decode_record_columns on records that
// are well formed, then damaged byte by byte: the same values at the wanted
// positions, the same count, or the same fault. Slots of unwanted columns
// are left as they were.
TEST(Record, ColumnsIntoMatchesColumns) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto outcome = [](const std::function<std::vector<Value>()>& f) -> std::pair<std::string, std::vector<Value>> {
    try {
      return {"", f()};
    } catch (const StoreError& e) {
      return {e.detail(), {}};
    }
  };
  for (int iter = 0; iter < 4000; ++iter) {
    std::vector<Value> vals(rng() % (iter % 50 == 0 ? 80 : 8));
    for (Value& v : vals) v = random_column_value(rng);
    Bytes buf = encode_record(vals);
    // Damage: a byte changed, or the record cut short.
    if (iter % 2 == 1 && !buf.empty()) {
      if (rng() % 3 == 0) {
        buf.resize(rng() % buf.size());
      } else {
        buf[rng() % buf.size()] = static_cast<std::uint8_t>(rng());
      }
    }
    std::vector<bool> wanted(rng() % (vals.size() + 2));
    for (std::size_t i = 0; i < wanted.size(); ++i) wanted[i] = rng() % 2;
    const auto want = outcome([&] { return decode_record_columns(buf, 0, wanted); });
    const Value marker = Value::text("untouched");
    std::vector<Value> into(std::max<std::size_t>(wanted.size(), 1), marker);
    std::vector<Value*> slots;
    for (Value& v : into) slots.push_back(&v);
    std::size_t count = 0;
    const auto got = outcome([&] {
      count = decode_record_columns_into(buf, 0, wanted, slots);
      return into;
    });
    ASSERT_EQ(got.first, want.first) << "iter " << iter;
    if (!want.first.empty()) continue;
    ASSERT_EQ(count, want.second.size()) << "iter " << iter;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const Value& v = into[i];
      if (wanted[i] && i < count) {
        const Value& w = want.second[i];
        if (w.is_real() && std::isnan(w.as_real())) continue;
        ASSERT_EQ(v, w) << "iter " << iter << " col " << i;
      } else {
        ASSERT_EQ(v, marker) << "iter " << iter << " col " << i;
      }
    }
  }
}

// Where the single pass finds a column, against the decoders on records
// that are well formed, then damaged byte by byte: whenever a column is
// found, decoding that column of the record gives the value its serial type
// and body decode to (or fail as they fail), and the record's value count;
// a record the encoder wrote with a one-byte header is always found.
TEST(Record, OrdinaryColumnIsWhatTheDecoderReads) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto outcome = [](const std::function<Value()>& f) -> std::pair<std::string, Value> {
    try {
      return {"", f()};
    } catch (const StoreError& e) {
      return {e.detail(), Value()};
    }
  };
  std::size_t found_intact = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    std::vector<Value> vals(rng() % (iter % 50 == 0 ? 80 : 8));
    for (Value& v : vals) v = random_column_value(rng);
    Bytes buf = encode_record(vals);
    const bool intact = iter % 2 == 0;
    if (!intact && !buf.empty()) {
      if (rng() % 3 == 0) {
        buf.resize(rng() % buf.size());
      } else {
        buf[rng() % buf.size()] = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xff : rng());
      }
    }
    const std::size_t index = rng() % (vals.size() + 2);
    const std::optional<RecordColumn> col = ordinary_record_column(buf, 0, index);
    if (intact && !buf.empty() && buf[0] < 0x80) {
      ASSERT_TRUE(col.has_value()) << "iter " << iter;
      ++found_intact;
    }
    if (!col) continue;
    std::vector<bool> wanted(index + 1, false);
    wanted[index] = true;
    std::size_t count = 0;
    const auto want = outcome([&] {
      const std::vector<Value> values = decode_record_columns(buf, 0, wanted);
      count = values.size();
      return index < values.size() ? values[index] : Value();
    });
    const auto got = outcome([&] {
      if (index >= col->count) return Value();
      return decode_cell(col->serial_type, col->body.size(), col->body, 0);
    });
    ASSERT_EQ(got.first, want.first) << "iter " << iter;
    if (!want.first.empty()) continue;
    ASSERT_EQ(col->count, count) << "iter " << iter;
    if (index >= col->count) {
      ASSERT_EQ(col->serial_type, 0) << "iter " << iter;
      ASSERT_TRUE(col->body.empty()) << "iter " << iter;
    }
    if (want.second.is_real() && std::isnan(want.second.as_real())) continue;
    ASSERT_EQ(got.second, want.second) << "iter " << iter;
  }
  EXPECT_GT(found_intact, 1000u);
}
