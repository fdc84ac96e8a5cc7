#include <gtest/gtest.h>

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
