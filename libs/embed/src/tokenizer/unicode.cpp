// Unicode text for the tokenizer stages: UTF-8 to code points and back, the
// character classes BERT tokenizers split on, normalization forms and
// lower-casing.
#include <utf8proc.h>

#include <cstdlib>

#include "oxa/text/text.hpp"
#include "stages.hpp"

namespace oxa::embed::tokenizer {

namespace {

// Gives the tokenizer stages their conversions, character tests and mappings, largely on top of
// utf8proc. Text is held as code points, and unicode_normalize goes through UTF-8 and back because
// utf8proc_map works on bytes. The functions keep no state between calls and return new values.
utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

}  // namespace

U32 decode_utf8(std::string_view s) {
  U32 out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n < 0) fail("input is not valid UTF-8");
    out.push_back(static_cast<char32_t>(c));
    p += n;
    left -= n;
  }
  return out;
}

using oxa::text::append_utf8;

std::string encode_utf8(const U32& s, std::size_t b, std::size_t e) {
  std::string out;
  // Clamps the default npos to the length. b must not lie past the clamped end, since e - b is
  // unsigned.
  if (e > s.size()) e = s.size();
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) append_utf8(out, s[i]);
  return out;
}

bool is_whitespace(char32_t c) { return oxa::text::is_white_space(c); }


// Tab and newline are controls (Cc) and give true here, so a caller that treats them as whitespace
// has to test for that first.
bool is_other(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
      return true;
    default:
      return false;
  }
}

bool is_punctuation(char32_t c) {
  // ASCII symbols such as "$", "+" and "~" count although Unicode does not class them as
  // punctuation. Beyond ASCII the category decides, so "€" gives false.
  if (c < 0x80) return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) ||
                       (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool is_word_char(char32_t c) {
  if (c == '_') return true;
  // Relies on the order of the enumerators: letters run from LU to LO and numbers from ND to NO.
  // Marks lie between, so a combining accent gives false.
  const auto cat = category(c);
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

// Covers ideographs only; kana and Hangul give false.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

U32 unicode_normalize(const U32& s, int options) {
  if (s.empty()) return s;
  const std::string in = encode_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                              static_cast<utf8proc_ssize_t>(in.size()), &out,
                              static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
  if (n < 0) fail(std::string("unicode normalization failed: ") + utf8proc_errmsg(n));
  std::string res(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  // utf8proc allocates the buffer with malloc and leaves it to the caller, so it is freed once
  // copied.
  std::free(out);
  return decode_utf8(res);
}

namespace {

void lowercase_into(U32& out, char32_t c) {
  // utf8proc_tolower returns a single code point and cannot express this pair, so the output may
  // be longer than the input.
  if (c == 0x130) {  // the only unconditional mapping to two characters
    out.push_back(U'i');
    out.push_back(0x307);
    return;
  }
  out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

}  // namespace

U32 lowercase(const U32& s) {
  U32 out;
  out.reserve(s.size());
  for (char32_t c : s) lowercase_into(out, c);
  return out;
}

U32 strip_marks(const U32& s) {
  U32 out;
  out.reserve(s.size());
  // A precomposed "é" is a letter and stays; its accent goes only if the text was decomposed
  // first, as by NFD.
  for (char32_t c : s)
    if (category(c) != UTF8PROC_CATEGORY_MN) out.push_back(c);
  return out;
}

}  // namespace oxa::embed::tokenizer
