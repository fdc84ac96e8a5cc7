/*
 * Decides SQL comparisons between two values under three-valued logic, where a Null on either side
 * gives Unknown. An operator's text is first parsed to a CompareOp; compare_values then orders the
 * two values, converting a text that faces a number, and holds turns that order into the answer.
 * Pairs without a rule of their own go to compare_order. compare_column_literal sends a text
 * column another way, by making the number a text first.
 */
#include <charconv>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/eval/sort_key.hpp"
#include "oxa/text/text.hpp"

namespace oxa::engine::eval {

namespace {

bool holds(CompareOp op, std::weak_ordering o) noexcept {
  switch (op) {
    case CompareOp::Eq: return o == 0;
    case CompareOp::Ne: return o != 0;
    case CompareOp::Lt: return o < 0;
    case CompareOp::Gt: return o > 0;
    case CompareOp::Le: return o <= 0;
    case CompareOp::Ge: return o >= 0;
  }
  return false;
}

}  // namespace

std::optional<CompareOp> parse_compare_op(std::string_view op) noexcept {
  if (op == "=" || op == "==") return CompareOp::Eq;
  if (op == "!=" || op == "<>") return CompareOp::Ne;
  if (op == "<") return CompareOp::Lt;
  if (op == ">") return CompareOp::Gt;
  if (op == "<=") return CompareOp::Le;
  if (op == ">=") return CompareOp::Ge;
  return std::nullopt;
}

Truth compare_values(CompareOp op, const Value& left, const Value& right) noexcept {
  using T = Value::Tag;
  const T lt = left.tag(), rt = right.tag();
  if (lt == rt) {
    switch (lt) {
      case T::Null: return Truth::Unknown;
      case T::Integer: return truth_from(holds(op, left.as_integer() <=> right.as_integer()));
      case T::Real: {
        const double a = left.as_real(), b = right.as_real();
        // A NaN fails the self-comparison and leaves the switch, so compare_order places it; the
        // plain operators would call it equivalent to every number.
        if (a == a && b == b)  // no NaN: the plain order of doubles, -0.0 equal to 0.0
          return truth_from(holds(op, a < b ? std::weak_ordering::less
                                            : a > b ? std::weak_ordering::greater : std::weak_ordering::equivalent));
        break;
      }
      case T::Text: {
        const int c = left.as_text().compare(right.as_text());
        return truth_from(holds(op, c <=> 0));
      }
      default: break;
    }
  }
  if (lt == T::Null || rt == T::Null) return Truth::Unknown;
  // A text opposite a number becomes that number when it parses strictly;
  // the converted side is only ever compared, never kept.
  if (rt == T::Text && (lt == T::Integer || lt == T::Real)) {
    // An Integer takes only a text that parses as an integer. Opposite '1.5' the conversion fails,
    // and the pair reaches compare_order below unconverted rather than being compared as reals.
    if (lt == T::Integer) {
      if (auto i = oxa::text::parse_int64(right.as_text()))
        return truth_from(holds(op, left.as_integer() <=> *i));
    } else if (auto f = oxa::text::parse_real(right.as_text())) {
      return truth_from(holds(op, compare_order(left, Value::real(*f))));
    }
  } else if (lt == T::Text && (rt == T::Integer || rt == T::Real)) {
    if (rt == T::Integer) {
      if (auto i = oxa::text::parse_int64(left.as_text()))
        return truth_from(holds(op, *i <=> right.as_integer()));
    } else if (auto f = oxa::text::parse_real(left.as_text())) {
      return truth_from(holds(op, compare_order(Value::real(*f), right)));
    }
  }
  return truth_from(holds(op, compare_order(left, right)));
}

// The operator to use once the operands are swapped: 5 < x is x > 5. Eq and Ne are symmetric and
// stay as they are.
CompareOp mirrored(CompareOp op) noexcept {
  switch (op) {
    case CompareOp::Lt: return CompareOp::Gt;
    case CompareOp::Gt: return CompareOp::Lt;
    case CompareOp::Le: return CompareOp::Ge;
    case CompareOp::Ge: return CompareOp::Le;
    default: return op;
  }
}

// Here the number gives way to the text, the reverse of compare_values: a column '10' is less than
// the literal 9, because "10" sorts before "9" as bytes, and '01' does not equal 1.
Truth compare_column_literal(CompareOp op, const Value& column, const Value& literal) {
  if (column.is_text() && (literal.is_integer() || literal.is_real()))
    return compare_values(op, column, Value::text(numeric_text(literal)));
  return compare_values(op, column, literal);
}

Truth sql_compare(std::string_view op, Value left, Value right) {
  if (left.is_null() || right.is_null()) return Truth::Unknown;
  const auto code = parse_compare_op(op);
  // An operator that does not parse gives Unknown, the same answer as a Null operand, so a caller
  // cannot tell the two apart.
  if (!code) return Truth::Unknown;
  return compare_values(*code, left, right);
}

std::string numeric_text(const Value& v) {
  if (v.is_integer()) {
    // The longest int64 text, the minimum with its sign, is 20 characters, so to_chars cannot run
    // out of room and its error code needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v.as_integer());
    return std::string(buf, r.ptr);
  }
  if (v.is_real()) return catalog::render_float_text(v.as_real());
  return {};
}

}  // namespace oxa::engine::eval
