// A walk that rewrites cells (Tree::rewrite_cells) against the plain path:
// an insert of each changed key in key order. Both must leave the same
// pages, byte for byte, whatever the values become (the same length,
// shorter, longer, spilled to an overflow chain or back, split out of their
// leaf), over leaves as the builders lay them out and over leaves laid out
// otherwise (cells out of order on the page, longer varints, stray bytes in
// the free space), under a statement savepoint or not, committed or undone.
// The walk hands out every old value before its key changes; a failure in
// the middle of it is undone by the rollback that follows.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>

#include "btree_env.hpp"
#include "btree_mem_pager.hpp"
#include "oxa/store/btree/page.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"
#include "store_test_util.hpp"

namespace oxa::store::testing {
namespace {

namespace page = btree::page;
using Model = std::map<std::int64_t, Bytes>;
using Plan = std::map<std::int64_t, Bytes>;

Bytes usable(ByteView page) { return Bytes(page.begin(), page.begin() + format::kUsableSize); }

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes v(n);
  for (auto& b : v) b = std::uint8_t(rng());
  return v;
}

// A value length of the mix the trees hold: mostly small rows, some long
// ones, a few that spill to overflow chains.
std::size_t stored_length(std::mt19937_64& rng, std::size_t small_max) {
  const unsigned r = unsigned(rng() % 20);
  if (r < 14) return 1 + rng() % small_max;
  if (r < 18) return 200 + rng() % 1300;
  return page::kMaxInline + 1 + rng() % 12000;
}

// The new value of a cell whose old value is `old`.
Bytes new_value(std::mt19937_64& rng, const Bytes& old, std::size_t small_max) {
  switch (rng() % 8) {
    case 0: case 1: case 2: return random_bytes(rng, old.size());  // same length: the common UPDATE
    case 3: return random_bytes(rng, old.size() / 2);
    case 4: return random_bytes(rng, old.size() + 1 + rng() % 40);
    case 5: return random_bytes(rng, page::kMaxInline + 1 + rng() % 9000);
    case 6: return random_bytes(rng, rng() % 3);
    default: return random_bytes(rng, stored_length(rng, small_max));
  }
}

// The leaf `p` laid out as no builder lays it out: its cells placed on the
// page in reverse order, the first one's key varint one byte longer than it
// need be (when it can be), and stray bytes in the free space. Same keys and values.
void relay_leaf(MemPager& pager, std::uint32_t p, std::uint8_t stray) {
  Bytes& b = pager.raw_mut(p);
  const std::size_t n = page::cell_count(b);
  if (n < 2) return;
  std::vector<Bytes> cells;
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    cells.push_back(page::raw_leaf_cell_bytes(b, i, page::kMaxInline));
    total += cells.back().size();
  }
  if (page::kHeader + 2 * n + total + 1 > format::kUsableSize) return;
  // A leading zero group reads as the same key (a 9-byte varint has no room).
  if (store::codec::varint_length(std::uint64_t(page::read_leaf_key(b, 0))) < 9) cells[0].insert(cells[0].begin(), 0x80);
  Bytes out(format::kPageSize, stray);
  std::memcpy(out.data(), b.data(), page::kHeader);
  std::size_t pos = format::kUsableSize;
  std::vector<std::size_t> at(n);
  for (std::size_t i = n; i-- > 0;) {
    pos -= cells[i].size();
    std::memcpy(out.data() + pos, cells[i].data(), cells[i].size());
    at[i] = pos;
  }
  for (std::size_t i = 0; i < n; ++i) page::put_u16(out.data() + page::kHeader + 2 * i, std::uint16_t(at[i]));
  page::put_u16(out.data() + 5, std::uint16_t(pos));
  b = out;
}

// Every page of two memory stores equal.
void expect_same_pages(const MemPager& a, const MemPager& b, const std::string& where) {
  ASSERT_EQ(a.db_size(), b.db_size()) << where;
  for (std::uint32_t p = 1; p <= a.db_size(); ++p) ASSERT_EQ(a.raw(p), b.raw(p)) << where << ", page " << p;
}

void expect_same_pages(Store& a, Store& b, const std::string& where) {
  ASSERT_EQ(a.db_size(), b.db_size()) << where;
  for (std::uint32_t p = 2; p <= a.db_size(); ++p)
    ASSERT_TRUE(usable(a.pager().read_page(p)) == usable(b.pager().read_page(p))) << where << ", page " << p;
}

Model contents(Store& s, std::uint32_t root) {
  Model m;
  for (auto& [k, v] : s.tree(root).full_scan()) m[k] = v;
  return m;
}

// The walk with `plan`, checking that each old value it hands out is the
// model's; throws after `fail_after` changes when given.
void rewrite(Store& s, std::uint32_t root, const Model& model, const Plan& plan,
             std::optional<std::size_t> fail_after = std::nullopt) {
  std::size_t changes = 0;
  auto next = model.begin();
  s.tree(root).rewrite_cells([&](std::int64_t key, ByteView value, Bytes& out) {
    EXPECT_TRUE(next != model.end() && next->first == key) << "key " << key << " out of order";
    if (next != model.end() && next->first == key) {
      EXPECT_TRUE(Bytes(value.begin(), value.end()) == next->second) << "key " << key << ": not its old value";
      ++next;
    }
    auto it = plan.find(key);
    if (it == plan.end()) return false;
    if (fail_after && changes == *fail_after) throw std::runtime_error("callback failure");
    ++changes;
    EXPECT_TRUE(out.empty());
    out = it->second;
    return true;
  });
  EXPECT_TRUE(next == model.end()) << "the walk missed keys";
}

void insert_each(Store& s, std::uint32_t root, const Plan& plan) {
  for (const auto& [k, v] : plan) s.tree(root).insert(k, v);
}

TEST(RewritePaths, LeavesThePagesAnInsertOfEachChangedKeyLeaves) {
  const std::uint64_t seed = store_test::printed_seed("REWRITE_PATHS_SEED", "RewritePaths");
  for (const char* cap : {static_cast<const char*>(nullptr), static_cast<const char*>("6")}) {
    SCOPED_TRACE(std::string("cap ") + (cap ? cap : "default") + ", seed " + std::to_string(seed));
    LeafCap leaf_cap(cap ? std::optional<std::string>(cap) : std::nullopt);
    std::mt19937_64 rng(seed);
    const std::size_t small_max = cap ? 60 : 120;
    // Memory stores: R rewrites, I inserts; the images written come back on
    // reads, as from the file pager's cache. File stores: the same, with the
    // pager's own page handling.
    auto owned_r = std::make_unique<MemPager>(), owned_i = std::make_unique<MemPager>();
    MemPager& mr = *owned_r;
    MemPager& mi = *owned_i;
    mr.share_images = mi.share_images = true;
    Store r(std::move(owned_r)), i(std::move(owned_i));
    store_test::TempDir dir;
    auto fr = Store::open(dir.file("r.db"));
    auto fi = Store::open(dir.file("i.db"));
    std::vector<Store*> rewriters{&r, fr.get()}, inserters{&i, fi.get()};
    std::vector<Store*> all{&r, &i, fr.get(), fi.get()};

    std::uint32_t root = 0;
    for (Store* s : all) root = s->create_tree();
    Model model;
    for (Store* s : all) s->begin_write();
    const int rows = cap ? 300 : 1500;
    for (int n = 0; n < rows; ++n) {
      const std::int64_t key = rng() % 3 == 0 ? std::int64_t(rng() % 100000) - 50000 : std::int64_t(n) * 7;
      Bytes v = random_bytes(rng, stored_length(rng, small_max));
      for (Store* s : all) s->tree(root).insert(key, v);
      model[key] = v;
    }
    for (int n = 0; n < rows / 10; ++n) {
      auto it = model.lower_bound(std::int64_t(rng() % 100000) - 50000);
      if (it == model.end()) continue;
      for (Store* s : all) s->tree(root).erase(it->first);
      model.erase(it);
    }
    for (Store* s : all) s->commit();

    for (int round = 0; round < 16; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (round % 4 == 1) {
        // Some leaves of the memory stores laid out otherwise.
        const std::uint8_t stray = std::uint8_t(rng());
        std::vector<std::uint32_t> leaves;
        for (std::uint32_t p = btree::cursor::Cursor(mr, root).leftmost_leaf(); p != 0;
             p = page::get_sibling(mr.raw(p)))
          leaves.push_back(p);
        for (std::uint32_t p : leaves) {
          if (rng() % 3 != 0) continue;
          relay_leaf(mr, p, stray);
          relay_leaf(mi, p, stray);
        }
      }
      Plan plan;
      const unsigned share = unsigned(rng() % 4);  // of 4: how many cells change
      for (const auto& [k, v] : model)
        if (share == 3 || rng() % 4 < share + 1) plan[k] = new_value(rng, v, small_max);
      const bool grouped = rng() % 3 == 0;
      for (Store* s : all) s->begin_write();
      std::vector<std::optional<Store::StatementSavepoint>> sps(all.size());
      if (grouped)
        for (std::size_t n = 0; n < all.size(); ++n) sps[n].emplace(*all[n]);
      for (Store* s : rewriters) rewrite(*s, root, model, plan);
      for (Store* s : inserters) insert_each(*s, root, plan);
      expect_same_pages(mr, mi, "after the changes");
      expect_same_pages(*fr, *fi, "file stores, after the changes");
      const bool undo_group = grouped && rng() % 2 == 0;
      if (grouped)
        for (auto& sp : sps) undo_group ? sp->rollback() : sp->release();
      const bool undo = rng() % 4 == 0;
      for (Store* s : all) undo ? s->rollback() : s->commit();
      if (!undo && !undo_group)
        for (const auto& [k, v] : plan) model[k] = v;
      expect_same_pages(mr, mi, "after the end of the transaction");
      expect_same_pages(*fr, *fi, "file stores, after the end of the transaction");
      ASSERT_TRUE(contents(r, root) == model);
      ASSERT_TRUE(contents(*fr, root) == model);
      ASSERT_TRUE(r.check_integrity(root).empty());
      ASSERT_TRUE(fr->check_integrity(root).empty());
    }
  }
}

// A failure in the middle of the walk leaves cells changed; the rollback of
// the transaction, or of the statement savepoint, puts every page back.
TEST(RewritePaths, AFailureInTheWalkIsUndoneByTheRollback) {
  const std::uint64_t seed = store_test::printed_seed("REWRITE_PATHS_SEED", "RewritePaths failure");
  std::mt19937_64 rng(seed);
  for (const bool savepoint : {false, true}) {
    SCOPED_TRACE(savepoint ? "statement savepoint" : "own transaction");
    store_test::TempDir dir;
    auto s = Store::open(dir.file("f.db"));
    const std::uint32_t root = s->create_tree();
    Model model;
    s->begin_write();
    for (int n = 0; n < 800; ++n) {
      Bytes v = random_bytes(rng, stored_length(rng, 120));
      s->tree(root).insert(n, v);
      model[n] = v;
    }
    s->commit();
    std::vector<Bytes> before;
    for (std::uint32_t p = 2; p <= s->db_size(); ++p) before.push_back(usable(s->pager().read_page(p)));
    const std::uint32_t size_before = s->db_size();
    Plan plan;
    for (const auto& [k, v] : model) plan[k] = new_value(rng, v, 120);
    s->begin_write();
    std::optional<Store::StatementSavepoint> sp;
    if (savepoint) sp.emplace(*s);
    EXPECT_THROW(rewrite(*s, root, model, plan, plan.size() / 2), std::runtime_error);
    EXPECT_TRUE(contents(*s, root) != model) << "the walk changed nothing before it failed";
    if (savepoint) sp->rollback();
    s->rollback();
    ASSERT_EQ(s->db_size(), size_before);
    for (std::uint32_t p = 2; p <= s->db_size(); ++p)
      ASSERT_TRUE(usable(s->pager().read_page(p)) == before[p - 2]) << "page " << p;
    EXPECT_TRUE(contents(*s, root) == model);
  }
}

// Writing needs an open transaction; a walk that changes nothing does not.
TEST(RewritePaths, ChangesNeedAnOpenTransaction) {
  store_test::TempDir dir;
  auto s = Store::open(dir.file("t.db"));
  const std::uint32_t root = s->create_tree();
  s->tree(root).insert(1, Bytes{1, 2, 3});
  int seen = 0;
  s->tree(root).rewrite_cells([&](std::int64_t, ByteView, Bytes&) { return ++seen, false; });
  EXPECT_EQ(seen, 1);
  const error::StoreError e = store_test::error_of([&] {
    s->tree(root).rewrite_cells([](std::int64_t, ByteView, Bytes& out) { return out = Bytes{9}, true; });
  });
  EXPECT_EQ(e.text(), "io error: cell rewrite needs an open write transaction");
  EXPECT_TRUE(s->tree(root).get(1) == Bytes({1, 2, 3}));
}

}  // namespace
}  // namespace oxa::store::testing
