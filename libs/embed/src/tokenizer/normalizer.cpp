// The normalizers: BertNormalizer, the Unicode normalization forms,
// Lowercase, StripAccents, Strip, Replace, Prepend and their Sequence.
#include <utf8proc.h>

#include "stages.hpp"

namespace oxa::embed::tokenizer {

// Builds a function from the JSON description of a normalizer. Options are read and checked once,
// at load time, and captured by value, so the returned function does not depend on the JSON
// afterwards. A null description gives an empty function, which callers must test before calling.
// A Sequence builds its steps by recursion, so sequences can nest.
Normalizer make_normalizer(const json& j) {
  if (j.is_null()) return nullptr;
  const std::string type = j.is_object() && j.contains("type") && j["type"].is_string()
                               ? j["type"].get<std::string>()
                               : "";
  if (type == "BertNormalizer") {
    const bool clean = opt_bool(j, "clean_text", true);
    const bool chinese = opt_bool(j, "handle_chinese_chars", true);
    const bool lower = opt_bool(j, "lowercase", true);
    // When strip_accents is absent or null it follows lowercase.
    const bool strip = opt_bool(j, "strip_accents", lower);
    return [=](const U32& in) {
      U32 s;
      s.reserve(in.size());
      for (char32_t c : in) {
        if (clean) {
          // Tab, newline and carriage return are exempted from the is_other test so that they
          // reach the whitespace step below instead of being dropped.
          if (c == 0 || c == 0xfffd || (c != '\t' && c != '\n' && c != '\r' && is_other(c)))
            continue;
          if (is_whitespace(c)) c = U' ';
        }
        // The added spaces let a later whitespace split isolate the character: "a中b" becomes "a 中
        // b".
        if (chinese && is_chinese_char(c)) {
          s.push_back(U' ');
          s.push_back(c);
          s.push_back(U' ');
        } else {
          s.push_back(c);
        }
      }
      // Decomposing first separates a letter from its accent, so "é" becomes "e" plus a combining
      // mark and only the mark is removed.
      if (strip) s = strip_marks(unicode_normalize(s, UTF8PROC_DECOMPOSE));
      if (lower) s = lowercase(s);
      return s;
    };
  }
  if (type == "Sequence") {
    if (!j.contains("normalizers") || !j["normalizers"].is_array())
      fail("invalid Sequence normalizer");
    std::vector<Normalizer> steps;
    for (auto& n : j["normalizers"]) steps.push_back(make_normalizer(n));
    return [steps](const U32& in) {
      U32 s = in;
      for (auto& st : steps)
        if (st) s = st(s);
      return s;
    };
  }
  if (type == "NFD") return [](const U32& s) { return unicode_normalize(s, UTF8PROC_DECOMPOSE); };
  if (type == "NFKD")
    return [](const U32& s) { return unicode_normalize(s, UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT); };
  if (type == "NFC") return [](const U32& s) { return unicode_normalize(s, UTF8PROC_COMPOSE); };
  if (type == "NFKC")
    return [](const U32& s) { return unicode_normalize(s, UTF8PROC_COMPOSE | UTF8PROC_COMPAT); };
  if (type == "Lowercase") return [](const U32& s) { return lowercase(s); };
  if (type == "StripAccents") return [](const U32& s) { return strip_marks(s); };
  if (type == "Strip") {
    const bool left = opt_bool(j, "strip_left", true), right = opt_bool(j, "strip_right", true);
    return [=](const U32& s) {
      // The kept text is the half-open range from b to e; for text that is all whitespace the two
      // meet and the result is empty.
      std::size_t b = 0, e = s.size();
      if (left)
        while (b < e && is_whitespace(s[b])) ++b;
      if (right)
        while (e > b && is_whitespace(s[e - 1])) --e;
      return s.substr(b, e - b);
    };
  }
  if (type == "Replace") {
    if (!j.contains("content") || !j["content"].is_string()) fail("invalid Replace normalizer");
    auto re = pattern_from(member(j, "pattern"));
    const U32 content = decode_utf8(j["content"].get<std::string>());
    return [re, content](const U32& s) {
      U32 out;
      std::size_t pos = 0;
      // Relies on matches that come in order and do not overlap, or b - pos would wrap. Replacing
      // "b" by "X" in "abc" copies "a", adds "X", sets pos to 2, and the tail "c" follows after
      // the loop.
      for (auto [b, e] : re->find_all(s)) {
        out.append(s, pos, b - pos);
        out += content;
        pos = e;
      }
      out.append(s, pos, U32::npos);
      return out;
    };
  }
  if (type == "Prepend") {
    if (!j.contains("prepend") || !j["prepend"].is_string()) fail("invalid Prepend normalizer");
    const U32 pre = decode_utf8(j["prepend"].get<std::string>());
    // Empty text stays empty, so the prefix alone never produces tokens.
    return [pre](const U32& s) { return s.empty() ? s : pre + s; };
  }
  fail("unsupported normalizer " + (type.empty() ? j.dump() : type));
}

}  // namespace oxa::embed::tokenizer
