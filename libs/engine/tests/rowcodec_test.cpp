// Row decoding: round trips, the error texts, and damaged bytes of every
// shape. The reusing decoder is held to the codec's full decoder on every
// input, intact or not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "oxa/engine/error.hpp"
#include "oxa/engine/rowcodec.hpp"
#include "oxa/store/codec.hpp"

namespace {

using oxa::engine::error::EngineError;
using oxa::store::codec::Bytes;
using oxa::store::codec::encode_record;
using oxa::store::codec::Value;
using namespace oxa::engine::rowcodec;

Value I(std::int64_t i) { return Value::integer(i); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value R(double d) { return Value::real(d); }
// Takes a std::string so a caller can pass one built with an explicit length. "\0\xff" with length
// 2 keeps its leading NUL, where a bare literal would end there.
Value B(std::string s) { return Value::blob(std::string_view(s)); }

// The values, or "error: <text>" after checking the error's kind.
struct Outcome {
  // Filled only when the call returned. After an error it stays empty, so two failures compare
  // equal exactly when their texts match.
  std::vector<Value> values;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Runs `f` and folds a return or an EngineError into one comparable value. The checks inside are
// non-fatal, so a wrong kind or prefix fails the test yet still yields an Outcome. Other exception
// types pass straight through.
template <class F>
Outcome outcome(F&& f) {
  try {
    return {f(), ""};
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::Operational);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e.text().rfind("row decode: ", 0), 0u) << e.text();
    return {{}, e.text()};
  }
}

// Compares reals by their bytes, because == calls 0.0 and -0.0 equal and calls a NaN different
// from itself. Other pairs, including a real against a non-real, go through Value's own equality.
bool same_bits(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_real() && b[i].is_real()) {
      const double x = a[i].as_real(), y = b[i].as_real();
      if (std::memcmp(&x, &y, sizeof x) != 0) return false;
    } else if (!(a[i] == b[i])) {
      return false;
    }
  }
  return true;
}

TEST(RowDecode, RoundTrips) {
  // Several values sit at a width boundary: 127 and -128 are the ends of one signed byte, and
  // -32769 is one below the two-byte range.
  const std::vector<std::vector<Value>> rows = {
      {},
      {Value::null()},
      {I(0), I(1), I(-1), I(127), I(-128), I(32767), I(-32769), I(1 << 30),
       I(std::numeric_limits<std::int64_t>::min())},
      {R(0.0), R(-0.0), R(1.5), R(std::numeric_limits<double>::infinity())},
      {T(""), T("plain"), T("naïve ☃ 😀"), T(std::string(200, 'x'))},
      {B(""), B(std::string("\0\xff", 2)), B(std::string(10000, 'b'))},
      {I(42), R(3.25), T("name"), T("other"), B("\x01\x02")},
  };
  // Starts with unrelated values and is carried from row to row, so leftovers would show. The
  // first row is empty, which requires all three to disappear.
  std::vector<Value> reused{T(std::string(300, 'r')), B("old"), I(5)};
  for (const auto& row : rows) {
    const Bytes bytes = encode_record(row);
    EXPECT_TRUE(same_bits(decode_row(bytes), row));
    decode_row_into(bytes, reused);
    EXPECT_TRUE(same_bits(reused, row));
    // Marks columns 1, 3, 5 and so on. A three-value row gets {false, true, false}, so only its
    // middle value comes back and the outer two read as null.
    std::vector<bool> odd(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) odd[i] = i % 2 == 1;
    const std::vector<Value> some = decode_row_columns(bytes, odd);
    ASSERT_EQ(some.size(), row.size());
    for (std::size_t i = 0; i < row.size(); ++i) EXPECT_TRUE(same_bits({some[i]}, {odd[i] ? row[i] : Value::null()}));
    // Flags missing past the mask's end read as not wanted.
    const std::vector<Value> none = decode_row_columns(bytes, {});
    // The result keeps one null per stored value; an empty mask does not mean an empty row.
    EXPECT_EQ(none, std::vector<Value>(row.size()));
  }
}

TEST(RowDecode, OlderRowsHoldFewerValues) {
  // A row written before ALTER TABLE ... ADD COLUMN: two values for three
  // declared columns; the decoder does not invent the third.
  const Bytes old_row = encode_record(std::vector<Value>{I(1), T("a")});
  EXPECT_EQ(decode_row(old_row).size(), 2u);
  EXPECT_EQ(decode_row_columns(old_row, {true, true, true}).size(), 2u);
  // Four old values against a two-value record: the vector has to shrink, not just have its front
  // overwritten.
  std::vector<Value> reused{I(1), I(2), I(3), I(4)};
  decode_row_into(old_row, reused);
  EXPECT_EQ(reused, (std::vector<Value>{I(1), T("a")}));
}

TEST(RowDecode, Messages) {
  // Source for the two truncation cases below. Dropping its last byte cuts the trailing real
  // short, while its first five bytes end inside the body of 300.
  const Bytes good = encode_record(std::vector<Value>{I(300), T("abc"), R(1.0)});
  struct Case {
    Bytes bytes;
    const char* want;
  } cases[] = {
      {{}, "row decode: integrity violation: varint: buffer too short"},
      {{0x80}, "row decode: integrity violation: varint: buffer too short"},
      {{0x05, 0x01}, "row decode: integrity violation: record: header runs past buffer"},
      {Bytes(good.begin(), good.end() - 1), "row decode: integrity violation: record: float body past end"},
      {Bytes(good.begin(), good.begin() + 5), "row decode: integrity violation: record: integer body past end"},
      {{0x02, 0x12}, "row decode: integrity violation: record: text body past end"},
      {{0x02, 0x15, 'a'}, "row decode: integrity violation: record: blob body past end"},
      {{0x02, 0x0e, 0xff}, "row decode: integrity violation: record: text column is not valid UTF-8"},
      {{0x02, 0x12, 0xed, 0xa0, 0x80}, "row decode: integrity violation: record: text column is not valid UTF-8"},
      {{0x02, 0x0a}, "row decode: integrity violation: record: unknown serial type 10"},
      {{0x02, 0x03, 0, 0, 0}, "row decode: integrity violation: record: unknown serial type 3"},
  };
  // Each input goes through all three entry points, which must give the same complete text and not
  // merely fail.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { return decode_row(c.bytes); }).error, c.want);
    std::vector<Value> out;
    EXPECT_EQ(outcome([&] {
                decode_row_into(c.bytes, out);
                return out;
              }).error,
              c.want);
    // Four flags cover the three columns of `good`, so no damaged body escapes by being unwanted.
    EXPECT_EQ(outcome([&] { return decode_row_columns(c.bytes, std::vector<bool>(4, true)); }).error, c.want);
  }
}

Value random_value(std::mt19937_64& rng) {
  // Cases 4 and 5 both land in default, so blobs turn up twice as often as any other kind.
  switch (rng() % 6) {
    case 0: return Value::null();
    // The cast comes before the shift, so the sign is kept. Shifting by 0 to 63 bits spreads the
    // magnitudes; raw 64-bit draws would nearly all be huge.
    case 1: return I(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    // A whole number from -50000 to 49999 times a power of two from -20 to 19, so the result is
    // always finite.
    case 2: return R(std::ldexp(static_cast<double>(rng() % 100000) - 50000, static_cast<int>(rng() % 40) - 20));
    case 3: {
      static const char* pieces[] = {"a", "Z", " ", "é", "☃", "😀", "0", "\t"};
      // Joins whole UTF-8 characters, up to 39 of them, so the text is valid before any damage.
      std::string s;
      for (std::size_t n = rng() % 40; n > 0; --n) s += pieces[rng() % 8];
      return T(s);
    }
    default: {
      Bytes b(rng() % 60);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return Value::blob(std::move(b));
    }
  }
}

// Damages `bytes` in one of several ways a bad disk or a bad writer would.
void damage(Bytes& bytes, std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      // The new length is at most size - 1, so at least one byte goes. The emptiness check also
      // prevents a modulo by zero.
      if (!bytes.empty()) bytes.resize(rng() % bytes.size());
      break;
    case 1:
      // One to four single-bit flips. Positions are drawn independently, so two may hit the same
      // bit and cancel out.
      for (int k = 1 + static_cast<int>(rng() % 4); k > 0 && !bytes.empty(); --k)
        bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 2:
      if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      break;
    case 3:
      // The + 1 allows insertion at the very end and makes this work on an empty record.
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % (bytes.size() + 1)),
                   static_cast<std::uint8_t>(rng()));
      break;
    case 4:
      // A header length or a serial type grown past everything.
      if (!bytes.empty()) bytes[rng() % std::min<std::size_t>(bytes.size(), 4)] = 0xff;
      break;
    default:
      bytes.resize(rng() % 24);
      for (auto& x : bytes) x = static_cast<std::uint8_t>(rng());
      break;
  }
}

TEST(RowDecode, DamagedBytesFailCleanlyAndBothDecodersAgree) {
  // Each run draws a new seed and prints it, so a failing sequence can be replayed by putting that
  // number here.
  const std::uint64_t seed = std::random_device{}();
  std::printf("row decode fuzz seed: %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  // Lives across all iterations, so every decode starts from whatever the last one left, including
  // one that threw midway.
  std::vector<Value> reused;
  int errors = 0;
  for (int iter = 0; iter < 40000; ++iter) {
    std::vector<Value> row(rng() % 9);
    for (auto& v : row) v = random_value(rng);
    Bytes bytes = encode_record(row);
    // True for about seven records in eight. It means damage was attempted, not that the bytes are
    // invalid or even different.
    const bool damaged = rng() % 8 != 0;
    if (damaged) damage(bytes, rng);

    const Outcome full = outcome([&] { return decode_row(bytes); });
    const Outcome into = outcome([&] {
      decode_row_into(bytes, reused);
      return reused;
    });
    // Errors are compared first: on failure both value lists are empty and would match whatever
    // the texts said.
    ASSERT_EQ(full.error, into.error) << "seed " << seed << " iteration " << iter;
    ASSERT_TRUE(same_bits(full.values, into.values)) << "seed " << seed << " iteration " << iter;
    if (!damaged) {
      ASSERT_TRUE(same_bits(full.values, row)) << "seed " << seed << " iteration " << iter;
    }
    errors += full.error.empty() ? 0 : 1;

    // Zero to nine flags against zero to eight values, so the mask may be shorter than the row,
    // equal or longer.
    std::vector<bool> wanted(rng() % 10);
    for (std::size_t i = 0; i < wanted.size(); ++i) wanted[i] = rng() % 2;
    const Outcome some = outcome([&] { return decode_row_columns(bytes, wanted); });
    // When the full decode failed, the masked result is left unchecked, since it may succeed by
    // skipping the bad body.
    if (full.error.empty()) {
      // Fewer bodies examined can only mean fewer failures.
      ASSERT_EQ(some.error, "") << "seed " << seed << " iteration " << iter;
      ASSERT_EQ(some.values.size(), full.values.size());
      for (std::size_t i = 0; i < full.values.size(); ++i) {
        const bool w = i < wanted.size() && wanted[i];
        ASSERT_TRUE(same_bits({some.values[i]}, {w ? full.values[i] : Value::null()}))
            << "seed " << seed << " iteration " << iter << " column " << i;
      }
    }
  }
  // Keeps the test from passing emptily: with roughly 35000 damaged records, well over a thousand
  // should be rejected.
  EXPECT_GT(errors, 1000);
}

}  // namespace
