// Private helpers for code points and ASCII case, shared by the lexer, the
// parser and the catalog.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oxa::engine::text {

// UTF-8 to code points; an invalid byte reads as U+FFFD and is skipped alone.
std::vector<char32_t> decode(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode(const char32_t* begin, const char32_t* end);

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// Strips leading and trailing White_Space characters.
std::string trim(std::string_view s);

}  // namespace oxa::engine::text
