/*
 * Converts between UTF-8 and code points, and folds ASCII case. The Unicode work goes to the
 * shared text library; the ASCII loops work on bytes and leave those of multi-byte characters
 * alone.
 */
#include "text.hpp"

#include "oxa/text/text.hpp"

namespace oxa::engine::text {

std::vector<char32_t> decode(std::string_view s) { return oxa::text::decode_lossy(s); }

void append_utf8(std::string& out, char32_t c) { oxa::text::append_utf8(out, c); }

std::string encode(const char32_t* begin, const char32_t* end) {
  std::string out;
  // One byte per code point is the least needed; other characters make the string grow.
  out.reserve(static_cast<std::size_t>(end - begin));
  for (const char32_t* p = begin; p != end; ++p) {
    if (*p < 0x80) {
      out += static_cast<char>(*p);
    } else {
      append_utf8(out, *p);
    }
  }
  return out;
}

bool is_white_space(char32_t c) noexcept { return oxa::text::is_white_space(c); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  std::vector<char32_t> cps = decode(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_white_space(cps[b])) ++b;
  while (e > b && is_white_space(cps[e - 1])) --e;
  // Returning the input keeps its bytes as they are, where decoding and encoding would replace an
  // invalid byte with U+FFFD.
  if (b == 0 && e == cps.size()) return std::string(s);
  return encode(cps.data() + b, cps.data() + e);
}

}  // namespace oxa::engine::text
