#include "bert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "hub.hpp"
#include "json_doc.hpp"
#include "oxa/base/os.hpp"
#include "oxa/text/text.hpp"
#include "kernels.hpp"

namespace oxa::embed::bert {

namespace fs = std::filesystem;
using json = jsondoc::json;

namespace {

constexpr const char* kFileNames[3] = {"model.safetensors", "tokenizer.json", "config.json"};

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c;
    const auto n = utf8proc_iterate(p, left, &c);
    if (n < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

bool is_white_space(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view s) {
  const auto* base = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t begin = s.size(), end = 0, pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t c;
    const auto n = utf8proc_iterate(base + pos, static_cast<utf8proc_ssize_t>(s.size() - pos), &c);
    if (n <= 0) return s;
    if (!is_white_space(c)) {
      if (begin == s.size()) begin = pos;
      end = pos + static_cast<std::size_t>(n);
    }
    pos += static_cast<std::size_t>(n);
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

// The variable's value when set, valid UTF-8 and not blank.
std::optional<std::string> counted_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s) || trim_unicode(s).empty()) return std::nullopt;
  return s;
}

bool offline_mode() {
  const char* v = std::getenv("OXA_MCP_EMBED_OFFLINE");
  if (!v) return false;
  std::string s(v);
  if (!valid_utf8(s) || s.empty() || s == "0") return false;
  return oxa::text::ascii_lower(s) != "false";
}

// ------------------------------------------------------------ the kernels

constexpr float kLowest = std::numeric_limits<float>::lowest();

// A few growable buffers kept by one thread.
struct ScratchSet {
  std::vector<float> bufs[8];
  float* get(std::size_t i, std::size_t n) {
    if (bufs[i].size() < n) bufs[i].resize(n);
    return bufs[i].data();
  }
};

// A pass's activations, and one attention block's scores, live in
// per-thread scratch that is reused from pass to pass: fresh buffers would
// cost a page fault per page every time. Their destructors are arranged
// while the thread's records are taken.
thread_local ScratchSet pass_scratch;
thread_local ScratchSet head_scratch;
const oxa::base::TakenWithThreadRecords scratch_taken([]() noexcept {
  oxa::base::use_thread_local(pass_scratch);
  oxa::base::use_thread_local(head_scratch);
});

// Query rows per block of attention: a block's scores against 512 keys
// take 128 KiB.
constexpr std::size_t kQueryBlock = 64;

// Below this many multiply-adds a product runs on the calling thread: the
// hand-off to the workers would cost more than it saves.
constexpr std::size_t kSplitWork = std::size_t(1) << 17;

// A product is cut into about this many pieces, which the pool's threads
// claim as they come free, so that a thread the system runs late holds up
// only the pieces it has claimed; a piece has at most kPieceRows rows, so
// that its rows stay in the core's own cache while it runs through the
// weights' panels.
constexpr std::size_t kPieces = 16;
constexpr std::size_t kPieceRows = 128;

// y(n, out) = x(n, in) · Wᵀ + b, in pieces of rows and panels over the pool,
// with the exact GELU applied to each value as it is stored when asked; only
// the columns of panels [first, last) when given. Every value is one whole
// sum, so how the pieces fall cannot change a bit of the result.
void linear(const pool::WorkerPool& pool, const Linear& l, const float* x, std::size_t n, float* y, bool gelu,
            std::size_t first = 0, std::size_t last = std::numeric_limits<std::size_t>::max()) {
  const std::size_t out = l.out, in = l.in;
  const std::size_t panels = std::min(last, (out + kernels::kPanel - 1) / kernels::kPanel) - first;
  std::size_t row_parts = 1, col_parts = 1;
  if (n * panels * kernels::kPanel * in >= kSplitWork) {
    row_parts = (n + kPieceRows - 1) / kPieceRows;
    col_parts = std::min(panels, std::max<std::size_t>(1, kPieces / row_parts));
  }
  // Pieces differ by at most one row and one panel, so that the threads,
  // which take about as many pieces each, end about together.
  auto run = [&](std::size_t c) {
    const std::size_t rp = c / col_parts, cp = c % col_parts;
    const std::size_t r0 = rp * n / row_parts, rn = (rp + 1) * n / row_parts - r0;
    const std::size_t p0 = first + cp * panels / col_parts, p1 = first + (cp + 1) * panels / col_parts;
    const std::size_t c0 = p0 * kernels::kPanel, w = std::min(p1 * kernels::kPanel, out) - c0;
    kernels::product(x + r0 * in, in, rn, l.weight.data() + p0 * kernels::kPanel * in, kernels::kPanel,
                     kernels::kPanel * in, w, in, y + r0 * out + c0, out, {l.bias.data() + c0, gelu});
  };
  const std::size_t parts = row_parts * col_parts;
  if (parts == 1)
    run(0);
  else
    const_cast<pool::WorkerPool&>(pool).parallel_for(parts, run);
}

// From this many rows on, a layer norm is shared out over the pool: a
// hand-off costs well under a microsecond, a row of 384 values about a
// fifth of one.
constexpr std::size_t kSplitNormRows = 16;

// x = LayerNorm(a + b) row by row (b may be null), over the pool.
void add_layer_norm(const pool::WorkerPool& pool, const LayerNorm& ln, double eps, const float* a,
                    const float* b, float* x, std::size_t n, std::size_t h) {
  const float e = static_cast<float>(eps);
  auto rows = [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r)
      kernels::add_layer_norm_row(a + r * h, b ? b + r * h : nullptr, ln.weight.data(), ln.bias.data(), e,
                                  x + r * h, h);
  };
  const std::size_t chunks = n >= kSplitNormRows ? pool.size() : 1;
  if (chunks == 1) return rows(0, n);
  const std::size_t per = (n + chunks - 1) / chunks;
  const_cast<pool::WorkerPool&>(pool).parallel_for(chunks, [&](std::size_t c) {
    const std::size_t r0 = c * per;
    if (r0 < n) rows(r0, std::min(n, r0 + per));
  });
}

void read_json_file(const std::string& path, std::string& out) {
  auto fail_with = [](std::string_view what) {
    throw EmbedError::hub("config.json read failed: " + std::string(what));
  };
  auto fail = [&](int e) { fail_with(std::strerror(e)); };
  if (error::has_nul(path)) fail_with(error::kNulInPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Reading the file as text is what fails on bytes that are not UTF-8, not
  // the JSON parse that would come after it.
  if (!valid_utf8(out)) fail_with("stream did not contain valid UTF-8");
}

}  // namespace

// --------------------------------------------------------- model selection

ModelChoice model_spec() {
  if (auto id = counted_env("OXA_MCP_EMBED_MODEL_ID")) {
    auto rev = counted_env("OXA_MCP_EMBED_REVISION");
    return {*id, rev ? *rev : std::string("main")};
  }
  return {std::string(kDefaultModelId), std::string(kDefaultRevision)};
}

ModelChoice choose_model(const std::optional<std::string>& model_id,
                         const std::optional<std::string>& revision) {
  if (model_id) return {*model_id, revision ? *revision : std::string("main")};
  return model_spec();
}

std::optional<std::string> cached_file_direct(std::string_view model_id, std::string_view revision,
                                              std::string_view file_name) {
  if (revision.empty()) return std::nullopt;
  if (revision.find('/') != revision.npos || revision.find('\\') != revision.npos) return std::nullopt;
  if (revision.find("..") != revision.npos) return std::nullopt;
  // A NUL cannot be part of a path: such a name is never in the cache.
  if (revision.find('\0') != revision.npos || model_id.find('\0') != model_id.npos) return std::nullopt;
  const auto root = hub::cache_root();
  if (!root) return std::nullopt;
  const fs::path p = fs::path(*root) / hub::repo_folder_name(model_id) / "snapshots" /
                     std::string(revision) / std::string(file_name);
  if (error::has_nul(p.native())) return std::nullopt;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return p.string();
}

ModelFiles resolve_model_files_for(const std::string& model_id, const std::string& revision) {
  std::optional<std::string> found[3];
  for (int i = 0; i < 3; ++i) found[i] = cached_file_direct(model_id, revision, kFileNames[i]);
  if (found[0] && found[1] && found[2]) return {*found[0], *found[1], *found[2]};
  std::string paths[3];
  if (offline_mode()) {
    const auto root = hub::cache_root();
    for (int i = 0; i < 3; ++i) {
      auto p = cached_file_direct(model_id, revision, kFileNames[i]);
      if (!p && root) p = hub::cache_lookup(*root, model_id, revision, kFileNames[i]);
      if (!p) throw EmbedError::hub(std::string(kFileNames[i]) + " not in HF cache (offline mode)");
      paths[i] = *p;
    }
  } else {
    const hub::Api api = hub::Api::from_env();
    for (int i = 0; i < 3; ++i) paths[i] = api.get(model_id, revision, kFileNames[i]);
  }
  return {paths[0], paths[1], paths[2]};
}

// ----------------------------------------------------------- configuration

std::string format_f64(double v) {
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const auto a = std::fabs(v);
  if (a < 1e-4 || a >= 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);  // like 1e-06 or 1.5e+20
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    int exp = std::atoi(s.c_str() + e + 1);
    return mant + "e" + std::to_string(exp);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string quoted(std::string_view s) { return oxa::text::debug_quote(s); }

Geometry pinned_geometry() {
  Geometry g;
  g.vocab_size = 30522;
  g.hidden_size = 384;
  g.num_hidden_layers = 12;
  g.num_attention_heads = 12;
  g.intermediate_size = 1536;
  g.max_position = 512;
  g.type_vocab_size = 2;
  g.layer_norm_eps = 1e-12;
  return g;
}

std::string Geometry::debug_text() const {
  return "Geometry { vocab_size: " + std::to_string(vocab_size) +
         ", hidden_size: " + std::to_string(hidden_size) +
         ", num_hidden_layers: " + std::to_string(num_hidden_layers) +
         ", num_attention_heads: " + std::to_string(num_attention_heads) +
         ", intermediate_size: " + std::to_string(intermediate_size) +
         ", max_position: " + std::to_string(max_position) +
         ", type_vocab_size: " + std::to_string(type_vocab_size) +
         ", layer_norm_eps: " + format_f64(layer_norm_eps) + " }";
}

Geometry Geometry::from_config_file(const std::string& path, std::string_view model_id) {
  std::string text;
  read_json_file(path, text);
  return from_config_text(text, model_id);
}

Geometry Geometry::from_config_text(std::string_view text, std::string_view model_id) {
  std::optional<jsondoc::Document> doc;
  try {
    doc.emplace(text);
  } catch (const json::exception& e) {
    throw EmbedError::hub(std::string("config.json parse failed: ") + e.what());
  }
  const json& j = doc->root();
  const std::string id(model_id);
  std::string model_type;
  if (j.is_object() && j.contains("model_type") && j["model_type"].is_string())
    model_type = j["model_type"].get<std::string>();
  if (model_type != "bert")
    throw EmbedError::hub(id + ": model_type " + bert::quoted(model_type) +
                          " is not \"bert\" — this embedder implements the plain BERT forward pass only");
  Geometry g;
  const std::pair<const char*, std::size_t*> keys[] = {
      {"vocab_size", &g.vocab_size},
      {"hidden_size", &g.hidden_size},
      {"num_hidden_layers", &g.num_hidden_layers},
      {"num_attention_heads", &g.num_attention_heads},
      {"intermediate_size", &g.intermediate_size},
      {"max_position_embeddings", &g.max_position},
      {"type_vocab_size", &g.type_vocab_size},
  };
  for (auto& [key, field] : keys) {
    if (!j.contains(key) || !j[key].is_number_unsigned())
      throw EmbedError::hub(id + ": config.json missing " + key);
    *field = j[key].get<std::uint64_t>();
  }
  g.layer_norm_eps = 1e-12;
  if (j.contains("layer_norm_eps") && j["layer_norm_eps"].is_number())
    g.layer_norm_eps = j["layer_norm_eps"].get<double>();
  return g;
}

void Geometry::check(std::string_view model_id) const {
  const std::string id(model_id);
  if (hidden_size != kHiddenSize)
    throw EmbedError::hub(id + ": hidden_size " + std::to_string(hidden_size) +
                          " != 384 — the locked SimHash projection maps exactly 384-d embeddings");
  if (num_attention_heads == 0 || hidden_size % num_attention_heads != 0)
    throw EmbedError::hub(id + ": hidden_size 384 not divisible by attention heads " +
                          std::to_string(num_attention_heads));
  if (model_id == kDefaultModelId && !(*this == pinned_geometry()))
    throw EmbedError::hub(std::string(kDefaultModelId) +
                          ": config.json geometry drifted from the pinned                  architecture: " +
                          debug_text());
}

Pooling parse_pooling(std::string_view text) {
  const std::string t = oxa::text::ascii_lower(valid_utf8(text) ? trim_unicode(text) : text);
  if (t == "cls") return Pooling::Cls;
  if (t == "mean") return Pooling::Mean;
  throw EmbedError::hub("invalid pooling mode " + bert::quoted(t) + "; valid: cls, mean");
}

// ------------------------------------------------------------------ loading

BertEmbedder::~BertEmbedder() = default;

std::unique_ptr<BertEmbedder> BertEmbedder::load_with(const std::optional<std::string>& model_id,
                                                      const std::optional<std::string>& revision,
                                                      std::optional<Pooling> pooling) {
  const ModelChoice choice = choose_model(model_id, revision);
  const ModelFiles files = resolve_model_files_for(choice.model_id, choice.revision);
  return load_files(files, choice.model_id, pooling);
}

std::unique_ptr<BertEmbedder> BertEmbedder::load_files(const ModelFiles& files,
                                                       std::string_view model_id,
                                                       std::optional<Pooling> pooling) {
  std::unique_ptr<BertEmbedder> m(new BertEmbedder());
  m->geometry_ = Geometry::from_config_file(files.config, model_id);
  const Geometry& g = m->geometry_;
  g.check(model_id);

  // The pool is built first so that its threads can share the loading: the
  // tokenizer is read on one of them while this thread checks the weights,
  // and then all of them copy the weights. Failures are still reported in
  // the order tokenizer, weights; a failed load stops the pool again.
  m->pool_ = std::make_unique<pool::ForkSafePool>(
      kPoolThreads, [](std::size_t i) { return std::string(kThreadPrefix) + std::to_string(i); });
  pool::WorkerPool& pool = m->pool_->get();
  auto tokenizer_job = pool.submit([tokenizer_path = files.tokenizer] {
    return std::make_unique<tokenizer::Tokenizer>(tokenizer::Tokenizer::from_file(tokenizer_path));
  });

  // A tensor to copy: `count` values, or with `panel_in` set the rows of
  // that many values of a weight matrix, rearranged into panels.
  struct Copy {
    const std::string name;
    float* out;
    std::size_t count;
    std::size_t panel_in = 0;
  };
  std::vector<Copy> copies;
  std::optional<tensor::SafeTensors> st;
  std::optional<EmbedError> weights_error;
  try {
    st.emplace(files.weights);
    const std::size_t H = g.hidden_size, I = g.intermediate_size;
    // Checks every tensor in the fixed order (the first failure is the one
    // reported) and sets its storage aside; the data is copied afterwards.
    auto fetch = [&](const std::string& name, std::vector<std::size_t> shape, tensor::FloatVec& dst,
                     std::size_t offset = 0, bool panels = false) {
      st->check(name, shape);
      std::size_t count = 1;
      for (auto d : shape) count *= d;
      const std::size_t size = panels ? kernels::packed_size(shape[0], shape[1]) : count;
      if (dst.size() < offset + size) dst.resize(offset + size);
      copies.push_back({name, dst.data() + offset, count, panels ? shape[1] : 0});
    };
    fetch("embeddings.word_embeddings.weight", {g.vocab_size, H}, m->word_);
    fetch("embeddings.position_embeddings.weight", {g.max_position, H}, m->position_);
    fetch("embeddings.token_type_embeddings.weight", {g.type_vocab_size, H}, m->token_type_);
    fetch("embeddings.LayerNorm.weight", {H}, m->embeddings_norm_.weight);
    fetch("embeddings.LayerNorm.bias", {H}, m->embeddings_norm_.bias);
    auto linear_of = [&](const std::string& name, std::size_t out, std::size_t in, Linear& l) {
      l.out = out;
      l.in = in;
      fetch(name + ".weight", {out, in}, l.weight, 0, true);
      fetch(name + ".bias", {out}, l.bias);
    };
    auto norm_of = [&](const std::string& name, LayerNorm& n) {
      fetch(name + ".weight", {H}, n.weight);
      fetch(name + ".bias", {H}, n.bias);
    };
    m->layers_.resize(g.num_hidden_layers);
    for (std::size_t i = 0; i < g.num_hidden_layers; ++i) {
      const std::string p = "encoder.layer." + std::to_string(i) + ".";
      BertLayer& layer = m->layers_[i];
      // Query, key and value land stacked in one matrix, so one product
      // computes all three (H, a multiple of the panel width, keeps each
      // part in panels of its own).
      static_assert(kHiddenSize % kernels::kPanel == 0);
      layer.qkv.out = 3 * H;
      layer.qkv.in = H;
      layer.qkv.weight.resize(3 * H * H);
      layer.qkv.bias.resize(3 * H);
      std::size_t part = 0;
      for (const char* which : {"query", "key", "value"}) {
        const std::string name = p + "attention.self." + which;
        fetch(name + ".weight", {H, H}, layer.qkv.weight, part * H * H, true);
        fetch(name + ".bias", {H}, layer.qkv.bias, part * H);
        ++part;
      }
      linear_of(p + "attention.output.dense", H, H, layer.attention_output);
      norm_of(p + "attention.output.LayerNorm", layer.attention_norm);
      linear_of(p + "intermediate.dense", I, H, layer.intermediate);
      linear_of(p + "output.dense", H, I, layer.output);
      norm_of(p + "output.LayerNorm", layer.output_norm);
    }
  } catch (const EmbedError& e) {
    weights_error = e;
  }
  std::unique_ptr<tokenizer::Tokenizer> tok = tokenizer_job.get();  // may throw its error
  if (weights_error) throw *weights_error;
  m->tokenizer_ = std::move(tok);
  m->tokenizer_->set_truncation(g.max_position, 0, tokenizer::TruncationStrategy::LongestFirst,
                                tokenizer::Direction::Right);

  // Copy in pieces of about a million values spread over the pool; a
  // weight matrix in whole panels, each read as rows and then rearranged.
  constexpr std::size_t kPiece = std::size_t(1) << 20;
  struct Piece {
    const Copy* copy;
    std::size_t begin, end;  // values, or rows of a matrix put in panels
  };
  std::vector<Piece> pieces;
  for (const Copy& c : copies) {
    if (c.panel_in == 0) {
      for (std::size_t b = 0; b < c.count; b += kPiece) pieces.push_back({&c, b, std::min(c.count, b + kPiece)});
    } else {
      const std::size_t rows = c.count / c.panel_in;
      const std::size_t step = std::max<std::size_t>(1, kPiece / (kernels::kPanel * c.panel_in)) * kernels::kPanel;
      for (std::size_t b = 0; b < rows; b += step) pieces.push_back({&c, b, std::min(rows, b + step)});
    }
  }
  pool.parallel_for(pieces.size(), [&](std::size_t i) {
    const Piece& pc = pieces[i];
    const Copy& c = *pc.copy;
    if (c.panel_in == 0) return st->read_range(c.name, pc.begin, pc.end, c.out + pc.begin);
    std::vector<float> rows(kernels::kPanel * c.panel_in);
    for (std::size_t r = pc.begin; r < pc.end; r += kernels::kPanel) {
      const std::size_t n = std::min(kernels::kPanel, pc.end - r);
      st->read_range(c.name, r * c.panel_in, (r + n) * c.panel_in, rows.data());
      kernels::pack_panels(rows.data(), c.panel_in, n, c.panel_in, c.out + r * c.panel_in);
    }
  });
  st.reset();  // the mapping is not kept

  if (const char* p = std::getenv("OXA_MCP_EMBED_TEXT_PREFIX"); p && valid_utf8(p)) m->prefix_ = p;
  m->pooling_ = pooling.value_or(Pooling::Cls);
  return m;
}

// ------------------------------------------------------------- forward pass

std::vector<float> BertEmbedder::encode(std::string_view text) const {
  return pool_->get().run([&] { return encode_inner(text); });
}

std::vector<float> BertEmbedder::encode_inner(std::string_view text) const {
  std::string input;
  if (!prefix_.empty()) {
    input = prefix_;
    input += text;
    text = input;
  }
  const tokenizer::Encoding enc = tokenizer_->encode(text, true);
  const Geometry& g = geometry_;
  const std::size_t total = enc.ids.size();
  if (total == 0) throw EmbedError::tensor("cannot run the encoder on an empty token sequence");
  if (total > g.max_position)
    throw EmbedError::tensor("position " + std::to_string(total - 1) +
                             " out of range for a position table of " + std::to_string(g.max_position));
  if (g.type_vocab_size == 0) throw EmbedError::tensor("token type 0 out of range for an empty table");
  for (auto id : enc.ids)
    if (id >= g.vocab_size)
      throw EmbedError::tensor("token id " + std::to_string(id) + " out of range for a vocabulary of " +
                               std::to_string(g.vocab_size));

  // Rows that cannot influence the result are left out: a masked key gets the
  // lowest bias and so an attention weight of exactly zero, and only the
  // pooled rows are read at the end. What remains is every unmasked token,
  // plus token 0 for first-token pooling. When no token is unmasked every key
  // weighs the same, so then all rows stay.
  std::vector<std::size_t> rows;
  for (std::size_t t = 0; t < total; ++t)
    if (enc.attention_mask[t] == 1 || (t == 0 && pooling_ == Pooling::Cls)) rows.push_back(t);
  bool any_unmasked = false;
  for (auto m : enc.attention_mask) any_unmasked |= m == 1;
  if (!any_unmasked) {
    rows.resize(total);
    for (std::size_t t = 0; t < total; ++t) rows[t] = t;
  }
  const std::size_t n = rows.size();
  const std::size_t H = g.hidden_size, A = g.num_attention_heads, D = H / A, I = g.intermediate_size;
  std::vector<float> bias(n);
  for (std::size_t r = 0; r < n; ++r) bias[r] = enc.attention_mask[rows[r]] == 1 ? 0.0f : kLowest;

  // Embeddings: LayerNorm((word + position) + token type 0).
  ScratchSet& scratch = pass_scratch;
  float* x = scratch.get(0, n * H);
  float* sum = scratch.get(1, n * H);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t t = rows[r];
    const float* w = word_.data() + std::size_t(enc.ids[t]) * H;
    const float* p = position_.data() + t * H;
    const float* ty = token_type_.data();
    float* s = sum + r * H;
    for (std::size_t j = 0; j < H; ++j) s[j] = (w[j] + p[j]) + ty[j];
  }
  const pool::WorkerPool& pool = pool_->get();
  add_layer_norm(pool, embeddings_norm_, g.layer_norm_eps, sum, nullptr, x, n, H);

  float* qkv = scratch.get(2, n * 3 * H);
  float* ctx = scratch.get(3, n * H);
  float* tmp = scratch.get(4, n * H);
  float* a = scratch.get(5, n * H);
  float* mid = scratch.get(6, n * I);
  const std::size_t key_panels = kernels::packed_size(n, D), value_panels = kernels::packed_size(D, n);
  float* keys = scratch.get(7, A * (key_panels + value_panels));  // each head's keys, then values, in panels
  float* values = keys + A * key_panels;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));
  for (const BertLayer& layer : layers_) {
    // Rows mix only in attention, so with first-token pooling the last
    // layer needs every row's keys and values but nothing else of any row
    // but the first.
    const bool first_only = pooling_ == Pooling::Cls && &layer == &layers_.back();
    const std::size_t nq = first_only ? 1 : n;
    if (!first_only) {
      linear(pool, layer.qkv, x, n, qkv, false);
    } else {
      const std::size_t query_panels = H / kernels::kPanel;
      linear(pool, layer.qkv, x, n, qkv, false, query_panels);
      linear(pool, layer.qkv, x, 1, qkv, false, 0, query_panels);
    }
    const std::size_t ld = 3 * H;
    // Each head's query rows go in blocks, so that a block's scores stay in
    // the core's own cache from the first product through the softmax to
    // the second; the blocks of all heads are spread over the pool. Each
    // head's keys are put in panels of keys first, so that the scores are a
    // product like any other: by the block itself when it is the head's
    // only one, else for all heads at once beforehand, and then its values
    // are gathered in panels too, which every block reads whole (as they
    // lie, a head's values are rows of 32 values 4.5 KiB apart).
    const std::size_t blocks = (nq + kQueryBlock - 1) / kQueryBlock;
    auto pack_keys = [&](std::size_t h) { kernels::pack_panels(qkv + H + h * D, ld, n, D, keys + h * key_panels); };
    auto pack_head = [&](std::size_t h) {
      pack_keys(h);
      kernels::gather_panels(qkv + 2 * H + h * D, ld, n, D, values + h * value_panels);
    };
    auto part = [&](std::size_t t) {
      const std::size_t h = t / blocks, r0 = (t % blocks) * kQueryBlock;
      const std::size_t rn = std::min(kQueryBlock, nq - r0);
      float* scores = head_scratch.get(0, rn * n);
      if (blocks == 1) pack_keys(h);
      kernels::product(qkv + r0 * ld + h * D, ld, rn, keys + h * key_panels, kernels::kPanel, kernels::kPanel * D,
                       n, D, scores, n);
      for (std::size_t i = 0; i < rn; ++i) kernels::softmax_row(scores + i * n, bias.data(), n, scale);
      if (blocks == 1)  // the values' rows as they lie: a head's columns side by side
        kernels::product(scores, n, rn, qkv + 2 * H + h * D, ld, kernels::kPanel, D, n, ctx + r0 * H + h * D, H);
      else
        kernels::product(scores, n, rn, values + h * value_panels, kernels::kPanel, kernels::kPanel * n, D, n,
                         ctx + r0 * H + h * D, H);
    };
    if (blocks > 1) const_cast<pool::WorkerPool&>(pool).parallel_for(A, pack_head);
    // A handful of tokens' heads cost less than handing them to the workers.
    if (nq * n * D * A >= (1u << 13))
      const_cast<pool::WorkerPool&>(pool).parallel_for(A * blocks, part);
    else
      for (std::size_t t = 0; t < A * blocks; ++t) part(t);
    linear(pool, layer.attention_output, ctx, nq, tmp, false);
    add_layer_norm(pool, layer.attention_norm, g.layer_norm_eps, tmp, x, a, nq, H);
    linear(pool, layer.intermediate, a, nq, mid, true);
    linear(pool, layer.output, mid, nq, tmp, false);
    add_layer_norm(pool, layer.output_norm, g.layer_norm_eps, tmp, a, x, nq, H);
  }

  std::vector<float> v(H, 0.0f);
  if (pooling_ == Pooling::Cls) {
    // Row 0 is token 0 whenever first-token pooling is on.
    std::copy(x, x + H, v.begin());
  } else {
    float weight_sum = 0.0f;
    for (std::size_t r = 0; r < n; ++r) {
      const float w = enc.attention_mask[rows[r]] == 1 ? 1.0f : 0.0f;
      weight_sum += w;
      if (w == 0.0f) continue;
      const float* xr = x + r * H;
      for (std::size_t j = 0; j < H; ++j) v[j] += xr[j] * w;
    }
    const double inv = 1.0 / static_cast<double>(std::max(weight_sum, 1.0f));
    for (auto& e : v) e = static_cast<float>(e * inv);
  }
  float ss = 0.0f;
  for (float e : v) ss += e * e;
  const float norm = std::sqrt(ss);
  for (auto& e : v) e /= norm;
  return v;
}

}  // namespace oxa::embed::bert
