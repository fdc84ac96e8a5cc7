// Inserts reuse the way their tree's last descent went, page by page, as long
// as each page still has the image that descent read. These workloads mix
// ascending runs with random keys over more trees than the store remembers,
// and undo changes by statement savepoint and by rollback, so remembered
// pages keep being replaced and put back. A second store makes the same
// changes over a page store that hands out a fresh copy at every read, so
// its memo never matches: both must read the same pages the same number of
// times, write the same bytes, and hold what a std::map holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "btree_env.hpp"
#include "btree_mem_pager.hpp"
#include "oxa/store/store.hpp"

namespace oxa::store::testing {
namespace {

TEST(DescentMemo, InsertsMatchMemorylessCursorsThroughUndo) {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("DESCENT_MEMO_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("DescentMemo seed %llu (rerun with DESCENT_MEMO_SEED)\n", static_cast<unsigned long long>(seed));
  for (const char* cap : {static_cast<const char*>("6"), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(std::string("cap ") + (cap ? cap : "default") + ", seed " + std::to_string(seed));
    LeafCap leaf_cap(cap ? std::optional<std::string>(cap) : std::nullopt);
    auto owned_a = std::make_unique<MemPager>(), owned_b = std::make_unique<MemPager>();
    MemPager& a = *owned_a;
    MemPager& b = *owned_b;
    a.share_images = true;  // the written images come back: the memo can hit
    Store sa(std::move(owned_a)), sb(std::move(owned_b));
    constexpr int kTrees = 6;  // more than the store remembers
    std::vector<std::uint32_t> roots;
    for (int t = 0; t < kTrees; ++t) {
      roots.push_back(sa.create_tree());
      ASSERT_EQ(sb.create_tree(), roots.back());
    }
    std::vector<std::map<std::int64_t, Bytes>> model(kTrees);
    std::vector<std::int64_t> next_key(kTrees, 0);
    std::mt19937_64 rng(seed);
    const std::size_t vmax = cap ? 60 : 400;
    for (int tx = 0; tx < 40; ++tx) {
      auto committed = model;
      sa.begin_write();
      sb.begin_write();
      for (int op = 0; op < 200; ++op) {
        const int t = int(rng() % kTrees);
        // Mostly appends, some random keys, some erases, some grouped under a
        // savepoint that may be undone.
        const unsigned kind = unsigned(rng() % 10);
        const bool grouped = rng() % 8 == 0;
        std::optional<Store::StatementSavepoint> spa, spb;
        std::map<std::int64_t, Bytes> saved;
        if (grouped) {
          saved = model[t];
          spa.emplace(sa);
          spb.emplace(sb);
        }
        const int reps = grouped ? 1 + int(rng() % 20) : 1;
        for (int r = 0; r < reps; ++r) {
          std::int64_t key = kind < 6 ? next_key[t]++ : std::int64_t(rng() % 4000) - 2000;
          if (kind == 9) {
            sa.tree(roots[t]).erase(key);
            sb.tree(roots[t]).erase(key);
            model[t].erase(key);
            continue;
          }
          Bytes v(1 + rng() % vmax, std::uint8_t(rng()));
          sa.tree(roots[t]).insert(key, v);
          sb.tree(roots[t]).insert(key, v);
          model[t][key] = v;
        }
        if (grouped) {
          if (rng() % 2 == 0) {
            spa->rollback();
            spb->rollback();
            model[t] = std::move(saved);
          } else {
            spa->release();
            spb->release();
          }
        }
        ASSERT_EQ(a.reads, b.reads) << "tx " << tx << " op " << op;
      }
      if (rng() % 4 == 0) {
        sa.rollback();
        sb.rollback();
        model = std::move(committed);
      } else {
        sa.commit();
        sb.commit();
      }
      ASSERT_EQ(a.db_size(), b.db_size()) << "tx " << tx;
      if (tx % 8 != 7) continue;
      for (std::uint32_t p = 1; p <= a.db_size(); ++p) ASSERT_EQ(a.raw(p), b.raw(p)) << "tx " << tx << " page " << p;
      for (int t = 0; t < kTrees; ++t) {
        std::map<std::int64_t, Bytes> got;
        for (auto& [k, v] : sa.tree(roots[t]).full_scan()) got[k] = v;
        ASSERT_TRUE(got == model[t]) << "tx " << tx << " tree " << t;
        sb.tree(roots[t]).full_scan();  // the same reads on both sides
      }
    }
  }
}

}  // namespace
}  // namespace oxa::store::testing
