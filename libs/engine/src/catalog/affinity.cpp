// The affinity rules: declared types to affinities, values to an affinity,
// and the number texts the conversions read and write.
#include "oxa/engine/catalog.hpp"

#include <array>
#include <cmath>

#include "oxa/text/text.hpp"

namespace oxa::engine::catalog {

namespace {

struct AffinityPattern {
  std::string_view pattern;
  std::string_view affinity;
};

// Searched from the top, with the first hit winning, so rows are a priority list. DATE precedes
// DATETIME harmlessly, as both give NUMERIC.
constexpr std::array<AffinityPattern, 16> kAffinities = {{
    {"INTEGER", "INTEGER"},
    {"INT", "INTEGER"},
    {"REAL", "REAL"},
    {"FLOAT", "REAL"},
    {"DOUBLE", "REAL"},
    {"BLOB", "BLOB"},
    {"NONE", "BLOB"},
    {"NUMERIC", "NUMERIC"},
    {"DECIMAL", "NUMERIC"},
    {"BOOLEAN", "NUMERIC"},
    {"DATE", "NUMERIC"},
    {"DATETIME", "NUMERIC"},
    {"TEXT", "TEXT"},
    {"CHAR", "TEXT"},
    {"CLOB", "TEXT"},
    {"VARCHAR", "TEXT"},
}};

// The integer a real denotes exactly, if it has one in the signed 64-bit
// range; anything else (fraction, NaN, infinity, 2^63 and beyond) has none.
std::optional<std::int64_t> exact_integer(double x) {
  if (!std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
  // Keeps the cast below defined: -2^63 is allowed, 2^63 is one too many. The largest double under
  // 2^63 is 9223372036854774784, and it passes.
  if (x < -9223372036854775808.0 || x >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

}  // namespace

std::string affinity_for(std::string_view declared_type) {
  // Folding case first lets one upper-case table serve every spelling: "Float8" becomes FLOAT8,
  // contains FLOAT and gives REAL.
  std::string upper = oxa::text::ascii_upper(declared_type);
  for (const auto& p : kAffinities)
    if (upper.find(p.pattern) != std::string::npos) return std::string(p.affinity);
  return "TEXT";
}

std::string render_float_text(double x) {
  // Settled first, so real_display is asked only about finite numbers.
  if (std::isnan(x)) return "0.0";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  std::string s = lexer::real_display(x);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// The affinity and the value's current tag together choose the conversion. Input that cannot be
// converted is handed back with its type intact, so callers must not assume that the result
// matches the affinity.
Value coerce_affinity(Value value, std::string_view affinity) {
  const bool integer = affinity == "INTEGER";
  const bool numeric = affinity == "NUMERIC";
  const bool real = affinity == "REAL";
  const bool textual = affinity == "TEXT";
  if (!(integer || numeric || real || textual)) return value;
  switch (value.tag()) {
    case Value::Tag::Integer:
      if (real) return Value::real(static_cast<double>(value.as_integer()));
      if (textual) return Value::text(std::to_string(value.as_integer()));
      return value;
    case Value::Tag::Real:
      if (integer || numeric) {
        // Only an exact conversion: a real at or beyond 2^63 would otherwise
        // be stored as a different number.
        if (auto i = exact_integer(value.as_real())) return Value::integer(*i);
        return value;
      }
      if (textual) return Value::text(render_float_text(value.as_real()));
      return value;
    case Value::Tag::Text: {
      const std::string& s = value.as_text();
      if (integer || numeric) {
        // Tried before the real parser so that whole numbers keep all 64 bits; a double holds only
        // 53 bits of precision.
        if (auto i = oxa::text::parse_int64(s)) return Value::integer(*i);
        if (auto f = oxa::text::parse_real(s)) {
          // Only INTEGER folds a whole real read from text: "1e3" becomes integer 1000 there, and
          // real 1000.0 under NUMERIC.
          if (integer)
            if (auto i = exact_integer(*f)) return Value::integer(*i);
          return Value::real(*f);
        }
        return value;
      }
      if (real)
        if (auto f = oxa::text::parse_real(s)) return Value::real(*f);
      return value;
    }
    // Nulls and blobs pass through under every affinity.
    default: return value;
  }
}

std::optional<oxa::store::codec::Bytes> decode_hex(std::string_view s) {
  // Two digits make one byte, so an odd count is refused before the loop, which reads s[i + 1]
  // unchecked.
  if (s.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  oxa::store::codec::Bytes out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4F" gives 4 * 16 + 15 = 79.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace oxa::engine::catalog
