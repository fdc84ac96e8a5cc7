// Unicode text helpers shared by the SQL engine, the vector index and the
// embedder: UTF-8 code points, the White_Space property, and the quoted form
// in which messages show names, paths and other outside text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oxa::text {

// UTF-8 to code points; an invalid byte reads as U+FFFD and is skipped alone.
std::vector<char32_t> decode_lossy(std::string_view s);
// Appends the UTF-8 form of `c` (U+FFFD for a value that is no code point).
void append_utf8(std::string& out, char32_t c);
// The UTF-8 form of the code points [begin, end).
std::string encode_utf8(const char32_t* begin, const char32_t* end);

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;
// `s` without its leading and trailing White_Space characters; invalid UTF-8
// bytes inside the kept part read as U+FFFD.
std::string trim_white_space(std::string_view s);

// ASCII letters upper-cased; every other byte stays.
std::string ascii_upper(std::string_view s);
// Equality with ASCII letters compared case-insensitively.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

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
