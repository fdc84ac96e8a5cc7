// One text through the stages: added tokens, normalizer, pre-tokenizer,
// WordPiece, truncation, the special tokens and padding.
#include "stages.hpp"

namespace oxa::embed::tokenizer {

// Runs one text through the loaded stages and returns its encoding. Pieces of text are gradually
// replaced by ids, which are then cut to length, wrapped by the post-processor and padded.
// Encoding only reads the shared state, while setting truncation writes to it.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
// The special members are defined here because the header only declares Impl, and deleting it
// needs the complete type.
Tokenizer::~Tokenizer() = default;

void Tokenizer::set_truncation(std::size_t max_length, std::size_t stride, TruncationStrategy strategy,
                               Direction direction) {
  if (stride != 0 && stride >= max_length) fail("Truncation error: stride must be lower than max_length");
  (void)strategy;  // with one sequence every strategy cuts that sequence
  impl_->truncation = {true, max_length, direction};
}

Encoding Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const Impl& im = *impl_;
  std::vector<Piece> pieces{{decode_utf8(text), -1}};
  pieces = split_added(pieces, im.added.raw);
  // Each text piece is normalised separately, so a Strip or Prepend acts on every stretch between
  // raw tokens.
  for (auto& p : pieces)
    if (p.id < 0 && im.normalizer) p.text = im.normalizer(p.text);
  pieces = split_added(pieces, im.added.normalized);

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
      if (!w.empty()) im.model.tokenize(w, ids);
  }

  // Cutting comes before the special tokens are added, so their number is passed in to be counted
  // against the limit.
  im.truncation.apply(ids, add_special_tokens ? im.post_processor.added_count : 0);
  Encoding enc = im.post_processor.apply(ids, add_special_tokens);
  im.padding.apply(enc);
  return enc;
}

}  // namespace oxa::embed::tokenizer
