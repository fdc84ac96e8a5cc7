// The recursive-descent parser of the supported SQL subset. Every refusal is
// an EngineError::Operational whose message names the construct and, where
// it has one, the token position (index from 0 over all tokens).
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/engine/ast.hpp"
#include "oxa/engine/lexer.hpp"

namespace oxa::engine::parser {

using ast::Expr;
using ast::Stmt;
using lexer::Token;

inline constexpr std::size_t kMaxInItems = 1000;
// Open parentheses and the calls that count as one. A function whose calls
// are counted apart (functions::Nesting::OwnDepth) is bounded by the same
// number, so that calls nested directly in each other cannot exhaust the
// stack either.
inline constexpr std::size_t kMaxDepth = 50;
// The height of any expression tree, counting each term of an AND or OR
// chain as a level (chains are left-deep): every walk over a tree recurses.
inline constexpr std::size_t kMaxExprHeight = 1000;

// Tokenises and parses one statement.
Stmt parse(std::string_view text);

// The output name of an unaliased literal select item.
std::string literal_output_name(const ast::Value& value);

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Stmt parse();

  // Token operations.
  const Token& advance();  // the token it moved past
  std::string peek_value() const { return current().display(); }
  std::string peek_value_upper() const;
  const Token& expect(std::string_view word);
  std::string expect_name();
  std::int64_t expect_integer();
  bool at_keyword(std::initializer_list<std::string_view> words) const;
  bool at_punct() const { return current().is_punct(','); }
  bool matches_call(std::string_view name) const;
  // The function whose call starts here, when it may be written at `place`
  // (functions::Place).
  const functions::Function* call_at(unsigned place) const;

  // Expressions.
  Expr parse_or();
  Expr parse_and();
  Expr parse_not();
  Expr parse_comparison();
  Expr parse_primary();
  std::vector<Expr> parse_in_items();

  std::size_t pos() const noexcept { return pos_; }

 private:
  struct SelectItem;

  const Token& current() const { return tokens_[pos_]; }
  const Token* peek_at(std::size_t offset) const;
  static bool word_is(const Token& t, std::string_view upper);

  Stmt parse_ddl();
  Stmt parse_select();
  Stmt parse_insert();
  Stmt parse_update();
  Stmt parse_delete();
  Stmt end_checks(Stmt s);
  std::optional<Expr> parse_where();
  std::vector<std::pair<std::string, Expr>> parse_set_clauses(bool upsert);
  Expr parse_set_rhs(bool upsert);
  // A left-associative chain of terms joined by `word` (OR, AND).
  Expr parse_chain(std::string_view word, Expr (Parser::*term)());
  Expr parse_in_list(Expr operand);
  Expr parse_call(const functions::Function& function);
  void enter_parenthesis();
  std::vector<Expr> parse_call_args(std::size_t& height);
  Expr built(Expr e, std::size_t height);
  std::optional<std::string> parse_optional_alias();
  ast::OrderKey parse_order_by_key();
  void parse_select_list(ast::SelectStmt& s);
  std::pair<SelectItem, std::optional<std::string>> parse_select_item();
  std::string join_display(std::size_t from) const;

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::array<std::size_t, functions::kFunctions.size()> call_depth_{};  // of each OwnDepth function
  std::size_t height_ = 0;  // of the expression the last parse_* returned
};

}  // namespace oxa::engine::parser
