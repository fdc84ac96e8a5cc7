// Rows, truth, comparison of values and the value order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/eval/sort_key.hpp"
#include "oxa/text/text.hpp"

namespace {

using namespace oxa::engine::eval;

// Pins down how values behave once stored: lookup of columns in a row, the truth of a single
// value, comparison by SQL operators, and the total order used for sorting and index keys.
// Comparison and order differ on purpose. The operators convert numeric text to a number and
// answer unknown for NULL, while the order converts nothing and gives NULL a place of its own,
// below everything else. The one-letter helpers here only shorten the case tables. The last test
// leaves fixed tables behind and checks the laws of the order on random values.
Value I(std::int64_t v) { return Value::integer(v); }
Value R(double v) { return Value::real(v); }
Value T(std::string v) { return Value::text(std::move(v)); }
Value B(std::string_view v) { return Value::blob(v); }
// A default-constructed Value is the null value.
const Value N;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const char* show(Truth t) { return t == Truth::True ? "true" : t == Truth::False ? "false" : "unknown"; }

TEST(EvalRow, FromPairsKeepsFirstPositionAndLastValue) {
  // The second a overwrites the value in slot 0 and adds no slot, so the row ends up as a = 3, b =
  // 2. Column order thus follows the first appearance of each name.
  Row r = Row::from_pairs({{"a", I(1)}, {"b", I(2)}, {"a", I(3)}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.pairs()[0], (Row::Pair{"a", I(3)}));
  EXPECT_EQ(r.pairs()[1], (Row::Pair{"b", I(2)}));
}

TEST(EvalRow, NamesAreExactBytes) {
  Row r = Row::from_pairs({{"a", I(1)}});
  // The two lookups report a missing name differently: get returns a null pointer, get_or_null a
  // null value. Only the second result can be used without a check.
  EXPECT_EQ(r.get("A"), nullptr);
  EXPECT_TRUE(r.get_or_null("A").is_null());
  EXPECT_EQ(r.get("a "), nullptr);
  ASSERT_NE(r.get("a"), nullptr);
  EXPECT_EQ(*r.get("a"), I(1));
}

// Wide rows switch to a hash table of positions; lookups, replacement and
// copies must behave exactly as in a narrow row.
TEST(EvalRow, WideRowsLookUpAndReplaceLikeNarrowOnes) {
  Row r;
  for (int i = 0; i < 200; ++i) r.set("c" + std::to_string(i), I(i));
  // c7 is replaced before the copy and c8 after it. The copy must therefore show the new c7 but
  // the old c8, which fails if the two rows share values.
  r.set(std::string("c7"), T("seven"));
  Row copy = r;
  r.set("c8", N);
  ASSERT_EQ(copy.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    const std::string name = "c" + std::to_string(i);
    ASSERT_NE(copy.get(name), nullptr) << name;
    EXPECT_EQ(*copy.get(name), i == 7 ? T("seven") : I(i)) << name;
    EXPECT_EQ(copy.pairs()[i].first, name);
    // Asked of r and not of the copy: replacing c7 and c8 must not have moved a column.
    EXPECT_EQ(*r.position(name), static_cast<std::size_t>(i));
  }
  EXPECT_TRUE(r.get("c8")->is_null());
  EXPECT_EQ(*copy.get("c8"), I(8));
  EXPECT_EQ(r.get("c200"), nullptr);
  EXPECT_EQ(r.get(""), nullptr);
}

TEST(EvalTruth, OfEachValue) {
  // False are zero of either sign, empty text and empty blob. Content is not read as a number or
  // word, so '0' and 'false' are true, and so is a blob holding one zero byte.
  struct Case {
    Value v;
    Truth want;
  } cases[] = {
      {N, Truth::Unknown},    {I(0), Truth::False},      {I(-1), Truth::True},   {R(0.0), Truth::False},
      {R(-0.0), Truth::False}, {R(kNaN), Truth::True},   {R(1e-300), Truth::True}, {T(""), Truth::False},
      {T("0"), Truth::True},  {T("false"), Truth::True}, {T("abc"), Truth::True}, {B(""), Truth::False},
      {B(std::string_view("\0", 1)), Truth::True},
  };
  // One side is wrapped in std::string so that the characters are compared; two char pointers
  // would be compared by address.
  for (const auto& c : cases) EXPECT_EQ(show(truth_of(c.v)), std::string(show(c.want)));
}

TEST(EvalCompare, TextNumberConversionAndClassOrder) {
  // The number decides how the text is read. Against integer 10 the text must be a whole integer:
  // '010' converts, '10.0' does not and stays text, and since numbers rank below text, 10 < '10.0'
  // is true. Against a real the exponent and fraction forms convert too, so 1.0 equals '1e0'. Two
  // texts are compared by bytes, and integers meet reals without rounding: 9007199254740993 stays
  // above 9007199254740992.0. An operator that is not matched exactly, such as one with a trailing
  // space, gives unknown.
  struct Case {
    const char* op;
    Value l, r;
    Truth want;
  } cases[] = {
      {"=", I(10), T("10"), Truth::True},
      {"=", I(10), T("+10"), Truth::True},
      {"=", I(10), T("010"), Truth::True},
      {"=", I(10), T(" 10"), Truth::False},
      {"=", I(10), T("10.0"), Truth::False},
      {"<", I(10), T("10.0"), Truth::True},
      {"=", T("10"), I(10), Truth::True},
      {">", T("10.0"), I(10), Truth::True},
      {"=", R(1.0), T("1"), Truth::True},
      {"=", R(1.5), T("1.5"), Truth::True},
      {"=", T("1.5"), R(1.5), Truth::True},
      {"=", R(1.0), T("1e0"), Truth::True},
      {"=", R(100.0), T("1E+2"), Truth::True},
      {"=", R(0.5), T(".5"), Truth::True},
      {"=", R(5.0), T("5."), Truth::True},
      {"=", R(kInf), T("-INFINITY"), Truth::False},
      {"=", R(-kInf), T("-Infinity"), Truth::True},
      {"<", R(1e308), T("1e400"), Truth::True},
      {"=", R(0.0), T("1e-400"), Truth::True},
      {"<", R(2.5), T("abc"), Truth::True},
      {"<", R(2.5), T("1e"), Truth::True},
      {"<", R(2.5), T("."), Truth::True},
      {"<", R(2.5), T("0x10"), Truth::True},
      {"<", R(1.0), T("nan(1)"), Truth::True},
      {"=", T("10"), T("10.0"), Truth::False},
      {"<", T("abc"), T("abd"), Truth::True},
      {"<", T("ab"), T("abc"), Truth::True},
      {"<", I(3), B(std::string_view("\0", 1)), Truth::True},
      {"<", T("zzz"), B(std::string_view("\0", 1)), Truth::True},
      {"=", B("\x01\x02"), B("\x01\x02"), Truth::True},
      {"=", N, N, Truth::Unknown},
      {"=", I(1), N, Truth::Unknown},
      {"IS", I(1), I(1), Truth::Unknown},
      {"= ", I(1), I(1), Truth::Unknown},
      {"==", I(1), R(1.0), Truth::True},
      {"<>", I(1), R(1.0), Truth::False},
      {"!=", I(9007199254740993), R(9007199254740992.0), Truth::True},
      {">", I(9007199254740993), R(9007199254740992.0), Truth::True},
      {"<", I(std::numeric_limits<std::int64_t>::max()), R(9223372036854775808.0), Truth::True},
      {"=", I(std::numeric_limits<std::int64_t>::min()), R(-9223372036854775808.0), Truth::True},
      {"=", I(9), T("9223372036854775808"), Truth::False},  // beyond int64: stays text
      {"=", I(std::numeric_limits<std::int64_t>::min()), T("-9223372036854775808"), Truth::True},
      {">=", I(3), T("+"), Truth::False},
      {"<=", I(3), T(""), Truth::True},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(sql_compare(c.op, c.l, c.r)), std::string(show(c.want)))
        << c.op << " " << ::testing::PrintToString(c.l.storage().index()) << " #" << (&c - cases);
}

// NaN has one place: equivalent to every NaN, below every other number,
// above NULL. The comparison operators follow the same order.
TEST(EvalCompare, NaNSitsBelowEveryNumber) {
  // The text nan converts when it meets a real, so it equals NaN. The letter a does not convert
  // and ranks above NaN merely because text ranks above numbers. NULL still makes the result
  // unknown.
  struct Case {
    const char* op;
    Value l, r;
    Truth want;
  } cases[] = {
      {"=", R(kNaN), R(kNaN), Truth::True},   {"=", R(kNaN), I(5), Truth::False},
      {"<", R(kNaN), I(5), Truth::True},      {"<", R(kNaN), R(-kInf), Truth::True},
      {">", I(std::numeric_limits<std::int64_t>::min()), R(kNaN), Truth::True},
      {"<", R(kNaN), T("a"), Truth::True},    {"=", R(kNaN), T("nan"), Truth::True},
      {"=", R(1.0), T("nan"), Truth::False},  {"=", R(kNaN), N, Truth::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(sql_compare(c.op, c.l, c.r)), std::string(show(c.want))) << "#" << (&c - cases);
}

TEST(EvalCompare, StrictParses) {
  // The whole text must be used up, so blanks, fractions and exponents are refused, while a sign
  // and leading zeros are allowed. A value one beyond either end of int64 is refused and not
  // clamped.
  const std::pair<const char*, std::optional<std::int64_t>> ints[] = {
      {"0", 0}, {"+7", 7}, {"-7", -7}, {"007", 7}, {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt},
      {"--1", std::nullopt}, {"0x1", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [s, want] : ints) EXPECT_EQ(oxa::text::parse_int64(s), want) << s;
  // Unlike integers, reals out of range are accepted: 1e400 becomes infinity and 1e-400 becomes 0.
  // Exponents need at least one digit, the mantissa needs one on either side of the point, and
  // hexadecimal forms and suffixes are refused.
  const std::pair<const char*, std::optional<double>> reals[] = {
      {"1", 1.0}, {"-1.5", -1.5}, {"+.5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0}, {"1E-2", 0.01}, {"2e+1", 20.0},
      {"inf", kInf}, {"-Infinity", -kInf}, {"+INF", kInf}, {"0.1", 0.1}, {"1e400", kInf}, {"-1e400", -kInf},
      {"4.9406564584124654e-324", 4.9406564584124654e-324}, {"1e-400", 0.0},
      {"", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1..2", std::nullopt}, {"0x1p3", std::nullopt},
      {"nan(1)", std::nullopt}, {"infinit", std::nullopt}, {"1f", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const auto& [s, want] : reals) EXPECT_EQ(oxa::text::parse_real(s), want) << s;
  // NaN is unequal to itself, so these inputs cannot sit in the table above and need isnan.
  for (const char* s : {"nan", "-NaN", "+nAn"}) EXPECT_TRUE(std::isnan(oxa::text::parse_real(s).value())) << s;
}

TEST(EvalCompare, NumericText) {
  EXPECT_EQ(numeric_text(I(-42)), "-42");
  EXPECT_EQ(numeric_text(I(0)), "0");
  EXPECT_EQ(numeric_text(I(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // Reals keep a fraction, so 2.0 and the integer 2 have different texts. That matters wherever a
  // number is turned into text before a comparison.
  EXPECT_EQ(numeric_text(R(2.0)), "2.0");
  EXPECT_EQ(numeric_text(R(-0.0)), "-0.0");
  // Anything that is not a number gives an empty string, even text made of digits.
  EXPECT_EQ(numeric_text(T("5")), "");
  EXPECT_EQ(numeric_text(N), "");
}

TEST(EvalOrder, ClassesAndDirections) {
  std::vector<Value> vs = {B("a"), T("a"), N, I(1)};
  // The direction is stored in each key, so both lists are sorted with the same a < b. From NULL
  // upwards the classes are 0 for null, 1 for numbers, 2 for text and 3 for blobs; descending keys
  // reverse this and put NULL last.
  std::vector<DirectedKey> asc, desc;
  for (const auto& v : vs) {
    asc.push_back(sort_value(v, false));
    desc.push_back(sort_value(v, true));
  }
  std::stable_sort(asc.begin(), asc.end(), [](auto& a, auto& b) { return a < b; });
  std::stable_sort(desc.begin(), desc.end(), [](auto& a, auto& b) { return a < b; });
  const ValueClass want_asc[] = {0, 1, 2, 3}, want_desc[] = {3, 2, 1, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(asc[i].value_class, want_asc[i]);
    EXPECT_EQ(desc[i].value_class, want_desc[i]);
  }
}

TEST(EvalOrder, WithinClasses) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The cases around 2^53 and 2^63 fail if an integer is first converted to double:
  // 9007199254740993 would round to 9007199254740992.0 and look equal. -9223372036854777856.0 is
  // the next double below -2^63, so the smallest integer must come out greater. Bytes are compared
  // as unsigned, which puts 0xc3 above z and 0xff above 0x7f.
  struct Case {
    Value a, b;
    int want;  // -1 less, 0 equivalent, 1 greater
  } cases[] = {
      {I(1), R(1.0), 0},
      {I(3), R(3.5), -1},
      {R(3.5), I(4), -1},
      {I(kMax), R(9223372036854775808.0), -1},
      {I(kMin), R(-9223372036854775808.0), 0},
      {I(kMin), R(-9223372036854777856.0), 1},
      {I(kMax), R(kInf), -1},
      {I(kMin), R(-kInf), 1},
      {I(-1), R(-0.5), -1},
      {I(0), R(-0.5), 1},
      {I(0), R(-0.0), 0},
      {R(-0.0), R(0.0), 0},
      {I(9007199254740993), R(9007199254740992.0), 1},
      {R(kNaN), R(kNaN), 0},
      {R(kNaN), R(-kNaN), 0},
      {R(kNaN), R(-kInf), -1},
      {R(kNaN), I(kMin), -1},
      {I(kMin), R(kNaN), 1},
      {N, R(kNaN), -1},
      {T("B"), T("a"), -1},
      {T("ab"), T("abc"), -1},
      {T("z"), T("\xc3\xa9"), -1},
      {B(""), B(std::string_view("\0", 1)), -1},
      {B(std::string_view("\0", 1)), B("\x01"), -1},
      {B("\xff"), B("\x7f\xff"), 1},
  };
  for (const auto& c : cases) {
    const int i = static_cast<int>(&c - cases);
    const auto o = order_key(c.a) <=> order_key(c.b);
    EXPECT_EQ((o < 0) ? -1 : (o > 0) ? 1 : 0, c.want) << "#" << i;
    // The direct comparison builds no keys and must agree with them, or code using one and code
    // using the other would order the same values differently.
    const auto direct = compare_order(c.a, c.b);
    EXPECT_EQ((direct < 0) ? -1 : (direct > 0) ? 1 : 0, c.want) << "#" << i;
    // Swapping the sides must flip the sign, which also runs each mixed pair with integer and real
    // exchanged.
    const auto mirrored = order_key(c.b) <=> order_key(c.a);
    EXPECT_EQ((mirrored < 0) ? -1 : (mirrored > 0) ? 1 : 0, -c.want) << "#" << i;
  }
}

// The ordered index keys its buckets by the ordering key: NaNs share one
// bucket of their own, and sorting rows that hold NaNs keeps every row.
TEST(EvalOrder, NaNBucketsAndSorts) {
  std::map<OrderingKey, std::vector<int>> buckets;
  const Value vs[] = {R(kNaN), I(5), R(-kNaN), R(5.0), R(-kInf), N, R(kNaN), I(-3), T("x")};
  for (int i = 0; i < static_cast<int>(std::size(vs)); ++i) buckets[order_key(vs[i])].push_back(i);
  std::vector<std::vector<int>> got;
  for (const auto& [k, rows] : buckets) got.push_back(rows);
  // The numbers are positions in vs, listed by ascending key: NULL, the three NaNs, minus
  // infinity, -3, then 5 together with 5.0, and last the text. Rows in a bucket keep the order in
  // which they were added.
  const std::vector<std::vector<int>> want = {{5}, {0, 2, 6}, {4}, {7}, {1, 3}, {8}};
  EXPECT_EQ(got, want);

  std::vector<std::pair<DirectedKey, int>> rows;
  for (int i = 0; i < 300; ++i) {
    // Every third row is NaN, so 100 of the 300 are; the others mix integers from 0 to 6 with
    // reals from 0.0 to 2.0, which gives many ties.
    const Value v = i % 3 == 0 ? R(kNaN) : i % 3 == 1 ? I(i % 7) : R((i % 5) * 0.5);
    rows.emplace_back(sort_value(v, i % 2 == 0), i);
  }
  // The flag was set for every other row above. All keys must point the same way before sorting,
  // as keys of mixed direction have no common order.
  for (auto& r : rows) r.first.descending = false;
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(rows.size(), 300u);
  // NaN ranks below the other numbers, so the 100 NaN rows come first, and their original numbers
  // are 0, 3, 6 and so on.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(rows[i].first.key.kind(), SortKey::Kind::Float) << i;
    EXPECT_TRUE(std::isnan(rows[i].first.key.as_float())) << i;
    EXPECT_EQ(rows[i].second, 3 * i);  // stable among equals
  }
  for (int i = 101; i < 300; ++i) EXPECT_FALSE(rows[i].first < rows[i - 1].first) << i;
}

TEST(EvalOrder, SortKeyEquality) {
  EXPECT_EQ(SortKey::null(), SortKey::null());
  // Equality is stricter than the order: 1 and 1.0 are equivalent when sorted and share a map
  // bucket, but == keeps them apart because their kinds differ. Do not replace one test by the
  // other.
  EXPECT_NE(SortKey::of_int(1), SortKey::of_float(1.0));
  EXPECT_EQ(SortKey::of_float(-0.0), SortKey::of_float(0.0));
  EXPECT_EQ(SortKey::of_float(kNaN), SortKey::of_float(kNaN));
  EXPECT_NE(SortKey::of_float(kNaN), SortKey::of_float(0.0));
  // The same byte as text and as blob gives different keys, in line with their separate classes.
  EXPECT_NE(SortKey::of_text("a"), SortKey::of_blob(Bytes{'a'}));
  EXPECT_EQ(SortKey::of_blob(Bytes{1, 2}), SortKey::of_blob(Bytes{1, 2}));
  EXPECT_NE(order_key(N), order_key(R(kNaN)));
}

// Random mixes of numbers (with NaNs, zeros of both signs, large integers
// and their nearby reals), texts and blobs: the order must be a strict weak
// order, which is what std::map and std::stable_sort rely on.
TEST(EvalOrder, RandomMixIsAStrictWeakOrder) {
  // The seed is new on each run and is printed, so a failing run can be repeated by putting that
  // number here.
  const unsigned seed = std::random_device{}();
  std::printf("EvalOrder.RandomMixIsAStrictWeakOrder seed %u\n", seed);
  std::mt19937_64 rng(seed);
  auto pick = [&]() -> Value {
    // From 2^53 on, doubles are 2 apart. Case 4 yields integers from 2^53 - 2 to 2^53 + 2 and case
    // 5 the doubles 2^53 - 2, 2^53 and 2^53 + 2, so odd integers fall between two reals and even
    // ones tie with them.
    const std::int64_t big = static_cast<std::int64_t>(1) << 53;
    switch (rng() % 10) {
      case 0: return N;
      case 1: return R(kNaN);
      // The cast comes before the subtraction; in the unsigned type of rng() a result below zero
      // would wrap around to a huge number.
      case 2: return I(static_cast<std::int64_t>(rng() % 7) - 3);
      case 3: return R(static_cast<double>(static_cast<int>(rng() % 13) - 6) / 2.0);
      case 4: return I(big + static_cast<std::int64_t>(rng() % 5) - 2);
      case 5: return R(static_cast<double>(big) + static_cast<double>(rng() % 3) * 2.0 - 2.0);
      case 6: return R(rng() % 2 ? -0.0 : 0.0);
      case 7: return I(rng() % 2 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min());
      case 8: return T(std::string(rng() % 3, static_cast<char>('a' + rng() % 2)));
      default: return B(std::string(rng() % 3, static_cast<char>(rng() % 2)));
    }
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<OrderingKey> keys;
    for (int i = 0; i < 40; ++i) keys.push_back(order_key(pick()));
    // Two keys are equivalent when neither is less. This is the notion std::map uses for equal
    // keys, so == is not used here.
    auto equiv = [](const OrderingKey& x, const OrderingKey& y) { return !(x < y) && !(y < x); };
    for (const auto& a : keys) {
      if (a < a) ADD_FAILURE() << "irreflexivity";
      for (const auto& b : keys) {
        if ((a < b) != (b > a) || (a < b && b < a)) ADD_FAILURE() << "asymmetry";
        // Visits all 40 * 40 * 40 = 64000 triples of a round. Failures are added by hand so that
        // only a broken law reports anything.
        for (const auto& c : keys) {
          if (a < b && b < c && !(a < c)) ADD_FAILURE() << "transitivity";
          // This law is the one that breaks when integers are compared with reals by rounding:
          // 2^53 and 2^53 + 1 would both tie with the same double and yet differ from each other.
          if (equiv(a, b) && equiv(b, c) && !equiv(a, c)) ADD_FAILURE() << "transitive equivalence";
        }
      }
    }
    std::map<OrderingKey, int> buckets;
    for (const auto& k : keys) buckets[k]++;
    int total = 0;
    for (const auto& [k, n] : buckets) total += n;
    EXPECT_EQ(total, 40);
    // The failures above do not end the test, so it stops here after the first bad round instead
    // of repeating the messages for up to 200 rounds.
    if (HasFailure()) {
      std::printf("failed in round %d\n", round);
      return;
    }
  }
}

}  // namespace
