// Tree operations with hand-checked shapes: the cell cap, splits keeping the
// root page, replacement with overflow values, rebalancing choices, the two
// shapes the plain greedy algorithms got wrong, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "btree_check.hpp"
#include "btree_env.hpp"
#include "btree_mem_pager.hpp"
#include "oxa/store/btree/cursor.hpp"
#include "btree/rebalance.hpp"
#include "btree/split.hpp"
#include "store_test_util.hpp"
#include "oxa/store/store.hpp"

namespace oxa::store::testing {
namespace {

namespace pg = btree::page;
using btree::cursor::Cursor;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StoreError& e) {
    return e.what();
  }
  return "(no error)";
}

struct Fixture {
  MemPager* io;
  std::unique_ptr<store::Store> st;
  std::uint32_t root;
  Fixture() {
    auto m = std::make_unique<MemPager>();
    io = m.get();
    st = std::make_unique<store::Store>(std::move(m));
    root = st->create_tree();
  }
  store::Tree tree() { return st->tree(root); }
  Bytes page(std::uint32_t p) { return io->read_page_scan(p); }
  std::vector<std::int64_t> keys_of(std::uint32_t p) { return pg::read_leaf_keys(page(p), pg::kMaxInline); }
  pg::InteriorNode node(std::uint32_t p) { return pg::read_interior_node(page(p)); }
  void check(bool strict = true) {
    TreeCheck chk{*io, {}, {}};
    std::map<std::int64_t, Bytes> seen;
    chk.tree(root, seen, strict);
    chk.finish(3);
    EXPECT_EQ(chk.err, "");
  }
};

Bytes val(std::size_t n, std::uint8_t b = 1) { return Bytes(n, b); }

TEST(BtreeCursor, LeafCapParsing) {
  struct Case {
    std::optional<std::string> env;
    std::uint64_t want;
  };
  const Case cases[] = {{std::nullopt, 9999}, {"+50", 50}, {"50 ", 9999}, {"-1", 9999}, {"", 9999},
                        {"abc", 9999},        {"+", 9999}, {"0", 0},      {"007", 7},   {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", 9999},    {"\xc3\xa9", 9999}};
  for (const Case& c : cases) {
    LeafCap cap(c.env);
    EXPECT_EQ(btree::cursor::leaf_max_cells(), c.want) << (c.env ? *c.env : "(unset)");
  }
}

TEST(BtreeCursor, RootSplitKeepsRootPageAndCollapsesBack) {
  LeafCap cap("3");
  Fixture f;
  auto t = f.tree();
  for (std::int64_t k = 1; k <= 3; ++k) t.insert(k, val(5));
  // Replacing in a full leaf does not split.
  t.insert(2, val(6));
  EXPECT_EQ(f.io->db_size(), 4u);
  t.insert(4, val(5));
  // The root is interior with one key; child 0 is the new page with the
  // lower group, child 1 the page allocated for the second group.
  pg::InteriorNode r = f.node(f.root);
  EXPECT_EQ(r.keys, std::vector<std::int64_t>{4});
  EXPECT_EQ(r.children, (std::vector<std::uint32_t>{6, 5}));
  EXPECT_EQ(f.keys_of(6), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(f.keys_of(5), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(pg::get_sibling(f.page(6)), 5u);
  // A key equal to the separator lives right of it.
  Cursor c(*f.io, f.root);
  EXPECT_EQ(c.move_to(4), (std::pair<std::uint32_t, std::size_t>{5, 0}));
  EXPECT_EQ(c.path, (btree::cursor::Path{{f.root, 1}}));
  EXPECT_EQ(c.move_to(3).first, 6u);
  f.check();
  for (std::int64_t k = 1; k <= 4; ++k) t.erase(k);
  EXPECT_FALSE(pg::is_interior(f.page(f.root)));
  EXPECT_EQ(pg::cell_count(f.page(f.root)), 0);
  f.check();
  EXPECT_EQ(f.io->read_header_u32(format::kHeaderFreeCountOffset), 2u);
}

TEST(BtreeCursor, CapOfThreeAndZero) {
  {
    LeafCap cap("3");
    Fixture f;
    auto t = f.tree();
    for (std::int64_t k = 1; k <= 10; ++k) t.insert(k, val(3));
    Cursor c(*f.io, f.root);
    std::size_t leaves = 0;
    for (std::uint32_t l = c.leftmost_leaf(); l; l = pg::get_sibling(f.page(l)), ++leaves)
      EXPECT_LE(pg::cell_count(f.page(l)), 3);
    EXPECT_EQ(leaves, 4u);
    f.check();
  }
  {
    LeafCap cap("0");
    Fixture f;
    auto t = f.tree();
    t.insert(5, val(3));  // an empty root leaf takes its one cell in place
    EXPECT_FALSE(pg::is_interior(f.page(f.root)));
    EXPECT_EQ(f.io->db_size(), 4u);
    for (std::int64_t k = 1; k <= 12; ++k) t.insert(k * 3, val(3));
    Cursor c(*f.io, f.root);
    for (std::uint32_t l = c.leftmost_leaf(); l; l = pg::get_sibling(f.page(l))) EXPECT_EQ(pg::cell_count(f.page(l)), 1);
    EXPECT_EQ(t.full_scan().size(), 13u);
    f.check(false);
  }
}

TEST(BtreeCursor, ReplacingASpilledValueFreesItsChain) {
  Fixture f;
  auto t = f.tree();
  t.insert(7, val(20000, 9));
  EXPECT_EQ(f.io->db_size(), 7u);
  t.insert(7, val(10, 3));
  EXPECT_EQ(f.io->read_header_u32(format::kHeaderFreeCountOffset), 3u);
  EXPECT_EQ(*t.get(7), val(10, 3));
  // The new long value reuses the freed pages, most recently freed first.
  t.insert(8, val(16369, 4));
  EXPECT_EQ(f.io->read_header_u32(format::kHeaderFreeCountOffset), 0u);
  EXPECT_EQ(f.io->db_size(), 7u);
  EXPECT_EQ(*t.get(8), val(16369, 4));
  f.check();
}

// What get_each_with hands over, or the text of the failure that ended it.
struct Visited {
  std::vector<btree::cursor::Pair> pairs;
  std::string failure;
};
struct VisitFailure {
  explicit VisitFailure(const StoreError& e) : text(e.what()) {}
  explicit VisitFailure(std::string t) : text(std::move(t)) {}
  std::string text;
};
Visited visit_each(store::Tree& t, const std::vector<std::int64_t>& keys, std::size_t stop_after = SIZE_MAX) {
  Visited out;
  const auto failed =
      t.get_each_with<VisitFailure>(keys, [&](std::int64_t k, ByteView v) -> std::optional<VisitFailure> {
        out.pairs.emplace_back(k, Bytes(v.begin(), v.end()));
        if (out.pairs.size() == stop_after) return VisitFailure("stop");
        return std::nullopt;
      });
  if (failed) out.failure = failed->text;
  return out;
}

TEST(BtreeCursor, GetEachWithFindsWhatGetFinds) {
  // Deep trees of small nodes and shallow ones of wide nodes; keys of a list
  // ascend, repeat, miss, and lie thinly or densely over the tree, so a key
  // is found in the leaf of the one before, below a page of the path to it,
  // or only from the root.
  for (const std::optional<std::string>& cap_value : {std::optional<std::string>("3"), std::optional<std::string>("1"),
                                                     std::optional<std::string>("0"), std::optional<std::string>()}) {
    SCOPED_TRACE(cap_value.value_or("default"));
    LeafCap cap(cap_value);
    Fixture f;
    auto t = f.tree();
    std::mt19937_64 rng(20261217);
    std::map<std::int64_t, Bytes> model;
    for (int i = 0; i < 3000; ++i) {
      const std::int64_t k = std::int64_t(rng() % 20000) - 10000;
      // A few values overflow their leaf.
      model[k] = val(rng() % 50 == 0 ? 9000 + rng() % 9000 : rng() % 200, std::uint8_t(k));
      t.insert(k, model[k]);
    }
    for (std::int64_t k : {INT64_MIN, INT64_MAX}) {
      model[k] = val(3, 7);
      t.insert(k, model[k]);
    }
    for (int round = 0; round < 300; ++round) {
      std::vector<std::int64_t> keys;
      const std::size_t n = rng() % 3 == 0 ? rng() % 400 : rng() % 20;
      const std::int64_t spread = rng() % 2 ? 20000 : 300;
      for (std::size_t i = 0; i < n; ++i) keys.push_back(std::int64_t(rng() % std::uint64_t(spread)) - spread / 2);
      if (rng() % 4 == 0) keys.push_back(rng() % 2 ? INT64_MIN : INT64_MAX);
      std::sort(keys.begin(), keys.end());
      std::vector<btree::cursor::Pair> want;
      for (std::size_t i = 0; i < keys.size(); ++i)
        if ((i == 0 || keys[i] != keys[i - 1]) && model.count(keys[i])) want.emplace_back(keys[i], model[keys[i]]);
      const Visited got = visit_each(t, keys);
      ASSERT_EQ(got.failure, "") << "round " << round;
      ASSERT_TRUE(got.pairs == want) << "round " << round << ": " << got.pairs.size() << " of " << want.size();
      if (want.size() > 1) {
        // A callback's error ends the walk at once and comes back as it is.
        const Visited part = visit_each(t, keys, 1);
        EXPECT_EQ(part.failure, "stop");
        ASSERT_EQ(part.pairs.size(), 1u);
      }
    }
    EXPECT_TRUE(visit_each(t, {}).pairs.empty());
  }
  // A store failure ends the walk with the store's error.
  Fixture f;
  auto t = f.tree();
  t.insert(1, val(10));
  auto gone = f.st->tree(f.io->db_size() + 5);
  EXPECT_EQ(visit_each(gone, {1}).failure, error_of([&] { gone.get(1); }));
}

TEST(BtreeCursor, LookupsAndScans) {
  LeafCap cap("3");
  Fixture f;
  auto t = f.tree();
  for (std::int64_t k : {-9, -3, 3, 5, 7, 11, 13}) t.insert(k, val(std::size_t(k + 20)));
  EXPECT_EQ(t.get_many(std::vector<std::int64_t>{3, 3, 7}).size(), 2u);
  EXPECT_EQ(t.get_many(std::vector<std::int64_t>{-100, -9, 12, 13, 99}),
            (std::vector<btree::cursor::Pair>{{-9, val(11)}, {13, val(33)}}));
  const std::uint64_t reads = f.io->reads;
  EXPECT_TRUE(t.range_scan(5, 4).empty());
  EXPECT_EQ(f.io->reads, reads);
  EXPECT_EQ(t.range_scan(5, 5), (std::vector<btree::cursor::Pair>{{5, val(25)}}));
  EXPECT_EQ(t.range_scan(-3, 7).size(), 4u);
  const std::uint64_t scans = f.io->full_scans;
  t.range_scan(INT64_MIN, INT64_MAX);
  t.get_many(std::vector<std::int64_t>{1});
  EXPECT_EQ(f.io->full_scans, scans);
  EXPECT_EQ(t.full_scan().size(), 7u);
  EXPECT_EQ(f.io->full_scans, scans + 1);
  EXPECT_EQ(t.max_key(), 13);
  Fixture empty;
  EXPECT_EQ(empty.tree().max_key(), std::nullopt);
  EXPECT_TRUE(empty.tree().full_scan().empty());
  EXPECT_EQ(empty.io->full_scans, 1u);
}

// Ascending inserts under a small cap used to leave an interior node with no
// key and one child; deleting below it then failed on a valid tree.
TEST(BtreeCursor, AscendingInsertsLeaveNoKeylessInteriorNode) {
  LeafCap cap("3");
  Fixture f;
  auto t = f.tree();
  for (std::int64_t k = 1; k <= 13; ++k) t.insert(k, val(4));
  f.check();  // strict: every non-root interior node has a key
  f.st->begin_write();
  t.erase(13);
  f.st->commit();
  EXPECT_EQ(t.max_key(), 12);
  f.check();
  for (std::int64_t k = 14; k <= 200; ++k) t.insert(k, val(4));
  for (std::int64_t k = 200; k >= 1; k -= 2) t.erase(k);
  f.check();
  EXPECT_EQ(t.max_key(), 199);
}

// An interior node that takes a run of keys and overflows splits from its
// stored bytes; the pages must be those the split of the decoded node
// writes, under the root or under a parent, with the cap or the page size
// closing the groups (a last group left keyless included).
TEST(BtreeSplit, InteriorSplitFromBytesMatchesTheDecodedSplit) {
  const std::uint64_t seed = store_test::printed_seed("INTERIOR_SPLIT_SEED", "BtreeSplit");
  std::mt19937_64 rng(seed);
  int splits = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    const bool capped = rng() % 2 != 0;
    LeafCap cap(capped ? std::optional<std::string>(std::to_string(2 + rng() % 12)) : std::nullopt);
    const std::size_t m = 1 + rng() % 3;
    std::vector<std::int64_t> all;
    while (all.size() < 1600) {
      // Keys of every varint width, so cells differ in size.
      const int width = int(rng() % 4);
      all.push_back(width == 0 ? std::int64_t(rng() % 200) : width == 1 ? std::int64_t(rng() % 3000000)
                    : width == 2 ? -std::int64_t(rng() % 1000) - 1 : std::int64_t(rng() >> 1));
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // Uncapped, the node is about full, so the run overflows it or just fits.
    std::size_t n = 1 + rng() % 40;
    if (!capped) {
      n = 0;
      while (pg::interior_fits(std::span<const std::int64_t>(all.data(), n + 1))) ++n;
      n -= std::min<std::size_t>(n, rng() % 4);
    }
    all.resize(n + m);
    const std::size_t at = rng() % (n + 1);
    std::vector<std::int64_t> seps(all.begin() + long(at), all.begin() + long(at + m));
    std::vector<std::int64_t> keys(all.begin(), all.begin() + long(at));
    keys.insert(keys.end(), all.begin() + long(at + m), all.end());
    if (!pg::interior_fits(keys)) continue;
    // Distinct children: the parent finds the old child by its number.
    std::vector<std::uint32_t> children, kids;
    for (std::size_t c = 0; c <= n; ++c) children.push_back(std::uint32_t(1000000 + 2 * c));
    for (std::size_t c = 0; c < m; ++c) kids.push_back(std::uint32_t(3000000 + c));
    const bool under_root = rng() % 2 != 0;

    MemPager decoded, bytes;
    bytes.share_images = true;  // the node's image keeps what its builder knows
    const std::uint32_t node = 4, parent = 5;
    for (MemPager* io : {&decoded, &bytes}) {
      io->extend_file();
      io->extend_file();
      io->write_page(node, pg::write_interior_node(keys, children));
      if (!under_root) io->write_page(parent, pg::write_interior_node(std::vector<std::int64_t>{INT64_MAX}, std::vector<std::uint32_t>{node, 7}));
    }
    btree::cursor::Path path;
    if (!under_root) path.emplace_back(parent, 0);
    std::vector<std::uint32_t> merged = children;
    merged.insert(merged.begin() + long(at) + 1, kids.begin(), kids.end());
    btree::split::interior_split_and_insert(decoded, path, node, all, merged);
    // Where the descent took the old child: right, wrong or not given.
    const std::size_t hint = rng() % 3 == 0 ? at : rng() % 2 ? SIZE_MAX : rng() % (n + 2);
    btree::split::insert_run_into_interior(bytes, path, node, children[at], kids, seps, hint);
    ASSERT_EQ(decoded.db_size(), bytes.db_size());
    for (std::uint32_t p = 1; p <= decoded.db_size(); ++p)
      ASSERT_EQ(decoded.raw(p), bytes.raw(p)) << "page " << p << " of " << decoded.db_size();
    if (bytes.db_size() > 5) ++splits;
  }
  EXPECT_GT(splits, 100);  // the rounds split, not only fit the run
}

// Files written by the unmended split can hold keyless interior nodes; an
// emptied leaf below one must still be removed cleanly.
TEST(BtreeCursor, EmptiedLeafUnderKeylessInteriorNode) {
  for (const char* capv : {"3", "9999"}) {
    SCOPED_TRACE(capv);
    LeafCap cap(capv);
    Fixture f;
    // root(4): [10] -> leaf 5 {1,2,3}, interior 6 [] -> leaf 7 {20, 21}
    MemPager& io = *f.io;
    for (int i = 0; i < 3; ++i) io.extend_file();
    std::vector<Bytes> lo = {pg::encode_inline_cell(1, val(2)), pg::encode_inline_cell(2, val(2)),
                             pg::encode_inline_cell(3, val(2))};
    std::vector<Bytes> hi = {pg::encode_inline_cell(20, val(2)), pg::encode_inline_cell(21, val(2))};
    io.write_page(5, pg::write_leaf_from_raw(lo, 7));
    io.write_page(7, pg::write_leaf_from_raw(hi, 0));
    std::uint32_t c6[] = {7};
    io.write_page(6, pg::write_interior_node(std::span<const std::int64_t>(), c6));
    std::int64_t k4[] = {10};
    std::uint32_t c4[] = {5, 6};
    io.write_page(4, pg::write_interior_node(k4, c4));
    auto t = f.tree();
    t.erase(21);  // leaves one cell: underflows, no sibling; stays
    EXPECT_EQ(t.max_key(), 20);
    t.erase(20);  // empties it: cut out with its keyless parent
    EXPECT_EQ(t.max_key(), 3);
    EXPECT_EQ(t.full_scan().size(), 3u);
    f.check();
    t.insert(4, val(1));
    EXPECT_EQ(t.max_key(), 4);
    f.check();
  }
}

TEST(BtreeDelete, RebalanceChoices) {
  LeafCap cap("4");
  // Leaves of a root over three children built by hand.
  auto build = [](Fixture& f, std::vector<std::vector<std::int64_t>> groups) {
    MemPager& io = *f.io;
    std::vector<std::uint32_t> pages;
    for (std::size_t g = 0; g < groups.size(); ++g) pages.push_back(io.extend_file());
    std::vector<std::int64_t> seps;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      std::vector<Bytes> cells;
      for (auto k : groups[g]) cells.push_back(pg::encode_inline_cell(k, val(3)));
      io.write_page(pages[g], pg::write_leaf_from_raw(cells, g + 1 < groups.size() ? pages[g + 1] : 0));
      if (g) seps.push_back(groups[g][0]);
    }
    io.write_page(f.root, pg::write_interior_node(seps, pages));
    return pages;
  };
  {
    // Middle leaf underflows; the right sibling (3 cells, > cap/2) lends.
    Fixture f;
    auto p = build(f, {{1, 2, 3}, {10, 11}, {20, 21, 22}});
    f.tree().erase(11);
    EXPECT_EQ(f.keys_of(p[1]), (std::vector<std::int64_t>{10, 20}));
    EXPECT_EQ(f.node(f.root).keys, (std::vector<std::int64_t>{10, 21}));
    f.check();
  }
  {
    // Right sibling of 2 cannot lend (2 does not exceed 2); left of 3 can.
    Fixture f;
    auto p = build(f, {{1, 2, 3}, {10, 11}, {20, 21}});
    f.tree().erase(11);
    EXPECT_EQ(f.keys_of(p[1]), (std::vector<std::int64_t>{3, 10}));
    EXPECT_EQ(f.node(f.root).keys, (std::vector<std::int64_t>{3, 20}));
    f.check();
  }
  {
    // Neither can lend: merge with the right sibling, which is freed.
    Fixture f;
    auto p = build(f, {{1, 2}, {10, 11}, {20, 21}});
    f.tree().erase(11);
    EXPECT_EQ(f.keys_of(p[1]), (std::vector<std::int64_t>{10, 20, 21}));
    EXPECT_EQ(f.node(f.root).children, (std::vector<std::uint32_t>{p[0], p[1]}));
    EXPECT_EQ(freelist::freelist_pages(*f.io), std::unordered_set<std::uint32_t>{p[2]});
    f.check();
  }
  {
    // Rightmost leaf: merged into its left sibling, its own page freed.
    Fixture f;
    auto p = build(f, {{1, 2}, {10, 11}, {20, 21}});
    f.tree().erase(21);
    EXPECT_EQ(f.keys_of(p[1]), (std::vector<std::int64_t>{10, 11, 20}));
    EXPECT_EQ(freelist::freelist_pages(*f.io), std::unordered_set<std::uint32_t>{p[2]});
    f.check();
  }
}

TEST(BtreeDelete, ByteModeUnderflowThresholdAndAbsentKeys) {
  // Left leaf {1, 2, 3}: after deleting 3 it holds two cells of 22 + L1 + L2
  // used bytes; the right leaf can lend one of its three 2500-byte cells.
  for (std::size_t l2 : {2036, 2035}) {
    SCOPED_TRACE(l2);
    Fixture f;
    MemPager& io = *f.io;
    const std::uint32_t left = io.extend_file(), right = io.extend_file();
    std::vector<Bytes> lc = {pg::encode_inline_cell(1, val(2036)), pg::encode_inline_cell(2, val(l2)),
                             pg::encode_inline_cell(3, val(10))};
    std::vector<Bytes> rc = {pg::encode_inline_cell(10, val(2500)), pg::encode_inline_cell(11, val(2500)),
                             pg::encode_inline_cell(12, val(2500))};
    io.write_page(left, pg::write_leaf_from_raw(lc, right));
    io.write_page(right, pg::write_leaf_from_raw(rc, 0));
    std::int64_t k[] = {10};
    std::uint32_t c[] = {left, right};
    io.write_page(f.root, pg::write_interior_node(k, c));
    auto before = io.all_pages();
    f.tree().erase(4);  // absent: no page changes
    EXPECT_TRUE(io.all_pages() == before);
    f.tree().erase(3);
    const bool rebalanced = l2 == 2035;  // 4093 used bytes
    EXPECT_EQ(f.keys_of(left), rebalanced ? (std::vector<std::int64_t>{1, 2, 10}) : (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(io.raw(right) == before.at(right), !rebalanced);
    EXPECT_EQ(f.node(f.root).keys, std::vector<std::int64_t>{rebalanced ? 11 : 10});
    f.check();
  }
}

TEST(BtreeDelete, RedistributeByBytes) {
  // Two leaves whose cells cannot share one page are split at the byte
  // midpoint instead of merged; both pages survive.
  Fixture f;
  auto t = f.tree();
  for (std::int64_t k = 1; k <= 5; ++k) t.insert(k, val(2500));  // 3 + 2 per leaf
  pg::InteriorNode r = f.node(f.root);
  ASSERT_EQ(r.keys.size(), 1u);
  const std::uint32_t left = r.children[0], right = r.children[1];
  t.erase(5);  // right leaf: one 2.5 KB cell, under half a page; left cannot lend
  // Combined 4 cells of 2500 do not fit: redistributed two and two.
  EXPECT_EQ(f.keys_of(left), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(f.keys_of(right), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(f.node(f.root).keys, std::vector<std::int64_t>{3});
  EXPECT_EQ(pg::get_sibling(f.page(left)), right);
  f.check();
  // Equal cells: one each side of two; the right half takes the odd one.
  auto halves = btree::rebalance::byte_midpoint_split(
      std::vector<btree::cursor::Pair>{{1, val(100)}, {2, val(100)}, {3, val(100)}});
  EXPECT_EQ(halves.first.size(), 1u);
  EXPECT_EQ(halves.second.size(), 2u);
  EXPECT_EQ(btree::rebalance::interior_byte_midpoint(std::vector<std::int64_t>{1, 2, 3, 4}), 1u);
  EXPECT_EQ(btree::rebalance::interior_byte_midpoint(std::vector<std::int64_t>{1, 2, 3, 4, 5}), 2u);
  EXPECT_EQ(error_of([] { btree::rebalance::interior_byte_midpoint(std::vector<std::int64_t>{1, 2}); }),
            "integrity violation: interior redistribute: no split keeps both halves within one page");
  EXPECT_EQ(error_of([] { btree::rebalance::byte_midpoint_split(std::vector<btree::cursor::Pair>{{1, {}}}); }),
            "integrity violation: redistribute needs at least two cells");
}

// Damaged pointers end in an error, never a hang or a write to page 1.
TEST(BtreeCursor, DamagedTreesFailCleanly) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> damage;
    std::function<void(store::Tree&)> act;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"child loops to the root",
       [](Fixture& f) {
         std::uint32_t c[] = {f.root};
         f.io->write_page(f.root, pg::write_interior_node(std::span<const std::int64_t>(), c));
       },
       [](store::Tree& t) { t.get(1); }, "integrity violation: descent: more pages than the file holds"},
      {"leaf chain loops",
       [](Fixture& f) {
         Bytes b = f.page(f.root);
         pg::put_u32(b.data() + 8, f.root);
         f.io->write_page(f.root, b);
       },
       [](store::Tree& t) { t.full_scan(); }, "integrity violation: leaf chain: more pages than the file holds"},
      {"unknown page type",
       [](Fixture& f) {
         Bytes b = f.page(f.root);
         b[0] = 7;
         f.io->write_page(f.root, b);
       },
       [](store::Tree& t) { t.erase(1); }, "integrity violation: unknown page-type byte 0x07"},
      {"child past the file",
       [](Fixture& f) {
         std::uint32_t c[] = {900};
         f.io->write_page(f.root, pg::write_interior_node(std::span<const std::int64_t>(), c));
       },
       [](store::Tree& t) { t.max_key(); }, "page 900 out of bounds"},
      {"spilled value pointing at the header page",
       [](Fixture& f) {
         std::vector<Bytes> cells = {pg::encode_spilled_cell(1, 9000, 1)};
         f.io->write_page(f.root, pg::write_leaf_from_raw(cells, 0));
       },
       [](store::Tree& t) { t.erase(1); }, "integrity violation: free_page: page 1 outside"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.tree().insert(1, val(3));
    c.damage(f);
    auto t = f.tree();
    std::string got = error_of([&] { c.act(t); });
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << c.name << ": " << got;
  }
}

}  // namespace
}  // namespace oxa::store::testing
