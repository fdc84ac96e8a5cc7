// Text helpers shared by the libraries: UTF-8 code points and the two ways
// of reading bytes that are not UTF-8, the White_Space property, ASCII case,
// decimal numbers, and the quoted form in which messages show names, paths
// and other outside text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::text {

// Two policies for bytes that are not UTF-8, each kept where its results are
// fixed:
//
// decode_lossy, one replacement per byte: UTF-8 to code points, where every
// byte that does not begin a well-formed sequence reads as U+FFFD and only
// that byte is passed over, so a sequence cut short after its second byte
// gives two U+FFFD.
std::vector<char32_t> decode_lossy(std::string_view s);
// replace_invalid_utf8, one replacement per maximal ill-formed subpart (the
// Unicode standard's recommended practice, and what Python's "replace" error
// handler does): well-formed sequences are copied, and each longest run that
// starts a sequence but cannot end it, or each lone byte that starts none,
// becomes one U+FFFD, so a sequence cut short after its second byte gives one.
std::string replace_invalid_utf8(std::string_view bytes);
// Appends the UTF-8 form of `c` (U+FFFD for a value that is no code point).
void append_utf8(std::string& out, char32_t c);
// The UTF-8 form of the code points [begin, end).
std::string encode_utf8(const char32_t* begin, const char32_t* end);

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;
// `s` without its leading and trailing White_Space characters; invalid UTF-8
// bytes inside the kept part read as U+FFFD.
std::string trim_white_space(std::string_view s);

// ASCII case: only the letters A-Z and a-z change; every other byte, UTF-8
// included, stays as it is, whatever the C locale says.
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
// Equality with ASCII letters compared case-insensitively.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// Decimal numbers. Each reads the whole text: no white space or anything else
// may surround the number.
//
// An optional sign and one or more ASCII digits, within the signed 64-bit
// range.
std::optional<std::int64_t> parse_int64(std::string_view s) noexcept;
// An optional "+" and one or more ASCII digits, within the unsigned 64-bit
// range.
std::optional<std::uint64_t> parse_uint64(std::string_view s) noexcept;
// An optional sign, then either inf, infinity or nan in any case, or digits
// with at most one "." (at least one digit in all) and an optional exponent
// ("e" or "E", an optional sign, one or more digits). The nearest double,
// rounded correctly; a value beyond the range is infinity and one below the
// smallest subnormal zero, each with the sign.
std::optional<double> parse_real(std::string_view s) noexcept;

// Whether a code point stands as itself in the quoted form: everything but
// the control, format, surrogate, private-use and unassigned categories and
// the separators other than the plain space.
bool is_printable(char32_t c) noexcept;

// The quoted form: the text in double quotes; a double quote or a backslash
// gets a backslash before it; newline, carriage return, tab and NUL are
// written \n, \r, \t and \0; any other character that is not printable as
// \u{hex}. Invalid UTF-8 bytes read as U+FFFD.
std::string debug_quote(std::string_view text);

}  // namespace oxa::text
