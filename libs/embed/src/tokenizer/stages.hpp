// The stages of the tokenizer pipeline, each built from its part of a
// "tokenizer.json": added tokens are split off first, the normalizer and the
// pre-tokenizer prepare the text, the WordPiece model turns words into ids,
// and the post-processor adds the special tokens, truncates and pads. Text
// moves between the stages as code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../json_doc.hpp"
#include "../tokenizer.hpp"

struct re_pattern_buffer;  // oniguruma's compiled pattern

namespace oxa::embed::tokenizer {

using json = nlohmann::json;
using jsondoc::member;
using U32 = std::u32string;

[[noreturn]] inline void fail(const std::string& m) { throw error::EmbedError::tokenizer(m); }

// A boolean member of a component, `dflt` when absent or null.
bool opt_bool(const json& j, const char* key, bool dflt);

// ------------------------------------------------------------ Unicode text

// Valid UTF-8 to code points; invalid input fails.
U32 decode_utf8(std::string_view s);
std::string encode_utf8(const U32& s, std::size_t b = 0, std::size_t e = U32::npos);
bool is_whitespace(char32_t c);
// The control, format, surrogate, private-use and unassigned categories.
bool is_other(char32_t c);
bool is_punctuation(char32_t c);
// Letters, numbers and "_", as a regular expression's \w sees them.
bool is_word_char(char32_t c);
bool is_chinese_char(char32_t c);
// utf8proc's mapping with the given options (always stable).
U32 unicode_normalize(const U32& s, int options);
// Full lower-case mapping, one character at a time (no context rules).
U32 lowercase(const U32& s);
// Without the nonspacing marks.
U32 strip_marks(const U32& s);

// ---------------------------------------------------- regular expressions

// A compiled pattern; matches are found on UTF-8 text and reported in
// code-point positions. Contract: owned through the stage that uses it;
// find_all may run on several threads at once.
class Regex {
 public:
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Non-empty matches, left to right, as [begin, end) code-point ranges.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(const U32& text) const;

 private:
  ::re_pattern_buffer* re_ = nullptr;
};

// A "pattern" object of a tokenizer.json: {"String": "..."} or {"Regex": "..."}.
std::shared_ptr<Regex> pattern_from(const json& j);

// -------------------------------------------------------------- the stages

using Normalizer = std::function<U32(const U32&)>;
// Null for a null component.
Normalizer make_normalizer(const json& j);

using PreTokenizer = std::function<std::vector<U32>(std::vector<U32>)>;
// Null for a null component.
PreTokenizer make_pre_tokenizer(const json& j);

struct AddedToken {
  U32 content;
  std::uint32_t id = 0;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false;
};

struct Piece {
  U32 text;
  std::int64_t id = -1;  // an added token's id, or -1 for text to tokenise
};

struct AddedVocabulary {
  std::vector<AddedToken> raw;         // matched on the text as given
  std::vector<AddedToken> normalized;  // matched after normalisation

  // From "added_tokens"; the normalized tokens pass through `normalizer`.
  static AddedVocabulary from_json(const json& j, const Normalizer& normalizer);
};

// Splits pieces of text on occurrences of the given added tokens: at each
// position the longest token that starts there wins (leftmost-longest).
std::vector<Piece> split_added(const std::vector<Piece>& in, const std::vector<AddedToken>& toks);

struct WordPiece {
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::string unk_token;
  std::string prefix = "##";
  std::size_t max_input_chars_per_word = 100;

  // From "model"; any model but WordPiece is refused.
  static WordPiece from_json(const json& m);
  // Appends the ids of one word.
  void tokenize(const U32& word, std::vector<std::uint32_t>& ids) const;
};

struct PostProcessor {
  // The single-sequence template: a token id, or -1 where the text goes.
  std::vector<std::int64_t> single_template;
  std::vector<std::uint32_t> single_type_ids;
  std::size_t added_count = 0;

  // From "post_processor".
  static PostProcessor from_json(const json& pp);
  // The ids of one sequence with the special tokens around them, or alone.
  Encoding apply(const std::vector<std::uint32_t>& ids, bool add_special_tokens) const;
};

struct Truncation {
  bool on = false;
  std::size_t max_length = 0;
  Direction direction = Direction::Right;

  // Cuts `ids` so that with `extra` special tokens they fit.
  void apply(std::vector<std::uint32_t>& ids, std::size_t extra) const;
};

struct Padding {
  bool on = false;
  std::size_t fixed = 0;  // 0: as long as the longest (the sequence itself)
  std::size_t multiple = 0;
  Direction direction = Direction::Right;
  std::uint32_t id = 0, type_id = 0;

  // From "padding".
  static Padding from_json(const json& pad);
  void apply(Encoding& enc) const;
};

struct Tokenizer::Impl {
  Normalizer normalizer;
  PreTokenizer pre_tokenizer;
  WordPiece model;
  AddedVocabulary added;
  PostProcessor post_processor;
  Truncation truncation;
  Padding padding;
};

}  // namespace oxa::embed::tokenizer
