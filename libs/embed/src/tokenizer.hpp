// The tokenizer of a "tokenizer.json" file, for the BERT family: added and
// special tokens, the normalizers, pre-tokenizers, the WordPiece model, the
// template post-processor, truncation and the file's padding. Components
// outside that set are refused when the file is loaded rather than silently
// tokenised differently. Failures are EmbedError::Tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::embed::tokenizer {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
};

enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };
enum class Direction { Left, Right };

// Contract: encode may be called from any number of threads at once;
// set_truncation only before the tokenizer is shared.
class Tokenizer {
 public:
  static Tokenizer from_file(const std::string& path);
  static Tokenizer from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Sets (or replaces) truncation: at most `max_length` tokens, special
  // tokens included.
  void set_truncation(std::size_t max_length, std::size_t stride, TruncationStrategy strategy,
                      Direction direction);

  Encoding encode(std::string_view text, bool add_special_tokens) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxa::embed::tokenizer
