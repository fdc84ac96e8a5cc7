// Added tokens: split off whole before the model sees the text, the
// special ones on the text as given, the others after normalisation.
#include "stages.hpp"

namespace oxa::embed::tokenizer {

// Loads the added tokens and cuts them out of text as whole pieces. Loading sorts the tokens into
// two lists, raw and normalized, and passes the content of the second list through the normalizer
// so that it can match normalised text. Splitting takes one list and a run of pieces, where an id
// of -1 marks plain text and an id of 0 or more marks a token already found. The encoder splits
// with the raw list, normalises what is left, then splits again with the normalized list.
AddedVocabulary AddedVocabulary::from_json(const json& j, const Normalizer& normalizer) {
  AddedVocabulary out;
  if (j.is_null()) return out;
  if (!j.is_array()) fail("invalid added_tokens");
  for (auto& t : j) {
    if (!t.is_object() || !t.contains("content") || !t["content"].is_string() || !t.contains("id") ||
        !t["id"].is_number_unsigned())
      fail("invalid added token " + t.dump());
    AddedToken a;
    a.id = t["id"].get<std::uint32_t>();
    a.single_word = opt_bool(t, "single_word", false);
    a.lstrip = opt_bool(t, "lstrip", false);
    a.rstrip = opt_bool(t, "rstrip", false);
    const bool special = opt_bool(t, "special", false);
    // An ordinary token is matched after normalisation and a special one before it, unless the
    // entry says otherwise.
    a.normalized = opt_bool(t, "normalized", !special);
    a.content = decode_utf8(t["content"].get<std::string>());
    if (a.normalized) {
      if (normalizer) a.content = normalizer(a.content);
      out.normalized.push_back(std::move(a));
    } else {
      out.raw.push_back(std::move(a));
    }
  }
  return out;
}

std::vector<Piece> split_added(const std::vector<Piece>& in, const std::vector<AddedToken>& toks) {
  if (toks.empty()) return in;
  std::vector<Piece> out;
  for (const Piece& p : in) {
    // Tokens found by an earlier pass go through unchanged, so a second pass cannot cut them
    // again.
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
        // Empty content would match everywhere with stop equal to i, and the loop would never
        // advance.
        if (t.content.empty() || t.content.size() > s.size() - i) continue;
        if (s.compare(i, t.content.size(), t.content) != 0) continue;
        // The longest match wins; between equal contents the strict comparison keeps the earlier
        // entry.
        if (!best || t.content.size() > best->content.size()) best = &t;
      }
      if (!best) {
        ++i;
        continue;
      }
      std::size_t start = i, stop = i + best->content.size();
      if (best->single_word) {
        const bool left_ok = start == 0 || !is_word_char(s[start - 1]);
        const bool right_ok = stop == s.size() || !is_word_char(s[stop]);
        if (!left_ok || !right_ok) {
          ++i;
          continue;
        }
      }
      // Stopping at last keeps whitespace that was already consumed by the previous token from
      // being taken twice. With lstrip, "x [SEP] y" matches at 2, start drops to 1, and the pieces
      // are "x", the token and " y".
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

}  // namespace oxa::embed::tokenizer
