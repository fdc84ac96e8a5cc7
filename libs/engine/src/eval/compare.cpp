#include <charconv>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/eval/row.hpp"
#include "oxa/engine/eval/sort_key.hpp"

namespace oxa::engine::eval {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != b[i]) return false;
  return true;
}

// Only for the rare literal beyond the double range (from_chars reports it
// without a value): strtod gives the correctly rounded infinity or zero.
double strtod_c(std::string_view s) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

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

std::optional<std::int64_t> parse_strict_integer(std::string_view s) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // Accumulate negatively so that the smallest int64 parses too.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    const int d = s[i] - '0';
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  if (acc == kMin) return std::nullopt;
  return -acc;
}

std::optional<double> parse_strict_real(std::string_view s) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::string_view body = s.substr(i);
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(body, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                            : std::numeric_limits<double>::quiet_NaN();
  std::size_t j = 0, digits = 0;
  while (j < body.size() && is_digit(body[j])) ++j, ++digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && is_digit(body[j])) ++j, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (j != body.size()) return std::nullopt;
  double value = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    try {
      value = strtod_c(body);
    } catch (...) {
      return std::nullopt;
    }
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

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
    if (lt == T::Integer) {
      if (auto i = parse_strict_integer(right.as_text()))
        return truth_from(holds(op, left.as_integer() <=> *i));
    } else if (auto f = parse_strict_real(right.as_text())) {
      return truth_from(holds(op, compare_order(left, Value::real(*f))));
    }
  } else if (lt == T::Text && (rt == T::Integer || rt == T::Real)) {
    if (rt == T::Integer) {
      if (auto i = parse_strict_integer(left.as_text()))
        return truth_from(holds(op, *i <=> right.as_integer()));
    } else if (auto f = parse_strict_real(left.as_text())) {
      return truth_from(holds(op, compare_order(Value::real(*f), right)));
    }
  }
  return truth_from(holds(op, compare_order(left, right)));
}

CompareOp mirrored(CompareOp op) noexcept {
  switch (op) {
    case CompareOp::Lt: return CompareOp::Gt;
    case CompareOp::Gt: return CompareOp::Lt;
    case CompareOp::Le: return CompareOp::Ge;
    case CompareOp::Ge: return CompareOp::Le;
    default: return op;
  }
}

Truth compare_column_literal(CompareOp op, const Value& column, const Value& literal) {
  if (column.is_text() && (literal.is_integer() || literal.is_real()))
    return compare_values(op, column, Value::text(numeric_text(literal)));
  return compare_values(op, column, literal);
}

Truth sql_compare(std::string_view op, Value left, Value right) {
  if (left.is_null() || right.is_null()) return Truth::Unknown;
  const auto code = parse_compare_op(op);
  if (!code) return Truth::Unknown;
  return compare_values(*code, left, right);
}

std::string numeric_text(const Value& v) {
  if (v.is_integer()) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v.as_integer());
    return std::string(buf, r.ptr);
  }
  if (v.is_real()) return catalog::render_float_text(v.as_real());
  return {};
}

}  // namespace oxa::engine::eval
