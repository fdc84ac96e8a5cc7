/*
 * Turns text into the ids, type ids and attention mask a BERT-style model takes, as a
 * tokenizer.json describes. from_json builds the whole pipeline once: the normalizer and
 * pre-tokenizer become closures that own their settings, and the vocabulary, added tokens,
 * template and padding go into Impl. encode then only reads that state, cutting out added tokens,
 * normalising and splitting the remaining text, and matching each word against the vocabulary
 * before truncation, the template and padding. Text is held as code points throughout, so that
 * positions and lengths count characters; it returns to UTF-8 for the regex and Unicode libraries
 * and vocabulary lookups.
 */
#include "oxa/embed/tokenizer.hpp"
#include "oxa/text/text.hpp"

#include <oniguruma.h>
#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "oxa/embed/error.hpp"

namespace oxa::embed::tokenizer {

using error::EmbedError;
using json = nlohmann::json;
using U32 = std::u32string;

namespace {

[[noreturn]] void fail(const std::string& m) { throw EmbedError::tokenizer(m); }

// ------------------------------------------------------------- Unicode text

U32 decode_utf8(std::string_view s) {
  U32 out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c;
    // Returns the number of bytes consumed, or a negative value for malformed input. "é" (C3 A9)
    // gives n = 2 and the single code point U+00E9.
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n < 0) fail("input is not valid UTF-8");
    out.push_back(static_cast<char32_t>(c));
    p += n;
    left -= n;
  }
  return out;
}

using oxa::text::append_utf8;

// Encodes code points [b, e); e is clamped to the text, and b must not lie beyond it, as the
// reservation subtracts the two.
std::string encode_utf8(const U32& s, std::size_t b = 0, std::size_t e = U32::npos) {
  std::string out;
  if (e > s.size()) e = s.size();
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) append_utf8(out, s[i]);
  return out;
}

bool is_whitespace(char32_t c) { return oxa::text::is_white_space(c); }

utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// True for control, format, surrogate, private-use and unassigned code points.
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
  // ASCII is decided by range, because characters such as $, + and ^ count as punctuation here
  // although Unicode classes them as symbols. Outside ASCII only the category decides, so the euro
  // sign is not punctuation.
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
  const auto cat = category(c);
  // Relies on utf8proc numbering its letter categories in one run and its number categories in
  // another. Combining marks fall between the two and are not word characters.
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

// Covers ideograph blocks only: kana and Hangul are outside these ranges, so the normalizer puts
// no spaces around them.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Runs utf8proc over a UTF-8 copy of the text, with `options` choosing composition or
// decomposition and compatibility mapping. The stable flag is added for every form.
U32 unicode_normalize(const U32& s, int options) {
  if (s.empty()) return s;
  const std::string in = encode_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                              static_cast<utf8proc_ssize_t>(in.size()), &out,
                              static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
  if (n < 0) fail(std::string("unicode normalization failed: ") + utf8proc_errmsg(n));
  // Built with the explicit length, so a NUL inside the text does not cut it short. The buffer was
  // allocated by utf8proc_map and is ours to free.
  std::string res(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return decode_utf8(res);
}

// Full lower-case mapping, one character at a time (no context rules).
void lowercase_into(U32& out, char32_t c) {
  if (c == 0x130) {  // the only unconditional mapping to two characters
    out.push_back(U'i');
    out.push_back(0x307);
    return;
  }
  out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

U32 lowercase(const U32& s) {
  U32 out;
  out.reserve(s.size());
  for (char32_t c : s) lowercase_into(out, c);
  return out;
}

// Drops marks that stand as code points of their own. A precomposed "é" is a single letter and
// passes unchanged, so text has to be decomposed first for its accents to go.
U32 strip_marks(const U32& s) {
  U32 out;
  out.reserve(s.size());
  for (char32_t c : s)
    if (category(c) != UTF8PROC_CATEGORY_MN) out.push_back(c);
  return out;
}

// ------------------------------------------------------- regular expressions

struct OnigInit {
  OnigInit() {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    onig_initialize(&enc, 1);
  }
};

// A compiled pattern; matches are found on UTF-8 text and reported in
// code-point positions.
class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    // A function-local static: the library is initialised once, before the first pattern is
    // compiled, even when several threads construct a Regex at the same time.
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
  ~Regex() {
    if (re_) onig_free(re_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Non-empty matches, left to right, as [begin, end) code-point ranges.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(const U32& text) const {
    // Searches a UTF-8 copy and maps byte offsets back to code points. For "é b" the table is 0,
    // 0, 1, 2, 3, so a match of "b" at bytes [3, 4) is reported as [2, 3).
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::string s;
    std::vector<std::size_t> cp_at_byte;  // byte offset -> code point index
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::size_t before = s.size();
      append_utf8(s, text[i]);
      // Gives every byte just appended the index of its character.
      cp_at_byte.resize(s.size(), i);
      (void)before;
    }
    // One more entry, so that a match ending at the end of the text can be looked up too.
    cp_at_byte.push_back(text.size());
    OnigRegion* region = onig_region_new();
    const auto* str = reinterpret_cast<const OnigUChar*>(s.data());
    const auto* end = str + s.size();
    std::size_t pos = 0;
    while (pos <= s.size()) {
      // The string start stays at `str` while only the search position moves, so look-behind and
      // anchors still see the text before `pos`.
      const int r = onig_search(re_, str, end, str + pos, end, region, ONIG_OPTION_NONE);
      // A negative result ends the scan, and the matches collected so far are returned.
      if (r < 0) break;
      const auto b = static_cast<std::size_t>(region->beg[0]);
      const auto e = static_cast<std::size_t>(region->end[0]);
      if (e > b) {
        out.emplace_back(cp_at_byte[b], cp_at_byte[e]);
        pos = e;
      } else {  // empty match: step over one character
        if (b >= s.size()) break;
        // Skips UTF-8 continuation bytes, so the next search starts on a character boundary;
        // without the step an empty match would be found again at the same place for ever.
        std::size_t next = b + 1;
        while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xc0) == 0x80) ++next;
        pos = next;
      }
    }
    onig_region_free(region, 1);
    return out;
  }

 private:
  regex_t* re_ = nullptr;
};

// Puts a backslash before each regex metacharacter, so that a literal such as "a.b" becomes "a\.b"
// and matches only itself.
std::string regex_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A "pattern" object of a tokenizer.json: {"String": "..."} or {"Regex": "..."}.
std::shared_ptr<Regex> pattern_from(const json& j) {
  // A literal string goes through the same Regex class, escaped, so callers handle one kind of
  // matcher. It is shared by pointer because std::function copies its closure and a Regex cannot
  // be copied.
  if (j.is_object() && j.contains("String") && j["String"].is_string())
    return std::make_shared<Regex>(regex_escape(j["String"].get<std::string>()));
  if (j.is_object() && j.contains("Regex") && j["Regex"].is_string())
    return std::make_shared<Regex>(j["Regex"].get<std::string>());
  fail("unsupported pattern " + j.dump());
}

// --------------------------------------------------------------- splitting

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior behavior_from(const json& j) {
  // A value that is not a string becomes "", which matches no name and ends in the failure below.
  const std::string b = j.is_string() ? j.get<std::string>() : "";
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  fail("unsupported split behavior " + j.dump());
}

using Range = std::pair<std::size_t, std::size_t>;

// Splits `s` given its matches (sorted, non-overlapping, non-empty), the way
// each delimiter behaviour treats them.
std::vector<U32> split_with(const U32& s, const std::vector<Range>& found, Behavior behavior,
                            bool invert) {
  // Holds matches (true) and the gaps between them (false) in text order. For "a-b" with "-"
  // matched, the parts are [0,1) false, [1,2) true and [2,3) false.
  std::vector<std::pair<Range, bool>> parts;  // cover the whole text
  std::size_t pos = 0;
  for (auto [b, e] : found) {
    if (b > pos) parts.push_back({{pos, b}, false});
    parts.push_back({{b, e}, true});
    pos = e;
  }
  if (pos < s.size()) parts.push_back({{pos, s.size()}, false});
  // Makes the gaps the delimiters; with Removed, the matches are then what is kept.
  if (invert)
    for (auto& p : parts) p.second = !p.second;

  std::vector<std::pair<Range, bool>> splits;  // (range, removed)
  switch (behavior) {
    // Every part stands alone: "a--b" with each "-" matched separately gives "a", "-", "-", "b".
    case Behavior::Isolated:
      for (auto& p : parts) splits.push_back({p.first, false});
      break;
    case Behavior::Removed:
      // The delimiter flag doubles as the removed flag, so the final loop drops exactly the
      // delimiters.
      splits = parts;
      break;
    case Behavior::Contiguous: {
      bool prev = false;
      for (auto& p : parts) {
        // Joins neighbours of the same kind, so "a--b" gives "a", "--", "b". The starting value of
        // `prev` does not matter, since the first part always opens a split.
        if (!splits.empty() && p.second == prev)
          splits.back().first.second = p.first.second;
        else
          splits.push_back({p.first, false});
        prev = p.second;
      }
      break;
    }
    case Behavior::MergedWithPrevious: {
      bool prev = false;
      for (auto& p : parts) {
        // Only the first delimiter of a run joins the text before it: "a--b" gives "a-", "-", "b".
        // A delimiter at the very start has nothing to join and stands alone.
        if (p.second && !prev && !splits.empty())
          splits.back().first.second = p.first.second;
        else
          splits.push_back({p.first, false});
        prev = p.second;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool prev = false;
      // The mirror image, walked from the end so that the delimiter nearest the following text
      // joins it: "a--b" gives "a", "-", "-b". The splits come out backwards and are reversed
      // afterwards.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->second && !prev && !splits.empty())
          splits.back().first.first = it->first.first;
        else
          splits.push_back({it->first, false});
        prev = it->second;
      }
      std::reverse(splits.begin(), splits.end());
      break;
    }
  }
  std::vector<U32> out;
  for (auto& [r, removed] : splits)
    if (!removed && r.second > r.first) out.push_back(s.substr(r.first, r.second - r.first));
  return out;
}

// Gives one range per matching character and never merges neighbours, which is why an isolated
// "!?" comes out as two pieces.
std::vector<Range> char_matches(const U32& s, bool (*pred)(char32_t)) {
  std::vector<Range> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (pred(s[i])) out.push_back({i, i + 1});
  return out;
}

// ------------------------------------------------------------- normalizers

using Normalizer = std::function<U32(const U32&)>;

// A missing key and an explicit null both mean the default, while another type is refused rather
// than converted.
bool opt_bool(const json& j, const char* key, bool dflt) {
  if (!j.contains(key) || j[key].is_null()) return dflt;
  if (!j[key].is_boolean()) fail(std::string("invalid value for ") + key);
  return j[key].get<bool>();
}

// Builds a closure from one normalizer object and calls itself for a Sequence. Settings are
// captured by value, so the result does not depend on the JSON afterwards. Null gives an empty
// function, which callers must test for before calling.
Normalizer make_normalizer(const json& j) {
  if (j.is_null()) return nullptr;
  const std::string type = j.is_object() && j.contains("type") && j["type"].is_string()
                               ? j["type"].get<std::string>()
                               : "";
  if (type == "BertNormalizer") {
    const bool clean = opt_bool(j, "clean_text", true);
    const bool chinese = opt_bool(j, "handle_chinese_chars", true);
    const bool lower = opt_bool(j, "lowercase", true);
    // When the setting is absent or null, accents are stripped exactly when the text is
    // lower-cased.
    const bool strip = opt_bool(j, "strip_accents", lower);
    return [=](const U32& in) {
      U32 s;
      s.reserve(in.size());
      for (char32_t c : in) {
        if (clean) {
          // Tab, newline and carriage return are control characters too, but are spared here so
          // that the whitespace step can turn them into spaces instead of joining the words around
          // them.
          if (c == 0 || c == 0xfffd || (c != '\t' && c != '\n' && c != '\r' && is_other(c)))
            continue;
          if (is_whitespace(c)) c = U' ';
        }
        if (chinese && is_chinese_char(c)) {
          // The spaces make a later whitespace split treat each ideograph as a word of its own.
          s.push_back(U' ');
          s.push_back(c);
          s.push_back(U' ');
        } else {
          s.push_back(c);
        }
      }
      // Decomposing comes first, so that "É" becomes E plus a combining accent, loses the accent
      // and is then lower-cased to "e". The text is not composed again: a Hangul syllable goes on
      // as separate jamo.
      if (strip) s = strip_marks(unicode_normalize(s, UTF8PROC_DECOMPOSE));
      if (lower) s = lowercase(s);
      return s;
    };
  }
  if (type == "Sequence") {
    if (!j.contains("normalizers") || !j["normalizers"].is_array())
      fail("invalid Sequence normalizer");
    std::vector<Normalizer> steps;
    // A null entry yields an empty function, which the loop in the closure passes over.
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
      std::size_t b = 0, e = s.size();
      if (left)
        while (b < e && is_whitespace(s[b])) ++b;
      // The e > b test stops at the left edge, so a text of nothing but whitespace becomes empty
      // instead of running past its start.
      if (right)
        while (e > b && is_whitespace(s[e - 1])) --e;
      return s.substr(b, e - b);
    };
  }
  if (type == "Replace") {
    if (!j.contains("content") || !j["content"].is_string()) fail("invalid Replace normalizer");
    // A missing pattern arrives as null, which pattern_from refuses.
    auto re = pattern_from(j.value("pattern", json()));
    const U32 content = decode_utf8(j["content"].get<std::string>());
    return [re, content](const U32& s) {
      U32 out;
      std::size_t pos = 0;
      // Copies the text between matches and puts `content` in place of each one. find_all reports
      // no empty matches, so a pattern that matches emptily inserts nothing.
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

// ---------------------------------------------------------- pre-tokenizers

using PreTokenizer = std::function<std::vector<U32>(std::vector<U32>)>;

template <class F>
std::vector<U32> each_piece(const std::vector<U32>& pieces, F&& f) {
  // Applies f to each piece and joins the results in order, so each splitting step refines the one
  // before it.
  std::vector<U32> out;
  for (auto& p : pieces) {
    auto sub = f(p);
    for (auto& s : sub) out.push_back(std::move(s));
  }
  return out;
}

// Works as make_normalizer does, but its closures take and return a list of pieces. Null again
// gives an empty function, and encode then treats a whole stretch of text as one word.
PreTokenizer make_pre_tokenizer(const json& j) {
  if (j.is_null()) return nullptr;
  const std::string type = j.is_object() && j.contains("type") && j["type"].is_string()
                               ? j["type"].get<std::string>()
                               : "";
  if (type == "BertPreTokenizer") {
    return [](std::vector<U32> pieces) {
      // Whitespace goes first and is dropped, then each punctuation character is set apart: "don't
      // stop" gives "don", "'", "t", "stop".
      pieces = each_piece(pieces, [](const U32& s) {
        return split_with(s, char_matches(s, is_whitespace), Behavior::Removed, false);
      });
      return each_piece(pieces, [](const U32& s) {
        return split_with(s, char_matches(s, is_punctuation), Behavior::Isolated, false);
      });
    };
  }
  if (type == "WhitespaceSplit") {
    return [](std::vector<U32> pieces) {
      return each_piece(pieces, [](const U32& s) {
        return split_with(s, char_matches(s, is_whitespace), Behavior::Removed, false);
      });
    };
  }
  if (type == "Whitespace") {
    // The pattern describes the words, not the delimiters, so the split is inverted and the gaps
    // are removed. A run such as "!?" stays one piece here, unlike with BertPreTokenizer.
    auto re = std::make_shared<Regex>("\\w+|[^\\w\\s]+");
    return [re](std::vector<U32> pieces) {
      return each_piece(pieces, [&](const U32& s) {
        return split_with(s, re->find_all(s), Behavior::Removed, true);
      });
    };
  }
  if (type == "Punctuation") {
    const Behavior b = j.contains("behavior") ? behavior_from(j["behavior"]) : Behavior::Isolated;
    return [b](std::vector<U32> pieces) {
      return each_piece(pieces, [&](const U32& s) {
        return split_with(s, char_matches(s, is_punctuation), b, false);
      });
    };
  }
  if (type == "Split") {
    auto re = pattern_from(j.value("pattern", json()));
    // Required for Split: a missing behavior arrives as null and is refused, whereas Punctuation
    // falls back to Isolated.
    const Behavior b = behavior_from(j.value("behavior", json()));
    const bool invert = opt_bool(j, "invert", false);
    return [re, b, invert](std::vector<U32> pieces) {
      return each_piece(pieces,
                        [&](const U32& s) { return split_with(s, re->find_all(s), b, invert); });
    };
  }
  if (type == "Sequence") {
    if (!j.contains("pretokenizers") || !j["pretokenizers"].is_array())
      fail("invalid Sequence pre-tokenizer");
    std::vector<PreTokenizer> steps;
    for (auto& p : j["pretokenizers"]) steps.push_back(make_pre_tokenizer(p));
    return [steps](std::vector<U32> pieces) {
      for (auto& st : steps)
        if (st) pieces = st(std::move(pieces));
      return pieces;
    };
  }
  fail("unsupported pre-tokenizer " + (type.empty() ? j.dump() : type));
}

struct AddedToken {
  // For a normalized token this is the text after the normalizer has run, since it is compared
  // with normalised input.
  U32 content;
  std::uint32_t id = 0;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false;
};

struct Piece {
  U32 text;
  // Signed and 64 bits wide, so that every 32-bit token id fits beside the -1 marker.
  std::int64_t id = -1;  // an added token's id, or -1 for text to tokenise
};

// Splits pieces of text on occurrences of the given added tokens: at each
// position the longest token that starts there wins (leftmost-longest).
std::vector<Piece> split_added(const std::vector<Piece>& in, const std::vector<AddedToken>& toks) {
  if (toks.empty()) return in;
  std::vector<Piece> out;
  for (const Piece& p : in) {
    // Pieces already resolved to a token pass through untouched, so the second pass in encode
    // cannot split what the first one found.
    if (p.id >= 0) {
      out.push_back(p);
      continue;
    }
    const U32& s = p.text;
    std::size_t last = 0;  // start of the text not yet emitted
    std::size_t i = 0;
    while (i < s.size()) {
      const AddedToken* best = nullptr;
      for (const auto& t : toks) {
        // An empty token would match everywhere without advancing the scan. The subtraction cannot
        // wrap, because i is below the size.
        if (t.content.empty() || t.content.size() > s.size() - i) continue;
        if (s.compare(i, t.content.size(), t.content) != 0) continue;
        // The strict comparison keeps the token listed first when two have the same length.
        if (!best || t.content.size() > best->content.size()) best = &t;
      }
      if (!best) {
        ++i;
        continue;
      }
      std::size_t start = i, stop = i + best->content.size();
      // Only the longest match is tested against its neighbours; if it touches a word character,
      // the scan moves on by one character without trying a shorter token here.
      if (best->single_word) {
        const bool left_ok = start == 0 || !is_word_char(s[start - 1]);
        const bool right_ok = stop == s.size() || !is_word_char(s[stop]);
        if (!left_ok || !right_ok) {
          ++i;
          continue;
        }
      }
      // Stops at `last`, so a token never takes whitespace that belongs to a piece already
      // emitted. In "a [MASK] b" with lstrip set, the match [2, 8) grows to [1, 8), giving "a",
      // the token and " b".
      if (best->lstrip)
        while (start > last && is_whitespace(s[start - 1])) --start;
      if (best->rstrip)
        while (stop < s.size() && is_whitespace(s[stop])) ++stop;
      if (start > last) out.push_back({s.substr(last, start - last), -1});
      out.push_back({U32(), best->id});
      last = i = stop;
    }
    if (last < s.size()) out.push_back({s.substr(last), -1});
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ the tokenizer

struct Tokenizer::Impl {
  Normalizer normalizer;
  PreTokenizer pre_tokenizer;
  // Keyed by UTF-8 text; pieces that continue a word are stored with `prefix` in front.
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::string unk_token;
  std::string prefix = "##";
  // Counted in code points, not bytes.
  std::size_t max_input_chars_per_word = 100;
  std::vector<AddedToken> raw_added;         // matched on the text as given
  std::vector<AddedToken> normalized_added;  // matched after normalisation
  // The single-sequence template: a token id, or -1 where the text goes.
  std::vector<std::int64_t> single_template;
  // Runs parallel to single_template, one type id per entry; the entry for the text applies to all
  // of its tokens.
  std::vector<std::uint32_t> single_type_ids;
  // How many ids the template adds around the text, and so how much room truncation must leave for
  // them.
  std::size_t added_count = 0;
  // Truncation.
  bool truncate = false;
  std::size_t max_length = 0;
  Direction trunc_direction = Direction::Right;
  // Padding from the file.
  bool pad = false;
  std::size_t pad_fixed = 0;  // 0: as long as the longest (the sequence itself)
  // 0 means the length is not rounded up.
  std::size_t pad_multiple = 0;
  Direction pad_direction = Direction::Right;
  std::uint32_t pad_id = 0, pad_type_id = 0;

  // Greedy longest match from the left. With "un", "##aff" and "##able" in the vocabulary,
  // "unaffable" gives those three ids. A word is matched completely or becomes one unknown token.
  void wordpiece(const U32& word, std::vector<std::uint32_t>& ids) const {
    auto unk = [&]() {
      // Looked up only when needed, so a vocabulary without the unknown token fails only on a word
      // that cannot be matched.
      const auto it = vocab.find(unk_token);
      if (it == vocab.end()) fail("WordPiece error: Missing [UNK] token from the vocabulary");
      ids.push_back(it->second);
    };
    if (word.size() > max_input_chars_per_word) return unk();
    // Collected apart from `ids`, so that the pieces of a word that fails halfway are simply
    // dropped.
    std::vector<std::uint32_t> sub;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      bool found = false;
      // Tries the longest remaining piece first and shortens it by one character until the
      // vocabulary has it.
      while (start < end) {
        std::string piece = start > 0 ? prefix : std::string();
        piece += encode_utf8(word, start, end);
        const auto it = vocab.find(piece);
        if (it != vocab.end()) {
          sub.push_back(it->second);
          found = true;
          break;
        }
        --end;
      }
      if (!found) return unk();
      start = end;
    }
    ids.insert(ids.end(), sub.begin(), sub.end());
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
// The destructor and the moves are defaulted here, where Impl is complete, because unique_ptr
// needs the full type to delete it. A moved-from tokenizer has no Impl and must not be used to
// encode.
Tokenizer::~Tokenizer() = default;

// Reads the file as raw bytes and leaves every check of its content to from_json, where an empty
// file fails as invalid JSON.
Tokenizer Tokenizer::from_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  if (!f && !f.eof()) fail("cannot read " + path);
  return from_json(ss.str());
}

Tokenizer Tokenizer::from_json(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    fail(std::string("invalid tokenizer.json: ") + e.what());
  }
  if (!j.is_object()) fail("invalid tokenizer.json: not an object");
  auto impl = std::make_unique<Impl>();
  // Reading a value of the wrong type throws a JSON exception; this block turns it into the
  // tokenizer's own error, and the partly filled Impl is freed on the way out.
  try {
    // The model: WordPiece only.
    const json& m = j.value("model", json());
    const std::string mtype = m.is_object() ? m.value("type", std::string()) : std::string();
    // A model without a type is accepted when it has continuing_subword_prefix, which is taken as
    // the sign of WordPiece.
    if (mtype != "WordPiece" && !(mtype.empty() && m.is_object() && m.contains("continuing_subword_prefix")))
      fail("unsupported model " + (mtype.empty() ? std::string("(no type)") : mtype) +
           "; only WordPiece is implemented");
    if (!m.contains("vocab") || !m["vocab"].is_object()) fail("WordPiece model without a vocab");
    for (auto& [tok, id] : m["vocab"].items()) {
      // The range is tested on the 64-bit value, before the narrowing below could wrap it.
      if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX)
        fail("invalid vocab id for " + tok);
      impl->vocab.emplace(tok, id.get<std::uint32_t>());
    }
    impl->unk_token = m.value("unk_token", std::string("[UNK]"));
    impl->prefix = m.value("continuing_subword_prefix", std::string("##"));
    if (m.contains("max_input_chars_per_word") && m["max_input_chars_per_word"].is_number_unsigned())
      impl->max_input_chars_per_word = m["max_input_chars_per_word"].get<std::size_t>();

    // Has to come before the added tokens, whose text may need this normalizer.
    impl->normalizer = make_normalizer(j.value("normalizer", json()));
    impl->pre_tokenizer = make_pre_tokenizer(j.value("pre_tokenizer", json()));

    // Added tokens.
    if (j.contains("added_tokens") && !j["added_tokens"].is_null()) {
      if (!j["added_tokens"].is_array()) fail("invalid added_tokens");
      for (auto& t : j["added_tokens"]) {
        if (!t.is_object() || !t.contains("content") || !t["content"].is_string() ||
            !t.contains("id") || !t["id"].is_number_unsigned())
          fail("invalid added token " + t.dump());
        AddedToken a;
        a.id = t["id"].get<std::uint32_t>();
        a.single_word = opt_bool(t, "single_word", false);
        a.lstrip = opt_bool(t, "lstrip", false);
        a.rstrip = opt_bool(t, "rstrip", false);
        const bool special = opt_bool(t, "special", false);
        // Special tokens default to matching the text as given, other added tokens to matching it
        // after normalisation.
        a.normalized = opt_bool(t, "normalized", !special);
        a.content = decode_utf8(t["content"].get<std::string>());
        if (a.normalized) {
          // Brings the token into the form the input will have: with a lower-casing normalizer,
          // "[NEW]" is stored as "[new]".
          if (impl->normalizer) a.content = impl->normalizer(a.content);
          impl->normalized_added.push_back(std::move(a));
        } else {
          impl->raw_added.push_back(std::move(a));
        }
      }
    }

    // Post-processor: the single-sequence template.
    const json& pp = j.value("post_processor", json());
    const std::string ptype = pp.is_object() ? pp.value("type", std::string()) : std::string();
    if (pp.is_null()) {
      // Without a post-processor the template is the text alone, and add_special_tokens changes
      // nothing.
      impl->single_template = {-1};
      impl->single_type_ids = {0};
    } else if (ptype == "TemplateProcessing") {
      if (!pp.contains("single") || !pp["single"].is_array()) fail("invalid TemplateProcessing");
      const json& specials = pp.value("special_tokens", json::object());
      bool seen_seq = false;
      for (auto& item : pp["single"]) {
        if (item.contains("Sequence")) {
          const json& s = item["Sequence"];
          // Only sequence A, and only once, since encode takes a single text.
          if (s.value("id", std::string()) != "A" || seen_seq)
            fail("unsupported single template " + pp["single"].dump());
          seen_seq = true;
          impl->single_template.push_back(-1);
          impl->single_type_ids.push_back(s.value("type_id", 0u));
        } else if (item.contains("SpecialToken")) {
          const json& s = item["SpecialToken"];
          const std::string name = s.value("id", std::string());
          if (!specials.contains(name) || !specials[name].contains("ids") ||
              !specials[name]["ids"].is_array())
            fail("missing special token " + name + " in TemplateProcessing");
          // One named token may stand for several ids; each gets its own template entry and is
          // counted for truncation.
          for (auto& id : specials[name]["ids"]) {
            if (!id.is_number_unsigned()) fail("invalid special token id for " + name);
            impl->single_template.push_back(id.get<std::uint32_t>());
            impl->single_type_ids.push_back(s.value("type_id", 0u));
            ++impl->added_count;
          }
        } else {
          fail("unsupported template item " + item.dump());
        }
      }
      if (!seen_seq) fail("single template without a sequence");
    } else if (ptype == "BertProcessing") {
      const json& cls = pp.value("cls", json());
      const json& sep = pp.value("sep", json());
      if (!cls.is_array() || cls.size() != 2 || !cls[1].is_number_unsigned() || !sep.is_array() ||
          sep.size() != 2 || !sep[1].is_number_unsigned())
        fail("invalid BertProcessing");
      // `cls` and `sep` are [text, id] pairs of which only the id is used: the template is cls,
      // text, sep.
      impl->single_template = {cls[1].get<std::int64_t>(), -1, sep[1].get<std::int64_t>()};
      impl->single_type_ids = {0, 0, 0};
      impl->added_count = 2;
    } else {
      fail("unsupported post-processor " + (ptype.empty() ? pp.dump() : ptype));
    }

    // Padding as the file configures it.
    const json& pad = j.value("padding", json());
    if (!pad.is_null()) {
      if (!pad.is_object()) fail("invalid padding");
      impl->pad = true;
      // With BatchLongest, also the default, a single sequence is its own longest, so padding
      // appears only when pad_to_multiple_of rounds the length up.
      const json& st = pad.value("strategy", json("BatchLongest"));
      if (st.is_object() && st.contains("Fixed") && st["Fixed"].is_number_unsigned())
        impl->pad_fixed = st["Fixed"].get<std::size_t>();
      else if (!(st.is_string() && st.get<std::string>() == "BatchLongest"))
        fail("unsupported padding strategy " + st.dump());
      const std::string dir = pad.value("direction", std::string("Right"));
      if (dir != "Right" && dir != "Left") fail("unsupported padding direction " + dir);
      impl->pad_direction = dir == "Left" ? Direction::Left : Direction::Right;
      const json& mult = pad.value("pad_to_multiple_of", json());
      if (mult.is_number_unsigned()) impl->pad_multiple = mult.get<std::size_t>();
      impl->pad_id = pad.value("pad_id", 0u);
      impl->pad_type_id = pad.value("pad_type_id", 0u);
    }
  } catch (const json::exception& e) {
    fail(std::string("invalid tokenizer.json: ") + e.what());
  }
  return Tokenizer(std::move(impl));
}

// Truncation is off until this is called. encode reads these fields without a lock, so call it
// before other threads use the tokenizer. `stride` is checked but not stored.
void Tokenizer::set_truncation(std::size_t max_length, std::size_t stride,
                               TruncationStrategy strategy, Direction direction) {
  if (stride != 0 && stride >= max_length)
    fail("Truncation error: stride must be lower than max_length");
  (void)strategy;  // with one sequence every strategy cuts that sequence
  impl_->truncate = true;
  impl_->max_length = max_length;
  impl_->trunc_direction = direction;
}

// The order of steps matters: tokens matched on the text as given are cut out before normalisation
// could alter them, and those matched on normalised text afterwards. Invalid UTF-8 fails at the
// first step.
Encoding Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const Impl& im = *impl_;
  std::vector<Piece> pieces{{decode_utf8(text), -1}};
  pieces = split_added(pieces, im.raw_added);
  for (auto& p : pieces)
    if (p.id < 0 && im.normalizer) p.text = im.normalizer(p.text);
  pieces = split_added(pieces, im.normalized_added);

  std::vector<std::uint32_t> ids;
  for (auto& p : pieces) {
    if (p.id >= 0) {
      ids.push_back(static_cast<std::uint32_t>(p.id));
      continue;
    }
    if (p.text.empty()) continue;
    std::vector<U32> words{p.text};
    if (im.pre_tokenizer) words = im.pre_tokenizer(std::move(words));
    for (auto& w : words)
      if (!w.empty()) im.wordpiece(w, ids);
  }

  if (im.truncate) {
    const std::size_t extra = add_special_tokens ? im.added_count : 0;
    // Tested before the unsigned subtraction, which would otherwise wrap to a huge length.
    if (im.max_length < extra)
      fail("Truncation error: Sequence to truncate too short to respect the provided max_length");
    // max_length includes the template's tokens: with 512 and two of them, 510 ids of text are
    // kept. Cutting before the template is applied keeps the closing token in place.
    const std::size_t keep = im.max_length - extra;
    if (ids.size() > keep) {
      // Right drops ids from the end; Left drops them from the front and keeps the last `keep`.
      if (im.trunc_direction == Direction::Right)
        ids.resize(keep);
      else
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
    }
  }

  Encoding enc;
  if (add_special_tokens) {
    for (std::size_t i = 0; i < im.single_template.size(); ++i) {
      if (im.single_template[i] < 0) {
        enc.ids.insert(enc.ids.end(), ids.begin(), ids.end());
        enc.type_ids.insert(enc.type_ids.end(), ids.size(), im.single_type_ids[i]);
      } else {
        enc.ids.push_back(static_cast<std::uint32_t>(im.single_template[i]));
        enc.type_ids.push_back(im.single_type_ids[i]);
      }
    }
  } else {
    enc.ids = ids;
    enc.type_ids.assign(ids.size(), 0);
  }
  // Set before padding, so that real tokens, template ones included, carry 1 and the padding added
  // below carries 0.
  enc.attention_mask.assign(enc.ids.size(), 1);

  if (im.pad) {
    std::size_t target = im.pad_fixed ? im.pad_fixed : enc.ids.size();
    // Rounds up to the next multiple, a fixed length too: 10 with a multiple of 8 becomes 10 + 8 -
    // 2 = 16.
    if (im.pad_multiple > 0 && target % im.pad_multiple != 0)
      target += im.pad_multiple - target % im.pad_multiple;
    // A sequence already longer than the target is left as it is; padding never cuts. All three
    // vectors grow by the same n on the same side, so they stay aligned.
    if (enc.ids.size() < target) {
      const std::size_t n = target - enc.ids.size();
      if (im.pad_direction == Direction::Right) {
        enc.ids.insert(enc.ids.end(), n, im.pad_id);
        enc.type_ids.insert(enc.type_ids.end(), n, im.pad_type_id);
        enc.attention_mask.insert(enc.attention_mask.end(), n, 0);
      } else {
        enc.ids.insert(enc.ids.begin(), n, im.pad_id);
        enc.type_ids.insert(enc.type_ids.begin(), n, im.pad_type_id);
        enc.attention_mask.insert(enc.attention_mask.begin(), n, 0);
      }
    }
  }
  return enc;
}

}  // namespace oxa::embed::tokenizer
