// The BERT sentence embedder: model choice and model files, the checked
// configuration, tokenizer and weights, and the forward pass with pooling
// and L2 normalisation on the embedder's own worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "pool.hpp"
#include "tensor.hpp"
#include "tokenizer.hpp"

namespace oxa::embed::bert {

using error::EmbedError;

inline constexpr std::string_view kDefaultModelId = "BAAI/bge-small-en-v1.5";
inline constexpr std::string_view kDefaultRevision = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a";
inline constexpr std::size_t kHiddenSize = 384;
inline constexpr std::size_t kPoolThreads = 4;
inline constexpr std::string_view kThreadPrefix = "embed-worker-";

struct ModelChoice {
  std::string model_id;
  std::string revision;
};

struct ModelFiles {
  std::string weights;    // model.safetensors
  std::string tokenizer;  // tokenizer.json
  std::string config;     // config.json
};

// The model from OXA_MCP_EMBED_MODEL_ID / OXA_MCP_EMBED_REVISION, or the
// pinned default.
ModelChoice model_spec();
// The model choice at load for the constructor's optional arguments.
ModelChoice choose_model(const std::optional<std::string>& model_id,
                         const std::optional<std::string>& revision);
// The file in the cache's snapshot folder named exactly by `revision`.
std::optional<std::string> cached_file_direct(std::string_view model_id, std::string_view revision,
                                              std::string_view file_name);
// Throws EmbedError::Hub.
ModelFiles resolve_model_files_for(const std::string& model_id, const std::string& revision);

struct Geometry {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_position = 0;
  std::size_t type_vocab_size = 0;
  double layer_norm_eps = 1e-12;

  // Reads config.json; messages name `model_id`. Throws EmbedError::Hub.
  static Geometry from_config_file(const std::string& path, std::string_view model_id);
  static Geometry from_config_text(std::string_view text, std::string_view model_id);
  // Throws EmbedError::Hub when the geometry cannot be served.
  void check(std::string_view model_id) const;
  std::string debug_text() const;
  bool operator==(const Geometry&) const = default;
};

Geometry pinned_geometry();

// A double in its shortest round-trip form, exponent style below 1e-4 and
// from 1e16 up ("1e-12"), else decimal with at least one fractional digit.
std::string format_f64(double v);
// `s` in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s);

enum class Pooling { Cls, Mean };
// Throws EmbedError::Hub on anything but "cls" or "mean" (blanks and case aside).
Pooling parse_pooling(std::string_view text);

struct Linear {
  tensor::FloatVec weight;  // (out, in) in panels of output columns (kernels::pack_panels)
  tensor::FloatVec bias;    // (out)
  std::size_t out = 0, in = 0;
};

struct LayerNorm {
  tensor::FloatVec weight, bias;
};

struct BertLayer {
  Linear qkv;  // query, key and value stacked: (3H, H)
  Linear attention_output;
  LayerNorm attention_norm;
  Linear intermediate;
  Linear output;
  LayerNorm output_norm;
};

// Contract: immutable once loaded; encode and encode_inner may be called
// from any number of threads at once. It must outlive every call, and is
// destroyed neither during one nor on one of its own pool's workers (its
// destruction joins them).
class BertEmbedder {
 public:
  // Throws EmbedError.
  static std::unique_ptr<BertEmbedder> load_with(const std::optional<std::string>& model_id,
                                                 const std::optional<std::string>& revision,
                                                 std::optional<Pooling> pooling);
  // Loads from three explicit files (the model id only names it in messages).
  static std::unique_ptr<BertEmbedder> load_files(const ModelFiles& files, std::string_view model_id,
                                                  std::optional<Pooling> pooling);

  // One text to one unit vector of hidden_size values, on the calling thread.
  std::vector<float> encode_inner(std::string_view text) const;
  // The same on the embedder's worker pool.
  std::vector<float> encode(std::string_view text) const;

  const Geometry& geometry() const { return geometry_; }
  Pooling pooling() const { return pooling_; }
  const std::string& prefix() const { return prefix_; }
  const tokenizer::Tokenizer& tokenizer() const { return *tokenizer_; }
  pool::WorkerPool& worker_pool() const { return pool_->get(); }

  ~BertEmbedder();

 private:
  BertEmbedder() = default;

  Geometry geometry_;
  std::unique_ptr<tokenizer::Tokenizer> tokenizer_;
  tensor::FloatVec word_, position_, token_type_;
  LayerNorm embeddings_norm_;
  std::vector<BertLayer> layers_;
  std::string prefix_;
  Pooling pooling_ = Pooling::Cls;
  std::unique_ptr<pool::ForkSafePool> pool_;
};

}  // namespace oxa::embed::bert
