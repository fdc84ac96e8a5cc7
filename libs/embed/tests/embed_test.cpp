// Unit checks of the embedder's pieces that need no model: number and string
// rendering in messages, the configuration checks, the cache-path guards,
// half-precision widening, the JSON documents (also where memory runs out)
// and the worker pool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "../src/bert.hpp"
#include "../src/hub.hpp"
#include "../src/json_doc.hpp"
#include "../src/kernels.hpp"
#include "oxa/base/sanitizer.hpp"

using namespace oxa::embed;
using error::EmbedError;

// Every operator new of this binary is counted, and refused (as where memory
// has run out) from the count in g_refuse_from on; -1 refuses none.
namespace {
std::atomic<long> g_news{0};
std::atomic<long> g_live{0};
std::atomic<long> g_refuse_from{-1};
}  // namespace

void* operator new(std::size_t n) {
  const long k = g_news.fetch_add(1, std::memory_order_relaxed);
  const long from = g_refuse_from.load(std::memory_order_relaxed);
  void* p = from >= 0 && k >= from ? nullptr : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}
namespace {
void counted_free(void* p) noexcept {
  if (p) g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }

TEST(Format, DoublesInShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {1e-12, "1e-12"}, {1e-6, "1e-6"},   {1.5e-5, "1.5e-5"}, {0.0001, "0.0001"},
      {0.5, "0.5"},     {1.0, "1.0"},     {100.0, "100.0"},   {1e16, "1e16"},
      {1.25e17, "1.25e17"}, {9999999999999998.0, "9999999999999998.0"}, {-2e-7, "-2e-7"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(bert::format_f64(v), want) << v;
}

TEST(Format, QuotedEscapes) {
  EXPECT_EQ(bert::quoted(""), "\"\"");
  EXPECT_EQ(bert::quoted("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(bert::quoted("it's é"), "\"it's é\"");
}

TEST(Config, GeometryMessages) {
  const std::string base =
      R"("model_type":"bert","vocab_size":30522,"num_hidden_layers":12,"num_attention_heads":12,)"
      R"("intermediate_size":1536,"max_position_embeddings":512,"type_vocab_size":2)";
  struct Case {
    std::string json, id, message;
  };
  const Case cases[] = {
      {"{" + base + R"(,"hidden_size":384.0})", "m", "m: config.json missing hidden_size"},
      {"{" + base + R"(,"hidden_size":-384})", "m", "m: config.json missing hidden_size"},
      {"{" + base + R"(,"hidden_size":1e3})", "m", "m: config.json missing hidden_size"},
      {"{" + base + R"(,"hidden_size":18446744073709551616})", "m", "m: config.json missing hidden_size"},
      {R"({"model_type":"BERT"})", "m",
       "m: model_type \"BERT\" is not \"bert\" — this embedder implements the plain BERT forward pass only"},
      {R"({"vocab_size":1})", "m",
       "m: model_type \"\" is not \"bert\" — this embedder implements the plain BERT forward pass only"},
      {"[1]", "m", "m: model_type \"\" is not \"bert\" — this embedder implements the plain BERT forward pass only"},
      {"{" + base + R"(,"hidden_size":768})", "m",
       "m: hidden_size 768 != 384 — the locked SimHash projection maps exactly 384-d embeddings"},
      {"{" + base + R"(,"hidden_size":384,"num_attention_heads":0})", "m",
       "m: hidden_size 384 not divisible by attention heads 0"},
      {"{" + base + R"(,"hidden_size":384,"num_attention_heads":5})", "m",
       "m: hidden_size 384 not divisible by attention heads 5"},
      {"{" + base + R"(,"hidden_size":384,"layer_norm_eps":1e-6})", "BAAI/bge-small-en-v1.5",
       "BAAI/bge-small-en-v1.5: config.json geometry drifted from the pinned                  architecture: "
       "Geometry { vocab_size: 30522, hidden_size: 384, num_hidden_layers: 12, num_attention_heads: 12, "
       "intermediate_size: 1536, max_position: 512, type_vocab_size: 2, layer_norm_eps: 1e-6 }"},
      {"{" + base + R"(,"hidden_size":384,"layer_norm_eps":1e-6})", "other/model", ""},
      {"{" + base + R"(,"hidden_size":384,"layer_norm_eps":"x"})", "BAAI/bge-small-en-v1.5", ""},
      {"{" + base + R"(,"hidden_size":384})", "BAAI/bge-small-en-v1.5", ""},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // Duplicate keys: the last one wins, as in the JSON reader.
      bert::Geometry g = bert::Geometry::from_config_text(c.json, c.id);
      g.check(c.id);
    } catch (const EmbedError& e) {
      EXPECT_EQ(e.kind(), EmbedError::Kind::Hub);
      got = e.message();
    }
    EXPECT_EQ(got, c.message) << c.json;
  }
  try {
    bert::Geometry::from_config_text("{nope", "m");
    FAIL();
  } catch (const EmbedError& e) {
    EXPECT_EQ(e.message().rfind("config.json parse failed: ", 0), 0u) << e.message();
  }
}

TEST(Pooling, Parse) {
  EXPECT_EQ(bert::parse_pooling(" mean\t"), bert::Pooling::Mean);
  EXPECT_EQ(bert::parse_pooling("CLS"), bert::Pooling::Cls);
  EXPECT_EQ(bert::parse_pooling("\xe3\x80\x80" "cls"), bert::Pooling::Cls);  // ideographic space
  for (auto [in, msg] : {std::pair{"", "invalid pooling mode \"\"; valid: cls, mean"},
                         std::pair{" Max ", "invalid pooling mode \"max\"; valid: cls, mean"}}) {
    try {
      bert::parse_pooling(in);
      FAIL() << in;
    } catch (const EmbedError& e) {
      EXPECT_EQ(e.display(), std::string(EmbedError::prefix(EmbedError::Kind::Hub)) + msg);
    }
  }
}

TEST(Hub, NameGuards) {
  EXPECT_TRUE(hub::is_commit("5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"));
  for (const char* bad : {"5C38EC7C405EC4B44B94CC5A9BB96E735B38267A", "5c38ec7", "",
                          "5c38ec7c405ec4b44b94cc5a9bb96e735b38267g"})
    EXPECT_FALSE(hub::is_commit(bad)) << bad;
  for (const char* ok : {"main", "v1.0", "refs/pr/1", "a..b.c"}) EXPECT_TRUE(hub::is_safe_revision(ok)) << ok;
  for (std::string bad : {std::string(""), std::string("/etc"), std::string("../x"), std::string("a/../b"),
                          std::string("a//b"), std::string("a\\b"), std::string("a\0b", 3), std::string("x/")})
    EXPECT_FALSE(hub::is_safe_revision(bad)) << bad;
  for (const char* ok : {"BAAI/bge-small-en-v1.5", "bert-base-uncased", "a_b/c.d"})
    EXPECT_TRUE(hub::is_valid_repo_id(ok)) << ok;
  for (const char* bad : {"", "a/b/c", "../x", "a--b", "a/b?x", "a/b#", "-a/b", "a/b.", "a b", "/a"})
    EXPECT_FALSE(hub::is_valid_repo_id(bad)) << bad;
  EXPECT_EQ(hub::repo_folder_name("BAAI/bge-small-en-v1.5"), "models--BAAI--bge-small-en-v1.5");
}

namespace {

// A fresh folder under the system's temporary one, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "embed-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void write(const std::filesystem::path& rel, const std::string& content) const {
    std::filesystem::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << content;
  }
};

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const EmbedError& e) {
    return e.display();
  }
  return "no failure";
}

// Sets an environment variable for one scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvVar() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

}  // namespace

TEST(Paths, NulBytesAreRefusedBeforeAnythingIsOpened) {
  // Each file the part before the NUL names exists, and is what a path cut
  // short at its NUL would open instead.
  TempDir dir;
  const std::string commit(40, 'a');
  const std::string snap = "hub/models--org--tiny/snapshots/" + commit + "/";
  dir.write(snap + "config.json", R"({"model_type":"bert"})");
  dir.write(snap + "tokenizer.json", R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}}})");
  dir.write(snap + "model.safetensors", "not a safetensors file");
  dir.write("hub/models--org--tiny/refs/main", commit);
  const std::string nul("\0x", 2);
  const std::string base = (dir.path / snap).string();
  const std::string hub = "hf-hub client error: ";
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { bert::Geometry::from_config_file(base + "config.json" + nul, "org/tiny"); },
       hub + "config.json read failed: file name contained an unexpected NUL byte"},
      {[&] { tokenizer::Tokenizer::from_file(base + "tokenizer.json" + nul); },
       "tokenizer error: file name contained an unexpected NUL byte"},
      {[&] { tensor::SafeTensors st(base + "model.safetensors" + nul); },
       "blis tensor error: file name contained an unexpected NUL byte"},
      {[&] { bert::BertEmbedder::load_files({base + "model.safetensors", base + "tokenizer.json",
                                             base + "config.json" + nul}, "org/tiny", std::nullopt); },
       hub + "config.json read failed: file name contained an unexpected NUL byte"},
  };
  for (const auto& [f, message] : cases) EXPECT_EQ(failure(f), message);

  // The cache probes report such a name as absent, whichever part holds it.
  const std::string root = (dir.path / "hub").string();
  EXPECT_TRUE(hub::cache_lookup(root, "org/tiny", "main", "config.json"));
  EXPECT_FALSE(hub::cache_lookup(root, "org/tiny", "main", "config.json" + nul));
  EXPECT_FALSE(hub::cache_lookup(root + nul, "org/tiny", "main", "config.json"));
  EXPECT_FALSE(hub::cache_lookup(root, "org/tiny" + nul, "main", "config.json"));
  EnvVar home("HF_HOME", dir.path.string());
  EXPECT_TRUE(bert::cached_file_direct("org/tiny", commit, "config.json"));
  EXPECT_FALSE(bert::cached_file_direct("org/tiny", commit, "config.json" + nul));

  // The client refuses before any request (none would get an answer here)
  // and before it writes anything into the cache.
  EnvVar endpoint("HF_ENDPOINT", "http://127.0.0.1:9");
  const hub::Api api = hub::Api::from_env();
  EXPECT_EQ(failure([&] { api.get("org/new", "main", "config.json" + nul); }),
            hub + "file name contained an unexpected NUL byte");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "hub" / "models--org--new"));
}

TEST(Config, TextThatIsNotUtf8IsAReadFailure) {
  TempDir dir;
  dir.write("config.json", "{\"model_type\":\"bert\",\"note\":\"caf\xe9\"}");
  EXPECT_EQ(failure([&] { bert::Geometry::from_config_file((dir.path / "config.json").string(), "org/tiny"); }),
            "hf-hub client error: config.json read failed: stream did not contain valid UTF-8");
}

TEST(Tensor, HalfAndBfloatWidening) {
  // Every half value against the arithmetic definition.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const int sign = (h >> 15) ? -1 : 1, exp = (h >> 10) & 31, mant = h & 1023;
    const float got = tensor::half_to_float(static_cast<std::uint16_t>(h));
    if (exp == 31) {
      EXPECT_TRUE(mant ? std::isnan(got) : std::isinf(got)) << h;
      continue;
    }
    const double want = exp == 0 ? sign * std::ldexp(mant, -24) : sign * std::ldexp(1024 + mant, exp - 25);
    ASSERT_EQ(static_cast<double>(got), want) << h;
    if (h == 0x8000) {
      EXPECT_TRUE(std::signbit(got));
    }
  }
  EXPECT_EQ(tensor::bf16_to_float(0x3f80), 1.0f);
  EXPECT_EQ(tensor::bf16_to_float(0xc040), -3.0f);
}

namespace {

using jsondoc::json;

// A random tree of `budget` values or so: arrays and objects nested at
// random depths, with scalars and strings (long enough to be allocated) in
// between.
json random_tree(std::mt19937& rng, int budget) {
  if (budget <= 1 || rng() % 4 == 0) {
    switch (rng() % 4) {
      case 0: return nullptr;
      case 1: return static_cast<int>(rng() % 100);
      case 2: return std::string(20 + rng() % 20, 'x');
      default: return rng() % 2 == 0 ? json::array() : json::object();
    }
  }
  const bool array = rng() % 2 == 0;
  json j = array ? json::array() : json::object();
  const int members = 1 + static_cast<int>(rng() % 6);
  for (int m = 0; m < members; ++m) {
    json child = random_tree(rng, (budget - 1) / members);
    if (array)
      j.push_back(std::move(child));
    else
      j["k" + std::to_string(m)] = std::move(child);
  }
  return j;
}

// A chain `depth` containers deep, each holding the next as its first
// member, its last or its only one, with a scalar beside it where there are two.
json deep_chain(int depth, int shape) {
  json j = 7;
  for (int d = 0; d < depth; ++d) {
    json outer;
    switch (shape) {
      case 0: outer = json::array({std::move(j), 1}); break;
      case 1: outer = json::array({1, std::move(j)}); break;
      case 2: outer = json::object({{"a", 1}, {"b", std::move(j)}}); break;
      case 3: outer["z"] = std::move(j); break;
      default: outer = d % 2 ? json::array({std::move(j), 1}) : json::array({1, std::move(j)});
    }
    j = std::move(outer);
  }
  return j;
}

// Takes `j` apart and drops it: how many allocations that made, or -1 when
// it left `j` holding members.
long allocations_to_release(json& j) {
  const long news = g_news.load();
  jsondoc::dismantle(j);
  if (j.is_structured() && !j.empty()) return -1;
  { json gone = std::move(j); }
  return g_news.load() - news;
}

}  // namespace

// Random trees, and chains far deeper than a recursion could go, are taken
// apart and dropped without a single allocation (nlohmann's own release
// moves members onto a vector first), and nothing they held stays
// allocated. A dismantling that climbed back up the chains would take time
// quadratic in their depth, which the deepest ones would make plain.
TEST(JsonDoc, TakingATreeApartAllocatesNothing) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    const long live = g_live.load();
    json j = random_tree(rng, 1 + static_cast<int>(rng() % 3000));
    EXPECT_EQ(allocations_to_release(j), 0) << "round " << round;
    EXPECT_EQ(g_live.load(), live) << "round " << round;
  }
  for (int shape = 0; shape < 5; ++shape) {
    const long live = g_live.load();
    json j = deep_chain(200000, shape);
    EXPECT_EQ(allocations_to_release(j), 0) << "shape " << shape;
    EXPECT_EQ(g_live.load(), live) << "shape " << shape;
  }
}

// A document holds what json::parse gives, and fails where it fails with
// the same message.
// Equality by an explicit stack: json's own operator== recurses once a
// level, which the deep document below turns into a stack overflow where
// frames are large (the sanitizer build).
bool same_value(const json& a, const json& b) {
  std::vector<std::pair<const json*, const json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_object()) {
      for (auto it = x->begin(); it != x->end(); ++it) {
        const auto match = y->find(it.key());
        if (match == y->end()) return false;
        todo.emplace_back(&*it, &*match);
      }
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

TEST(JsonDoc, ParsesAsJsonParseDoes) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text :
       {std::string(R"({"a":[1,{"b":null,"c":"\u00e9"}],"d":-2.5e3,"e":true})"), std::string("  3 "),
        std::string("[]"), std::string(R"({"k":1,"k":2})"), deep, std::string(""), std::string("[1,2"),
        std::string(R"({"a":1} x)"), std::string("[1,]"), std::string(R"({"a" 1})"), std::string("nul"),
        std::string("\"\xff\""), deep.substr(1)}) {
    std::string want, got;
    json parsed;
    try {
      parsed = json::parse(text);
    } catch (const json::exception& e) {
      want = e.what();
    }
    try {
      jsondoc::Document doc(text);
      if (!same_value(doc.root(), parsed)) got = "another value";
    } catch (const json::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, want) << text.substr(0, 60);
  }
}

// Each loader of a JSON text with memory refused from its n-th allocation
// on, for every n below what a whole load takes: it throws std::bad_alloc
// (or gets by without what was refused) and never ends the process, as
// releasing a tree, whole or half built, with nlohmann's own release would
// where that release finds no memory. Each attempt runs in a child.
TEST(JsonDoc, LoadersWhereMemoryRunsOutThrowBadAlloc) {
  const std::string tok = R"({"version":"1.0","truncation":null,
    "padding":{"strategy":{"Fixed":8},"direction":"Right","pad_to_multiple_of":null,"pad_id":0,"pad_type_id":0},
    "added_tokens":[
      {"id":0,"content":"[PAD]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
      {"id":1,"content":"[UNK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
      {"id":2,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
      {"id":3,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
    "normalizer":{"type":"Sequence","normalizers":[
      {"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true},
      {"type":"Replace","pattern":{"String":"``"},"content":"\""}]},
    "pre_tokenizer":{"type":"Sequence","pretokenizers":[
      {"type":"Split","pattern":{"Regex":"\\d+"},"behavior":"Isolated","invert":false},{"type":"BertPreTokenizer"}]},
    "post_processor":{"type":"TemplateProcessing",
      "single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},
                {"SpecialToken":{"id":"[SEP]","type_id":0}}],
      "special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},
                        "[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}},
    "decoder":{"type":"WordPiece","prefix":"##","cleanup":true},
    "model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":100,
      "vocab":{"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"the":4,"quick":5,"brown":6,"fox":7,"##es":8,"jump":9}}})";
  const std::string config =
      R"({"model_type":"bert","vocab_size":10,"hidden_size":384,"num_hidden_layers":2,"num_attention_heads":6,)"
      R"("intermediate_size":64,"max_position_embeddings":40,"type_vocab_size":2,"layer_norm_eps":1e-12,)"
      R"("architectures":["BertModel"],"extra":{"a":[1,2,{"b":[3,"four"]}]}})";
  const std::string header =
      R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},)"
      R"("b":{"dtype":"F16","shape":[3],"data_offsets":[16,22]}})";
  std::string weights_file(8, '\0');
  for (int i = 0; i < 8; ++i) weights_file[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  weights_file += header + std::string(22, '\0');
  TempDir dir;
  dir.write("model.safetensors", weights_file);
  const std::string weights = (dir.path / "model.safetensors").string();
  const std::pair<const char*, std::function<void()>> loaders[] = {
      {"tokenizer", [&] { tokenizer::Tokenizer::from_json(tok); }},
      {"config", [&] { bert::Geometry::from_config_text(config, "org/tiny"); }},
      {"safetensors", [&] { tensor::SafeTensors st(weights); }},
  };
  for (const auto& [what, load] : loaders) {
    const long before = g_news.load();
    load();
    const long needed = g_news.load() - before;
    std::string ended;  // "n: wait status" of each child that did not end well
    for (long n = 0; n < needed; ++n) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        alarm(10);
        int code = 0;  // 0: std::bad_alloc, 1: loaded all the same, 2: another failure
        g_refuse_from.store(g_news.load() + n);
        try {
          load();
          code = 1;
        } catch (const std::bad_alloc&) {
        } catch (...) {
          code = 2;
        }
        _exit(code);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
        ended += " " + std::to_string(n) + ": " + std::to_string(status);
    }
    EXPECT_EQ(ended, "") << what << ", memory refused from allocation n of " << needed << " on (n: wait status)";
  }
}

TEST(Pool, ParallelForCoversEveryIndexAndRethrows) {
  pool::WorkerPool p(4, [](std::size_t i) { return "embed-worker-" + std::to_string(i); });
  for (std::size_t n : {0u, 1u, 3u, 4u, 100u}) {
    std::vector<std::atomic<int>> hits(n);
    p.parallel_for(n, [&](std::size_t i) { hits[i]++; });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  }
  EXPECT_THROW(p.parallel_for(10, [](std::size_t i) {
    if (i == 7) throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // Jobs run on the named workers; nested use from a worker runs inline.
  std::set<std::string> names;
  std::mutex mu;
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        const int v = p.run([&] {
          EXPECT_TRUE(p.on_worker());
          char name[16] = {0};
          pthread_getname_np(pthread_self(), name, sizeof name);
          {
            std::lock_guard<std::mutex> lk(mu);
            names.insert(name);
          }
          std::atomic<int> sum{0};
          p.parallel_for(16, [&](std::size_t i) { sum += static_cast<int>(i); });
          return p.run([&] { return sum.load(); });
        });
        EXPECT_EQ(v, 120);
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_FALSE(p.on_worker());
  for (auto& n : names) EXPECT_EQ(n.rfind("embed-worker-", 0), 0u) << n;
  EXPECT_THROW(p.run([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

// Passes from many callers at once, each splitting kernels of random sizes
// over the same four workers, more kernels in flight than the pool has slots
// for, some throwing: every index runs exactly once in its own kernel, every
// throw reaches its own caller and nothing else. Seeded, the seed printed.
TEST(Pool, ConcurrentPassesAndKernelsKeepTheirOwnWork) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ran{0};
    {
      pool::WorkerPool p(4, [](std::size_t i) { return "embed-worker-" + std::to_string(i); });
      std::atomic<int> wrong{0};
      auto kernel = [&](std::mt19937& rng) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 200)(rng);
        const bool throws = n > 0 && rng() % 8 == 0;
        const std::size_t bad = throws ? rng() % n : n;
        std::vector<std::atomic<int>> hits(n);
        bool caught = false;
        try {
          p.parallel_for(n, [&](std::size_t i) {
            hits[i]++;
            if (i % 7 == 0) std::this_thread::yield();
            if (i == bad) throw std::runtime_error("kernel " + std::to_string(bad));
          });
        } catch (const std::runtime_error& e) {
          caught = std::string(e.what()) == "kernel " + std::to_string(bad);
          if (!caught) wrong++;
        }
        if (caught != throws) wrong++;
        for (auto& h : hits)
          if (h.load() != 1) wrong++;
      };
      std::vector<std::thread> callers;
      for (unsigned t = 0; t < 12; ++t)
        callers.emplace_back([&, t] {
          std::mt19937 rng(seed + 1000 * round + t);
          for (int k = 0; k < 40; ++k) {
            if (t % 3 == 0) {
              kernel(rng);  // straight from a thread outside the pool
            } else {
              const int got = p.run([&] {
                for (int j = 0; j < 4; ++j) kernel(rng);
                return 7;
              });
              if (got != 7) wrong++;
            }
          }
        });
      for (auto& c : callers) c.join();
      EXPECT_EQ(wrong.load(), 0);
      // Jobs still queued when the pool goes are run before it is gone.
      for (int j = 0; j < 64; ++j) p.submit([&] { ran++; });
    }
    EXPECT_EQ(ran.load(), 64);
  }
}

// A child forked while passes run (and one forked while the pool is idle)
// has none of the pool's workers, and its copy of the queue and slots may
// be taken mid-pass: its first use starts a pool of its own, whose passes
// give the parent's results, and dropping the holder does not wait for the
// workers that were not copied. A hang ends the child by its alarm. Not
// under AddressSanitizer (oxa/base/sanitizer.hpp).
TEST(Pool, AForkedChildRunsItsPassesOnAPoolOfItsOwn) {
  if (oxa::base::kForkAmidAllocationsMayHang) GTEST_SKIP() << oxa::base::kForkAmidAllocationsSkipped;
  auto holder =
      std::make_unique<pool::ForkSafePool>(4, [](std::size_t i) { return "embed-fork-" + std::to_string(i); });
  auto pass = [&] {
    return holder->get().run([&] {
      std::atomic<long> sum{0};
      holder->get().parallel_for(1000, [&](std::size_t i) { sum += static_cast<long>(i); });
      return sum.load();
    });
  };
  constexpr long kWant = 999 * 1000 / 2;
  ASSERT_EQ(pass(), kWant);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  const auto fork_and_check = [&](int round) {
    pool::WorkerPool* parents = &holder->get();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      bool ok = !parents->in_this_process() && pass() == kWant;
      ok = ok && &holder->get() != parents && holder->get().in_this_process();
      holder.reset();
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
  };
  fork_and_check(-1);  // idle
  for (int t = 0; t < 4; ++t) {
    busy.emplace_back([&] {
      while (!stop.load()) pass();
    });
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    fork_and_check(round);
  }
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(pass(), kWant);
}

constexpr kernels::Path kPaths[] = {kernels::Path::Scalar, kernels::Path::Avx2, kernels::Path::Avx512};

// OXA_EMBED_PLAIN_KERNELS=1 (scripts/test runs these tests and the Python
// ones with it) leaves only the path of a CPU without AVX2 and FMA, whose
// products are the BLAS's, whatever this CPU has.
TEST(Kernels, PlainSwitchLeavesOnlyThePlainPath) {
  const char* plain = std::getenv("OXA_EMBED_PLAIN_KERNELS");
  if (!plain || !*plain || std::string_view(plain) == "0") GTEST_SKIP() << "OXA_EMBED_PLAIN_KERNELS is not set";
  EXPECT_EQ(kernels::best_path(), kernels::Path::Scalar);
  EXPECT_FALSE(kernels::path_available(kernels::Path::Avx2));
}

TEST(Kernels, ErfAndGeluAgainstLibm) {
  double worst = 0;
  for (float x = -6.0f; x <= 6.0f; x += 0.0003f)
    worst = std::max(worst, std::fabs(double(kernels::erf_approx(x)) - std::erf(double(x))));
  EXPECT_LT(worst, 2e-6);
  // The vector path (when present) and the tail agree with the definition.
  std::vector<float> xs, bias;
  for (int i = 0; i < 1003; ++i) {
    xs.push_back(-8.0f + 16.0f * float(i) / 1002.0f);
    bias.push_back(float(i % 7) * 0.01f);
  }
  for (auto path : kPaths) {
    if (!kernels::path_available(path)) continue;
    // Every length up to a few vectors, so each tail shape is met.
    for (std::size_t len : {xs.size(), std::size_t(1), std::size_t(15), std::size_t(17), std::size_t(33)}) {
      std::vector<float> out(xs.begin(), xs.begin() + len);
      kernels::bias_gelu_on(path, out.data(), bias.data(), len);
      for (std::size_t i = 0; i < len; ++i) {
        const double u = double(xs[i]) + double(bias[i]);
        const double want = 0.5 * u * (1.0 + std::erf(u / std::sqrt(2.0)));
        EXPECT_NEAR(out[i], want, 2e-6 * std::max(1.0, std::fabs(u))) << u << " path " << int(path);
      }
    }
  }
}

TEST(Kernels, SoftmaxRow) {
  for (auto path : kPaths) {
  if (!kernels::path_available(path)) continue;
  for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 64u, 515u}) {
    std::vector<float> row(n), bias(n, 0.0f);
    for (std::size_t j = 0; j < n; ++j) row[j] = float((j * 37) % 23) - 11.0f;
    if (n > 2) {
      bias[1] = std::numeric_limits<float>::lowest();  // a masked key
    }
    std::vector<double> want(n);
    double mx = -1e300, sum = 0;
    for (std::size_t j = 0; j < n; ++j) mx = std::max(mx, double(row[j]) * 0.5 + double(bias[j]));
    for (std::size_t j = 0; j < n; ++j) sum += want[j] = std::exp(double(row[j]) * 0.5 + double(bias[j]) - mx);
    kernels::softmax_row_on(path, row.data(), bias.data(), n, 0.5f);
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(row[j], want[j] / sum, 1e-6) << n << " " << j << " path " << int(path);
    if (n > 2) {
      EXPECT_EQ(row[1], 0.0f);
    }
  }
  }
}

// Bias addition and the residual layer norm on every path against sums in
// double precision, on random rows of every tail length (seed printed).
TEST(Kernels, BiasAddAndLayerNorm) {
  const unsigned seed = std::random_device{}();
  std::printf("BiasAddAndLayerNorm seed %u\n", seed);
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (auto path : kPaths) {
    if (!kernels::path_available(path)) continue;
    for (std::size_t n : {1u, 5u, 8u, 16u, 31u, 384u, 385u}) {
      std::vector<float> a(n), b(n), w(n), bias(n);
      for (std::size_t j = 0; j < n; ++j) {
        a[j] = normal(rng) + 5.0f;
        b[j] = normal(rng);
        w[j] = normal(rng);
        bias[j] = normal(rng);
      }
      std::vector<float> sum = a;
      kernels::bias_add_on(path, sum.data(), b.data(), n);
      for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(sum[j], a[j] + b[j]) << n << " path " << int(path);
      for (bool with_b : {true, false}) {
        double mean = 0, var = 0;
        for (std::size_t j = 0; j < n; ++j) mean += double(a[j]) + (with_b ? double(b[j]) : 0.0);
        mean /= double(n);
        for (std::size_t j = 0; j < n; ++j) {
          const double d = double(a[j]) + (with_b ? double(b[j]) : 0.0) - mean;
          var += d * d;
        }
        var /= double(n);
        std::vector<float> out(n), alias = a;
        kernels::add_layer_norm_row_on(path, a.data(), with_b ? b.data() : nullptr, w.data(), bias.data(), 1e-5f,
                                       out.data(), n);
        // The result may be written over its input.
        kernels::add_layer_norm_row_on(path, alias.data(), with_b ? b.data() : nullptr, w.data(), bias.data(),
                                       1e-5f, alias.data(), n);
        for (std::size_t j = 0; j < n; ++j) {
          const double d = double(a[j]) + (with_b ? double(b[j]) : 0.0) - mean;
          const double want = d / std::sqrt(var + 1e-5) * w[j] + bias[j];
          ASSERT_NEAR(out[j], want, 1e-4 * (1.0 + std::fabs(double(w[j])))) << n << " " << j << " path " << int(path);
          ASSERT_EQ(alias[j], out[j]);
        }
      }
    }
  }
}

// The product over panels against sums in double precision, over shapes
// with every kind of remainder (rows past whole blocks of six, a last panel
// narrower than the others, no values at all), with the weights packed into
// panels and with panels read where they lie in wider rows (a head's columns
// of the values), which end exactly at the end of their buffer so that a
// read past the last column is caught by the sanitizer. Columns past ncols
// keep what they held. A bias, and the GELU after it, are applied to each
// sum as it is stored. On every path; on the kernel's, rows and panels
// computed apart give the same bits as computed together, which the passes'
// work split relies on.
TEST(Kernels, ProductOverPanels) {
  namespace k = oxa::embed::kernels;
  std::mt19937 rng(9);
  std::normal_distribution<float> normal;
  enum Finish { Sum, Bias, Gelu };
  int round = 0;
  for (auto path : kPaths) {
  if (!k::path_available(path)) continue;
  for (const bool as_lying : {false, true}) {
    for (std::size_t m : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 10u, 13u, 64u}) {
      for (std::size_t ncols : {1u, 7u, 16u, 17u, 40u, 288u}) {
        for (std::size_t depth : {0u, 1u, 13u, 384u}) {
          std::vector<float> x(m * depth);
          for (auto& v : x) v = normal(rng);
          // B(i, j): from weights w(ncols, depth) packed, or from rows of a
          // wider matrix starting at column `skip`.
          std::vector<float> w(ncols * depth), b;
          for (auto& v : w) v = normal(rng);
          std::size_t ldb = k::kPanel, stride = k::kPanel * depth, skip = 0;
          const float* bp;
          if (!as_lying) {
            b.assign(k::packed_size(ncols, depth), -1.0f);
            k::pack_panels(w.data(), depth, ncols, depth, b.data());
            bp = b.data();
          } else {
            ldb = ncols + 5, stride = k::kPanel, skip = 5;
            b.assign(depth == 0 ? 0 : (depth - 1) * ldb + skip + ncols, 0.0f);
            for (std::size_t i = 0; i < depth; ++i)
              for (std::size_t j = 0; j < ncols; ++j) b[i * ldb + skip + j] = w[j * depth + i];
            bp = b.data() + skip;
          }
          auto at = [&](std::size_t i, std::size_t j) {
            return bp[(j / k::kPanel) * stride + i * ldb + j % k::kPanel];
          };
          // The bias ends with the last column, so a read past it is caught.
          const Finish finish = Finish(round++ % 3);
          std::vector<float> bias(ncols);
          for (auto& v : bias) v = normal(rng);
          const k::Finish fin{finish == Sum ? nullptr : bias.data(), finish == Gelu};
          const std::size_t ldc = ncols + 3;
          std::vector<float> c(m * ldc, -7.0f);
          k::product_on(path, x.data(), depth, m, bp, ldb, stride, ncols, depth, c.data(), ldc, fin);
          for (std::size_t r = 0; r < m; ++r) {
            for (std::size_t j = 0; j < ldc; ++j) {
              if (j >= ncols) {
                ASSERT_EQ(c[r * ldc + j], -7.0f);
                continue;
              }
              double want = 0, mag = 0;
              for (std::size_t i = 0; i < depth; ++i) {
                ASSERT_EQ(at(i, j), w[j * depth + i]);
                want += double(x[r * depth + i]) * w[j * depth + i];
                mag += std::abs(double(x[r * depth + i]) * w[j * depth + i]);
              }
              if (finish != Sum) want += bias[j], mag += std::abs(bias[j]);
              double tol = 1e-6 * mag + 1e-30;
              if (finish == Gelu) {
                // The GELU's slope stays below 1.13; its erf is within 2e-6.
                want = 0.5 * want * (1.0 + std::erf(want / std::sqrt(2.0)));
                tol = 1.13 * tol + 2e-6 * std::max(1.0, std::abs(want));
              }
              ASSERT_NEAR(c[r * ldc + j], want, tol)
                  << m << " " << ncols << " " << depth << " " << as_lying << " " << finish << " path " << int(path);
            }
          }
          if (path == k::Path::Scalar) continue;
          // Gathered from where they lie, the same panels give the same bits.
          if (as_lying) {
            std::vector<float> gathered(k::packed_size(ncols, depth), -1.0f), again(m * ldc, -7.0f);
            k::gather_panels(bp, ldb, depth, ncols, gathered.data());
            k::product_on(path, x.data(), depth, m, gathered.data(), k::kPanel, k::kPanel * depth, ncols, depth,
                          again.data(), ldc, fin);
            ASSERT_EQ(std::memcmp(again.data(), c.data(), c.size() * sizeof(float)), 0) << m << " " << ncols;
          }
          // Row by row, and the panels one at a time.
          std::vector<float> apart(m * ldc, -7.0f);
          for (std::size_t r = 0; r < m; ++r)
            for (std::size_t p = 0; p * k::kPanel < ncols; ++p)
              k::product_on(path, x.data() + r * depth, depth, 1, bp + p * stride, ldb, stride,
                            std::min(k::kPanel, ncols - p * k::kPanel), depth,
                            apart.data() + r * ldc + p * k::kPanel, ldc, fin.at(p * k::kPanel));
          ASSERT_EQ(std::memcmp(apart.data(), c.data(), c.size() * sizeof(float)), 0)
              << m << " " << ncols << " " << depth << " " << as_lying;
        }
      }
    }
  }
  }
}
