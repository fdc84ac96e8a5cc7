/*
 * Checks that SQL text turns into the expected tokens, payload values and refusal messages. The
 * table tests flatten a token list into one string with dump, so each row holds an input beside
 * its whole output, closing EOF included. Refused inputs are caught as EngineError and compared by
 * kind and message. The last test feeds random text through both ways of reading it and requires
 * equal results, printing its seed so that a failing text can be generated again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oxa/engine/error.hpp"
#include "oxa/engine/lexer.hpp"

namespace {

using oxa::engine::error::EngineError;
using namespace oxa::engine::lexer;

// "KIND:display" per token, space-separated; bracketed names are marked.
std::string dump(const std::vector<Token>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    // The end token has an empty display and comes out as a bare "EOF:". The "[]" mark goes after
    // the text, so [a b] gives "IDENT:a b[]" and stays distinct from a plain name.
    out += std::string(kind_name(t.kind)) + ":" + t.display() + (t.bracketed ? "[]" : "");
  }
  return out;
}

struct LexCase {
  const char* sql;
  const char* tokens;
};

// The longest operator wins from the left: "<=>" splits into "<=" and ">", while "=<" is no
// operator and splits into "=" and "<". A real needs digits on both sides of one point, so "1.5.3"
// ends at 1.5, and there is no exponent form: "1e5" is the integer 1 followed by the name e5.
TEST(Lexer, TokenSequences) {
  const LexCase cases[] = {
      {"", "EOF:"},
      {" \t\r\n -- only a comment", "EOF:"},
      {"SELECT 1 -- x", "KEYWORD:SELECT INTEGER:1 EOF:"},
      {"select Group", "KEYWORD:select IDENT:Group EOF:"},
      {"[a b] [NULL]", "IDENT:a b[] IDENT:NULL[] EOF:"},
      {"9223372036854775807 007", "INTEGER:9223372036854775807 INTEGER:7 EOF:"},
      {"1.5 1.5.3 1e5", "REAL:1.5 REAL:1.5 PUNCT:. INTEGER:3 INTEGER:1 IDENT:e5 EOF:"},
      {"1.50 2.0 1. .5", "REAL:1.5 REAL:2 INTEGER:1 PUNCT:. PUNCT:. INTEGER:5 EOF:"},
      {"'it\\'s' 'it''s'", "STRING:'it\\'s' STRING:'it' STRING:'s' EOF:"},
      {"X'0A' x'' X'0G'", "BLOB:X'0A' BLOB:x'' IDENT:X STRING:'0G' EOF:"},
      {"== <> =< <=> != < > >= <=",
       "OP:= OP:<> OP:= OP:< OP:<= OP:> OP:!= OP:< OP:> OP:>= OP:<= EOF:"},
      {":_a1 ?2 ?", "NAMED_PARAM::_a1 PLACEHOLDER:? INTEGER:2 PLACEHOLDER:? EOF:"},
      {"(),*.;", "PUNCT:( PUNCT:) PUNCT:, PUNCT:* PUNCT:. PUNCT:; EOF:"},
      // U+00A0, U+2003, U+3000 and U+2028 separate tokens like blanks.
      {"a\u00a0b\u2003c\u3000d\u2028e", "IDENT:a IDENT:b IDENT:c IDENT:d IDENT:e EOF:"},
      {"a--b\nc", "IDENT:a IDENT:c EOF:"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(tokenize(c.sql)), c.tokens) << c.sql;
}

TEST(Lexer, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const char32_t space[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2005,
                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Format characters and look-alikes that are not white space.
  const char32_t other[] = {0x180E, 0x200B, 0x200D, 0x2060, 0xFEFF, 0x1C, 0x1F, 0x00AD};
  // Puts the UTF-8 form of one code point between two letters. Three bytes are enough because both
  // lists stay below U+10000.
  auto text = [](char32_t c) {
    std::string s = "a";
    char32_t cp = c;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // U+00A0 gives 0xC0 | 2 and 0x80 | 0x20, the bytes C2 A0.
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // U+3000 gives 0xE0 | 3, then two continuation bytes with no bits set: E3 80 80.
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s + "b";
  };
  for (char32_t c : space) EXPECT_EQ(dump(tokenize(text(c))), "IDENT:a IDENT:b EOF:") << std::hex << static_cast<unsigned>(c);
  // These characters must be refused outright; taking them into the name or dropping them would
  // yield tokens and no error.
  for (char32_t c : other) EXPECT_THROW(tokenize(text(c)), EngineError) << std::hex << static_cast<unsigned>(c);
}

// What text holds depends on the kind: a bracketed name loses its brackets and a parameter its
// colon, but a string keeps its quotes and a keyword the case it was written in.
TEST(Lexer, Payloads) {
  auto t = tokenize("select [my col] 42 2.5 'x' :p");
  EXPECT_EQ(t[0].kind, TokenKind::Keyword);
  EXPECT_EQ(t[0].text, "select");
  EXPECT_EQ(t[1].kind, TokenKind::Ident);
  EXPECT_EQ(t[1].text, "my col");
  EXPECT_EQ(t[2].integer, 42);
  EXPECT_EQ(t[3].real, 2.5);
  EXPECT_EQ(t[4].text, "'x'");
  EXPECT_EQ(t[5].text, "p");
  // Invalid UTF-8 reads as U+FFFD, also inside literals.
  EXPECT_EQ(tokenize("'\xff' [\xfe]")[0].text, "'\uFFFD'");
  EXPECT_EQ(tokenize("'\xff' [\xfe]")[1].text, "\uFFFD");
  // Beyond the double range a real literal reads as infinity.
  auto big = tokenize(std::string(400, '9') + ".5");
  // Four hundred nines lie far above the largest double, about 1.8e308.
  EXPECT_TRUE(std::isinf(big[0].real));
  EXPECT_EQ(big[0].display(), "inf");
}

// The input is a std::string because two rows are built with an explicit length, one of them
// around a NUL byte that would end a C string early.
struct LexError {
  std::string sql;
  std::string message;
};

// An excerpt starts at the refused character and holds at most 20 code points: "#" and the 19
// letters a to s. For "X'" it starts at the quote, since X alone is already a valid name.
TEST(Lexer, Refusals) {
  const LexError cases[] = {
      {"SELECT a + b FROM t", "unexpected token near: \"+ b FROM t\""},
      {"9223372036854775808", "invalid integer literal: \"9223372036854775808\""},
      {"SELECT -1", "unexpected token near: \"-1\""},
      {"'abc", "unexpected token near: \"'abc\""},
      {"X'", "unexpected token near: \"'\""},
      {"a [b", "unexpected token near: \"[b\""},
      {"a []", "unexpected token near: \"[]\""},
      {"!", "unexpected token near: \"!\""},
      {"a :1", "unexpected token near: \":1\""},
      {"a :", "unexpected token near: \":\""},
      {"\"x\"", "unexpected token near: \"\\\"x\\\"\""},
      {"caf\u00e9", "unexpected token near: \"\u00e9\""},
      {"#abcdefghijklmnopqrstuvwxyz0123", "unexpected token near: \"#abcdefghijklmnopqrs\""},
      // Excerpts count code points, not bytes.
      {"%\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "unexpected token near: \"%\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\""},
      // Control and unprintable characters are escaped in the excerpt.
      {std::string("/\t\x01\u200b'", 7), "unexpected token near: \"/\\t\\u{1}\\u{200b}'\""},
      {std::string("&\0", 2), "unexpected token near: \"&\\0\""},
  };
  for (const auto& c : cases) {
    try {
      tokenize(c.sql);
      // Reached when tokenize returns, so an accepted text is reported instead of passing
      // unnoticed.
      ADD_FAILURE() << "accepted: " << c.sql;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::Operational);
      EXPECT_EQ(e.message(), c.message) << c.sql;
    }
  }
}

// No exponent is written at either end of the scale, which matters because the lexer would read
// "1e21" as two tokens.
TEST(Lexer, RealDisplayIsShortestRoundTrip) {
  EXPECT_EQ(real_display(2.0), "2");
  EXPECT_EQ(real_display(1.5), "1.5");
  EXPECT_EQ(real_display(0.1), "0.1");
  EXPECT_EQ(real_display(1e21), "1000000000000000000000");
  EXPECT_EQ(real_display(1.5e-7), "0.00000015");
}

TEST(Lexer, RelexableTextKeepsNamesAndLargeReals) {
  // Names that are not plain non-keyword words keep their brackets; a huge
  // integral real keeps a fraction so that it does not lex as an integer.
  auto t = tokenize("[a b] [select] [plain] plain 10000000000000000000.0 2.0");
  EXPECT_EQ(join_relexable(t, 0), "[a b] [select] plain plain 10000000000000000000.0 2");
  // The joined text must be a fixed point. Texts are compared, not tokens, because 2.0 is written
  // as "2" and comes back as an integer.
  EXPECT_EQ(join_relexable(tokenize(join_relexable(t, 0)), 0), join_relexable(t, 0));
}

}  // namespace

namespace {

TEST(Lexer, AsciiTextsLexAsTheyDoBesideOtherCharacters) {
  // An all-ASCII text is read in place, any other text after decoding; a
  // comment holding a non-ASCII character sends the same text down the
  // other way, which must give the same tokens or the same refusal.
  const std::uint64_t seed = std::random_device{}();
  std::printf("ascii lexing seed: %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const char* pieces[] = {"SELECT", "t", "[a b]", "'it''s'", "'x\\'y'", "x'0A'", "X'", "12", "3.25", "99999999999999999999",
                          "1.", "?", ":p", ":", "(", ")", ",", ".", "*", ";", "<=", "<>", "<", ">=", "!=", "=", "==",
                          "--c\n", "-", "_u", "\t", "\n", " ", "[", "]", "'", "#", "\x01"};
  int refused = 0;
  for (int n = 0; n < 5000; ++n) {
    std::string sql;
    for (std::size_t k = rng() % 12; k > 0; --k) {
      sql += pieces[rng() % std::size(pieces)];
      // Half the pieces are glued to the next one, so "<" and "=" can merge into one operator and
      // "--c" can follow a name directly.
      if (rng() % 2) sql += ' ';
    }
    // The newline ends the comment, which yields no token, so the two token lists can be compared
    // whole.
    std::string wide = "-- \u00e9\n" + sql;
    std::optional<std::vector<oxa::engine::lexer::Token>> a, b;
    std::string ea, eb;
    try {
      a = oxa::engine::lexer::tokenize(sql);
    } catch (const oxa::engine::error::EngineError& e) {
      ea = e.text();
    }
    try {
      b = oxa::engine::lexer::tokenize(wide);
    } catch (const oxa::engine::error::EngineError& e) {
      eb = e.text();
    }
    ASSERT_EQ(a.has_value(), b.has_value()) << sql << " (seed " << seed << ") " << ea << " / " << eb;
    if (a) {
      ASSERT_EQ(*a, *b) << sql << " (seed " << seed << ")";
    } else {
      ++refused;
      // Excerpts start at the refused character, so the added comment does not show in the
      // message.
      ASSERT_EQ(ea, eb) << sql << " (seed " << seed << ")";
    }
  }
  // Makes sure the refusal branch was taken at least once, so that agreement on errors was really
  // tested.
  EXPECT_GT(refused, 0);
}

}  // namespace
