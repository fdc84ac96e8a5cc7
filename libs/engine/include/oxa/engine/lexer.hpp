// The SQL lexer: one left-to-right pass from text to tokens. Positions,
// lengths and message excerpts count Unicode code points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::engine::lexer {

enum class TokenKind : std::uint8_t {
  Keyword = 0,
  Ident,
  Integer,
  Real,
  Str,
  Blob,
  Placeholder,
  NamedParam,
  Op,
  Punct,
  Eof,
};

// The kind name parser messages print ("KEYWORD", "NAMED_PARAM", ...).
const char* kind_name(TokenKind kind) noexcept;

struct Token {
  TokenKind kind = TokenKind::Eof;
  // Keyword/Ident: the word as written (a bracketed name without brackets);
  // Str/Blob: the raw literal with its quotes; NamedParam: the name without
  // the colon; Op/Punct: the operator or character. Empty otherwise.
  std::string text;
  std::int64_t integer = 0;  // Integer
  double real = 0.0;         // Real
  bool bracketed = false;    // Ident written as [name]

  static Token make(TokenKind k, std::string t = {}, std::int64_t i = 0, double r = 0.0, bool b = false) {
    Token tok;
    tok.kind = k;
    tok.text = std::move(t);
    tok.integer = i;
    tok.real = r;
    tok.bracketed = b;
    return tok;
  }
  static Token keyword(std::string t) { return make(TokenKind::Keyword, std::move(t)); }
  static Token ident(std::string t, bool bracketed = false) {
    return make(TokenKind::Ident, std::move(t), 0, 0.0, bracketed);
  }
  static Token integer_token(std::int64_t v) { return make(TokenKind::Integer, {}, v); }
  static Token real_token(double v) { return make(TokenKind::Real, {}, 0, v); }
  static Token str(std::string t) { return make(TokenKind::Str, std::move(t)); }
  static Token blob(std::string t) { return make(TokenKind::Blob, std::move(t)); }
  static Token placeholder() { return make(TokenKind::Placeholder); }
  static Token named_param(std::string t) { return make(TokenKind::NamedParam, std::move(t)); }
  static Token op(std::string t) { return make(TokenKind::Op, std::move(t)); }
  static Token punct(char c) { return make(TokenKind::Punct, std::string(1, c)); }
  static Token eof() { return make(TokenKind::Eof); }

  bool is_word() const noexcept { return kind == TokenKind::Keyword || kind == TokenKind::Ident; }
  bool is_punct(char c) const noexcept { return kind == TokenKind::Punct && text.size() == 1 && text[0] == c; }

  // The display text: what parser messages quote and the catalog reads.
  std::string display() const;
  // The display text in a form that lexes back to the same token value: a
  // name that is not a plain non-keyword word keeps its brackets, and an
  // integral real too large for an integer keeps a ".0".
  std::string relexable_text() const;

  friend bool operator==(const Token&, const Token&) = default;
};

// Tokenises one SQL text. The last token is the only Eof. Throws
// EngineError::Operational ("unexpected token near: ...", "invalid integer
// literal: ...").
std::vector<Token> tokenize(std::string_view text);

// At most 20 code points of `chars` from `pos` on, as UTF-8.
std::string remainder(const std::vector<char32_t>& chars, std::size_t pos);

// The shortest decimal that reads back as `x`, positional, without a
// fractional part when integral ("inf" for infinity).
std::string real_display(double x);

// Whether the upper-cased word is one of the 55 keywords.
bool is_keyword(std::string_view upper_word) noexcept;

// A name as it must be written to lex back as the same name: bracketed
// unless it is a plain word that is not a keyword.
std::string relexable_name(std::string_view name);

// Joins the tokens' relexable texts with single spaces, stopping at Eof.
std::string join_relexable(const std::vector<Token>& tokens, std::size_t from);

}  // namespace oxa::engine::lexer
