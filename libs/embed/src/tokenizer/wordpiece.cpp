// The WordPiece model: greedy longest-match-first over the vocabulary, with
// the continuing-subword prefix on every piece after the first.
#include <cstdint>

#include "stages.hpp"

namespace oxa::embed::tokenizer {

// Loads a WordPiece vocabulary from JSON and splits words into the ids of its entries. from_json
// checks and copies the settings; tokenize only reads them and appends to the caller's list. A
// word yields either ids covering all of its text or the single unknown id, never a mixture.
WordPiece WordPiece::from_json(const json& m) {
  const std::string mtype = m.is_object() ? m.value("type", std::string()) : std::string();
  if (mtype != "WordPiece" && !(mtype.empty() && m.is_object() && m.contains("continuing_subword_prefix")))
    fail("unsupported model " + (mtype.empty() ? std::string("(no type)") : mtype) +
         "; only WordPiece is implemented");
  if (!m.contains("vocab") || !m["vocab"].is_object()) fail("WordPiece model without a vocab");
  WordPiece wp;
  for (auto& [tok, id] : m["vocab"].items()) {
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX) fail("invalid vocab id for " + tok);
    wp.vocab.emplace(tok, id.get<std::uint32_t>());
  }
  wp.unk_token = m.value("unk_token", std::string("[UNK]"));
  wp.prefix = m.value("continuing_subword_prefix", std::string("##"));
  if (m.contains("max_input_chars_per_word") && m["max_input_chars_per_word"].is_number_unsigned())
    wp.max_input_chars_per_word = m["max_input_chars_per_word"].get<std::size_t>();
  return wp;
}

void WordPiece::tokenize(const U32& word, std::vector<std::uint32_t>& ids) const {
  auto unk = [&]() {
    // Looked up on demand, so a vocabulary without the unknown token fails at the first word that
    // needs it, not at load.
    const auto it = vocab.find(unk_token);
    if (it == vocab.end()) fail("WordPiece error: Missing [UNK] token from the vocabulary");
    ids.push_back(it->second);
  };
  if (word.size() > max_input_chars_per_word) return unk();
  // Collected apart, so a word that fails half-way leaves none of its pieces in ids.
  std::vector<std::uint32_t> sub;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    // Shortens the candidate from the right, one code point at a time. With "jump" and "##ed" in
    // the vocabulary, "jumped" matches [0,4) first, then "ed" is looked up as "##ed".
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

}  // namespace oxa::embed::tokenizer
