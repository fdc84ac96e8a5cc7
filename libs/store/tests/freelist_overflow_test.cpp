// Freelist order and corruption texts; overflow chain layout, reading,
// freeing and their corruption texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>

#include "btree_mem_pager.hpp"
#include "btree/overflow.hpp"
#include "oxa/store/btree/page.hpp"
#include "oxa/store/btree/pager_io.hpp"
#include "oxa/store/store.hpp"
#include "freelist.hpp"
#include "store_test_util.hpp"

namespace oxa::store::testing {
namespace {

using btree::page::get_u32;
using btree::page::put_u32;
using freelist::TrunkPage;
using format::kPageSize;
using format::kUsableSize;
namespace ov = btree::overflow;

// Turns the outcome into one string, so a call that wrongly succeeds shows up as "(no error)" in
// the comparison. Only StoreError is caught; another exception type passes through to the test
// framework.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StoreError& e) {
    return e.what();
  }
  return "(no error)";
}

// Trunk pages count as free too: one trunk with two leaves gives 3.
std::uint32_t free_count(MemPager& io) { return io.read_header_u32(format::kHeaderFreeCountOffset); }
std::uint32_t first_trunk(MemPager& io) { return io.read_header_u32(format::kHeaderFreelistTrunkOffset); }

TEST(Freelist, LifoReuseThenGrowth) {
  MemPager io(12);
  // On an empty list the first freed page, 10, becomes the trunk, and 11 and 12 are appended to it
  // as leaves. Allocation takes the last leaf first and hands out the trunk itself once no leaves
  // remain, which sets the head back to 0.
  for (std::uint32_t p : {10u, 11u, 12u}) freelist::free_page(io, p);
  EXPECT_EQ(first_trunk(io), 10u);
  TrunkPage t = TrunkPage::decode(io.raw(10));
  EXPECT_EQ(t.next, 0u);
  EXPECT_EQ(t.leaves, (std::vector<std::uint32_t>{11, 12}));
  EXPECT_EQ(free_count(io), 3u);
  EXPECT_EQ(freelist::freelist_pages(io), (std::unordered_set<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(freelist::alloc_page(io), 12u);
  EXPECT_EQ(freelist::alloc_page(io), 11u);
  EXPECT_EQ(freelist::alloc_page(io), 10u);
  EXPECT_EQ(first_trunk(io), 0u);
  EXPECT_EQ(free_count(io), 0u);
  // Empty list: the file grows; the count stays 0.
  EXPECT_EQ(freelist::alloc_page(io), 13u);
  EXPECT_EQ(io.db_size(), 13u);
  EXPECT_EQ(free_count(io), 0u);
}

TEST(Freelist, FullTrunkStartsANewOne) {
  MemPager io(2100);
  freelist::free_page(io, 4);
  // Page 4 is the trunk and pages 5 to 2049 fill its 2045 leaf slots. The next free, of page 2090,
  // finds no room, so 2090 becomes the head and links to 4. The count is then 1 + 2045 + 1 = 2047.
  for (std::uint32_t p = 5; p < 5 + 2045; ++p) freelist::free_page(io, p);
  EXPECT_EQ(TrunkPage::decode(io.raw(4)).leaves.size(), 2045u);
  freelist::free_page(io, 2090);
  EXPECT_EQ(first_trunk(io), 2090u);
  TrunkPage t = TrunkPage::decode(io.raw(2090));
  EXPECT_EQ(t.next, 4u);
  EXPECT_TRUE(t.leaves.empty());
  EXPECT_EQ(free_count(io), 2047u);
  EXPECT_EQ(freelist::freelist_pages(io).size(), 2047u);
  // The new trunk itself is handed out first, then the old trunk's leaves.
  EXPECT_EQ(freelist::alloc_page(io), 2090u);
  EXPECT_EQ(freelist::alloc_page(io), 5u + 2044);
}

TEST(Freelist, CountNeverGoesBelowZero) {
  MemPager io(10);
  freelist::free_page(io, 7);
  // Makes the header disagree with the list, which still holds page 7. Allocation must follow the
  // list and leave the count at 0; an unsigned decrement would wrap to 4294967295.
  io.update_header_u32(format::kHeaderFreeCountOffset, 0);
  EXPECT_EQ(freelist::alloc_page(io), 7u);
  EXPECT_EQ(free_count(io), 0u);
}

TEST(Freelist, CorruptionTexts) {
  struct Case {
    const char* name;
    std::function<void(MemPager&)> setup, act;
    std::string want;
  };
  // Writes a trunk image directly, without going through free_page, so the cases can build lists
  // that free_page would refuse to make. The header is not touched, so each setup also has to set
  // the head.
  auto trunk = [](MemPager& io, std::uint32_t p, std::uint32_t next, std::vector<std::uint32_t> leaves) {
    TrunkPage t{next, std::move(leaves)};
    io.write_page(p, TrunkPage::encode(t, kPageSize));
  };
  const Case cases[] = {
      {"double free of the trunk", [](MemPager& io) { freelist::free_page(io, 5); },
       [](MemPager& io) { freelist::free_page(io, 5); }, "freelist corruption: double free: page 5"},
      {"double free of a leaf", [](MemPager& io) { freelist::free_page(io, 5); freelist::free_page(io, 6); },
       [](MemPager& io) { freelist::free_page(io, 6); }, "freelist corruption: double free: page 6"},
      {"double free of a leaf in a later trunk",
       [&](MemPager& io) {
         // Page 7 sits only in the second trunk, so the check has to look beyond the head trunk to
         // find it.
         trunk(io, 5, 6, {8});
         trunk(io, 6, 0, {7});
         io.update_header_u32(format::kHeaderFreelistTrunkOffset, 5);
       },
       [](MemPager& io) { freelist::free_page(io, 7); }, "freelist corruption: double free: page 7"},
      {"double free of a later trunk",
       [&](MemPager& io) {
         trunk(io, 5, 6, {8});
         trunk(io, 6, 0, {7});
         io.update_header_u32(format::kHeaderFreelistTrunkOffset, 5);
       },
       [](MemPager& io) { freelist::free_page(io, 6); }, "freelist corruption: double free: page 6"},
      {"trunk cycle",
       [&](MemPager& io) {
         // The walk goes 5, 6 and back to 5, so the page named in the error is the first one met
         // twice.
         trunk(io, 5, 6, {});
         trunk(io, 6, 5, {});
         io.update_header_u32(format::kHeaderFreelistTrunkOffset, 5);
       },
       [](MemPager& io) { freelist::freelist_pages(io); }, "freelist corruption: chain cycle: page 5"},
      {"leaf repeated",
       [&](MemPager& io) {
         trunk(io, 5, 6, {7});
         trunk(io, 6, 0, {7});
         io.update_header_u32(format::kHeaderFreelistTrunkOffset, 5);
       },
       [](MemPager& io) { freelist::freelist_pages(io); }, "freelist corruption: chain cycle: leaf page 7 repeated"},
      {"trunk past the file",
       [&](MemPager& io) {
         trunk(io, 5, 99, {});
         io.update_header_u32(format::kHeaderFreelistTrunkOffset, 5);
       },
       [](MemPager& io) { freelist::freelist_pages(io); }, "freelist corruption: trunk page 99 exceeds db_size=10"},
      {"leaf count past capacity",
       [](MemPager& io) {
         Bytes b(kPageSize, 0);
         // The leaf count is the second 32-bit field, after the next link at offset 0. 2046 is one
         // more than a trunk can hold, and allocation must refuse it rather than use it as an
         // index.
         put_u32(b.data() + 4, 2046);
         io.write_page(5, b);
         io.update_header_u32(format::kHeaderFreelistTrunkOffset, 5);
       },
       [](MemPager& io) { freelist::alloc_page(io); }, "freelist corruption: trunk leaf_count 2046 exceeds capacity 2045"},
      {"free of the header page", [](MemPager&) {}, [](MemPager& io) { freelist::free_page(io, 1); },
       "integrity violation: free_page: page 1 outside 2..10"},
      {"free past the file", [](MemPager&) {}, [](MemPager& io) { freelist::free_page(io, 11); },
       "integrity violation: free_page: page 11 outside 2..10"},
      {"allocation from a trunk past the file",
       [](MemPager& io) { io.update_header_u32(format::kHeaderFreelistTrunkOffset, 50); },
       [](MemPager& io) { freelist::alloc_page(io); }, "freelist corruption: trunk page 50 exceeds db_size=10"},
  };
  for (const Case& c : cases) {
    MemPager io(10);
    c.setup(io);
    // Taken after the setup, so a difference can only come from the act.
    auto before = io.all_pages();
    EXPECT_EQ(error_of([&] { c.act(io); }), c.want) << c.name;
    // A prefix test on the case name: cases named "double free" must also leave each page
    // unchanged. Renaming such a case would silently drop that check.
    if (std::string(c.name).rfind("double free", 0) == 0) {
      EXPECT_TRUE(io.all_pages() == before) << c.name;
    }
  }
}

// The double-free check against the list itself: random frees (of pages on
// the list and off it), allocations, statement savepoints kept or put back,
// commits and rollbacks, over the in-memory store and over the file pager.
// Every free must be refused exactly when a walk of the list finds the page,
// with the usual text, and must change nothing when refused.
TEST(Freelist, DoubleFreeCheckFollowsTheListThroughSavepointsAndRollbacks) {
  const unsigned seed = std::random_device{}();
  std::printf("DoubleFreeCheck seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  store_test::TempDir dir;
  for (const bool on_file : {false, true}) {
    SCOPED_TRACE(on_file ? "file pager" : "memory");
    std::mt19937 rng(seed);
    // Declared before io because PagerIo is built on this pager; locals are destroyed in reverse
    // order, so io goes first.
    std::unique_ptr<pager::Pager> file;
    std::unique_ptr<btree::PageIo> io;
    if (on_file) {
      file = pager::Pager::open(dir.file("free.db"));
      io = std::make_unique<btree::PagerIo>(*file);
    } else {
      io = std::make_unique<MemPager>();
    }
    io->begin_write();
    for (int i = 0; i < 300; ++i) (void)io->extend_file();
    // Takes the page interface as a parameter so that the same step can run on the store directly
    // or through a savepoint.
    auto one_step = [&](btree::PageIo& at) {
      // Read again at each step, because allocation can grow the file and an undo can shrink it.
      const std::uint32_t db_size = at.read_header_u32(format::kHeaderPageCountOffset);
      if (rng() % 3 == 0) {
        (void)freelist::alloc_page(at);
        return;
      }
      // Picks from 2 to db_size, leaving out the header page: with 10 pages, 2 + (0 to 8) gives 2
      // to 10.
      const std::uint32_t p = 2 + rng() % (db_size - 1);
      // The full walk is the reference answer and must be taken before the free, which changes the
      // list.
      const bool listed = freelist::freelist_pages(at).count(p) != 0;
      if (!listed) {
        freelist::free_page(at, p);
        ASSERT_TRUE(freelist::freelist_pages(at).count(p)) << p;
        return;
      }
      const std::uint32_t count = at.read_header_u32(format::kHeaderFreeCountOffset);
      EXPECT_EQ(error_of([&] { freelist::free_page(at, p); }),
                "freelist corruption: double free: page " + std::to_string(p));
      EXPECT_EQ(at.read_header_u32(format::kHeaderFreeCountOffset), count);
    };
    // A failed ASSERT inside one_step returns only from the lambda, so the loop itself has to
    // check for failure to stop.
    for (int step = 0; step < 400 && !HasFailure(); ++step) {
      switch (rng() % 8) {
        case 0: {  // a statement savepoint, kept or put back
          Savepoint sp(*io);
          for (int k = 0; k < 5; ++k) one_step(sp);
          if (rng() % 2) sp.restore();
          break;
        }
        case 1:
          io->commit();
          // The following steps change pages, so a new write transaction is opened at once, here
          // and after a rollback.
          io->begin_write();
          break;
        case 2:
          if (rng() % 3 == 0) {
            io->rollback();
            io->begin_write();
          }
          break;
        default:
          one_step(*io);
      }
    }
    io->commit();
  }
}

Bytes pattern(std::size_t n) {
  Bytes v(n);
  // The value depends on the position and on the 8184-byte piece, so a misplaced piece shows: byte
  // 0 is 0, while byte 8184 is 57288 + 1 modulo 256, which is 201.
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 7 + i / 8184);
  return v;
}

TEST(Overflow, ChainLayoutAndRoundTrip) {
  struct Case {
    // A page carries up to 8184 payload bytes, so the lengths sit on both sides of each boundary:
    // 8184 fits one page, 8185 needs a second for a single byte, and 100000 takes 12 full pages
    // plus 1792 bytes.
    std::size_t len, pages, last_piece;
  };
  for (Case c : {Case{8158, 1, 8158}, Case{8184, 1, 8184}, Case{8185, 2, 1}, Case{16368, 2, 8184},
                 Case{16369, 3, 1}, Case{100000, 13, 100000 - 12 * 8184}}) {
    SCOPED_TRACE(c.len);
    MemPager io;
    Bytes v = pattern(c.len);
    const std::uint32_t first = ov::write_overflow_chain(io, v);
    EXPECT_EQ(first, 4u);
    EXPECT_EQ(io.db_size(), 3 + c.pages);
    // Pages follow in allocation order; each holds its piece after the link.
    for (std::uint32_t k = 0; k < c.pages; ++k) {
      const Bytes& pg = io.raw(4 + k);
      // Each link names the following page, and 0 ends the chain: with two pages, page 4 holds 5
      // and page 5 holds 0.
      EXPECT_EQ(get_u32(pg, 0), k + 1 < c.pages ? 5 + k : 0u);
      const std::size_t piece = k + 1 < c.pages ? 8184 : c.last_piece;
      EXPECT_TRUE(std::equal(pg.begin() + 4, pg.begin() + 4 + piece, v.begin() + k * 8184));
      // The rest of the usable area must be zero, so no leftover bytes stay behind a short last
      // piece.
      EXPECT_TRUE(std::all_of(pg.begin() + 4 + piece, pg.begin() + kUsableSize, [](auto b) { return b == 0; }));
    }
    EXPECT_EQ(ov::read_overflow_chain(io, first, c.len), v);
    ov::free_overflow_chain(io, first);
    // Freeing is given only the first page, so a count equal to the chain length shows that the
    // links were followed to the end.
    EXPECT_EQ(free_count(io), c.pages);
  }
  MemPager io;
  EXPECT_EQ(error_of([&] { ov::write_overflow_chain(io, Bytes{}); }),
            "integrity violation: overflow: payload must be non-empty");
}

TEST(Overflow, DamagedChains) {
  // Pages 4 and 5 form a two-page chain; `link` rewrites page 5's next field.
  auto make = [](MemPager& io, std::uint32_t page5_next, std::size_t len = 16368) {
    ov::write_overflow_chain(io, pattern(len));
    Bytes p5 = io.raw(5);
    put_u32(p5.data(), page5_next);
    io.write_page(5, p5);
  };
  struct Case {
    const char* name;
    std::uint32_t page5_next;
    // The length passed to the reader, independent of the 16368 bytes that the chain really holds.
    std::uint64_t declared;
    std::string want;
  };
  // The length is checked at each page that has a successor. With 16368 declared, both pages fit
  // exactly and the link back to 4 is reported as a cycle; with 16367, page 5 is already over the
  // limit, so the length error comes first. With 8183, page 4 alone holds 8184 bytes and fails.
  const Case cases[] = {
      {"cycle", 4, 16368, "integrity violation: overflow chain cycle at page 4"},
      {"cycle, longer declared", 4, 30000, "integrity violation: overflow chain cycle at page 4"},
      {"cycle at the second page", 4, 16367,
       "integrity violation: overflow chain from page 4: exceeds declared 16367 bytes"},
      {"cycle caught at the first page", 4, 8183,
       "integrity violation: overflow chain from page 4: exceeds declared 8183 bytes"},
      {"too short", 0, 20000, "integrity violation: overflow chain from page 4: collected 16368 of 20000 bytes"},
      {"past the file", 40, 30000, "page 40 out of bounds (db_size=5)"},
  };
  for (const Case& c : cases) {
    MemPager io;
    make(io, c.page5_next);
    EXPECT_EQ(error_of([&] { ov::read_overflow_chain(io, 4, c.declared); }), c.want) << c.name;
  }
  {
    MemPager io;
    ov::write_overflow_chain(io, pattern(8184));
    EXPECT_EQ(error_of([&] { ov::read_overflow_chain(io, 4, 9000); }),
              "integrity violation: overflow chain from page 4: collected 8184 of 9000 bytes");
  }
  // Declared 8184: one page returns it, two pages (the second last) too,
  // three pages fail at the second.
  for (std::size_t pages : {1, 2, 3}) {
    MemPager io;
    // Gives 8184, 8185 and 16369 bytes, the smallest payloads for two and three pages. Excess on
    // the last page is tolerated, but in the three-page chain page 5 brings the total to 16368 and
    // still has a successor, so it fails.
    ov::write_overflow_chain(io, pattern(pages == 1 ? 8184 : 8184 * (pages - 1) + 1));
    std::string got = error_of([&] { ov::read_overflow_chain(io, 4, 8184); });
    EXPECT_EQ(got, pages < 3 ? "(no error)" : "integrity violation: overflow chain from page 4: exceeds declared 8184 bytes")
        << pages;
  }
  {
    MemPager io;
    make(io, 4);
    // Freeing has no declared length to stop it, so only noticing a repeated page ends the walk
    // over 4, 5 and 4 again.
    EXPECT_EQ(error_of([&] { ov::free_overflow_chain(io, 4); }),
              "integrity violation: overflow chain cycle during free at page 4");
  }
}

}  // namespace
}  // namespace oxa::store::testing
