// The insert's two shortcuts against the plain path.
// - The descent reuses the way its tree's last descent went, page by page,
//   as long as each page still has the image that descent read.
// - A leaf already changed in the open transaction, held by no one else,
//   takes a new cell into its own image instead of a copy.
// Three stores take the same changes: one over a memory page store that
// hands back the written images (the memo can match), one over a memory
// page store that hands out a fresh copy at every read (the memo never
// matches, nothing is edited in place), and one over a file (both
// shortcuts). The workloads mix ascending runs with random keys over more
// trees than the store remembers, and undo changes by statement savepoint
// and by rollback, so remembered and edited pages keep being replaced and
// put back. The memory stores must read the same pages the same number of
// times; all three must hold the same bytes and what a std::map holds; an
// image taken out of the file store before later inserts must not change.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "btree_env.hpp"
#include "btree_mem_pager.hpp"
#include "oxa/store/store.hpp"
#include "store_test_util.hpp"

namespace oxa::store::testing {
namespace {

Bytes usable(ByteView page) { return Bytes(page.begin(), page.begin() + format::kUsableSize); }

TEST(InsertPaths, ShortcutsMatchThePlainPathThroughUndo) {
  const std::uint64_t seed = store_test::printed_seed("INSERT_PATHS_SEED", "InsertPaths");
  for (const char* cap : {static_cast<const char*>("6"), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(std::string("cap ") + (cap ? cap : "default") + ", seed " + std::to_string(seed));
    LeafCap leaf_cap(cap ? std::optional<std::string>(cap) : std::nullopt);
    store_test::TempDir dir;
    auto owned_a = std::make_unique<MemPager>(), owned_b = std::make_unique<MemPager>();
    MemPager& a = *owned_a;
    MemPager& b = *owned_b;
    a.share_images = true;  // the written images come back: the memo can match
    Store sa(std::move(owned_a)), sb(std::move(owned_b));
    auto sc = Store::open(dir.file("c.db"));
    std::vector<Store*> stores{&sa, &sb, sc.get()};
    constexpr int kTrees = 6;  // more than the store remembers
    std::vector<std::uint32_t> roots;
    for (int t = 0; t < kTrees; ++t) {
      roots.push_back(sa.create_tree());
      ASSERT_EQ(sb.create_tree(), roots.back());
      ASSERT_EQ(sc->create_tree(), roots.back());
    }
    std::vector<std::map<std::int64_t, Bytes>> model(kTrees);
    std::vector<std::int64_t> next_key(kTrees, 0);
    std::mt19937_64 rng(seed);
    const std::size_t vmax = cap ? 60 : 400;
    // An image handed out by the file store, as a reader holds it, and its
    // bytes when it was taken.
    PageRef taken;
    Bytes taken_bytes;
    for (int tx = 0; tx < 24; ++tx) {
      auto committed = model;
      for (Store* s : stores) s->begin_write();
      for (int op = 0; op < 200; ++op) {
        const int t = int(rng() % kTrees);
        // Mostly appends, some random keys, some erases, some grouped under a
        // savepoint that may be undone.
        const unsigned kind = unsigned(rng() % 10);
        const bool grouped = rng() % 8 == 0;
        std::vector<std::optional<Store::StatementSavepoint>> sps(stores.size());
        std::map<std::int64_t, Bytes> saved;
        if (grouped) {
          saved = model[t];
          for (std::size_t i = 0; i < stores.size(); ++i) sps[i].emplace(*stores[i]);
        }
        const int reps = grouped ? 1 + int(rng() % 20) : 1;
        for (int r = 0; r < reps; ++r) {
          std::int64_t key = kind < 6 ? next_key[t]++ : std::int64_t(rng() % 4000) - 2000;
          if (kind == 9) {
            for (Store* s : stores) s->tree(roots[t]).erase(key);
            model[t].erase(key);
            continue;
          }
          Bytes v(1 + rng() % vmax, std::uint8_t(rng()));
          for (Store* s : stores) s->tree(roots[t]).insert(key, v);
          model[t][key] = v;
        }
        if (grouped) {
          const bool undo = rng() % 2 == 0;
          for (auto& sp : sps) undo ? sp->rollback() : sp->release();
          if (undo) model[t] = std::move(saved);
        }
        ASSERT_EQ(a.reads, b.reads) << "tx " << tx << " op " << op;
        if (rng() % 16 == 0) {
          if (taken) {
            ASSERT_TRUE(usable(taken) == taken_bytes) << "an image handed out changed, tx " << tx;
          }
          const std::uint32_t p = 2 + std::uint32_t(rng() % (sc->db_size() - 1));
          taken = sc->pager().read_page(p);
          taken_bytes = usable(taken);
        }
      }
      const bool undo = rng() % 4 == 0;
      for (Store* s : stores) undo ? s->rollback() : s->commit();
      if (undo) model = std::move(committed);
      ASSERT_EQ(a.db_size(), b.db_size()) << "tx " << tx;
      ASSERT_EQ(sc->db_size(), a.db_size()) << "tx " << tx;
      if (tx % 8 != 7) continue;
      for (std::uint32_t p = 1; p <= a.db_size(); ++p) {
        ASSERT_EQ(a.raw(p), b.raw(p)) << "tx " << tx << " page " << p;
        if (p > 1) {
          ASSERT_TRUE(usable(sc->pager().read_page(p)) == usable(a.raw(p))) << "tx " << tx << " page " << p;
        }
      }
      for (int t = 0; t < kTrees; ++t) {
        std::map<std::int64_t, Bytes> got;
        for (auto& [k, v] : sa.tree(roots[t]).full_scan()) got[k] = v;
        ASSERT_TRUE(got == model[t]) << "tx " << tx << " tree " << t;
        sb.tree(roots[t]).full_scan();  // the same reads on both memory stores
        got.clear();
        for (auto& [k, v] : sc->tree(roots[t]).full_scan()) got[k] = v;
        ASSERT_TRUE(got == model[t]) << "file store, tx " << tx << " tree " << t;
      }
    }
    if (taken) {
      EXPECT_TRUE(usable(taken) == taken_bytes) << "an image handed out changed";
    }
  }
}

}  // namespace
}  // namespace oxa::store::testing
