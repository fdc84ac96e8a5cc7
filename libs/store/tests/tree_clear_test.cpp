// Emptying a whole tree at once (Tree::clear) and freeing many pages at once
// (freelist::free_pages): the tree ends as an empty root leaf with every
// other page on the freelist and the checker content, it fills again like a
// new tree, the list is the one freeing the pages one by one leaves, damaged
// input is refused before anything changes, and a writer killed anywhere in
// the clear's commit leaves the tree either whole or empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <unordered_set>

#include "btree/rebalance.hpp"
#include "btree_env.hpp"
#include "btree_mem_pager.hpp"
#include "freelist.hpp"
#include "oxa/store/btree/page.hpp"
#include "oxa/store/failpoint.hpp"
#include "oxa/store/store.hpp"
#include "oxa/store/testing.hpp"
#include "store_test_util.hpp"

namespace oxa::store::testing {
namespace {

using store_test::error_of;
using store_test::TempDir;

struct Shape {
  const char* name;
  const char* cap;  // nullptr: default
  int keys;
  int large_percent;  // values past the inline limit
  std::size_t max_len;
};

const Shape kShapes[] = {
    {"one leaf", nullptr, 20, 0, 100},
    {"three levels", nullptr, 20000, 0, 200},
    {"long values spill", nullptr, 300, 25, 3000},
    {"values near a page", nullptr, 400, 0, 8157},
    {"cap of four", "4", 600, 5, 60},
};

Bytes value_of(std::mt19937_64& rng, const Shape& s) {
  std::size_t len = 1 + rng() % s.max_len;
  if (int(rng() % 100) < s.large_percent) len = 8158 + rng() % 30000;
  Bytes v(len);
  const std::uint8_t seed = std::uint8_t(rng());
  for (std::size_t i = 0; i < len; ++i) v[i] = std::uint8_t(seed + i * 7);
  return v;
}

// Fills a new tree with random keys (some replaced, some erased again) and
// returns its root; `model` gets what the tree holds.
std::uint32_t fill(Store& st, const Shape& s, std::mt19937_64& rng, std::map<std::int64_t, Bytes>& model) {
  const std::uint32_t root = st.create_tree();
  Tree t = st.tree(root);
  st.begin_write();
  for (int i = 0; i < s.keys; ++i) {
    const std::int64_t k = std::int64_t(rng() % std::uint64_t(4 * s.keys)) - s.keys;
    if (rng() % 8 == 0) {
      t.erase(k);
      model.erase(k);
    } else {
      Bytes v = value_of(rng, s);
      t.insert(k, v);
      model[k] = std::move(v);
    }
  }
  st.commit();
  return root;
}

std::uint32_t free_count(PageIo& io) { return io.read_header_u32(format::kHeaderFreeCountOffset); }

// Tree pages and overflow pages under `root`, root included.
std::unordered_set<std::uint32_t> pages_of(PageIo& io, std::uint32_t root) {
  std::unordered_set<std::uint32_t> out;
  std::vector<std::uint32_t> todo{root};
  while (!todo.empty()) {
    const std::uint32_t p = todo.back();
    todo.pop_back();
    out.insert(p);
    const PageRef pg = io.read_page(p);
    if (btree::page::is_interior(pg)) {
      for (std::uint32_t c : btree::page::read_interior_node(pg).children) todo.push_back(c);
      continue;
    }
    for (std::size_t i = 0; i < btree::page::cell_count(pg); ++i) {
      const auto c = btree::page::read_leaf_cell_raw(pg, i, btree::page::kMaxInline);
      if (!c.spilled) continue;
      for (std::uint32_t q = btree::page::read_spilled_pointer(pg, c.payload_offset); q != 0;
           q = btree::page::get_u32(io.read_page(q), 0))
        out.insert(q);
    }
  }
  return out;
}

// The checker's findings for a file holding the trees `roots`: each tree
// checked in turn, a page of another of the trees not counted as orphaned.
std::vector<std::string> problems(Store& st, std::initializer_list<std::uint32_t> roots) {
  std::vector<std::string> out;
  for (const std::uint32_t root : roots) {
    std::unordered_set<std::uint32_t> others;
    for (const std::uint32_t r : roots)
      if (r != root)
        for (std::uint32_t p : pages_of(st.pager(), r)) others.insert(p);
    for (const std::string& m : st.check_integrity(root)) {
      const bool orphan = m.find("(orphaned page)") != std::string::npos;
      if (!orphan || !others.count(std::uint32_t(std::stoul(m.substr(5))))) out.push_back(m);
    }
  }
  return out;
}

// The first page of the first overflow chain a leaf's cells start; 0 when
// none spills.
std::uint32_t first_overflow_page(MemPager& io, std::uint32_t leaf) {
  const PageRef lp = io.read_page(leaf);
  for (std::size_t i = 0; i < btree::page::cell_count(lp); ++i) {
    const auto c = btree::page::read_leaf_cell_raw(lp, i, btree::page::kMaxInline);
    if (c.spilled) return btree::page::read_spilled_pointer(lp, c.payload_offset);
  }
  return 0;
}

std::map<std::int64_t, Bytes> contents(Tree& t) {
  std::map<std::int64_t, Bytes> out;
  for (auto& [k, v] : t.full_scan()) out.emplace(k, std::move(v));
  return out;
}

TEST(TreeClear, EveryPageButTheRootIsFreedAndTheTreeFillsAgain) {
  const std::uint64_t seed = store_test::printed_seed("TREE_CLEAR_SEED", "TreeClear");
  for (std::size_t i = 0; i < std::size(kShapes); ++i) {
    const Shape& s = kShapes[i];
    SCOPED_TRACE(std::string(s.name) + ", seed " + std::to_string(seed + i));
    LeafCap cap(s.cap ? std::optional<std::string>(s.cap) : std::nullopt);
    std::mt19937_64 rng(seed + i);
    auto owned = std::make_unique<MemPager>();
    MemPager& io = *owned;
    Store st(std::move(owned));
    // Another tree, and pages already free, that the clear must leave alone.
    std::map<std::int64_t, Bytes> other_model, model;
    const std::uint32_t other = fill(st, kShapes[2], rng, other_model);
    const std::uint32_t root = fill(st, s, rng, model);
    {
      Tree o = st.tree(other);
      st.begin_write();
      for (auto it = other_model.begin(); it != other_model.end();) {
        if (rng() % 2) {
          o.erase(it->first);
          it = other_model.erase(it);
        } else {
          ++it;
        }
      }
      st.commit();
    }
    Tree t = st.tree(root);
    ASSERT_EQ(t.count_cells(), model.size());
    const std::unordered_set<std::uint32_t> gone = pages_of(io, root);
    const std::uint32_t db_size = io.db_size(), free_before = free_count(io);

    EXPECT_EQ(t.clear(), model.size());
    EXPECT_FALSE(io.in_transaction()) << "a clear with no transaction open commits on its own";
    const PageRef rp = io.read_page(root);
    EXPECT_FALSE(btree::page::is_interior(rp));
    EXPECT_EQ(btree::page::cell_count(rp), 0);
    EXPECT_EQ(btree::page::get_sibling(rp), 0u);
    EXPECT_EQ(io.db_size(), db_size) << "the file keeps its pages";
    EXPECT_EQ(free_count(io), free_before + gone.size() - 1);
    const std::unordered_set<std::uint32_t> listed = freelist::freelist_pages(io);
    for (std::uint32_t p : gone)
      if (p != root) {
        EXPECT_TRUE(listed.count(p)) << "page " << p << " is not on the freelist";
      }
    EXPECT_EQ(t.count_cells(), 0u);
    EXPECT_TRUE(t.full_scan().empty());
    EXPECT_EQ(t.max_key(), std::nullopt);
    Tree o = st.tree(other);
    EXPECT_EQ(contents(o), other_model) << "the other tree is untouched";
    EXPECT_EQ(problems(st, {root, other}), std::vector<std::string>{});

    // Filled again: the freed pages come back before the file grows.
    std::map<std::int64_t, Bytes> again;
    st.begin_write();
    for (int k = 0; k < s.keys; ++k) {
      const std::int64_t key = std::int64_t(rng() % std::uint64_t(3 * s.keys));
      Bytes v = value_of(rng, s);
      t.insert(key, v);
      again[key] = std::move(v);
    }
    st.commit();
    EXPECT_EQ(contents(t), again);
    EXPECT_EQ(t.count_cells(), again.size());
    EXPECT_EQ(problems(st, {root, other}), std::vector<std::string>{});
    if (pages_of(io, root).size() <= gone.size()) {
      EXPECT_EQ(io.db_size(), db_size);
    }
    EXPECT_EQ(contents(o), other_model);
    // Cleared once more, the file holds the other tree and free pages only.
    EXPECT_EQ(t.clear(), again.size());
    const std::unordered_set<std::uint32_t> live = pages_of(io, other), free = freelist::freelist_pages(io);
    for (std::uint32_t p = 4; p <= io.db_size(); ++p)
      EXPECT_TRUE(p == root || live.count(p) + free.count(p) == 1) << "page " << p;
    EXPECT_EQ(problems(st, {root, other}), std::vector<std::string>{});
  }
}

// Counts the write transactions begun.
class CountingPager final : public MemPager {
 public:
  int begun = 0;
  void begin_write() override {
    ++begun;
    MemPager::begin_write();
  }
};

TEST(TreeClear, EmptyTreeBeginsNoTransactionAndTransactionsUndoAClear) {
  auto owned = std::make_unique<CountingPager>();
  CountingPager& io = *owned;
  Store st(std::move(owned));
  const std::uint32_t root = st.create_tree();
  Tree t = st.tree(root);
  const std::uint64_t writes = io.writes;
  const int begun = io.begun;
  EXPECT_EQ(t.clear(), 0u);
  EXPECT_EQ(io.writes, writes) << "nothing written";
  EXPECT_EQ(io.begun, begun) << "no transaction";
  for (std::int64_t k = 0; k < 3000; ++k) t.insert(k, Bytes(40, std::uint8_t(k)));
  ASSERT_EQ(t.count_cells(), 3000u);
  const auto before = io.all_pages();
  // Inside an open transaction: a rollback puts the tree and its count back.
  st.begin_write();
  EXPECT_EQ(t.clear(), 3000u);
  EXPECT_EQ(t.count_cells(), 0u);
  st.rollback();
  EXPECT_TRUE(io.all_pages() == before);
  EXPECT_EQ(t.count_cells(), 3000u);
  // Under a statement savepoint that is put back: the same.
  st.begin_write();
  {
    Store::StatementSavepoint sp(st);
    EXPECT_EQ(t.clear(), 3000u);
    sp.rollback();
  }
  EXPECT_EQ(t.count_cells(), 3000u);
  EXPECT_EQ(contents(t).size(), 3000u);
  EXPECT_EQ(t.clear(), 3000u);
  st.commit();
  EXPECT_EQ(t.count_cells(), 0u);
  EXPECT_TRUE(st.check_integrity(root).empty());
}

TEST(TreeClear, ADamagedTreeIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::function<void(MemPager&, std::uint32_t root, std::uint32_t spilled_leaf)> damage;
    std::string want;
  };
  auto child_of = [](MemPager& io, std::uint32_t root, std::size_t k) {
    return btree::page::read_interior_node(io.read_page(root)).children.at(k);
  };
  const Case cases[] = {
      {"a leaf reached twice",
       [&](MemPager& io, std::uint32_t root, std::uint32_t) {
         Bytes& pg = io.raw_mut(root);
         // Child 1 also named as child 0.
         const std::uint32_t c1 = child_of(io, root, 1);
         const std::size_t at = (std::size_t{pg[12]} << 8) | pg[13];
         btree::page::put_u32(pg.data() + at, c1);
       },
       "integrity violation: clear: tree page "},
      {"an overflow page named by a tree node",
       [&](MemPager& io, std::uint32_t root, std::uint32_t spilled_leaf) {
         const std::uint32_t first = first_overflow_page(io, spilled_leaf);
         ASSERT_NE(first, 0u);
         Bytes& pg = io.raw_mut(root);
         btree::page::put_u32(pg.data() + 8, first);  // the rightmost child
       },
       "integrity violation: clear: "},
      {"an overflow chain through the header page",
       [&](MemPager& io, std::uint32_t, std::uint32_t spilled_leaf) {
         const std::uint32_t first = first_overflow_page(io, spilled_leaf);
         ASSERT_NE(first, 0u);
         btree::page::put_u32(io.raw_mut(first).data(), 1);
       },
       "integrity violation: free_page: page 1 outside"},
      {"a child past the file",
       [&](MemPager& io, std::uint32_t root, std::uint32_t) {
         Bytes& pg = io.raw_mut(root);
         btree::page::put_u32(pg.data() + 8, io.db_size() + 5);
       },
       "page "},
  };
  // (The last text is the pager's own for a page number past the file.)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<MemPager>();
    MemPager& io = *owned;
    Store st(std::move(owned));
    const std::uint32_t root = st.create_tree();
    Tree t = st.tree(root);
    st.begin_write();
    for (std::int64_t k = 0; k < 400; ++k) t.insert(k, Bytes(k % 50 == 0 ? 9000 : 60, std::uint8_t(k)));
    st.commit();
    ASSERT_TRUE(btree::page::is_interior(io.read_page(root)));
    std::uint32_t spilled_leaf = 0;
    for (std::uint32_t leaf = st.tree(root).max_key() ? child_of(io, root, 0) : 0; leaf != 0 && spilled_leaf == 0;
         leaf = btree::page::get_sibling(io.read_page(leaf)))
      spilled_leaf = leaf;
    c.damage(io, root, spilled_leaf);
    const auto before = io.all_pages();
    const std::string got = error_of([&] { t.clear(); }).text();
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    EXPECT_TRUE(io.all_pages() == before);
  }
}

// A page store without a map of free pages: the list is walked instead.
class MaplessPager final : public MemPager {
 public:
  using MemPager::MemPager;
  FreePageMap* free_page_map() override { return nullptr; }
};

TEST(TreeClear, FreeingManyPagesLeavesTheListFreeingThemOneByOneLeaves) {
  const std::uint64_t seed = store_test::printed_seed("FREE_PAGES_SEED", "FreePages");
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Pages 1 to 3 are never free, so a file has them at least (a file of
    // only those frees an empty batch).
    const std::uint32_t pages = 3 + std::uint32_t(rng() % 7000);
    const bool mapless = round % 3 == 0;
    auto make = [&]() -> std::unique_ptr<MemPager> {
      return mapless ? std::make_unique<MaplessPager>(pages) : std::make_unique<MemPager>(pages);
    };
    auto one = make(), many = make();
    // A list already there (sometimes empty), freed one by one on both.
    std::vector<std::uint32_t> order(pages - 3);
    for (std::uint32_t p = 4; p <= pages; ++p) order[p - 4] = p;
    std::shuffle(order.begin(), order.end(), rng);
    const std::size_t before = round % 4 == 1 ? 0 : rng() % (order.size() + 1) / 2;
    for (std::size_t k = 0; k < before; ++k) {
      freelist::free_page(*one, order[k]);
      freelist::free_page(*many, order[k]);
    }
    if (round % 5 == 2 && !mapless) {
      // The map given up (as a rollback does): the next free walks the list.
      one->free_page_map()->reset();
      many->free_page_map()->reset();
    }
    const std::size_t n = rng() % (order.size() - before + 1);
    const std::span<const std::uint32_t> batch(order.data() + before, n);
    for (std::uint32_t p : batch) freelist::free_page(*one, p);
    freelist::free_pages(*many, batch);
    ASSERT_TRUE(one->all_pages() == many->all_pages()) << n << " pages freed after " << before;
    // And both hand the pages out again in the same order.
    for (int k = 0; k < 50 && k < int(pages); ++k) ASSERT_EQ(freelist::alloc_page(*one), freelist::alloc_page(*many));
  }
}

TEST(TreeClear, FreeingManyPagesRefusesWhatFreeingOneRefuses) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> batch;
    std::string want;
  };
  const Case cases[] = {
      {"the header page", {7, 1}, "integrity violation: free_page: page 1 outside 2..20"},
      {"past the file", {7, 21}, "integrity violation: free_page: page 21 outside 2..20"},
      {"a trunk already free", {8, 5}, "freelist corruption: double free: page 5"},
      {"a leaf already free", {8, 6}, "freelist corruption: double free: page 6"},
      {"given twice", {9, 8, 9}, "freelist corruption: double free: page 9"},
  };
  for (const bool mapless : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mapless ? ", no map" : ""));
      std::unique_ptr<MemPager> io = mapless ? std::make_unique<MaplessPager>(20) : std::make_unique<MemPager>(20);
      freelist::free_page(*io, 5);
      freelist::free_page(*io, 6);
      const auto before = io->all_pages();
      EXPECT_EQ(error_of([&] { freelist::free_pages(*io, c.batch); }).text(), c.want);
      EXPECT_TRUE(io->all_pages() == before);
    }
  }
}

// ---- A writer killed during the clear's commit ------------------------------

struct Filled {
  std::uint32_t root = 0;
  std::map<std::int64_t, Bytes> model;
};

Filled make_file(const std::string& path, bool wal, std::uint64_t seed) {
  auto st = Store::open(path);
  if (wal) st->enable_wal_mode();
  std::mt19937_64 rng(seed);
  Filled f;
  f.root = fill(*st, kShapes[2], rng, f.model);
  Tree t = st->tree(f.root);
  st->begin_write();
  for (std::int64_t k = 0; k < 3000; ++k) {
    Bytes v(80, std::uint8_t(k));
    t.insert(100000 + k, v);
    f.model[100000 + k] = std::move(v);
  }
  st->commit();
  return f;
}

TEST(TreeClear, AWriterKilledAnywhereInTheCommitLeavesTheTreeWholeOrEmpty) {
  for (const bool wal : {false, true}) {
    bool finished = false;
    int whole = 0, empty = 0;
    // The file (and its log) before the clear, copied afresh for each kill.
    TempDir origin;
    const Filled f = make_file(origin.file("clear.db"), wal, 77);
    for (int skip = 0; !finished && skip < 400; ++skip) {
      SCOPED_TRACE(std::string(wal ? "log" : "journal") + " mode, killed at failpoint pass " + std::to_string(skip));
      TempDir dir;
      const std::string path = dir.file("clear.db");
      for (const auto& e : std::filesystem::directory_iterator(origin.path()))
        std::filesystem::copy_file(e.path(), dir.path() / e.path().filename());
      ForkedChild child([&](int fd) {
        auto st = Store::open(path);
        kill_at_failpoint(nullptr, skip);
        const std::uint64_t n = st->tree(f.root).clear();
        io::failpoint::set(nullptr);
        say(fd, "D " + std::to_string(n));
      });
      const int status = child.wait();
      finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      ASSERT_TRUE(finished || killed_by_sigkill(status)) << "status " << status;
      auto st = Store::open(path);
      Tree t = st->tree(f.root);
      const std::map<std::int64_t, Bytes> got = contents(t);
      if (finished) {
        EXPECT_EQ(child.output(), "D " + std::to_string(f.model.size()) + "\n");
        EXPECT_TRUE(got.empty());
      } else {
        EXPECT_TRUE(got.empty() || got == f.model) << got.size() << " of " << f.model.size() << " keys";
      }
      (got.empty() ? empty : whole) += 1;
      EXPECT_EQ(st->check_integrity(f.root), std::vector<std::string>{});
      // The file goes on: cleared (again), filled, the pages reused.
      const std::uint32_t size = st->db_size();
      t.clear();
      for (std::int64_t k = 0; k < 500; ++k) t.insert(k, Bytes(70, std::uint8_t(k)));
      EXPECT_EQ(t.count_cells(), 500u);
      EXPECT_EQ(st->db_size(), size);
      EXPECT_EQ(st->check_integrity(f.root), std::vector<std::string>{});
    }
    std::printf("%s mode: killed at %d failpoint passes, %d left the tree whole, %d empty\n", wal ? "log" : "journal",
                whole + empty - 1, whole, empty);
    EXPECT_TRUE(finished) << "the clear never got through its commit";
    EXPECT_GT(whole, 0);
    EXPECT_GT(empty, 0);
  }
}

}  // namespace
}  // namespace oxa::store::testing
