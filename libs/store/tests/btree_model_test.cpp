// Randomized model-based tests. Over memory: random inserts, replacements,
// deletes, point and batch lookups and range scans against std::map, with the
// whole file's page accounting checked after every step. Over a real file:
// the store through transactions, rollbacks, both modes and a reopen.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "btree_check.hpp"
#include "btree_env.hpp"
#include "btree_mem_pager.hpp"
#include "oxa/store/check.hpp"
#include "oxa/store/store.hpp"
#include "store_test_util.hpp"

namespace oxa::store::testing {
namespace {

struct Config {
  const char* cap;  // nullptr: default
  std::size_t min_len, max_len;
  int large_percent;  // share of values past the inline limit
  int steps;
  std::int64_t spread = 300;  // most keys fall in [-spread, spread]
  int check_every = 1;
};

void PrintTo(const Config& c, std::ostream* os) {
  *os << "cap " << (c.cap ? c.cap : "default") << ", values " << c.min_len << ".." << c.max_len << ", " << c.steps
      << " steps";
}

Bytes make_value(std::mt19937_64& rng, const Config& c) {
  std::size_t len;
  if (int(rng() % 100) < c.large_percent) {
    static const std::size_t edges[] = {8157, 8158, 8184, 8185, 16368, 16369, 20000};
    len = rng() % 2 ? edges[rng() % 7] : 8158 + rng() % 20000;
  } else {
    len = c.min_len + rng() % (c.max_len - c.min_len + 1);
  }
  Bytes v(len);
  std::uint8_t seed = std::uint8_t(rng());
  for (std::size_t i = 0; i < len; ++i) v[i] = std::uint8_t(seed + i * 31);
  return v;
}

std::int64_t pick_key(std::mt19937_64& rng, std::int64_t& next_append, const std::map<std::int64_t, Bytes>& model,
                      std::int64_t spread) {
  const int r = int(rng() % 100);
  if (r < 60) return std::int64_t(rng() % std::uint64_t(2 * spread + 1)) - spread;
  if (r < 75) return next_append++;  // ascending appends, the engine's pattern
  if (r < 90 && !model.empty()) {    // an existing key
    auto it = model.begin();
    std::advance(it, long(rng() % model.size()));
    return it->first;
  }
  static const std::int64_t extremes[] = {INT64_MIN, INT64_MIN + 1, -1, 0, INT64_MAX - 1, INT64_MAX};
  return rng() % 2 ? extremes[rng() % 6] : std::int64_t(rng());
}

// What a lookup by callback stops with on a store failure.
struct Failed {
  explicit Failed(const error::StoreError& e) : text(e.what()) {}
  std::string text;
};

std::string show(const std::vector<btree::cursor::Pair>& got) {
  std::string s;
  for (auto& [k, v] : got) s += std::to_string(k) + "(" + std::to_string(v.size()) + ") ";
  return s;
}

void run(const Config& cfg, std::uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " cap " + (cfg.cap ? cfg.cap : "default") +
               " (rerun with BTREE_MODEL_SEED=" + std::to_string(seed) + ")");
  LeafCap cap(cfg.cap ? std::optional<std::string>(cfg.cap) : std::nullopt);
  std::mt19937_64 rng(seed);
  auto owned = std::make_unique<MemPager>();
  MemPager& io = *owned;
  store::Store st(std::move(owned));
  const std::uint32_t root = st.create_tree();
  store::Tree t = st.tree(root);
  std::map<std::int64_t, Bytes> model;
  std::int64_t next_append = 1000;

  auto verify = [&](int step, const char* what) {
    TreeCheck chk{io, {}, {}};
    std::map<std::int64_t, Bytes> seen;
    const bool strict = !cfg.cap || std::atoi(cfg.cap) >= 2;
    chk.tree(root, seen, strict);
    chk.finish(3);
    ASSERT_EQ(chk.err, "") << "after step " << step << " (" << what << ")";
    ASSERT_TRUE(seen == model) << "contents differ after step " << step << " (" << what << ")";
    ASSERT_EQ(t.count_cells(), model.size());
  };

  const int grow = cfg.steps * 2 / 3;
  for (int step = 0; step < cfg.steps; ++step) {
    const int op = int(rng() % 100);
    const char* what;
    // Grow for two thirds of the run, then lean on deletes.
    const int del_share = step < grow ? 30 : 75;
    if (op < del_share) {
      what = "delete";
      std::int64_t k = pick_key(rng, next_append, model, cfg.spread);
      t.erase(k);
      model.erase(k);
    } else if (op < 88) {
      what = "insert";
      std::int64_t k = pick_key(rng, next_append, model, cfg.spread);
      Bytes v = make_value(rng, cfg);
      t.insert(k, v);
      model[k] = std::move(v);
    } else if (op < 93) {
      what = "range_scan";
      std::int64_t a = pick_key(rng, next_append, model, cfg.spread), b = pick_key(rng, next_append, model, cfg.spread);
      if (rng() % 4) std::tie(a, b) = std::minmax(a, b);
      auto got = t.range_scan(a, b);
      std::vector<btree::cursor::Pair> want;
      if (a <= b)
        for (auto it = model.lower_bound(a); it != model.end() && it->first <= b; ++it) want.push_back(*it);
      ASSERT_TRUE(got == want) << "range_scan(" << a << ", " << b << ") at step " << step << ": " << show(got);
      continue;
    } else if (op < 97) {
      what = "get_many";
      std::vector<std::int64_t> keys;
      for (int i = int(rng() % 12); i > 0; --i) keys.push_back(pick_key(rng, next_append, model, cfg.spread));
      std::sort(keys.begin(), keys.end());
      std::vector<btree::cursor::Pair> want;
      for (std::size_t i = 0; i < keys.size(); ++i)
        if ((i == 0 || keys[i] != keys[i - 1]) && model.count(keys[i])) want.emplace_back(keys[i], model[keys[i]]);
      ASSERT_TRUE(t.get_many(keys) == want) << "get_many at step " << step;
      std::vector<btree::cursor::Pair> each;
      const auto failed = t.get_each_with<Failed>(keys, [&](std::int64_t k, ByteView v) -> std::optional<Failed> {
        each.emplace_back(k, Bytes(v.begin(), v.end()));
        return std::nullopt;
      });
      ASSERT_FALSE(failed.has_value()) << failed->text;
      ASSERT_TRUE(each == want) << "get_each_with at step " << step << ": " << show(each);
      std::int64_t k = pick_key(rng, next_append, model, cfg.spread);
      auto g = t.get(k);
      ASSERT_EQ(g.has_value(), model.count(k) == 1);
      if (g) {
        ASSERT_TRUE(*g == model[k]);
      }
      continue;
    } else {
      what = "max_key";
      auto m = t.max_key();
      ASSERT_EQ(m.has_value(), !model.empty()) << "step " << step;
      if (m) {
        ASSERT_EQ(*m, model.rbegin()->first) << "step " << step;
      }
      continue;
    }
    if (step % cfg.check_every == 0 || step + 1 == cfg.steps) verify(step, what);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Empty the tree: the root must end as an empty leaf and every other page
  // of the tree must be back on the freelist.
  std::vector<std::int64_t> rest;
  for (auto& [k, v] : model) rest.push_back(k);
  std::shuffle(rest.begin(), rest.end(), rng);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    t.erase(rest[i]);
    model.erase(rest[i]);
    if (i % (7 * std::size_t(cfg.check_every)) == 0 || model.empty()) {
      verify(int(cfg.steps + i), "drain");
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_FALSE(t.max_key().has_value());
  EXPECT_EQ(io.read_header_u32(format::kHeaderFreeCountOffset), io.db_size() - 4);
}

std::uint64_t base_seed() {
  if (const char* s = std::getenv("BTREE_MODEL_SEED")) return std::strtoull(s, nullptr, 10);
  return 20261216;
}

class Model : public ::testing::TestWithParam<Config> {};

TEST_P(Model, MatchesStdMapWithSoundPageAccounting) {
  for (std::uint64_t round = 0; round < 2; ++round) {
    run(GetParam(), base_seed() + round * 7919);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Caps, Model,
    ::testing::Values(Config{"3", 0, 40, 3, 1500},        // count mode, small values, a few spilled
                      Config{"3", 0, 3000, 10, 1000},     // count mode, mixed sizes
                      Config{"4", 0, 60, 0, 1500},        // even cap: the cap/2 rules
                      Config{"2", 0, 30, 2, 1200},
                      Config{"1", 0, 30, 2, 1000},        // keyless interior nodes allowed
                      Config{"0", 0, 30, 2, 800},
                      Config{nullptr, 500, 3000, 8, 1500},  // byte mode, multi-level from value sizes
                      Config{nullptr, 0, 8157, 15, 800},    // byte mode, up to the inline limit
                      // Byte mode with over a thousand leaves: interior pages
                      // split, borrow and merge by bytes.
                      Config{nullptr, 4100, 5000, 0, 6000, 3000, 150}),
    [](const ::testing::TestParamInfo<Config>& i) { return "case" + std::to_string(i.index); });

}  // namespace
}  // namespace oxa::store::testing

// ---- The store over a real file ----------------------------------------------
//
// One tree, values from a few bytes to several overflow pages, explicit
// transactions that commit or roll back, a page cache squeezed to a few
// pages, both journal and write-ahead modes with checkpoints, and a reopen
// and a read-only open at the end. The model is std::map; the tree's
// structure and the file's page accounting are checked after every
// transaction.

namespace {

using oxa::store::Store;
using Model = std::map<std::int64_t, store_test::Bytes>;

store_test::Bytes value(std::mt19937_64& rng) {
  static const std::size_t sizes[] = {0, 1, 17, 300, 2000, 4000, 8157, 8158, 8185, 16369, 30000};
  std::size_t len = rng() % 3 ? rng() % 600 : sizes[rng() % std::size(sizes)];
  store_test::Bytes v(len);
  const std::uint8_t seed = std::uint8_t(rng());
  for (std::size_t i = 0; i < len; ++i) v[i] = std::uint8_t(seed + i * 7);
  return v;
}

void expect_same(Store& s, std::uint32_t root, const Model& m, const char* when) {
  const auto got = s.tree(root).full_scan();
  ASSERT_EQ(got.size(), m.size()) << when;
  auto it = m.begin();
  for (const auto& [k, v] : got) {
    ASSERT_EQ(k, it->first) << when;
    ASSERT_TRUE(v == it->second) << when << ": value of key " << k;
    ++it;
  }
  EXPECT_EQ(s.tree(root).count_cells(), m.size()) << when;
}

struct Mode {
  bool wal;
  std::size_t cache_pages;
};

class StoreModel : public ::testing::TestWithParam<Mode> {};

TEST_P(StoreModel, MatchesStdMapThroughTransactionsRollbacksAndReopen) {
  store_test::TempDir dir;
  const std::string path = dir.file("db");
  std::mt19937_64 rng(GetParam().wal ? 7 : 11);
  Model model;
  std::uint32_t root;
  {
    auto s = Store::open(path);
    if (GetParam().wal) s->enable_wal_mode();
    s->set_cache_pages(GetParam().cache_pages);
    root = s->create_tree();
    for (int tx = 0; tx < 120; ++tx) {
      Model next = model;
      s->begin_write();
      const int ops = 1 + int(rng() % 25);
      for (int i = 0; i < ops; ++i) {
        const std::int64_t key = std::int64_t(rng() % 200) - 100;
        if (rng() % 3 == 0) {
          s->tree(root).erase(key);
          next.erase(key);
        } else {
          auto v = value(rng);
          s->tree(root).insert(key, oxa::store::ByteView(v.data(), v.size()));
          next[key] = v;
        }
      }
      if (rng() % 4 == 0) {
        s->rollback();
      } else {
        s->commit();
        model = std::move(next);
      }
      if (GetParam().wal && rng() % 10 == 0) s->checkpoint();
      expect_same(*s, root, model, "after a transaction");
      const auto problems = s->check_integrity(root);
      ASSERT_TRUE(problems.empty()) << "tx " << tx << ": " << problems.front();
      if (HasFatalFailure()) return;
    }
  }
  auto ro = Store::from_pager(oxa::store::pager::Pager::open_read_only(path));
  expect_same(*ro, root, model, "read-only open");
  ro.reset();
  auto s = Store::open(path);
  expect_same(*s, root, model, "reopen");
  EXPECT_TRUE(s->check_integrity(root).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreModel,
                         ::testing::Values(Mode{false, 3}, Mode{true, 3}, Mode{true, 64}, Mode{false, 64}));

}  // namespace
