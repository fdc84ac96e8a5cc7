/*
 * Splits SQL text into tokens and writes tokens back as text that can be lexed again. tokenize
 * picks a view of the input, raw bytes when it is all ASCII and decoded code points otherwise, and
 * one template scanner runs over either. The scanner tests token shapes in a fixed order, the
 * first match consumes its characters, and a position that fits none raises an EngineError quoting
 * the text there. In the other direction join_relexable asks each token for its text, restoring
 * brackets and number forms where a plain print would read differently. No state is kept between
 * calls.
 */
#include "oxa/engine/lexer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "oxa/text/text.hpp"
#include "oxa/engine/error.hpp"

namespace oxa::engine::lexer {

using error::EngineError;

namespace {

// Entries are upper case because words are folded to upper case before the lookup. The array size
// must follow the list, and a word longer than AUTOINCREMENT also needs a larger kLongest in
// is_keyword_any_case.
constexpr std::array<std::string_view, 55> kKeywords = {
    "SELECT", "INSERT",  "UPDATE",   "DELETE",   "FROM",   "WHERE",    "AND",     "OR",      "NOT",
    "IS",     "NULL",    "IN",       "LIKE",     "LIMIT",  "INTO",     "VALUES",  "SET",     "ON",
    "CONFLICT", "DO",    "NOTHING",  "EXCLUDED", "CREATE", "TABLE",    "IF",      "EXISTS",  "INDEX",
    "ALTER",  "ADD",     "COLUMN",   "PRAGMA",   "BEGIN",  "COMMIT",   "ROLLBACK", "INTEGER", "TEXT",
    "REAL",   "BLOB",    "PRIMARY",  "KEY",      "AUTOINCREMENT", "UNIQUE", "DEFAULT", "ORDER", "BY",
    "ASC",    "DESC",    "COUNT",    "SUM",      "MIN",    "MAX",      "IGNORE",  "REPLACE", "TRUE",
    "FALSE"};

bool is_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// ASCII only: an accented letter does not start or continue a word, so such a name has to be
// written in brackets.
bool is_word_char(char32_t c) { return is_letter(c) || is_digit(c) || c == U'_'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }

[[noreturn]] void fail_near(const std::vector<char32_t>& chars, std::size_t pos) {
  throw EngineError::operational("unexpected token near: " + oxa::text::debug_quote(remainder(chars, pos)));
}

}  // namespace

const char* kind_name(TokenKind kind) noexcept {
  switch (kind) {
    case TokenKind::Keyword: return "KEYWORD";
    case TokenKind::Ident: return "IDENT";
    case TokenKind::Integer: return "INTEGER";
    case TokenKind::Real: return "REAL";
    case TokenKind::Str: return "STRING";
    case TokenKind::Blob: return "BLOB";
    case TokenKind::Placeholder: return "PLACEHOLDER";
    case TokenKind::NamedParam: return "NAMED_PARAM";
    case TokenKind::Op: return "OP";
    case TokenKind::Punct: return "PUNCT";
    case TokenKind::Eof: return "EOF";
  }
  return "EOF";
}

// Expects upper case; "select" is not found. Length and first letter are compared first to skip
// most entries cheaply.
bool is_keyword(std::string_view upper_word) noexcept {
  if (upper_word.empty()) return false;
  for (auto k : kKeywords)
    if (k.size() == upper_word.size() && k[0] == upper_word[0] && k == upper_word) return true;
  return false;
}

namespace {

// is_keyword of the ASCII upper case of `word`, without allocating.
bool is_keyword_any_case(std::string_view word) noexcept {
  constexpr std::size_t kLongest = 13;  // AUTOINCREMENT
  // Longer words cannot be keywords, and this check also keeps the loop below inside buf. A
  // 13-letter word fills it exactly, as no terminator is stored.
  if (word.size() > kLongest) return false;
  char buf[kLongest];
  for (std::size_t i = 0; i < word.size(); ++i) buf[i] = oxa::text::ascii_upper(word[i]);
  return is_keyword(std::string_view(buf, word.size()));
}

}  // namespace

std::string real_display(double x) {
  // Infinity and NaN go first because their text has no exponent for the code below to split at.
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (std::isnan(x)) return "NaN";
  // The shortest round-trip digits come from the scientific form; they are
  // then written positionally, padded with zeros where needed.
  char buf[64];
  // The shortest form of a double is at most 24 characters, as in -2.2250738585072014e-308, so buf
  // has room to spare.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits += ch;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars accepts a minus but not a plus. Left in place, the sign in e+03 would stop the
  // parse and exp would stay 0.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // 1234.5 arrives as 1.2345e+03: the digits are 12345, exp is 3 and point is 4, so the last
  // branch writes 1234, the point and 5.
  const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  // 0.00125 is 1.25e-03, so point is -2 and two zeros go between "0." and 125.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // 1e21 has the single digit 1 and point 22, so 21 zeros follow it. Zero itself has point 1 and
    // one digit, and prints as 0.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

// String and blob tokens keep their quotes in text, so the default branch returns them as written.
// A named parameter is stored without its colon, which is put back here.
std::string Token::display() const {
  switch (kind) {
    case TokenKind::Integer: return std::to_string(integer);
    case TokenKind::Real: return real_display(real);
    case TokenKind::Placeholder: return "?";
    case TokenKind::NamedParam: return ":" + text;
    case TokenKind::Eof: return "";
    default: return text;
  }
}

// Brackets are added when the bare name would not come back as one identifier: order is a keyword,
// 2nd starts with a digit, and "a b" has a space. Bytes of non-ASCII letters are not word
// characters, so those names are bracketed too.
std::string relexable_name(std::string_view name) {
  bool plain = !name.empty() && (is_letter(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char ch : name)
    if (!is_word_char(static_cast<unsigned char>(ch))) plain = false;
  std::string out;
  if (plain && !is_keyword_any_case(name)) return out.assign(name);
  out.reserve(name.size() + 2);
  out += '[';
  out += name;
  out += ']';
  return out;
}

std::string Token::relexable_text() const {
  if (kind == TokenKind::Ident) return bracketed ? relexable_name(text) : text;
  if (kind == TokenKind::Real) {
    // 1e19 prints as 1 and nineteen zeros, which the integer branch of the scanner would refuse;
    // with ".0" it is read as a real. The bound is 2 to the 63rd, the first value past the 64-bit
    // signed range.
    std::string s = real_display(real);
    // Integral reals print without a fraction; a digit run beyond the integer
    // range would not lex again.
    if (std::isfinite(real) && s.find('.') == std::string::npos && std::fabs(real) >= 9223372036854775808.0)
      s += ".0";
    return s;
  }
  return display();
}

std::string join_relexable(const std::vector<Token>& tokens, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < tokens.size() && tokens[i].kind != TokenKind::Eof; ++i) {
    // The space keeps neighbours apart, so that < followed by = is not read back as <=. The
    // original spacing and comments are not restored: a.b becomes a . b.
    if (i != from) out += ' ';
    out += tokens[i].relexable_text();
  }
  return out;
}

std::string remainder(const std::vector<char32_t>& chars, std::size_t pos) {
  if (pos > chars.size()) pos = chars.size();
  // At most 20 code points are quoted, and a position past the end gives an empty string.
  std::size_t end = std::min(chars.size(), pos + 20);
  return oxa::text::encode_utf8(chars.data() + pos, chars.data() + end);
}

namespace {

// The code points of an all-ASCII text are its bytes: read them in place
// instead of decoding the text into a copy first. Views the text, which
// must outlive it; used by one call on one thread.
struct AsciiChars {
  std::string_view text;
  std::size_t size() const { return text.size(); }
  char32_t operator[](std::size_t i) const { return static_cast<unsigned char>(text[i]); }
};

// Lets the scanner ask either view for code points. The decoded view hands back its own vector;
// the ASCII view builds one only on request, which in practice means for an error message.
const std::vector<char32_t>& decoded(const std::vector<char32_t>& cs, std::string_view) { return cs; }
std::vector<char32_t> decoded(const AsciiChars&, std::string_view input) { return oxa::text::decode_lossy(input); }

// ascii must be true exactly when cs is an AsciiChars, because slice then cuts the input by byte
// position.
template <class Chars>
std::vector<Token> tokenize_chars(std::string_view input, const Chars& cs, bool ascii) {
  const std::size_t n = cs.size();
  std::vector<Token> out;
  out.reserve(n / 4 + 2);
  std::size_t i = 0;
  // In an all-ASCII text code-point positions are byte positions, so slices
  // are plain copies of the input.
  auto slice = [&](std::size_t b, std::size_t e) {
    if (ascii) return std::string(input.substr(b, e - b));
    const auto& all = decoded(cs, input);
    return oxa::text::encode_utf8(all.data() + b, all.data() + e);
  };
  // Always throws, so the checks below can call it without a return and the code after them may
  // assume a closed token.
  auto fail_near = [&](std::size_t pos) { lexer::fail_near(decoded(cs, input), pos); };
  while (i < n) {
    const char32_t c = cs[i];
    const char32_t next = i + 1 < n ? cs[i + 1] : 0;
    const bool has_next = i + 1 < n;
    if (oxa::text::is_white_space(c)) {
      ++i;
      continue;
    }
    // Skips up to the newline, which the white space branch then takes. A single minus matches no
    // branch and ends at fail_near.
    if (c == U'-' && has_next && next == U'-') {
      while (i < n && cs[i] != U'\n') ++i;
      continue;
    }
    // The point is taken here before digits are looked at, so .5 becomes a point and the integer
    // 5.
    if (c == U'(' || c == U')' || c == U'*' || c == U',' || c == U'.' || c == U';') {
      out.push_back(Token::punct(static_cast<char>(c)));
      ++i;
      continue;
    }
    if (c == U'?') {
      out.push_back(Token::placeholder());
      ++i;
      continue;
    }
    if (c == U'!' && has_next && next == U'=') {
      out.push_back(Token::op("!="));
      i += 2;
      continue;
    }
    if (c == U'<') {
      if (has_next && (next == U'=' || next == U'>')) {
        out.push_back(Token::op(next == U'=' ? "<=" : "<>"));
        i += 2;
      } else {
        out.push_back(Token::op("<"));
        ++i;
      }
      continue;
    }
    if (c == U'>') {
      if (has_next && next == U'=') {
        out.push_back(Token::op(">="));
        i += 2;
      } else {
        out.push_back(Token::op(">"));
        ++i;
      }
      continue;
    }
    if (c == U'=') {
      out.push_back(Token::op("="));
      // Both = and == give the same "=" token, so a parser sees one equality operator.
      i += (has_next && next == U'=') ? 2 : 1;
      continue;
    }
    if (c == U':' && has_next && (is_letter(next) || next == U'_')) {
      std::size_t j = i + 1;
      while (j < n && is_word_char(cs[j])) ++j;
      out.push_back(Token::named_param(slice(i + 1, j)));
      i = j;
      continue;
    }
    if (is_digit(c)) {
      std::size_t j = i;
      while (j < n && is_digit(cs[j])) ++j;
      // A real needs a digit on each side of the point. 1. is the integer 1 and a point, and 1.2.3
      // is the real 1.2, a point and the integer 3. There is no exponent form: 1e5 gives the
      // integer 1 and the word e5.
      if (j + 1 < n && cs[j] == U'.' && is_digit(cs[j + 1])) {
        std::size_t k = j + 1;
        while (k < n && is_digit(cs[k])) ++k;
        // Digits around one point: always a number; beyond the range it is
        // infinity, below it zero.
        out.push_back(Token::real_token(*oxa::text::parse_real(slice(i, k))));
        i = k;
        continue;
      }
      const std::string digits = slice(i, j);
      const auto v = oxa::text::parse_int64(digits);
      // A run of digits past the 64-bit signed range, such as 9223372036854775808, is an error and
      // does not turn into a real.
      if (!v) throw EngineError::operational("invalid integer literal: " + oxa::text::debug_quote(digits));
      out.push_back(Token::integer_token(*v));
      i = j;
      continue;
    }
    if (c == U'\'') {
      std::size_t j = i + 1;
      while (j < n && cs[j] != U'\'') j += (cs[j] == U'\\') ? 2 : 1;
      // A backslash takes the next character with it, so 'it\'s' is one token. That double step
      // can carry j one past n, which is why the test is >= and not ==.
      if (j >= n) fail_near(i);
      out.push_back(Token::str(slice(i, j + 1)));
      i = j + 1;
      continue;
    }
    if ((c == U'X' || c == U'x') && has_next && next == U'\'' && i + 2 < n) {
      std::size_t j = i + 2;
      while (j < n && is_hex(cs[j])) ++j;
      // X'' passes as an empty blob, and the number of digits is not checked here. x'1G' stops at
      // the G and is read as the word x and then the string '1G'.
      if (j < n && cs[j] == U'\'') {
        out.push_back(Token::blob(slice(i, j + 1)));
        i = j + 1;
        continue;
      }
      // Not a blob: fall through and read the X as a word.
    }
    if (c == U'[') {
      std::size_t j = i + 1;
      while (j < n && cs[j] != U']') ++j;
      // Both a missing ] and an empty [] are refused, with the message starting at the opening
      // bracket.
      if (j >= n || j == i + 1) fail_near(i);
      // The flag records that brackets were used, so [order] stays an identifier without a keyword
      // check and relexable_text knows to test whether it needs them again.
      out.push_back(Token::ident(slice(i + 1, j), true));
      i = j + 1;
      continue;
    }
    if (is_letter(c) || c == U'_') {
      std::size_t j = i;
      while (j < n && is_word_char(cs[j])) ++j;
      std::string word = slice(i, j);
      if (is_keyword_any_case(word)) {
        out.push_back(Token::keyword(std::move(word)));
      } else {
        out.push_back(Token::ident(std::move(word)));
      }
      i = j;
      continue;
    }
    fail_near(i);
  }
  // Every list ends with this token, even for empty input, so a reader can look ahead to it
  // without checking the size.
  out.push_back(Token::eof());
  return out;
}

}  // namespace

std::vector<Token> tokenize(std::string_view input) {
  bool ascii = true;
  for (unsigned char ch : input) ascii &= ch < 0x80;
  // Tokens own copies of their text, so neither the view nor the decoded vector has to outlive
  // this call.
  if (ascii) return tokenize_chars(input, AsciiChars{input}, true);
  return tokenize_chars(input, oxa::text::decode_lossy(input), false);
}

}  // namespace oxa::engine::lexer
