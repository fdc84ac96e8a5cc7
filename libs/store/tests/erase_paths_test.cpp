// Removing keys the fast way (a cell spliced out of its leaf, a leaf's moves
// made on its stored cells, a page the operation wrote already changed in
// place, many keys erased as one step) leaves every page byte for byte as
// the plain algorithm leaves it. The plain algorithm is written out here from
// the rules: the leaf rebuilt from its other cells, then an underflowing leaf
// rebalanced over the decoded cells of whole leaves (the library's moves on
// decoded leaves). It runs on one in-memory store while the tree code runs on
// another that edits pages in place as the file pager does, and on a
// database file; all see the same random operations (seeds printed) and are
// compared page by page. A failed step must leave every page as it was,
// in-place edits included.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "btree/overflow.hpp"
#include "btree/rebalance.hpp"
#include "btree_env.hpp"
#include "btree_mem_pager.hpp"
#include "oxa/store/btree/cursor.hpp"
#include "oxa/store/btree/page.hpp"
#include "oxa/store/store.hpp"
#include "store_test_util.hpp"

namespace oxa::store::testing {
namespace {

namespace page = btree::page;
namespace rebalance = btree::rebalance;
using btree::cursor::Cursor;
using btree::cursor::Path;
using rebalance::KeyLen;
using rebalance::LeafContents;

// ---- The plain algorithm --------------------------------------------------

std::vector<KeyLen> key_lens(const std::vector<btree::cursor::Pair>& cells) {
  std::vector<KeyLen> out;
  for (const auto& [k, v] : cells) out.emplace_back(k, v.size());
  return out;
}

// The lending rule over decoded leaves.
bool can_lend(const LeafContents& sib, bool first, const LeafContents& receiver) {
  const std::uint64_t cap = btree::cursor::leaf_max_cells();
  const std::size_t n = sib.cells.size();
  if (cap < btree::cursor::kDefaultLeafCap) {
    if (n <= std::max<std::uint64_t>(cap / 2, 1)) return false;
  } else {
    if (n < 2) return false;
    std::vector<KeyLen> kept = key_lens(sib.cells);
    kept.erase(first ? kept.begin() : kept.end() - 1);
    if (rebalance::leaf_cells_underflow(kept)) return false;
  }
  const auto& moved = first ? sib.cells.front() : sib.cells.back();
  return rebalance::borrow_fits_receiver(key_lens(receiver.cells), moved.first, moved.second.size());
}

void plain_rebalance(PageIo& io, Path path, std::uint32_t leaf) {
  const auto [parent, i] = path.back();
  const Path above(path.begin(), path.end() - 1);
  const page::InteriorNode pn = page::read_interior_node(io.read_page(parent));
  ASSERT_EQ(pn.children.at(i), leaf);
  const bool has_right = i + 1 < pn.children.size();
  const LeafContents me = rebalance::read_all_full(io, leaf);
  if (has_right) {
    const std::uint32_t right = pn.children[i + 1];
    if (can_lend(rebalance::read_all_full(io, right), true, me)) {
      rebalance::borrow_from_right_leaf(io, above, leaf, right, parent, i);
      return;
    }
    if (i == 0) {
      rebalance::merge_leaves(io, above, leaf, right, parent, i);
      return;
    }
  }
  if (!has_right && i == 0) {
    rebalance::rebalance_leaf(io, path, leaf);  // a leaf without a sibling: the library's own
    return;
  }
  const std::uint32_t left = pn.children[i - 1];
  if (can_lend(rebalance::read_all_full(io, left), false, me)) {
    rebalance::borrow_from_left_leaf(io, above, leaf, left, parent, i);
    return;
  }
  if (has_right)
    rebalance::merge_leaves(io, above, leaf, pn.children[i + 1], parent, i);
  else
    rebalance::merge_leaves(io, above, left, leaf, parent, i - 1);
}

bool plain_erase(PageIo& io, std::uint32_t root, std::int64_t key) {
  Cursor cur(io, root);
  const std::uint32_t leaf = cur.move_to(key).first;
  const Path path = cur.path;
  const PageRef pg = io.read_page(leaf);
  const std::vector<std::int64_t> keys = page::read_leaf_keys(pg, page::kMaxInline);
  const auto at = std::lower_bound(keys.begin(), keys.end(), key);
  if (at == keys.end() || *at != key) return false;
  const std::size_t i = std::size_t(at - keys.begin());
  const page::RawLeafCell c = page::read_leaf_cell_raw(pg, i, page::kMaxInline);
  if (c.spilled) btree::overflow::free_overflow_chain(io, page::read_spilled_pointer(pg, c.payload_offset));
  std::vector<ByteView> rest;
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (k != i) rest.push_back(page::raw_leaf_cell_view(pg, k, page::kMaxInline));
  io.write_page(leaf, page::write_leaf_from_raw(std::span<const ByteView>(rest), page::get_sibling(pg)));
  if (!path.empty()) {
    const PageRef now = io.read_page(leaf);
    const std::size_t n = page::cell_count(now);
    std::uint64_t used = page::kHeader + 2 * n;
    for (std::size_t k = 0; k < n; ++k) {
      const page::RawLeafCell d = page::read_leaf_cell_raw(now, k, page::kMaxInline);
      used += page::on_page_cell_size(d.key, d.value_len, page::kMaxInline);
    }
    const std::uint64_t cap = btree::cursor::leaf_max_cells();
    if (n == 0 || used < page::kHalfPage || (cap < btree::cursor::kDefaultLeafCap && n < cap / 2))
      plain_rebalance(io, path, leaf);
  }
  rebalance::shrink_root_if_needed(io, root);
  return true;
}

// ---- Workloads -------------------------------------------------------------

struct Workload {
  const char* name;
  const char* cap;  // nullptr: default
  std::size_t min_len, max_len;
  int large_percent;  // values past the inline limit
  int keys;
};

const Workload kWorkloads[] = {
    {"small values", nullptr, 1, 200, 0, 3000},
    {"rows of a table", nullptr, 40, 110, 0, 5000},
    {"long values spill", nullptr, 1, 3000, 10, 700},
    {"values near a page", nullptr, 3000, 8157, 0, 500},
    {"cap of four", "4", 1, 100, 3, 1500},
    {"cap of one", "1", 1, 50, 0, 300},
};

// The keys an erase step takes: an ascending run (as DELETE removes rows), a
// descending run, or scattered keys; some of them absent.
std::vector<std::int64_t> pick_keys(std::mt19937_64& rng, const std::set<std::int64_t>& live, std::int64_t spread) {
  std::vector<std::int64_t> out;
  if (live.empty()) return out;
  const std::size_t n = 1 + rng() % std::min<std::size_t>(live.size(), 400);
  const int style = int(rng() % 4);
  auto it = live.begin();
  std::advance(it, std::ptrdiff_t(rng() % live.size()));
  if (style == 0) {
    for (; it != live.end() && out.size() < n; ++it)
      if (rng() % 3 != 0) out.push_back(*it);  // every row, or a part of them, in order
  } else if (style == 1) {
    for (auto r = std::make_reverse_iterator(std::next(it)); r != live.rend() && out.size() < n; ++r) out.push_back(*r);
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      auto j = live.begin();
      std::advance(j, std::ptrdiff_t(rng() % live.size()));
      out.push_back(style == 2 ? *j : std::int64_t(rng() % std::uint64_t(2 * spread)) - spread);
    }
  }
  return out;
}

// The plain algorithm's store, and the tree code's twice: over memory with
// edits in place, and over a database file.
struct Stores {
  std::unique_ptr<MemPager> owned_a = std::make_unique<MemPager>(), owned_b = std::make_unique<MemPager>();
  MemPager& a = *owned_a;
  MemPager& b = *owned_b;
  Store sa{std::move(owned_a)}, sb{std::move(owned_b)};
  store_test::TempDir dir;
  std::unique_ptr<Store> sc = Store::open(dir.file("erase.db"));
  Stores() {
    b.share_images = true;
    b.in_place_edits = true;
  }
};

void expect_same_pages(const MemPager& a, const MemPager& b, const std::string& when) {
  const auto pa = a.all_pages(), pb = b.all_pages();
  ASSERT_EQ(pa.size(), pb.size()) << when;
  for (const auto& [p, bytes] : pa) {
    const Bytes& other = pb.at(p);
    if (other == bytes) continue;
    std::size_t off = 0;
    while (off < bytes.size() && bytes[off] == other[off]) ++off;
    FAIL() << "page " << p << " differs at byte " << off << " " << when;
  }
}

// The file's tree pages (past the header page and the two reserved ones)
// and its page accounting against the plain algorithm's pages.
void expect_same_file(MemPager& a, Store& file, const std::string& when) {
  PageIo& io = file.pager();
  for (const std::size_t off : {format::kHeaderPageCountOffset, format::kHeaderFreelistTrunkOffset,
                                format::kHeaderFreeCountOffset})
    ASSERT_EQ(io.read_header_u32(off), a.read_header_u32(off)) << "header field " << off << " " << when;
  for (std::uint32_t p = 4; p <= a.db_size(); ++p) {
    const PageRef got = io.read_page(p);
    const Bytes& want = a.raw(p);
    if (!std::equal(want.begin(), want.begin() + format::kUsableSize, got.begin()))
      FAIL() << "file page " << p << " differs " << when;
  }
}

TEST(ErasePaths, EveryPageAsThePlainAlgorithmLeavesIt) {
  const std::uint64_t seed = store_test::printed_seed("ERASE_PATHS_SEED", "ErasePaths");
  for (std::size_t w = 0; w < std::size(kWorkloads); ++w) {
    const Workload& wl = kWorkloads[w];
    SCOPED_TRACE(std::string(wl.name) + ", seed " + std::to_string(seed + w));
    LeafCap cap(wl.cap ? std::optional<std::string>(wl.cap) : std::nullopt);
    std::mt19937_64 rng(seed + w);
    Stores s;
    const std::uint32_t root = s.sa.create_tree();
    ASSERT_EQ(s.sb.create_tree(), root);
    ASSERT_EQ(s.sc->create_tree(), root);
    Tree ta = s.sa.tree(root), tb = s.sb.tree(root), tc = s.sc->tree(root);
    std::set<std::int64_t> live;
    const std::int64_t spread = 3 * wl.keys;
    auto insert = [&](std::int64_t k) {
      const Bytes v = value_for(rng, wl);
      ta.insert(k, v);
      tb.insert(k, v);
      tc.insert(k, v);
      live.insert(k);
    };
    // Filled in order (as a table is), then by scattered keys.
    s.sa.begin_write();
    s.sb.begin_write();
    s.sc->begin_write();
    for (std::int64_t k = 0; k < wl.keys; ++k) insert(k);
    s.sa.commit();
    s.sb.commit();
    s.sc->commit();
    for (int step = 0; step < 80 && !HasFatalFailure(); ++step) {
      const bool txn = rng() % 3 != 0;
      if (txn) {
        s.sa.begin_write();
        s.sb.begin_write();
        s.sc->begin_write();
      }
      const int what = int(rng() % 10);
      std::string trace;
      if (what < 3) {
        trace = "inserts";
        if (!txn) s.sc->begin_write();  // the file syncs at every commit
        for (int k = 0, n = 1 + int(rng() % 200); k < n; ++k) insert(std::int64_t(rng() % std::uint64_t(spread)));
        if (!txn) s.sc->commit();
      } else {
        const std::vector<std::int64_t> keys = pick_keys(rng, live, spread);
        const bool many = what >= 6;
        trace = std::to_string(keys.size()) + (many ? " keys erased as one step" : " keys erased one by one");
        // The plain side inside a transaction of its own when none is open,
        // as the facade would run it.
        const bool own = !s.a.in_transaction();
        if (own) s.a.begin_write();
        std::size_t found = 0;
        for (std::int64_t k : keys) found += plain_erase(s.a, root, k) ? 1 : 0;
        if (own) s.a.commit();
        if (many) {
          tb.erase_many(keys);
          tc.erase_many(keys);
        } else {
          for (std::int64_t k : keys) tb.erase(k);
          // The file syncs at every commit: a few erases on their own, the
          // rest in one transaction.
          for (std::size_t j = 0; j < keys.size(); ++j) {
            if (!txn && j == 5) s.sc->begin_write();
            tc.erase(keys[j]);
          }
          if (!txn && keys.size() > 5) s.sc->commit();
        }
        std::size_t gone = 0;
        for (std::int64_t k : keys) gone += live.erase(k);
        ASSERT_EQ(found, gone) << trace;
      }
      if (txn) {
        s.sa.commit();
        s.sb.commit();
        s.sc->commit();
      }
      const std::string when = "after step " + std::to_string(step) + " (" + trace + ")";
      expect_same_pages(s.a, s.b, when);
      expect_same_file(s.a, *s.sc, when);
      ASSERT_EQ(tb.count_cells(), live.size());
      ASSERT_EQ(tc.count_cells(), live.size());
    }
    // Drained: ascending runs to the end.
    while (!live.empty() && !HasFatalFailure()) {
      std::vector<std::int64_t> run;
      for (auto it = live.begin(); it != live.end() && run.size() < 700; ++it) run.push_back(*it);
      s.a.begin_write();
      for (std::int64_t k : run) plain_erase(s.a, root, k);
      s.a.commit();
      tb.erase_many(run);
      tc.erase_many(run);
      for (std::int64_t k : run) live.erase(k);
      expect_same_pages(s.a, s.b, "while draining");
      expect_same_file(s.a, *s.sc, "while draining");
    }
    EXPECT_TRUE(tb.full_scan().empty());
    EXPECT_TRUE(s.sb.check_integrity(root).empty());
    EXPECT_TRUE(s.sc->check_integrity(root).empty());
  }
}

// A step that fails part way (a page write refused) leaves every page, and
// the cached count, as they were before it, in an open transaction and on
// its own; pages the step had changed in place come back too.
TEST(ErasePaths, AFailedStepLeavesEveryPageAsItWas) {
  const std::uint64_t seed = store_test::printed_seed("ERASE_FAIL_SEED", "ErasePathsFailure");
  std::mt19937_64 rng(seed);
  auto owned = std::make_unique<MemPager>();
  MemPager& io = *owned;
  io.share_images = true;
  io.in_place_edits = true;
  Store st(std::move(owned));
  const std::uint32_t root = st.create_tree();
  Tree t = st.tree(root);
  std::set<std::int64_t> live;
  st.begin_write();
  for (std::int64_t k = 0; k < 8000; ++k) {
    t.insert(k, Bytes(30 + rng() % 80, std::uint8_t(k)));
    live.insert(k);
  }
  st.commit();
  int failed = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const bool txn = trial % 2 == 0;
    if (txn) {
      st.begin_write();
      // Pages changed earlier in the transaction, so the step edits some of
      // them in place.
      std::vector<std::int64_t> warm;
      for (auto it = live.begin(); it != live.end() && warm.size() < 50; ++it) warm.push_back(*it);
      t.erase_many(warm);
      for (std::int64_t k : warm) live.erase(k);
    }
    const auto before = io.all_pages();
    const std::uint64_t count = t.count_cells();
    std::vector<std::int64_t> keys;
    for (auto it = live.begin(); it != live.end() && keys.size() < 300; ++it)
      if (rng() % 2) keys.push_back(*it);
    io.fail_at_write = io.writes + rng() % 24;
    bool threw = false;
    try {
      t.erase_many(keys);
    } catch (const error::StoreError&) {
      threw = true;
    }
    io.fail_at_write.reset();
    if (threw) {
      ++failed;
      EXPECT_TRUE(io.all_pages() == before);
      EXPECT_EQ(t.count_cells(), count);
    } else {
      for (std::int64_t k : keys) live.erase(k);
    }
    if (txn) st.commit();
    ASSERT_TRUE(st.check_integrity(root).empty());
    std::set<std::int64_t> got;
    for (const auto& [k, v] : t.full_scan()) got.insert(k);
    ASSERT_EQ(got, live);
  }
  EXPECT_GT(failed, 10);
}

// Erasing a run of keys as one step writes a page image only the first time
// the step changes that page, later changes being made in place (a page
// freed costs the writes of the list's trunk and the header fields): the
// writes are counted in pages, not in keys.
TEST(ErasePaths, ARunOfKeysErasedAsOneStepWritesEachPageOnce) {
  auto owned = std::make_unique<MemPager>();
  MemPager& io = *owned;
  io.share_images = true;
  io.in_place_edits = true;
  Store st(std::move(owned));
  const std::uint32_t root = st.create_tree();
  Tree t = st.tree(root);
  st.begin_write();
  for (std::int64_t k = 0; k < 20000; ++k) t.insert(k, Bytes(60, std::uint8_t(k)));
  st.commit();
  const std::uint32_t pages = io.db_size();
  std::vector<std::int64_t> keys;
  for (std::int64_t k = 0; k < 20000; k += 2) keys.push_back(k);  // every other row, in order
  st.begin_write();
  const std::uint64_t writes = io.writes;
  t.erase_many(keys);
  EXPECT_LE(io.writes - writes, 2u * pages) << "page writes for " << keys.size() << " erases over " << pages << " pages";
  st.commit();
  EXPECT_EQ(t.count_cells(), 10000u);
  EXPECT_TRUE(st.check_integrity(root).empty());
}

}  // namespace
}  // namespace oxa::store::testing
