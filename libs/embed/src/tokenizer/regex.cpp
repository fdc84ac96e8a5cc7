// The regular expressions of Split and Replace components, on oniguruma
// with Ruby syntax as the reference tokenizers use.
#include <oniguruma.h>

#include "oxa/text/text.hpp"
#include "stages.hpp"

namespace oxa::embed::tokenizer {

using oxa::text::append_utf8;

namespace {

// Compiles patterns with oniguruma and finds their matches in code-point text. The library works
// on UTF-8 bytes, so find_all encodes its input, searches it and maps the byte offsets back to
// code-point indices. From JSON, pattern_from escapes a String so that it matches literally and
// compiles a Regex as given.
struct OnigInit {
  OnigInit() {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    onig_initialize(&enc, 1);
  }
};

// "a.b" becomes "a\.b" and matches only a real dot. Going byte by byte is sound because multi-byte
// UTF-8 characters contain no ASCII bytes.
std::string regex_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Regex::Regex(const std::string& pattern) {
  // Runs once, before the first onig_new, even when several threads construct at the same time.
  static OnigInit init;
  OnigErrorInfo einfo;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&re_, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_RUBY, &einfo);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, rc, &einfo);
    fail("invalid regular expression " + pattern + ": " + reinterpret_cast<char*>(msg));
  }
}

Regex::~Regex() {
  if (re_) onig_free(re_);
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(const U32& text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::string s;
  std::vector<std::size_t> cp_at_byte;  // byte offset -> code point index
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t before = s.size();
    append_utf8(s, text[i]);
    // Each byte of a character maps to its index: "éa" gives 0, 0, 1, and the entry pushed after
    // the loop maps the end offset to 2.
    cp_at_byte.resize(s.size(), i);
    (void)before;
  }
  cp_at_byte.push_back(text.size());
  OnigRegion* region = onig_region_new();
  const auto* str = reinterpret_cast<const OnigUChar*>(s.data());
  const auto* end = str + s.size();
  std::size_t pos = 0;
  while (pos <= s.size()) {
    // str stays at the start of the text while the search position moves, so anchors and
    // look-behind still see what precedes pos.
    const int r = onig_search(re_, str, end, str + pos, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;
    const auto b = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (e > b) {
      out.emplace_back(cp_at_byte[b], cp_at_byte[e]);
      pos = e;
    } else {  // empty match: step over one character
      if (b >= s.size()) break;
      // Without this step the same empty match would be found for ever. Continuation bytes are
      // skipped so that the next search starts on a whole character.
      std::size_t next = b + 1;
      while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xc0) == 0x80) ++next;
      pos = next;
    }
  }
  onig_region_free(region, 1);
  return out;
}

// A "pattern" object of a tokenizer.json: {"String": "..."} or {"Regex": "..."}.
std::shared_ptr<Regex> pattern_from(const json& j) {
  if (j.is_object() && j.contains("String") && j["String"].is_string())
    return std::make_shared<Regex>(regex_escape(j["String"].get<std::string>()));
  if (j.is_object() && j.contains("Regex") && j["Regex"].is_string())
    return std::make_shared<Regex>(j["Regex"].get<std::string>());
  fail("unsupported pattern " + j.dump());
}

}  // namespace oxa::embed::tokenizer
