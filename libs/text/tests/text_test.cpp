#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>

#include "oxa/text/text.hpp"

TEST(DebugQuote, EscapesWhatIsNotPrintable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain name", "\"plain name\""},
      {"it's", "\"it's\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t\x01", "\"l1\\nl2\\r\\t\\u{1}\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // letters of any script stand as they are
      {"soft\xc2\xadhyphen", "\"soft\\u{ad}hyphen\""},               // format character
      {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},                          // a separator other than the space
      {"bad\xff", "\"bad\xef\xbf\xbd\""},                            // invalid UTF-8 reads as U+FFFD
      {"del\x7f", "\"del\\u{7f}\""},
  };
  for (const Case& c : cases) EXPECT_EQ(oxa::text::debug_quote(c.in), c.out) << c.in;
  EXPECT_EQ(oxa::text::debug_quote(std::string_view("nul\0", 4)), "\"nul\\0\"");
}

TEST(Text, WhiteSpaceAndRoundTrips) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\x85', U'\xa0', U'\x2028', U'\x3000'}) {
    EXPECT_TRUE(oxa::text::is_white_space(c)) << std::hex << unsigned(c);
  }
  for (char32_t c : {U'a', U'\x200b', U'\xfeff', U'\x1c'}) EXPECT_FALSE(oxa::text::is_white_space(c));
  std::string s;
  for (char32_t c : {U'a', U'\xe9', U'\x65e5', U'\x1f600'}) oxa::text::append_utf8(s, c);
  EXPECT_EQ(oxa::text::decode_lossy(s), (std::vector<char32_t>{U'a', U'\xe9', U'\x65e5', U'\x1f600'}));
}

TEST(Text, TrimAndAsciiCase) {
  const std::pair<const char*, const char*> trims[] = {
      {"  a b \t", "a b"},
      {"\xe3\x80\x80x\xc2\xa0", "x"},   // ideographic and no-break spaces are white space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // a zero-width space is not
      {" \n ", ""},
      {"keep\xff", "keep\xff"},  // nothing trimmed: the bytes stay as they were
  };
  for (const auto& [in, out] : trims) EXPECT_EQ(oxa::text::trim_white_space(in), out) << in;
  EXPECT_EQ(oxa::text::ascii_upper("select \xc3\xa9t\xc3\xa9 a_1"), "SELECT \xc3\xa9T\xc3\xa9 A_1");
  EXPECT_TRUE(oxa::text::iequals_ascii("Sqlite_Master", "SQLITE_MASTER"));
  EXPECT_FALSE(oxa::text::iequals_ascii("\xc3\xa9", "\xc3\x89"));  // only ASCII letters fold
  EXPECT_FALSE(oxa::text::iequals_ascii("ab", "abc"));
  const char32_t cps[] = {U'a', U'\xe9', U'\x1f600'};
  EXPECT_EQ(oxa::text::encode_utf8(cps, cps + 3), "a\xc3\xa9\xf0\x9f\x98\x80");
}

// ------------------------------------------------------------ bytes that are not UTF-8

namespace {

// Every well-formed sequence and every proper prefix of one, packed as
// (bytes << 8 | length): built by encoding each code point, so it shares
// nothing with the decoders.
struct WellFormed {
  std::unordered_set<std::uint64_t> whole, prefixes;
};

const WellFormed& well_formed() {
  static const auto* wf = [] {
    auto* w = new WellFormed;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      std::string e;
      oxa::text::append_utf8(e, c);
      std::uint64_t packed = 0;
      for (std::size_t k = 0; k < e.size(); ++k) {
        packed = packed << 8 | static_cast<unsigned char>(e[k]);
        (k + 1 == e.size() ? w->whole : w->prefixes).insert(packed << 8 | (k + 1));
      }
    }
    return w;
  }();
  return *wf;
}

// The maximal-subpart policy read straight off the table: at each position
// the longest run that is a whole sequence or a prefix of one is taken; a
// whole sequence is copied, a prefix (or a byte that starts nothing) becomes
// one U+FFFD.
std::string reference_replace(std::string_view b) {
  const WellFormed& wf = well_formed();
  std::string out;
  for (std::size_t i = 0; i < b.size();) {
    std::size_t longest = 0;
    bool whole = false;
    std::uint64_t packed = 0;
    for (std::size_t k = 0; k < 4 && i + k < b.size(); ++k) {
      packed = packed << 8 | static_cast<unsigned char>(b[i + k]);
      const std::uint64_t key = packed << 8 | (k + 1);
      if (wf.whole.count(key)) {
        longest = k + 1;
        whole = true;
        break;
      }
      if (!wf.prefixes.count(key)) break;
      longest = k + 1;
    }
    if (whole) {
      out += b.substr(i, longest);
    } else {
      out += "\xef\xbf\xbd";
    }
    i += std::max<std::size_t>(longest, 1);
  }
  return out;
}

}  // namespace

TEST(Utf8Policies, EachPolicyOnTheStandardsExamples) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string per_subpart;        // replace_invalid_utf8
    std::vector<char32_t> per_byte;  // decode_lossy
  } cases[] = {
      {"a\xc3\xa9", "a\xc3\xa9", {U'a', 0xE9}},
      // The Unicode standard's example of maximal subparts (section 3.9).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d",
       {U'a', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, U'b', 0xFFFD, U'c', 0xFFFD, 0xFFFD, U'd'}},
      {"\xe2\x82", fffd, {0xFFFD, 0xFFFD}},                  // cut short: one against two
      {"\xed\xa0\x80", fffd + fffd + fffd, {0xFFFD, 0xFFFD, 0xFFFD}},  // a surrogate
      {"\xc0\xaf", fffd + fffd, {0xFFFD, 0xFFFD}},           // overlong
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // past U+10FFFF
      {"\xf0\x9f\x98", fffd, {0xFFFD, 0xFFFD, 0xFFFD}},
      {"\xff\xfe", fffd + fffd, {0xFFFD, 0xFFFD}},
      {std::string("\0x", 2), std::string("\0x", 2), {0, U'x'}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oxa::text::replace_invalid_utf8(c.in), c.per_subpart) << oxa::text::debug_quote(c.in);
    EXPECT_EQ(oxa::text::decode_lossy(c.in), c.per_byte) << oxa::text::debug_quote(c.in);
    EXPECT_EQ(reference_replace(c.in), c.per_subpart) << oxa::text::debug_quote(c.in);
  }
}

TEST(Utf8Policies, ReplacementAgreesWithTheReferenceOnRandomBytes) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("utf-8 replacement seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  // Pieces that make ill-formed text likely: sequences, their prefixes,
  // continuation bytes, and the lead bytes whose ranges are narrowed.
  const std::string pieces[] = {"a", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\x80", "\xbf", "\xc0", "\xc1",
                                "\xc2", "\xe0", "\xe0\xa0", "\xed", "\xed\x9f", "\xed\xa0", "\xef\xbf", "\xf0",
                                "\xf0\x90", "\xf4", "\xf4\x8f", "\xf4\x90", "\xf5", "\xff", "\x9f", "\xa0"};
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (int k = int(rng() % 8); k >= 0; --k) {
      if (rng() % 4 == 0)
        s += static_cast<char>(rng());
      else
        s += pieces[rng() % std::size(pieces)];
    }
    const std::string got = oxa::text::replace_invalid_utf8(s);
    ASSERT_EQ(got, reference_replace(s)) << "seed " << seed << " input " << oxa::text::debug_quote(s);
    // Its output is well formed and so comes back unchanged.
    ASSERT_EQ(oxa::text::replace_invalid_utf8(got), got);
  }
}

// ------------------------------------------------------------ ASCII case

TEST(AsciiCase, OnlyAsciiLettersChange) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(oxa::text::ascii_upper(c), lower ? static_cast<char>(b - 32) : c) << b;
    EXPECT_EQ(oxa::text::ascii_lower(c), upper ? static_cast<char>(b + 32) : c) << b;
  }
  EXPECT_EQ(oxa::text::ascii_lower("Content-TYPE \xc3\x89t\xc3\xa9"), "content-type \xc3\x89t\xc3\xa9");
}

// ------------------------------------------------------------ decimal numbers

TEST(Decimal, IntegersAtTheirBounds) {
  using I = std::optional<std::int64_t>;
  const std::pair<const char*, I> signed_cases[] = {
      {"0", 0}, {"-0", 0}, {"+7", 7}, {"007", 7}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", {}}, {"-9223372036854775809", {}},
      {"99999999999999999999", {}}, {"", {}}, {"+", {}}, {"-", {}}, {" 1", {}}, {"1 ", {}}, {"1.0", {}},
      {"1e3", {}}, {"--1", {}}, {"0x10", {}}, {"\xd9\xa1", {}},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& [in, want] : signed_cases) EXPECT_EQ(oxa::text::parse_int64(in), want) << in;
  using U = std::optional<std::uint64_t>;
  const std::pair<const char*, U> unsigned_cases[] = {
      {"0", 0}, {"+12", 12}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}},
      {"-1", {}}, {"-0", {}}, {"", {}}, {"+", {}}, {"1_000", {}},
  };
  for (const auto& [in, want] : unsigned_cases) EXPECT_EQ(oxa::text::parse_uint64(in), want) << in;
}

// parse_real agrees with strtod on every text its syntax accepts.
TEST(Decimal, RealsAgainstLibc) {
  std::mt19937_64 rng(7);
  const char* pieces[] = {"0", "1", "9", "00", "123", "4503599627370497", "17976931348623157", "5"};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    if (rng() % 3 == 0) s += (rng() % 2) ? "-" : "+";
    s += pieces[rng() % 8];
    if (rng() % 2) s += std::string(".") + pieces[rng() % 8];
    if (rng() % 2) s += std::string(rng() % 2 ? "e" : "E") + (rng() % 2 ? "-" : "") + std::to_string(rng() % 400);
    auto v = oxa::text::parse_real(s);
    ASSERT_TRUE(v) << s;
    ASSERT_EQ(*v, std::strtod(s.c_str(), nullptr)) << s;
  }
  // Beyond the range, also where the digits and the exponent pull apart,
  // and with exponents far past what a double holds.
  const std::string zeros(200000, '0'), more_zeros(1100000, '0');
  for (const std::string& s : std::vector<std::string>{"1e309", "-1e309", "1e-400", "-1e-400", "0.0000001e-330", "1" + zeros + "e-199990", "1" + zeros + "e-9999999",
        "0." + zeros + "1e200000", "0." + zeros + "1e9999999", "1" + more_zeros + "e-9999999", "0." + more_zeros + "1e9999999", "1e99999999999999999999999", "1e-99999999999999999999999",
        "0e999999", "-0.0e-999999", "4.9406564584124654e-324", "2.4703282292062328e-324", "1.7976931348623158e308",
        "1.7976931348623159e308", ".5", "5.", "00.000e+0"}) {
    const auto v = oxa::text::parse_real(s);
    ASSERT_TRUE(v) << s.substr(0, 40);
    const double want = std::strtod(s.c_str(), nullptr);
    EXPECT_EQ(*v, want) << s.substr(0, 40);
    EXPECT_EQ(std::signbit(*v), std::signbit(want)) << s.substr(0, 40);
  }
  for (const char* bad : {"", "+", "-", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "0x1p3", "nan(1)", "infin", "1,5",
                          "+-1", ".e1"})
    EXPECT_FALSE(oxa::text::parse_real(bad)) << bad;
  EXPECT_TRUE(std::isnan(*oxa::text::parse_real("NaN")));
  EXPECT_TRUE(std::signbit(*oxa::text::parse_real("-nan")));
  EXPECT_EQ(*oxa::text::parse_real("-INF"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(*oxa::text::parse_real("+Infinity"), std::numeric_limits<double>::infinity());
}
