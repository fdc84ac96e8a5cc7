// The integrity checker over real files: a small tree is written page by
// page, then damaged in one known way per case, and the checker's messages
// must be exactly the expected ones, in order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "btree/overflow.hpp"
#include "oxa/store/btree/page.hpp"
#include "oxa/store/check.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/store.hpp"
#include "store_test_util.hpp"

using namespace store_test;
using oxa::store::btree::ByteView;
using oxa::store::btree::PageIo;
using oxa::store::Store;
namespace page = oxa::store::btree::page;
namespace overflow = oxa::store::btree::overflow;
using Messages = std::vector<std::string>;

namespace {

// Root 4 (interior, separator 100) over leaves 5 (keys 1, 2, 3) and 6 (keys
// 100, 101 and 102, whose 10000-byte value spills into pages 7 and 8).
struct Fixture {
  // Owns the open store; moving the fixture out of `build` moves this ownership along, and the
  // store closes when the fixture goes.
  std::unique_ptr<Store> store;
  // Fixed page numbers: a new store's first `extend_file` returns 4, and the cases below write 4,
  // 5 and 6 as literals, so both must change together.
  static constexpr std::uint32_t root = 4, left = 5, right = 6;
  // First page of the overflow chain, 7 once `build` has run; damage cases reuse it to declare a
  // different length over the same chain.
  std::uint32_t chain = 0;
};

Bytes cell(std::int64_t key) {
  const Bytes v(20, static_cast<std::uint8_t>(key));
  return page::encode_inline_cell(key, ByteView(v));
}

// `next` is the page number of the right-hand sibling leaf; 0 ends the sibling chain.
Bytes leaf(const std::vector<Bytes>& cells, std::uint32_t next) { return page::write_leaf_from_raw(cells, next); }

Fixture build(const std::string& path) {
  Fixture f;
  f.store = Store::open(path);
  f.store->begin_write();
  PageIo& io = f.store->pager();
  // The order of allocation decides the numbers: the three tree pages come first, so the overflow
  // chain written after them lands on 7 and 8. If a number shifts, the expected messages below no
  // longer fit.
  EXPECT_EQ(io.extend_file(), Fixture::root);
  EXPECT_EQ(io.extend_file(), Fixture::left);
  EXPECT_EQ(io.extend_file(), Fixture::right);
  f.chain = overflow::write_overflow_chain(io, ByteView(Bytes(10000, 7)));
  io.write_page(Fixture::left, leaf({cell(1), cell(2), cell(3)}, Fixture::right));
  // The spilled cell holds only the declared length and the first chain page, so the chain has to
  // be written before this leaf.
  io.write_page(Fixture::right, leaf({cell(100), cell(101), page::encode_spilled_cell(102, 10000, f.chain)}, 0));
  // One separator, two children: keys below 100 belong to the left leaf, and 100 itself already
  // belongs to the right one.
  const std::int64_t keys[] = {100};
  const std::uint32_t children[] = {Fixture::left, Fixture::right};
  io.write_page(Fixture::root, page::write_interior_node(keys, children));
  f.store->commit();
  return f;
}

// Runs `edit` on the store's pages inside one committed transaction.
void edit(Fixture& f, const std::function<void(PageIo&)>& fn) {
  f.store->begin_write();
  fn(f.store->pager());
  f.store->commit();
}

// Overwrites four bytes of a page image in big-endian order, leaving the rest of the page as it
// was.
void set32(Bytes& b, std::size_t off, std::uint32_t v) { put_be32(b.data() + off, v); }

}  // namespace

TEST(IntegrityCheck, MessagesForKnownDamage) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> damage;
    // Root page handed to the checker, which need not be the fixture's real root: 0 and 3 are
    // tried as well.
    std::uint32_t root;
    // Compared whole, so an extra, missing or reordered message fails the case; an empty list
    // means no findings.
    Messages want;
  };
  const Case cases[] = {
      {"clean", [](Fixture&) {}, 4, {}},
      {"root 0", [](Fixture&) {}, 0, {"page 0: root page number out of allocated range (db_size=8)"}},
      {"leaf keys out of order",
       [](Fixture& f) { edit(f, [](PageIo& io) { io.write_page(5, leaf({cell(5), cell(3)}, 6)); }); }, 4,
       {"page 5: leaf keys not strictly in order at position 1 (keys[0]=5, keys[1]=3)",
        "cross-page key ordering violation: global key sequence not strictly ascending at position 1 (key[0]=5, "
        "key[1]=3)"}},
      {"key equal to the right separator",
       [](Fixture& f) { edit(f, [](PageIo& io) { io.write_page(5, leaf({cell(1), cell(100)}, 6)); }); }, 4,
       {"page 5: leaf key 100 at/above subtree upper bound 100 (misrouting separator)",
        "cross-page key ordering violation: global key sequence not strictly ascending at position 2 (key[1]=100, "
        "key[2]=100)"}},
      {"free-page count one too high",
       [](Fixture& f) { edit(f, [](PageIo& io) { io.update_header_u32(36, 1); }); }, 4,
       {"freelist count mismatch: header says 1, actual freelist has 0 pages"}},
      {"child beyond the page count",
       [](Fixture& f) {
         // Page 99 is reported twice, once by its parent and once when the walk gets to it. Leaf 6
         // loses its only parent, so it and its overflow pages 7 and 8 become orphans, while leaf
         // 5 still names 6 as its sibling.
         edit(f, [](PageIo& io) {
           const std::int64_t keys[] = {100};
           const std::uint32_t children[] = {5, 99};
           io.write_page(4, page::write_interior_node(keys, children));
         });
       },
       4,
       {"page 4: child page 99 out of allocated range (db_size=8)",
        "page 99: page number out of allocated range (db_size=8)",
        "page 6: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "page 7: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "page 8: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "leaf sibling chain order does not match tree-walk order: sibling=[5, 6], tree-walk=[5]"}},
      {"page reached from two parents",
       [](Fixture& f) {
         // The second reference to page 5 is reported but not walked again; otherwise keys 1, 2, 3
         // would repeat and add an ordering message.
         edit(f, [](PageIo& io) {
           const std::int64_t keys[] = {100};
           const std::uint32_t children[] = {5, 5};
           io.write_page(4, page::write_interior_node(keys, children));
         });
       },
       4,
       {"page 5: referenced more than once (cycle or double-reference)",
        "page 6: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "page 7: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "page 8: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "leaf sibling chain order does not match tree-walk order: sibling=[5, 6], tree-walk=[5]"}},
      {"sibling loop",
       [](Fixture& f) { edit(f, [](PageIo& io) { io.write_page(6, [&] {
                                   Bytes b = io.read_page(6);
                                   // Offset 8 of a leaf holds its sibling page number. Pointing 6
                                   // back to 5 makes the chain 5, 6, 5, while the cells and the
                                   // tree above stay intact, so the cycle is the sole finding.
                                   set32(b, 8, 5);
                                   return b;
                                 }()); }); },
       4, {"leaf sibling chain cycle: page 5 visited twice"}},
      {"sibling skips a leaf",
       [](Fixture& f) { edit(f, [](PageIo& io) { io.write_page(5, leaf({cell(1), cell(2), cell(3)}, 0)); }); }, 4,
       {"leaf sibling chain order does not match tree-walk order: sibling=[5], tree-walk=[5, 6]"}},
      {"overflow chain one page short",
       [](Fixture& f) {
         edit(f, [&f](PageIo& io) {
           // The two chain pages carry 8184 bytes each, 16368 together, so a declared 20000 would
           // need a third page. Both pages still count as reached, hence no orphan messages.
           io.write_page(6, leaf({cell(100), cell(101), page::encode_spilled_cell(102, 20000, f.chain)}, 0));
         });
       },
       4, {"overflow chain starting at page 7: collected 16368 bytes < declared 20000"}},
      {"overflow chain with a surplus page",
       [](Fixture& f) {
         edit(f, [&f](PageIo& io) {
           // 8158 bytes fit in one page of 8184, and the surplus of 16368 - 8158 = 8210 bytes is
           // more than a page. Measuring the chain and reassembling the value each report it.
           io.write_page(6, leaf({cell(100), cell(101), page::encode_spilled_cell(102, 8158, f.chain)}, 0));
         });
       },
       4,
       {"overflow chain starting at page 7: 16368 bytes exceeds declared 8158 by a full page (leaked overflow pages)",
        "overflow chain starting at page 7: reassembly error: integrity violation: overflow chain from page 7: "
        "exceeds declared 8158 bytes"}},
      {"unknown page type",
       [](Fixture& f) {
         edit(f, [](PageIo& io) {
           Bytes b = io.read_page(6);
           // Byte 0 is the page type. With leaf 6 unreadable its cells are never seen, so pages 7
           // and 8 turn into orphans; page 6 itself was visited and is not one.
           b[0] = 7;
           io.write_page(6, b);
         });
       },
       4,
       {"page 6: integrity violation: unknown page-type byte 0x07",
        "page 7: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "page 8: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "leaf sibling chain order does not match tree-walk order: sibling=[5, 6], tree-walk=[5]"}},
      {"root 3 is walked and only page 2 exempt", [](Fixture&) {}, 3,
       {"page 3: integrity violation: unknown page-type byte 0x00",
        "page 4: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "page 5: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "page 6: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "page 7: allocated but not reachable from the tree and not on the freelist (orphaned page)",
        "page 8: allocated but not reachable from the tree and not on the freelist (orphaned page)"}},
  };
  // Each case builds its own store, since the damage is committed and would otherwise carry over
  // into the next case.
  for (const Case& c : cases) {
    TempDir dir;
    Fixture f = build(dir.file("db"));
    c.damage(f);
    EXPECT_EQ(oxa::store::check::check_integrity(*f.store, c.root), c.want) << c.name;
  }
}

TEST(IntegrityCheck, DamageInTheFileItselfAndTrailingPages) {
  TempDir dir;
  const std::string path = dir.file("db");
  // Closes the store before the file is read and changed behind its back; the fixture's pages must
  // be in the file itself by then.
  build(path).store.reset();
  Bytes file = read_file(path);
  // Page n starts at (n - 1) * kPageSize, so this flips one bit inside page 6.
  file[5 * kPageSize + 200] ^= 1;  // page 6, trailer now stale
  // One whole page plus 100 bytes: the checker counts 9 full pages and ignores the partial one.
  file.resize(file.size() + kPageSize + 100);
  write_file(path, file);
  auto store = Store::open(path);
  // The last four bytes of page 6 hold its stored checksum, which the message calls "expected";
  // the one computed over the damaged bytes is "got".
  const std::uint32_t stored = be32(file.data() + 6 * kPageSize - 4);
  const std::uint32_t actual = zlib_crc(file.data() + 5 * kPageSize);
  char crc[128];
  std::snprintf(crc, sizeof crc, "checksum mismatch on page 6 (expected 0x%08x, got 0x%08x)", stored, actual);
  // Page 6 is read by the tree walk and again by the sibling chain, so the same checksum error
  // appears under two prefixes. Trailing page 9 lies past the recorded 8 and is not listed as an
  // orphan.
  const Messages want = {
      "file has 9 pages but header db_size=8: 1 trailing pages past the recorded extent",
      std::string("page 6: read error: ") + crc,
      "page 7: allocated but not reachable from the tree and not on the freelist (orphaned page)",
      "page 8: allocated but not reachable from the tree and not on the freelist (orphaned page)",
      std::string("leaf 6: sibling read error: ") + crc,
  };
  EXPECT_EQ(oxa::store::check::check_integrity(*store, 4), want);
}

// A page count damaged upwards (with a valid trailer) names pages that
// cannot exist: they are one message, not a walk over every page number.
TEST(IntegrityCheck, PageCountBeyondTheFileIsReportedNotWalked) {
  // The second value is the largest the 32-bit field can hold, where a page counter stepping past
  // it would wrap to 0.
  for (std::uint32_t damaged : {std::uint32_t{1} << 24, std::uint32_t{0xFFFFFFFF}}) {
    TempDir dir;
    const std::string path = dir.file("db");
    build(path).store.reset();
    Bytes file = read_file(path);
    const std::uint32_t pages = static_cast<std::uint32_t>(file.size() / kPageSize);
    // The page count sits at offset 28 of page 1, big-endian.
    put_be32(file.data() + 28, damaged);
    // Must follow the change above, as the trailer covers it; with a stale trailer the test would
    // meet a checksum error instead of the bad count.
    stamp(file.data());
    write_file(path, file);
    auto store = Store::open(path);
    const Messages got = oxa::store::check::check_integrity(*store, 4);
    // Stops here on an empty list, because `front()` on one is undefined.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "header db_size=" + std::to_string(damaged) + " but the file and its log hold at most " +
                               std::to_string(pages) + " pages: pages " + std::to_string(pages + 1) + ".." +
                               std::to_string(damaged) + " cannot exist");
    // Bounds the rest of the report without fixing its wording: one orphan message per claimed
    // page would run to millions.
    EXPECT_LT(got.size(), 20u);
    // The store stays usable after the report.
    EXPECT_NO_THROW(oxa::store::check::check_integrity(*store, 4));
  }
}

// A damaged file can chain interior pages as deep as it has pages; the walk
// must not run out of stack, and must report the cycle that closes it.
TEST(IntegrityCheck, DeepChainOfInteriorPages) {
  TempDir dir;
  auto store = Store::open(dir.file("db"));
  constexpr std::uint32_t kDepth = 3000;
  store->begin_write();
  PageIo& io = store->pager();
  // Allocates pages 4 to 3003 up front, so each page can name its successor as an existing page.
  for (std::uint32_t i = 0; i < kDepth; ++i) (void)io.extend_file();
  for (std::uint32_t p = 4; p < 4 + kDepth; ++p) {
    const std::int64_t keys[] = {static_cast<std::int64_t>(p)};
    // For p = 3003, p + 1 is 3004, which is not below 4 + 3000, so the link returns to page 4.
    const std::uint32_t next = p + 1 < 4 + kDepth ? p + 1 : 4;  // the last one points back to the root
    // Both children are the same page, so pages further down are also referenced twice.
    const std::uint32_t children[] = {next, next};
    io.write_page(p, page::write_interior_node(keys, children));
  }
  store->commit();
  const Messages got = oxa::store::check::check_integrity(*store, 4);
  ASSERT_FALSE(got.empty());
  // Page 4 comes first only if the walk follows the first children down to 3003 before it looks at
  // any second child. Later messages are left unchecked.
  EXPECT_EQ(got.front(), "page 4: referenced more than once (cycle or double-reference)");
}
