/*
 * Turns SQL text into one statement tree by recursive descent over a token list. Parser reads
 * queries and writes: parse() picks a branch on the first word, the branch consumes tokens through
 * expect() and advance(), and end_checks() refuses anything left over. DDL takes another path:
 * parse_ddl() settles the kind from the words, then read_ddl_names() walks the same tokens with a
 * Walker and keeps its errors as text on the Ddl instead of throwing them. Expression methods
 * share height_, the height of the tree parsed last, so a caller must save it before parsing the
 * next operand.
 */
#include "oxa/engine/parser.hpp"

#include <algorithm>
#include <cmath>

#include "oxa/text/text.hpp"
#include "oxa/engine/catalog.hpp"
#include "oxa/engine/error.hpp"

namespace oxa::engine::parser {

using error::EngineError;
using lexer::TokenKind;
using oxa::store::codec::Value;

namespace {

// Being noreturn, this may end a function that returns a value, as in parse() and parse_primary(),
// without a dummy return after it.
[[noreturn]] void fail(std::string message) { throw EngineError::operational(std::move(message)); }

const char* const kWindowMessage = "window functions (OVER) are not supported in this SQL subset";
// Raised for a SELECT right after the opening parenthesis and also for one after a comma, so both
// places give the same words.
const char* const kInSubqueryMessage =
    "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead";

// Expects a hexadecimal digit and has no value for failure, so callers must pass digits only. 'B'
// gives 66 - 65 + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A read-only walk over one statement's tokens, as the schema reader takes
// them: display texts, and "" past the end. Contract: holds a reference to
// the token list, which must outlive it; one thread.
class Walker {
 public:
  explicit Walker(const std::vector<Token>& tokens, std::size_t from = 0) : tokens_(tokens), pos_(from) {}

  // Null only past the end of the list; an Eof token is returned like any other, which is why
  // at_end() tests for both.
  const Token* peek_token() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  std::string peek_raw() const { return pos_ < tokens_.size() ? tokens_[pos_].display() : std::string(); }
  std::string peek_upper() const { return oxa::text::ascii_upper(peek_raw()); }
  bool at_end() const { return pos_ >= tokens_.size() || tokens_[pos_].kind == TokenKind::Eof; }
  // Has no bound, unlike Parser::advance(). Reading by position may therefore run beyond the last
  // token, where the peek methods give null or empty text and at_end() stays true.
  void advance() { ++pos_; }

  bool peek_is_type_token() const {
    const Token* t = peek_token();
    if (!t) return false;
    // A real too large for a double is stored as the word "inf", and the
    // stored text has always been what the reader read.
    if (t->kind == TokenKind::Real && std::isinf(t->real)) return true;
    if (!t->is_word()) return false;
    std::string u = oxa::text::ascii_upper(t->text);
    // These words open a column constraint, so in "a PRIMARY KEY" the type stays empty and PRIMARY
    // is left for the constraint loop. Any other word is taken as a type, known or not.
    for (std::string_view w : {"NOT", "CHECK", "UNIQUE", "PRIMARY", "DEFAULT", "REFERENCES", "CONSTRAINT",
                               "AUTOINCREMENT"})
      if (u == w) return false;
    return true;
  }

  // Throws EngineError::Operational "DDL: expected ..." when the next word
  // is not `keyword`; moves past it either way.
  void expect(std::string_view keyword) {
    std::string got = peek_upper();
    advance();
    if (got != oxa::text::ascii_upper(keyword))
      fail("DDL: expected " + oxa::text::debug_quote(keyword) + ", got " + oxa::text::debug_quote(got));
  }

  // Moves past one balanced parenthesised group starting at the current "(".
  void skip_group() {
    // The count is 0 before the first token, hence the do-while. For "(10,2)" it goes to 1 at "("
    // and back to 0 at ")", and the loop stops with the closing token already passed. An unclosed
    // group stops at the end of the statement.
    std::size_t open = 0;
    do {
      std::string t = peek_raw();
      if (t == "(") ++open;
      if (t == ")") --open;
      advance();
    } while (open > 0 && !at_end());
  }

 private:
  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
};

// Drops every quote at either end, not just one pair, so text made of quotes alone becomes empty.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return std::string(s);
}

// Digits that decode_hex does not accept give an empty blob, not an error, so reading a DEFAULT
// goes on.
Value blob_of_hex(std::string_view s) {
  auto bytes = catalog::decode_hex(s);
  return Value::blob(bytes ? std::move(*bytes) : oxa::store::codec::Bytes{});
}

// A column's DEFAULT value as written: a literal's value, a parenthesised
// group's text, or the word itself.
Value parse_default(Walker& w) {
  // Leaves the walker just after the value, which read_table_definition relies on to see a string
  // literal that follows directly.
  const Token* t = w.peek_token();
  if (t && t->is_punct('(')) {
    // DEFAULT (0): read as a whole, so that the group's tokens do not turn
    // into columns and end the column list early. One literal inside gives
    // its value; anything longer is kept as its text.
    std::vector<Token> inner;
    w.advance();
    // Starts at 1 for the parenthesis just passed. That outer pair is not stored but inner pairs
    // are: "((1))" leaves the three tokens "(", "1" and ")", and so becomes the text "( 1 )", not
    // the number 1.
    std::size_t open = 1;
    while (!w.at_end()) {
      const Token& cur = *w.peek_token();
      // The test for ")" also lowers the count as it runs. An inner ")" therefore brings the count
      // down and still falls through to be stored, while the outer one reaches 0 and ends the
      // loop.
      if (cur.is_punct('(')) {
        ++open;
      } else if (cur.is_punct(')') && --open == 0) {
        w.advance();
        break;
      }
      inner.push_back(cur);
      w.advance();
    }
    if (inner.size() == 1) {
      inner.push_back(lexer::Token::eof());
      // The outer walker is already past the closing parenthesis, so only this inner one moves
      // from here. It refers to the local list, which lives until the value is returned.
      Walker one(inner);
      return parse_default(one);
    }
    // Tokens are joined by single spaces, so the spacing of the source is not kept. An empty group
    // gives an empty text.
    std::string text;
    for (const auto& tok : inner) {
      if (!text.empty()) text += ' ';
      text += tok.display();
    }
    return Value::text(std::move(text));
  }
  if (t && t->kind == TokenKind::Blob) {
    // The view points into the token list, not into the walker, so it stays valid after the
    // advance. The x goes first and the quotes after it: x'41' leaves 41 for decoding.
    std::string_view s = t->text;
    w.advance();
    if (!s.empty() && (s[0] == 'x' || s[0] == 'X')) s.remove_prefix(1);
    return blob_of_hex(strip_quotes(s));
  }
  std::string raw = w.peek_raw();
  w.advance();
  // A blob may also arrive as two tokens, the word x and then a string. When no string follows,
  // the word falls through and is kept as plain text.
  if (raw == "x" || raw == "X") {
    const Token* next = w.peek_token();
    if (next && next->kind == TokenKind::Str) {
      std::string s = next->text;
      w.advance();
      return blob_of_hex(strip_quotes(s));
    }
  }
  // The order of these tests decides the type. Quoted text comes first, so '5' stays text while 5
  // becomes an integer, and integers come before reals so that 5 does not turn into 5.0. The size
  // test keeps a lone quote out, for which the length size() - 2 would wrap around.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return Value::text(raw.substr(1, raw.size() - 2));
  if (oxa::text::iequals_ascii(raw, "NULL")) return Value::null();
  if (auto i = oxa::text::parse_int64(raw)) return Value::integer(*i);
  if (auto f = oxa::text::parse_real(raw)) return Value::real(*f);
  return Value::text(std::move(raw));
}

// An index past the end gives false, so callers can probe fixed offsets without checking the
// length. The word passed in must already be upper case, since only the token's text is converted.
bool upper_word_is(const std::vector<Token>& tokens, std::size_t i, std::string_view upper) {
  return i < tokens.size() && tokens[i].is_word() && oxa::text::ascii_upper(tokens[i].text) == upper;
}

// The word in CREATE TABLE's name place, found by position alone.
std::optional<std::string> declared_table(const std::vector<Token>& tokens, std::size_t from) {
  if (!upper_word_is(tokens, from, "CREATE") || !upper_word_is(tokens, from + 1, "TABLE")) return std::nullopt;
  const bool guarded = upper_word_is(tokens, from + 2, "IF") && upper_word_is(tokens, from + 3, "NOT") &&
                       upper_word_is(tokens, from + 4, "EXISTS");
  // With the statement at 0, the name is token 2 in "CREATE TABLE t" and token 5 in "CREATE TABLE
  // IF NOT EXISTS t". All three guard words must be there for the longer offset.
  const std::size_t at = from + (guarded ? 5 : 2);
  if (at >= tokens.size() || !tokens[at].is_word() || tokens[at].text.empty()) return std::nullopt;
  return tokens[at].text;
}

// CREATE TABLE's name, columns and table constraints, read the way the
// schema reader always has: a column ends at the first word it does not
// take, and what comes after that starts the next one. A refusal that ends
// the reading is kept on the column it came in (or, in the header, on the
// statement), so that applying the columns before it keeps its place.
void read_table_definition(Stmt::Ddl& d, Walker& w) {
  // An expect() that fails here or further down throws to read_ddl_names, which stores the message
  // as definition_refusal. Elements added before that stay on the statement.
  w.expect("CREATE");
  w.expect("TABLE");
  if (w.peek_upper() == "IF") {
    w.advance();
    w.expect("NOT");
    w.expect("EXISTS");
  }
  // Set before "(" is demanded, so the name is there even when the header is then refused. It is
  // the display text of whatever token stands here, while declared_table accepts only a word.
  d.defined_table = w.peek_raw();
  w.advance();
  w.expect("(");
  // Each pass takes at least one token, so the loop ends even on malformed text. It stops at the
  // closing parenthesis or past the last token, and what follows the list is not read.
  for (;;) {
    const std::string first = w.peek_raw();
    if (first == ")" || first.empty()) break;
    const std::string upper = oxa::text::ascii_upper(first);
    if (upper == "PRIMARY" || upper == "CHECK" || upper == "UNIQUE" || upper == "FOREIGN" || upper == "CONSTRAINT") {
      // The constraint's kind is its first word, or the word after
      // CONSTRAINT and its name.
      std::vector<std::string> head;
      while (!w.at_end() && w.peek_raw() != "(") {
        head.push_back(w.peek_upper());
        w.advance();
      }
      if (!w.at_end()) {
        Stmt::Ddl::Constraint k;
        // For "CONSTRAINT pk PRIMARY KEY (a, b)" the head is CONSTRAINT, PK, PRIMARY, KEY, so
        // head[2] gives PRIMARY. With fewer than three words the kind stays empty.
        k.kind = upper == "CONSTRAINT" ? (head.size() > 2 ? head[2] : std::string()) : upper;
        k.marks_columns = upper == "PRIMARY";
        w.advance();
        // Only tokens directly inside the group are kept, commas left out. "(a, b)" gives a and b;
        // in "(f(a), b)" the inner a lies at depth 2 and is dropped, which leaves f and b.
        std::size_t depth = 1;
        while (!w.at_end() && depth > 0) {
          std::string t = w.peek_raw();
          w.advance();
          if (t == "(") {
            ++depth;
          } else if (t == ")") {
            if (depth == 1) break;
            --depth;
          } else if (t != "," && depth == 1) {
            k.names.push_back(std::move(t));
          }
        }
        // The comma is optional: without one, the next token simply starts the next element.
        if (w.peek_raw() == ",") w.advance();
        d.elements.emplace_back(std::move(k));
      }
      continue;
    }
    Stmt::Ddl::Column col;
    col.name = first;
    w.advance();
    if (w.peek_is_type_token()) {
      col.type = w.peek_raw();
      w.advance();
      // A size such as VARCHAR(10) or DECIMAL(10,2) belongs to the type.
      if (w.peek_raw() == "(") w.skip_group();
    }
    // Constraints may come in any order and may repeat, since each turn looks only at the current
    // word.
    for (;;) {
      const std::string u = w.peek_upper();
      if (u == "," || u == ")" || u.empty()) break;
      if (u == "NOT") {
        w.advance();
        if (w.peek_upper() == "NULL") {
          w.advance();
          col.not_null = true;
        }
      } else if (u == "UNIQUE") {
        w.advance();
        col.unique = true;
      } else if (u == "PRIMARY") {
        // Two steps pass PRIMARY and the word after it, which is taken by position and not
        // checked.
        w.advance();
        w.advance();
        col.primary_key = true;
      } else if (u == "DEFAULT") {
        w.advance();
        col.default_value = parse_default(w);
        // 'it''s' is two string literals here, not an escaped quote; reading
        // the second as a column would shift every later value.
        const Token* next = w.peek_token();
        if (next && next->kind == TokenKind::Str) {
          col.refusal = "DDL: unexpected string literal " + oxa::text::debug_quote(next->text) +
                        " after the DEFAULT of column " + oxa::text::debug_quote(col.name) +
                        " (a doubled quote does not escape a quote)";
          // Returning instead of throwing leaves definition_refusal unset, so the refusal belongs
          // to this column alone. The rest of the list is not read, because its columns could no
          // longer be told apart reliably.
          d.elements.emplace_back(std::move(col));
          return;
        }
      } else if (u == "REFERENCES") {
        // By position again: two steps for REFERENCES and its table, then three for "(", one
        // column and ")". "REFERENCES t(id)" is passed whole, and nothing about the target is
        // stored.
        w.advance();
        w.advance();
        if (w.peek_raw() == "(") {
          w.advance();
          w.advance();
          w.advance();
        }
      } else if (u == "AUTOINCREMENT") {
        w.advance();
      } else {
        // An unknown word ends the column without being consumed. "a INT COLLATE NOCASE" gives
        // column a with a stray message naming COLLATE, and the next pass then reads a second
        // column called COLLATE with the type NOCASE.
        break;
      }
    }
    // Replay reads on from here; a new statement must end the definition.
    if (w.peek_raw() != "," && w.peek_raw() != ")") {
      if (w.at_end())
        col.stray = "DDL: unexpected end of statement in the definition of column " +
                    oxa::text::debug_quote(col.name) + " (expected \",\" or \")\")";
      else
        col.stray = "DDL: unexpected " + oxa::text::debug_quote(w.peek_raw()) + " in the definition of column " +
                    oxa::text::debug_quote(col.name) +
                    " (a column takes one type word with an optional size, then only NOT NULL, UNIQUE, PRIMARY "
                    "KEY, DEFAULT, REFERENCES or AUTOINCREMENT)";
    }
    d.elements.emplace_back(std::move(col));
    if (w.peek_raw() == ",") w.advance();
  }
}

// The names of a DDL statement, read the way the schema reader always has:
// the keywords of ALTER and DROP are checked, CREATE INDEX is read by
// position alone.
void read_ddl_names(Stmt::Ddl& d, const std::vector<Token>& tokens, std::size_t from) {
  Walker w(tokens, from);
  try {
    if (d.kind == "create_table") {
      d.declared_table = declared_table(tokens, from);
      d.if_exists = upper_word_is(tokens, from + 2, "IF") && upper_word_is(tokens, from + 3, "NOT") &&
                    upper_word_is(tokens, from + 4, "EXISTS");
      // The inner try keeps a fault in the column list apart from d.refusal. The declared name and
      // the IF NOT EXISTS flag are read before it, so they hold whatever happens in the list.
      try {
        read_table_definition(d, w);
      } catch (const EngineError& e) {
        d.definition_refusal = e.message();
      }
    } else if (d.kind == "create_index") {
      // Every step counts one token. In "CREATE INDEX i ON t (c) WHERE ..." the name is token 2,
      // the table token 4, the column token 6 and WHERE token 8. UNIQUE shifts all of them by one
      // and IF NOT EXISTS by three.
      w.advance();
      if (w.peek_upper() == "UNIQUE") {
        d.unique = true;
        w.advance();
      }
      w.advance();
      if (w.peek_upper() == "IF") {
        d.if_exists = true;
        w.advance();
        w.advance();
        w.advance();
      }
      d.name = w.peek_raw();
      w.advance();
      w.advance();
      d.table = w.peek_raw();
      w.advance();
      w.advance();
      d.column = w.peek_raw();
      w.advance();
      w.advance();
      d.partial = w.peek_upper() == "WHERE";
    } else if (d.kind == "drop_table") {
      // parse_ddl gives this kind to every DROP, so "DROP INDEX i" also arrives here. It fails on
      // the word TABLE, and the message is kept as d.refusal.
      w.expect("DROP");
      w.expect("TABLE");
      if (w.peek_upper() == "IF") {
        w.advance();
        w.expect("EXISTS");
        d.if_exists = true;
      }
      d.table = w.peek_raw();
    } else if (d.kind == "alter_rename_table") {
      w.expect("ALTER");
      w.expect("TABLE");
      d.table = w.peek_raw();
      w.advance();
      w.expect("RENAME");
      // "ALTER TABLE t RENAME COLUMN a TO b" has this kind too and is refused here, with COLUMN
      // found in place of TO. By then d.table is already set.
      w.expect("TO");
      d.name = w.peek_raw();
    } else if (d.kind == "alter_add_column" || d.kind == "alter_drop_column") {
      const bool add = d.kind == "alter_add_column";
      w.expect("ALTER");
      w.expect("TABLE");
      d.table = w.peek_raw();
      w.advance();
      w.expect(add ? "ADD" : "DROP");
      // COLUMN is optional, so "ADD COLUMN c" and "ADD c" read the same.
      if (w.peek_upper() == "COLUMN") w.advance();
      d.name = w.peek_raw();
      if (!add) return;
      w.advance();
      if (w.peek_is_type_token()) {
        d.type = w.peek_raw();
        w.advance();
        if (w.peek_raw() == "(") w.skip_group();
      }
      // Replay reads no constraint here, so a new one would hold only until
      // the database is next opened.
      if (!w.at_end())
        d.stray = "DDL: unexpected " + oxa::text::debug_quote(w.peek_raw()) + " in the definition of column " +
                  oxa::text::debug_quote(d.name) +
                  " (a column added by ALTER TABLE takes one type word with an optional size and nothing after it)";
    }
  } catch (const EngineError& e) {
    d.refusal = e.message();
  }
}

}  // namespace

// One entry of a select list, held until the whole list is read, since only then is it known which
// fields of the SelectStmt it fills. The name is set for a plain column and expr for an
// expression; COUNT(*) sets neither.
struct Parser::SelectItem {
  enum class Kind { Column, CountStar, Expr } kind;
  std::string name;           // Column
  std::optional<ast::Expr> expr;  // Expr
};

// The whole text is tokenized before any grammar is checked, so an error from the lexer comes
// ahead of a grammar error earlier in the text.
Stmt parse(std::string_view text) {
  Parser p(lexer::tokenize(text));
  return p.parse();
}

// Names an output column that is a literal without an alias. TRUE was already parsed into the
// integer 1, so its column is called 1. The default branch serves blobs as well as NULL.
std::string literal_output_name(const ast::Value& value) {
  switch (value.tag()) {
    case ast::Value::Tag::Integer: return std::to_string(value.as_integer());
    case ast::Value::Tag::Real: return lexer::real_display(value.as_real());
    case ast::Value::Tag::Text: return value.as_text();
    default: return "NULL";
  }
}

// ------------------------------------------------------------ token operations

const Token* Parser::peek_at(std::size_t offset) const {
  std::size_t i = pos_ + offset;
  return i < tokens_.size() ? &tokens_[i] : nullptr;
}

bool Parser::word_is(const Token& t, std::string_view upper) {
  return t.is_word() && oxa::text::iequals_ascii(t.text, upper);
}

const Token& Parser::advance() {
  // The position never leaves the last token, so current() always has one to return. At the end,
  // repeated calls keep giving the same token, and loops must therefore test for Eof themselves.
  const Token& t = current();
  if (pos_ + 1 < tokens_.size()) ++pos_;
  return t;
}

std::string Parser::peek_value_upper() const { return oxa::text::ascii_upper(peek_value()); }

const Token& Parser::expect(std::string_view word) {
  // Compares the display text, so one method serves words and punctuation alike. The position in
  // the message is a token index, not a character offset.
  std::string shown = peek_value();
  if (oxa::text::iequals_ascii(shown, word)) return advance();
  fail("expected '" + std::string(word) + "', got '" + shown + "' at position " + std::to_string(pos_));
}

std::string Parser::expect_name() {
  const Token& t = current();
  if (!t.is_word())
    fail(std::string("expected identifier or name, got ") + lexer::kind_name(t.kind) + " ('" + t.display() + "')");
  return advance().text;
}

std::int64_t Parser::expect_integer() {
  // A placeholder is refused here too, so the callers that allow one, LIMIT and OFFSET, test for
  // it first.
  const Token& t = current();
  if (t.kind != TokenKind::Integer)
    fail(std::string("expected token type INTEGER, got ") + lexer::kind_name(t.kind) + " ('" + t.display() + "')");
  return advance().integer;
}

bool Parser::at_keyword(std::initializer_list<std::string_view> words) const {
  const Token& t = current();
  if (!t.is_word()) return false;
  for (auto w : words)
    if (oxa::text::iequals_ascii(t.text, w)) return true;
  return false;
}

bool Parser::matches_call(std::string_view name) const {
  // The name counts as a call only when "(" comes next, so a column that shares a function's name
  // can still be read as a column.
  const Token* next = peek_at(1);
  return word_is(current(), name) && next && next->is_punct('(');
}

const functions::Function* Parser::call_at(unsigned place) const {
  // The place is a bit mask of the spots in the grammar where a function may stand. The first
  // entry that matches wins, and no token is consumed.
  for (const functions::Function& f : functions::kFunctions)
    if ((f.places & place) != 0 && matches_call(f.name)) return &f;
  return nullptr;
}

std::string Parser::join_display(std::size_t from) const {
  std::string out;
  for (std::size_t i = from; i < tokens_.size() && tokens_[i].kind != TokenKind::Eof; ++i) {
    if (i != from) out += ' ';
    out += tokens_[i].display();
  }
  return out;
}

// ------------------------------------------------------------ expressions

// Every later stage walks expression trees recursively, and a chain of AND
// or OR grows its tree one level per term, so the height of every tree is
// bounded here, where trees are made; the parenthesis limit alone leaves
// chains unbounded.
Expr Parser::built(Expr e, std::size_t height) {
  // Composite nodes pass through here with one more than the height of their tallest child.
  // Afterwards height_ describes the tree being returned.
  if (height > kMaxExprHeight)
    fail("expression tree depth exceeds maximum of " + std::to_string(kMaxExprHeight) +
         "; simplify the expression");
  height_ = height;
  return e;
}

Expr Parser::parse_chain(std::string_view word, Expr (Parser::*term)()) {
  // Builds a left-leaning tree, one level per term. For "a AND b AND c" the leaves have height 1,
  // the first AND gets 2, and the second gets max(2, 1) + 1 = 3.
  Expr left = (this->*term)();
  std::size_t height = height_;
  while (at_keyword({word})) {
    advance();
    Expr right = (this->*term)();
    // At this point height_ belongs to the right term only, because parsing it overwrote the left
    // one's. The local variable carries the height of the left side across.
    height = std::max(height, height_) + 1;
    left = built(Expr::binary(std::string(word), std::move(left), std::move(right)), height);
  }
  height_ = height;
  return left;
}

// Precedence comes from the chain of calls: OR calls AND, AND calls NOT, and NOT calls the
// comparison. "a OR b AND c" thus groups as a OR (b AND c).
Expr Parser::parse_or() { return parse_chain("OR", &Parser::parse_and); }

Expr Parser::parse_and() { return parse_chain("AND", &Parser::parse_not); }

Expr Parser::parse_not() {
  if (at_keyword({"NOT"})) {
    advance();
    // The operand is a whole comparison, so "NOT a = 1" negates a = 1, and an AND after it stays
    // outside the NOT.
    Expr operand = parse_comparison();
    return built(Expr(Expr::Unary{"NOT", std::move(operand)}), height_ + 1);
  }
  return parse_comparison();
}

Expr Parser::parse_in_list(Expr operand) {
  // The operand was parsed by the caller, and height_ must still be its height on entry. It is
  // saved first because reading the items overwrites it.
  const std::size_t operand_height = height_;
  expect("(");
  if (at_keyword({"SELECT"})) fail(kInSubqueryMessage);
  std::vector<Expr> items = parse_in_items();
  expect(")");
  return built(Expr(Expr::InList{std::move(operand), std::move(items), nullptr}),
               std::max(operand_height, height_) + 1);
}

Expr Parser::parse_comparison() {
  // Takes two primaries and at most one operator. In "a = b = c" the second "=" is left unread,
  // and in a WHERE clause end_checks() then refuses it as trailing.
  Expr left = parse_primary();
  const std::size_t left_height = height_;
  if (at_keyword({"OVER"})) fail(kWindowMessage);
  if (at_keyword({"IS"})) {
    advance();
    bool negated = false;
    if (at_keyword({"NOT"})) {
      advance();
      negated = true;
    }
    expect("NULL");
    return built(Expr(Expr::IsNull{std::move(left), negated}), left_height + 1);
  }
  if (at_keyword({"IN"})) {
    advance();
    return parse_in_list(std::move(left));
  }
  // NOT after an operand means something only before IN or LIKE, so the next token is looked at
  // before anything is consumed.
  const Token* next = peek_at(1);
  if (at_keyword({"NOT"}) && next && oxa::text::iequals_ascii(next->display(), "IN")) {
    advance();
    advance();
    // NOT IN becomes a NOT node over an IN node and adds two levels: "a NOT IN (1)" has height 3.
    // NOT LIKE, by contrast, is a single binary operator.
    Expr in = parse_in_list(std::move(left));
    return built(Expr(Expr::Unary{"NOT", std::move(in)}), height_ + 1);
  }
  std::string op;
  if (at_keyword({"LIKE"})) {
    advance();
    op = "LIKE";
  } else if (at_keyword({"NOT"}) && next && oxa::text::iequals_ascii(next->display(), "LIKE")) {
    advance();
    advance();
    op = "NOT LIKE";
  } else if (current().kind == TokenKind::Op) {
    op = advance().text;
  } else {
    height_ = left_height;
    return left;
  }
  Expr right = parse_primary();
  return built(Expr::binary(std::move(op), std::move(left), std::move(right)), std::max(left_height, height_) + 1);
}

std::vector<Expr> Parser::parse_in_items() {
  std::vector<Expr> items;
  // The first item is read without a test, so an empty list fails here on its closing parenthesis.
  items.push_back(parse_primary());
  std::size_t height = height_;
  while (at_punct()) {
    advance();
    if (at_keyword({"SELECT"})) fail(kInSubqueryMessage);
    items.push_back(parse_primary());
    height = std::max(height, height_);
    // Tested after each item is added: a list of exactly kMaxInItems passes, and the next item
    // fails at once, before the rest of an oversized list is read.
    if (items.size() > kMaxInItems)
      fail("IN list exceeds maximum allowed size of " + std::to_string(kMaxInItems) +
           "; reduce the number of items or use a temporary table");
  }
  height_ = height;  // of the tallest item
  return items;
}

std::vector<Expr> Parser::parse_call_args(std::size_t& height) {
  std::vector<Expr> args;
  // At least one argument is required, so an empty call fails here and not at the count check in
  // parse_call. The height goes out through the parameter because height_ ends up holding only the
  // last argument's.
  args.push_back(parse_primary());
  height = height_;
  while (at_punct()) {
    advance();
    args.push_back(parse_primary());
    height = std::max(height, height_);
  }
  return args;
}

void Parser::enter_parenthesis() {
  // The caller lowers depth_ again once it has passed the closing parenthesis. When parsing throws
  // in between, the count stays raised, so a Parser is not to be used again after an error.
  if (++depth_ > kMaxDepth)
    fail("expression nesting depth exceeds maximum of " + std::to_string(kMaxDepth) + "; simplify the predicate");
}

Expr Parser::parse_call(const functions::Function& function) {
  const auto name = [&] { return oxa::text::ascii_upper(function.name); };
  // Remembers which counter was raised, so that the decrement after the closing parenthesis hits
  // the same one. The function must be an entry of the function table itself, not a copy, because
  // position_of works from its address.
  std::size_t* depth = &depth_;
  if (function.nesting == functions::Nesting::OwnDepth) {
    // Counted apart from the parentheses so that inputs the dialect accepts
    // keep parsing, while nesting stays bounded.
    depth = &call_depth_[functions::position_of(&function)];
    if (++*depth > kMaxDepth)
      fail(name() + " nesting depth exceeds maximum of " + std::to_string(kMaxDepth) + "; simplify the expression");
  } else {
    enter_parenthesis();
  }
  advance();
  expect("(");
  std::size_t height = 0;
  std::vector<Expr> args = parse_call_args(height);
  expect(")");
  --*depth;
  // Checked only after the closing parenthesis, so the message gives the full number of arguments.
  if (args.size() < function.min_args || args.size() > function.max_args)
    fail(name() + " expects exactly " + std::to_string(function.min_args) + " arguments, got " +
         std::to_string(args.size()));
  return built(Expr(Expr::Func{&function, std::move(args)}), height + 1);
}

Expr Parser::parse_primary() {
  // Each nested parenthesis or call comes back through this method, so a single check here covers
  // every level of the recursion.
  ast::ensure_stack_room();
  height_ = 1;  // a leaf unless a branch below says otherwise
  const Token& t = current();
  switch (t.kind) {
    case TokenKind::Placeholder: advance(); return Expr(Expr::Placeholder{});
    case TokenKind::NamedParam: return Expr(Expr::NamedParam{advance().text});
    case TokenKind::Integer: return Expr::literal(ast::Value::integer(advance().integer));
    case TokenKind::Real: return Expr::literal(ast::Value::real(advance().real));
    case TokenKind::Str: {
      std::string s = advance().text;
      // The token's text still has its quotes: 'ab' is 4 characters long, and substr(1, 2) gives
      // ab.
      return Expr::literal(ast::Value::text(s.substr(1, s.size() - 2)));
    }
    case TokenKind::Blob: {
      std::string s = advance().text;
      // Cuts off x and the opening quote in front and the closing quote behind. x'4142' has 7
      // characters, so 7 - 3 = 4 digits remain; they become the bytes 4 * 16 + 1 = 65 and 4 * 16 +
      // 2 = 66.
      std::string_view digits(s.data() + 2, s.size() - 3);
      if (digits.size() % 2 != 0)
        fail("non-hexadecimal number found in fromhex() arg at position " + std::to_string(digits.size()));
      oxa::store::codec::Bytes bytes;
      bytes.reserve(digits.size() / 2);
      for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1])));
      return Expr::literal(ast::Value::blob(std::move(bytes)));
    }
    default: break;
  }
  if (t.kind == TokenKind::Keyword) {
    if (oxa::text::iequals_ascii(t.text, "NULL")) {
      advance();
      return Expr::literal(ast::Value::null());
    }
    // There is no boolean value: TRUE and FALSE become the integers 1 and 0.
    if (oxa::text::iequals_ascii(t.text, "TRUE")) {
      advance();
      return Expr::literal(ast::Value::integer(1));
    }
    if (oxa::text::iequals_ascii(t.text, "FALSE")) {
      advance();
      return Expr::literal(ast::Value::integer(0));
    }
  }
  // Parentheses make no node, so "(a)" still has height 1. Their nesting is bounded by depth_
  // alone, which is why both limits are needed.
  if (t.is_punct('(')) {
    advance();
    enter_parenthesis();
    if (at_keyword({"SELECT"})) fail("subquery is not supported in this SQL subset");
    Expr inner = parse_or();
    expect(")");
    --depth_;
    return inner;
  }
  // Must come before the branch for plain words, which would take the function's name as a column
  // and leave its "(" unread.
  if (const functions::Function* f = call_at(functions::kInExpression)) return parse_call(*f);
  // EXCLUDED is allowed only directly after "=" in DO UPDATE SET, where parse_set_rhs takes it
  // before coming here.
  if (t.kind == TokenKind::Keyword && oxa::text::iequals_ascii(t.text, "EXCLUDED"))
    fail("unexpected keyword EXCLUDED in expression context");
  if (t.is_word()) {
    std::string name = advance().text;
    // A qualified name is kept as one string, such as "t.c". Only one dot is taken.
    if (current().is_punct('.')) {
      advance();
      std::string second = expect_name();
      return Expr::column(name + "." + second);
    }
    if (at_keyword({"OVER"})) fail(kWindowMessage);
    return Expr::column(std::move(name));
  }
  fail("unexpected token '" + t.display() + "' in expression");
}

// ------------------------------------------------------------ statements

Stmt Parser::parse() {
  if (current().kind == TokenKind::Eof) fail("empty SQL statement");
  const std::string first = peek_value_upper();
  if (first == "EXPLAIN") {
    advance();
    if (at_keyword({"QUERY"})) {
      advance();
      if (at_keyword({"PLAN"})) advance();
    }
    Stmt::Ddl pragma;
    pragma.kind = "pragma";
    pragma.sql = lexer::join_relexable(tokens_, pos_);
    return Stmt(std::move(pragma));
  }
  if (first == "WITH") fail("CTEs (WITH ... AS) are not supported in this SQL subset");
  // No end_checks() on this path, as parse_ddl itself runs on to the end of the tokens.
  if (first == "CREATE" || first == "DROP" || first == "ALTER" || first == "PRAGMA") return parse_ddl();
  if (first == "SELECT") return end_checks(parse_select());
  if (first == "INSERT") return end_checks(parse_insert());
  if (first == "UPDATE") return end_checks(parse_update());
  if (first == "DELETE") return end_checks(parse_delete());
  fail("unsupported statement type: '" + peek_value() + "'");
}

Stmt Parser::end_checks(Stmt s) {
  // Tested ahead of the general check so that a set operation gets its own message instead of the
  // one for trailing tokens.
  if (at_keyword({"UNION", "INTERSECT", "EXCEPT"}))
    fail(peek_value_upper() + " is not supported; set operations are outside the supported grammar");
  if (current().kind != TokenKind::Eof)
    fail("unexpected trailing tokens after statement: '" + peek_value() + "' at position " + std::to_string(pos_));
  return s;
}

Stmt Parser::parse_ddl() {
  const std::string first = peek_value_upper();
  const std::size_t start = pos_;
  // The kind is read from the plain display texts; the stored text keeps
  // bracketed names bracketed so that it lexes back to the same tokens.
  const std::string plain_upper = oxa::text::ascii_upper(join_display(start));
  // Both texts start at the saved position and must be made before the loop below moves it to the
  // end. read_ddl_names later walks the same tokens again from that position.
  std::string sql = lexer::join_relexable(tokens_, start);
  while (current().kind != TokenKind::Eof) advance();
  std::string kind;
  if (first == "DROP") {
    kind = "drop_table";
  } else if (first == "ALTER") {
    // The spaces on both sides make this a search for a whole word inside the statement. RENAME is
    // tried before DROP, and whatever has neither counts as ADD, where the walker then demands the
    // word ADD.
    if (plain_upper.find(" RENAME ") != std::string::npos) {
      kind = "alter_rename_table";
    } else if (plain_upper.find(" DROP ") != std::string::npos) {
      kind = "alter_drop_column";
    } else {
      kind = "alter_add_column";
    }
  } else if (first == "CREATE") {
    std::vector<std::string_view> words;
    std::string_view rest(plain_upper);
    // Three words are enough to tell "CREATE INDEX" and "CREATE UNIQUE INDEX" from the rest.
    // Everything else, such as CREATE VIEW, is classed as create_table, and the walker then
    // refuses it at the word TABLE. The words are views into plain_upper.
    for (std::size_t i = 0; i < 3; ++i) {
      std::size_t sp = rest.find(' ');
      words.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    bool index = (words.size() > 1 && words[1] == "INDEX") ||
                 (words.size() > 2 && words[1] == "UNIQUE" && words[2] == "INDEX");
    kind = index ? "create_index" : "create_table";
  } else {
    kind = "pragma";
  }
  Stmt::Ddl d;
  d.kind = std::move(kind);
  d.sql = std::move(sql);
  read_ddl_names(d, tokens_, start);
  return Stmt(std::move(d));
}

std::optional<Expr> Parser::parse_where() {
  if (!at_keyword({"WHERE"})) return std::nullopt;
  advance();
  return parse_or();
}

Stmt Parser::parse_insert() {
  ast::InsertStmt s;
  expect("INSERT");
  if (at_keyword({"OR"})) {
    advance();
    if (at_keyword({"IGNORE"})) {
      advance();
      s.or_ignore = true;
    } else if (at_keyword({"REPLACE"})) {
      advance();
      s.or_replace = true;
    } else {
      fail("expected IGNORE or REPLACE after OR, got '" + peek_value() + "' at position " + std::to_string(pos_));
    }
  }
  expect("INTO");
  s.table = expect_name();
  // The column list is mandatory and just one row of values is read. The two counts are not
  // compared here.
  expect("(");
  s.columns.push_back(expect_name());
  while (at_punct()) {
    advance();
    s.columns.push_back(expect_name());
  }
  expect(")");
  expect("VALUES");
  expect("(");
  s.values.push_back(parse_primary());
  while (at_punct()) {
    advance();
    s.values.push_back(parse_primary());
  }
  expect(")");
  if (at_keyword({"ON"})) {
    advance();
    expect("CONFLICT");
    expect("(");
    s.conflict_columns.push_back(expect_name());
    while (at_punct()) {
      advance();
      s.conflict_columns.push_back(expect_name());
    }
    expect(")");
    expect("DO");
    if (at_keyword({"NOTHING"})) {
      advance();
      s.conflict_action = "nothing";
    } else if (at_keyword({"UPDATE"})) {
      advance();
      s.conflict_action = "update";
      expect("SET");
      // Passing true admits EXCLUDED.column as a value. A plain UPDATE passes false, so the word
      // reaches parse_primary and is refused.
      s.conflict_set = parse_set_clauses(true);
    } else {
      fail("expected NOTHING or UPDATE after DO, got '" + peek_value() + "'");
    }
  }
  return Stmt(std::move(s));
}

Stmt Parser::parse_update() {
  ast::UpdateStmt s;
  expect("UPDATE");
  s.table = expect_name();
  expect("SET");
  s.assignments = parse_set_clauses(false);
  s.where_clause = parse_where();
  return Stmt(std::move(s));
}

Stmt Parser::parse_delete() {
  ast::DeleteStmt s;
  expect("DELETE");
  expect("FROM");
  s.table = expect_name();
  s.where_clause = parse_where();
  return Stmt(std::move(s));
}

std::vector<std::pair<std::string, Expr>> Parser::parse_set_clauses(bool upsert) {
  std::vector<std::pair<std::string, Expr>> out;
  for (;;) {
    std::string column = expect_name();
    expect("=");
    Expr value = parse_set_rhs(upsert);
    out.emplace_back(std::move(column), std::move(value));
    if (!at_punct()) break;
    advance();
  }
  return out;
}

Expr Parser::parse_set_rhs(bool upsert) {
  if (upsert && current().kind == TokenKind::Keyword && oxa::text::iequals_ascii(current().text, "EXCLUDED")) {
    advance();
    expect(".");
    return Expr(Expr::Excluded{expect_name()});
  }
  // A primary takes no operator, so an operator expression on the right-hand side must stand in
  // parentheses.
  return parse_primary();
}

// ------------------------------------------------------------ SELECT

std::optional<std::string> Parser::parse_optional_alias() {
  if (at_keyword({"AS"})) {
    advance();
    return expect_name();
  }
  // Without AS, any word but FROM is taken as the alias. After AS even FROM is accepted, as the
  // name is then expected.
  if (current().is_word() && !at_keyword({"FROM"})) return advance().text;
  return std::nullopt;
}

ast::OrderKey Parser::parse_order_by_key() {
  ast::OrderKey key;
  // The call around a sort key takes one bare column name, because the key stores just a name and
  // a function, not an expression.
  if (const functions::Function* f = call_at(functions::kAsOrderKey)) {
    advance();
    expect("(");
    key.column = expect_name();
    expect(")");
    key.function = f;
  } else {
    key.column = expect_name();
  }
  if (at_keyword({"DESC"})) {
    advance();
    key.desc = true;
  } else if (at_keyword({"ASC"})) {
    advance();
  }
  return key;
}

std::pair<Parser::SelectItem, std::optional<std::string>> Parser::parse_select_item() {
  // Only COUNT(*) is read: "COUNT(a)" fails at the star.
  if (matches_call("COUNT")) {
    advance();
    expect("(");
    expect("*");
    expect(")");
    return {SelectItem{SelectItem::Kind::CountStar, {}, {}}, parse_optional_alias()};
  }
  if (const functions::Function* f = call_at(functions::kAsSelectItem)) {
    Expr e = parse_call(*f);
    return {SelectItem{SelectItem::Kind::Expr, {}, std::move(e)}, parse_optional_alias()};
  }
  const Token& t = current();
  bool literal = false;
  switch (t.kind) {
    case TokenKind::Integer:
    case TokenKind::Real:
    case TokenKind::Str:
    case TokenKind::Blob:
    case TokenKind::Placeholder:
    case TokenKind::NamedParam: literal = true; break;
    case TokenKind::Keyword:
      literal = oxa::text::iequals_ascii(t.text, "NULL") || oxa::text::iequals_ascii(t.text, "TRUE") ||
                oxa::text::iequals_ascii(t.text, "FALSE");
      break;
    default: break;
  }
  if (literal) {
    Expr e = parse_primary();
    return {SelectItem{SelectItem::Kind::Expr, {}, std::move(e)}, parse_optional_alias()};
  }
  std::string name = expect_name();
  if (current().is_punct('(')) {
    advance();
    // The unknown call is skipped to its closing parenthesis only to see whether OVER follows,
    // which earns the more exact message. Both outcomes are errors.
    std::size_t open = 1;
    while (open > 0 && current().kind != TokenKind::Eof) {
      if (current().is_punct('(')) ++open;
      if (current().is_punct(')')) --open;
      advance();
    }
    if (at_keyword({"OVER"})) fail(kWindowMessage);
    fail(
        "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for aggregates, or "
        "COALESCE(col, lit)");
  }
  return {SelectItem{SelectItem::Kind::Column, std::move(name), {}}, parse_optional_alias()};
}

void Parser::parse_select_list(ast::SelectStmt& s) {
  if (current().is_punct('*')) {
    advance();
    // The star must be the whole list: after "*, a" the caller finds a comma where it expects
    // FROM.
    s.columns = {"*"};
    return;
  }
  if (at_keyword({"COUNT"})) {
    const Token* a = peek_at(1);
    const Token* b = peek_at(2);
    const Token* c = peek_at(3);
    if (a && b && c && a->is_punct('(') && b->is_punct('*') && c->is_punct(')')) {
      // A lone COUNT(*) unless a comma follows it (after an optional alias).
      std::size_t j = pos_ + 4;
      // Looks ahead without consuming. In "SELECT COUNT(*) AS n, a" COUNT is token 1, so j is 5 at
      // AS and test is 7, a comma: the general list reads it. In "SELECT COUNT(*) FROM t" test
      // stays 5, at FROM, and the aggregate stands alone.
      std::size_t test = j;
      if (j < tokens_.size()) {
        const Token& after = tokens_[j];
        if (word_is(after, "AS") && j + 1 < tokens_.size()) {
          test = j + 2;
        } else if (after.is_word() && !word_is(after, "FROM")) {
          test = j + 1;
        }
      }
      bool comma = test < tokens_.size() && tokens_[test].is_punct(',');
      if (!comma) {
        advance();
        expect("(");
        expect("*");
        expect(")");
        s.aggregate = "count";
        s.count_alias = parse_optional_alias();
        return;
      }
    }
  }
  // SUM, MIN or MAX at the start must be the whole list. No alias or comma is read after it, so
  // FROM has to follow at once.
  if (at_keyword({"SUM"})) {
    advance();
    expect("(");
    s.aggregate_column = expect_name();
    expect(")");
    s.aggregate = "sum";
    return;
  }
  if (at_keyword({"MIN", "MAX"})) {
    s.aggregate = oxa::text::iequals_ascii(current().text, "MIN") ? "min" : "max";
    advance();
    expect("(");
    s.aggregate_column = expect_name();
    expect(")");
    return;
  }
  std::vector<std::pair<SelectItem, std::optional<std::string>>> items;
  items.push_back(parse_select_item());
  while (at_punct()) {
    advance();
    items.push_back(parse_select_item());
  }
  // The list takes one of three shapes. "a, COUNT(*)" fills group_items, "a, b" fills columns, and
  // "a, b AS c" fills select_exprs for both items, since one alias or expression is enough to rule
  // out the plain form.
  bool any_count = false, all_plain = true;
  for (auto& [item, alias] : items) {
    if (item.kind == SelectItem::Kind::CountStar) any_count = true;
    if (item.kind != SelectItem::Kind::Column || alias) all_plain = false;
  }
  if (any_count) {
    for (auto& [item, alias] : items) {
      switch (item.kind) {
        case SelectItem::Kind::Expr:
          fail("a grouped COUNT(*) select list supports only plain columns beside the aggregate");
        case SelectItem::Kind::Column:
          // Holds the output name first and the source column second: "a AS x" gives x and then a.
          s.group_items.push_back({"col", alias ? *alias : item.name, item.name});
          break;
        case SelectItem::Kind::CountStar: {
          std::string name = alias ? *alias : "COUNT(*)";
          s.group_items.push_back({"count", name, ""});
          s.group_count_name = std::move(name);
          break;
        }
      }
    }
    return;
  }
  if (all_plain) {
    for (auto& [item, alias] : items) s.columns.push_back(std::move(item.name));
    return;
  }
  for (auto& [item, alias] : items) {
    if (item.kind == SelectItem::Kind::Column) {
      // Copied before the next line moves item.name away.
      std::string name = alias ? *alias : item.name;
      s.select_exprs.push_back({Expr::column(std::move(item.name)), std::move(name)});
      continue;
    }
    Expr e = std::move(*item.expr);
    std::string name;
    // Points into e, like the literal looked up below, so both must be done with before e is moved
    // into the result.
    const auto* call = e.get_if<Expr::Func>();
    if (alias) {
      name = *alias;
    } else if (const ast::Value* v = e.literal_value()) {
      // The output name is the alias, or else the literal's own text. A function that may go
      // without an alias passes both tests and leaves the name empty.
      name = literal_output_name(*v);
    } else if (call == nullptr || call->function()->unaliased == functions::Unaliased::Refused) {
      // A parameter has no name of its own either.
      fail("a COALESCE projection requires an output name (use AS <name>)");
    }
    s.select_exprs.push_back({std::move(e), std::move(name)});
  }
}

Stmt Parser::parse_select() {
  ast::SelectStmt s;
  expect("SELECT");
  if (at_keyword({"DISTINCT"})) fail("DISTINCT is not supported in this SQL subset");
  parse_select_list(s);
  expect("FROM");
  // No alias is read after the table, so in "FROM t u" the second word is left over and refused by
  // end_checks().
  if (!current().is_word()) fail("expected table name, got '" + peek_value() + "'");
  s.table = advance().text;
  if (at_keyword({"JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "CROSS", "FULL", "NATURAL"}))
    fail("JOIN (" + peek_value() + ") is not supported; only single-table queries are allowed");
  s.where_clause = parse_where();
  if (at_keyword({"GROUP"})) {
    advance();
    expect("BY");
    s.group_by = expect_name();
    if (at_keyword({"HAVING"})) {
      advance();
      expect("COUNT");
      expect("(");
      expect("*");
      expect(")");
      if (current().kind != TokenKind::Op)
        fail("HAVING COUNT(*) expects a comparison operator, got '" + peek_value() + "'");
      std::string op = advance().text;
      // Both spellings of "not equal" are stored as "!=", so "HAVING COUNT(*) <> 2" keeps "!=" and
      // 2.
      s.having_op = op == "<>" ? "!=" : op;
      s.having_value = expect_integer();
    }
  } else if (at_keyword({"HAVING"})) {
    fail("HAVING without GROUP BY is not supported");
  }
  if (at_keyword({"ORDER"})) {
    advance();
    expect("BY");
    s.order_by = parse_order_by_key();
    // At most two sort keys are read; a third leaves its comma unread, and end_checks() refuses
    // it.
    if (at_punct()) {
      advance();
      s.order_by_2 = parse_order_by_key();
    }
  }
  if (at_keyword({"LIMIT"})) {
    advance();
    // A placeholder only sets the flag, and s.limit is left untouched, so the flag must be looked
    // at before the number. OFFSET works the same way and is read only after a LIMIT.
    if (current().kind == TokenKind::Placeholder) {
      advance();
      s.limit_is_param = true;
    } else {
      s.limit = expect_integer();
    }
    if (at_keyword({"OFFSET"})) {
      advance();
      if (current().kind == TokenKind::Placeholder) {
        advance();
        s.offset_is_param = true;
      } else {
        s.offset = expect_integer();
      }
    }
  }
  return Stmt(std::move(s));
}

}  // namespace oxa::engine::parser
