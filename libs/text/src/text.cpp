/*
 * Converts between bytes, code points and numbers for the rest of the program, with no state kept
 * between calls. Trimming and quoting both run text through the lossy decoder, judge each code
 * point by its category in utf8proc, and write the result back through the one encoder. Replacing
 * invalid bytes is a separate scanner over the raw bytes, because it groups bad bytes differently
 * from that decoder. The integer parsers strip a sign and share one bounded digit loop, while the
 * real parser checks the syntax itself before the standard library computes the value.
 */
#include "oxa/text/text.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

namespace oxa::text {

std::vector<char32_t> decode_lossy(std::string_view s) {
  std::vector<char32_t> out;
  // Enough for any input, since each code point pushed uses up at least one byte.
  out.reserve(s.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {  // ASCII needs no decoder
      out.push_back(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // An error from utf8proc is a negative count. Stepping by exactly one byte keeps the loop
    // moving and lets the next byte be tried as a start: E2 82 at the end of the text fails at E2,
    // then again at 82, giving two U+FFFD.
    if (n <= 0) {
      out.push_back(0xFFFD);
      n = 1;
    } else {
      out.push_back(static_cast<char32_t>(c));
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The continuation bytes a lead byte allows (Unicode's table of
    // well-formed byte sequences): the second byte's range is narrowed
    // after E0, ED, F0 and F4, which rules out overlong forms, surrogates
    // and values past U+10FFFF.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Bytes 80 to C1 and F5 to FF match no branch, so `need` stays 0 and marks a byte that can
    // start nothing.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1, got = 0;
    while (got < need && j < n && static_cast<unsigned char>(bytes[j]) >= lo &&
           static_cast<unsigned char>(bytes[j]) <= hi) {
      ++j;
      ++got;
      // Only the second byte has a narrowed range; the later ones take any continuation byte.
      lo = 0x80;
      hi = 0xBF;
    }
    // On failure `j` rests on the first byte that did not fit, which is then examined afresh. For
    // ED A0 80 the limit 9F rejects A0 at once, so ED, A0 and 80 each give a U+FFFD; for E2 82 at
    // the end both bytes are consumed and give one.
    if (need != 0 && got == need) {
      out.append(bytes.data() + i, j - i);
    } else {
      out += "\xEF\xBF\xBD";
      if (need == 0) j = i + 1;
    }
    i = j;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  // A zero count means the value was refused, as for one above 10FFFF, or one so large that the
  // cast made it negative.
  if (n <= 0) n = utf8proc_encode_char(0xFFFD, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string encode_utf8(const char32_t* begin, const char32_t* end) {
  std::string out;
  out.reserve(static_cast<std::size_t>(end - begin));
  for (const char32_t* p = begin; p != end; ++p) append_utf8(out, *p);
  return out;
}

bool is_white_space(char32_t c) noexcept {
  // Tab to carriage return and U+0085 are control characters by category, so the switch below
  // would miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85) return true;
  if (c < 0xA0 || c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

std::string trim_white_space(std::string_view s) {
  const std::vector<char32_t> cps = decode_lossy(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_white_space(cps[b])) ++b;
  while (e > b && is_white_space(cps[e - 1])) --e;
  // With nothing to trim the original bytes are returned, invalid ones included: "keep\xff" is
  // unchanged, but " keep\xff" ends in U+FFFD because it is encoded again.
  if (b == 0 && e == cps.size()) return std::string(s);
  return encode_utf8(cps.data() + b, cps.data() + e);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  // A char argument selects the single-character overload, so this does not recurse.
  for (char& ch : out) ch = ascii_upper(ch);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = ascii_lower(ch);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// One or more digits, nothing else, as a value no larger than `limit`.
std::optional<std::uint64_t> digits_up_to(std::string_view s, std::uint64_t limit) noexcept {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d <= limit without computing a product that could wrap. With the limit
    // 9223372036854775807 and v = 922337203685477580, a last digit 7 passes, but 8 lowers the
    // quotient to 922337203685477579 and is refused. `limit` must be at least 9, or the
    // subtraction would wrap.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_int64(std::string_view s) noexcept {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further, to 2^63.
  const auto v = digits_up_to(s, negative ? kMax + 1 : kMax);
  if (!v) return std::nullopt;
  // Modulo 2^64, so that 2^63 becomes the smallest int64.
  return static_cast<std::int64_t>(negative ? 0 - *v : *v);
}

std::optional<std::uint64_t> parse_uint64(std::string_view s) noexcept {
  // A minus sign is left in place and fails as a non-digit, so even "-0" is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return digits_up_to(s, std::numeric_limits<std::uint64_t>::max());
}

std::optional<double> parse_real(std::string_view s) noexcept {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // The sign is taken off here because from_chars does not accept a leading plus. It is put back
    // on every result, which keeps the sign of -0.0 and of a NaN.
    s.remove_prefix(1);
  }
  const auto signed_value = [negative](double v) { return negative ? -v : v; };
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity"))
    return signed_value(std::numeric_limits<double>::infinity());
  // The words must match in full before the digit scan, so "infin" and "nan(1)" fall through and
  // are refused for having no digits.
  if (iequals_ascii(s, "nan")) return signed_value(std::numeric_limits<double>::quiet_NaN());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && is_digit(s[i])) ++i;
  const std::string_view int_part = s.substr(0, i);
  std::string_view frac_part;
  if (i < n && s[i] == '.') {
    const std::size_t b = ++i;
    while (i < n && is_digit(s[i])) ++i;
    frac_part = s.substr(b, i - b);
  }
  // Either side of the point may be empty, as in "5." and ".5", but not both.
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  // The exponent stops growing long past any exponent a double can take and
  // any length a text can have, so its sign and size still decide below.
  constexpr long long kExpCap = 1'000'000'000'000'000'000LL / 10;
  long long exp = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const std::size_t b = i;
    for (; i < n && is_digit(s[i]); ++i)
      if (exp < kExpCap) exp = exp * 10 + (s[i] - '0');
    // Needed because from_chars would read "1e" as 1 and stop before the "e".
    if (i == b) return std::nullopt;
    if (exp_negative) exp = -exp;
  }
  if (i != n) return std::nullopt;
  double v = 0.0;
  const auto r = std::from_chars(s.data(), s.data() + n, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars gives no value here; the correctly rounded one is infinity
    // when the number has digits before the point (10^(m-1) <= x < 10^m
    // with m > 0) and zero otherwise.
    long long m;
    // `m` is the decimal place of the first nonzero digit, shifted by the exponent. "1e309" gives
    // 1 + 309 = 310, hence infinity; "0.0000001e-330" has six zeros after the point, giving -330 -
    // 6 = -336, hence zero.
    if (const std::size_t nz = int_part.find_first_not_of('0'); nz != std::string_view::npos) {
      m = static_cast<long long>(int_part.size() - nz) + exp;
    } else if (const std::size_t fz = frac_part.find_first_not_of('0'); fz != std::string_view::npos) {
      m = exp - static_cast<long long>(fz);
    } else {
      // All digits are zero, so the value is zero whatever the exponent.
      return signed_value(0.0);
    }
    return signed_value(m > 0 ? std::numeric_limits<double>::infinity() : 0.0);
  }
  if (r.ec != std::errc() || r.ptr != s.data() + n) return std::nullopt;
  return signed_value(v);
}

bool is_printable(char32_t c) noexcept {
  // Must come before the switch, which rejects the space's own category, ZS.
  if (c == U' ') return true;
  if (c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return false;
    default: return true;
  }
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : decode_lossy(text)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_printable(c)) {
          append_utf8(out, c);
        } else {
          char buf[16];
          const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out.append(buf, static_cast<std::size_t>(n));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace oxa::text
