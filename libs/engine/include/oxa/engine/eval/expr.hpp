// Evaluation of bound expressions against one row, in three-valued logic.
// Evaluation never fails and never changes the row.
#pragma once

#include <variant>

#include "oxa/engine/ast.hpp"
#include "oxa/engine/eval/row.hpp"

namespace oxa::engine::eval {

// Logical operators, comparisons, LIKE, IN and IS [NOT] NULL give a Truth;
// every other form gives a Value.
using Evaluated = std::variant<Value, Truth>;

// A Value unchanged; true as Integer 1, false as Integer 0, unknown as Null.
Value to_value(Evaluated e);
Truth truth_of(const Evaluated& e) noexcept;

Evaluated eval_expr(const ast::Expr& expr, const Row& row);
// The truth of eval_expr; a WHERE clause keeps a row only when it is True.
// Reads the row's values in place: no copies of texts or blobs.
Truth eval_predicate(const ast::Expr& expr, const Row& row);

// The function applied to one value in hand: an ORDER BY key F(column).
Value apply(const functions::Function& function, const Value& value);

// Case-insensitive for ASCII letters only, "%" any run of bytes, "_" one
// byte, no escape character. A non-text pattern never matches; Null on
// either side is Unknown.
Truth like_match(const Value& value, const Value& pattern);

}  // namespace oxa::engine::eval
