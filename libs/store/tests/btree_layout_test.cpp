// The exact bytes the trees leave in a file, and the page reads they cost,
// pinned for fixed workloads. Page layout (greedy splits, the order pages are
// allocated and freed in) and read counts are observable: files written by
// one build are read by another, and callers assert read counts. The digests
// below were taken before the write path was reworked for speed; a change to
// any of them is a change of file format or cost, not an optimisation.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "btree_env.hpp"
#include "btree_mem_pager.hpp"
#include "oxa/store/store.hpp"
#include "store_test_util.hpp"

namespace oxa::store::testing {
namespace {

struct Workload {
  const char* name;
  const char* cap;  // nullptr: default
  std::size_t min_len, max_len;
  int large_percent;  // values past the inline limit
  int ascending_percent;
  int delete_percent;
  int ops;
  std::int64_t spread;
};

// Runs `w` on `st`: the first 1/`solo` of the operations on their own, the
// rest in transactions of 50 (so both the one-operation transaction and the
// statement savepoint inside a transaction are used).
void drive(store::Store& st, const Workload& w, std::uint64_t seed, int solo) {
  LeafCap cap(w.cap ? std::optional<std::string>(w.cap) : std::nullopt);
  std::mt19937_64 rng(seed);
  const std::uint32_t root = st.create_tree();
  store::Tree t = st.tree(root);
  std::int64_t next = 0;
  bool open = false;
  for (int i = 0; i < w.ops; ++i) {
    if (i >= w.ops / solo && !open) {
      st.begin_write();
      open = true;
    }
    const int r = int(rng() % 100);
    std::int64_t k = int(rng() % 100) < w.ascending_percent
                         ? next++
                         : std::int64_t(rng() % std::uint64_t(2 * w.spread + 1)) - w.spread;
    if (r < w.delete_percent) {
      t.erase(k);
    } else {
      t.insert(k, value_for(rng, w));
    }
    if (open && (i % 50 == 49 || i + 1 == w.ops)) {
      st.commit();
      open = false;
    }
  }
}

std::uint32_t digest_pages(const std::map<std::uint32_t, Bytes>& pages) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (const auto& [p, b] : pages) {
    const std::uint8_t no[4] = {std::uint8_t(p >> 24), std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p)};
    crc = crc32(crc, no, 4);
    crc = crc32(crc, b.data(), static_cast<uInt>(b.size()));
  }
  return static_cast<std::uint32_t>(crc);
}

struct Expected {
  std::uint32_t digest;
  std::uint64_t reads;
  std::uint32_t pages;
};

const Workload kWorkloads[] = {
    {"small values, random keys", nullptr, 1, 300, 0, 10, 25, 4000, 3000},
    {"long values spill", nullptr, 1, 3000, 12, 10, 30, 900, 400},
    {"values near a page", nullptr, 3000, 8157, 0, 20, 20, 700, 500},
    {"ascending appends", nullptr, 50, 200, 0, 95, 5, 5000, 100},
    {"cap of four", "4", 1, 100, 3, 20, 35, 1500, 400},
    {"cap of one", "1", 1, 50, 0, 20, 30, 400, 100},
};

// Taken on the write path before its rework (see the file comment).
const Expected kMemory[] = {
    {0xc065a6c0, 14928, 314}, {0x6277c162, 6071, 273}, {0x55814635, 4372, 399},
    {0x2576c05c, 15699, 147}, {0x365a0696, 13412, 358}, {0xfbbd6789, 9762, 501},
};
const Expected kFile[] = {
    {0xa55d31f8, 15004, 344}, {0x4e730da8, 6303, 254}, {0x768e8243, 4530, 403},
    {0xe167b617, 15624, 133}, {0xdb6e7fc0, 12957, 322}, {0x05962322, 8470, 469},
};

TEST(BtreeLayout, PagesAndReadsOverMemoryAreAsBefore) {
  for (std::size_t i = 0; i < std::size(kWorkloads); ++i) {
    const Workload& w = kWorkloads[i];
    auto owned = std::make_unique<MemPager>();
    MemPager& io = *owned;
    store::Store st(std::move(owned));
    drive(st, w, 7000 + i, 3);
    const auto all = io.all_pages();
    const std::map<std::uint32_t, Bytes> pages(all.begin(), all.end());
    const Expected got{digest_pages(pages), io.reads, io.db_size()};
    EXPECT_EQ(got.digest, kMemory[i].digest) << w.name;
    EXPECT_EQ(got.reads, kMemory[i].reads) << w.name;
    EXPECT_EQ(got.pages, kMemory[i].pages) << w.name;
  }
}

TEST(BtreeLayout, FileBytesAndReadsAreAsBefore) {
  for (std::size_t i = 0; i < std::size(kWorkloads); ++i) {
    const Workload& w = kWorkloads[i];
    store_test::TempDir dir;
    const std::string path = dir.file("layout.db");
    std::uint64_t reads;
    {
      auto st = store::Store::open(path);
      drive(*st, w, 9000 + i, 20);  // few solo commits: each one syncs
      reads = st->file_pager()->read_count();
    }
    const Bytes file = store_test::read_file(path);
    ASSERT_EQ(file.size() % store_test::kPageSize, 0u) << w.name;
    std::map<std::uint32_t, Bytes> pages;
    for (std::size_t off = 0; off < file.size(); off += store_test::kPageSize)
      pages[std::uint32_t(off / store_test::kPageSize + 1)] =
          Bytes(file.begin() + off, file.begin() + off + store_test::kPageSize);
    const Expected got{digest_pages(pages), reads, std::uint32_t(pages.size())};
    EXPECT_EQ(got.digest, kFile[i].digest) << w.name;
    EXPECT_EQ(got.reads, kFile[i].reads) << w.name;
    EXPECT_EQ(got.pages, kFile[i].pages) << w.name;
  }
}

// Every leaf an edit finds with its layout recorded must be as recorded: the
// cells packed back to back from the end, in their shortest form, adding up
// to the recorded length.
void expect_recorded_layouts_hold(const MemPager& io, const char* name, int op) {
  for (const auto& [p, img] : io.shared_images()) {
    const std::uint32_t known = img.packed_leaf_bytes();
    if (known == PageBuf::kUnknown) continue;
    ASSERT_FALSE(btree::page::is_interior(img)) << name << ": page " << p << " after op " << op;
    std::uint64_t sum = 0;
    bool canonical = false;
    const std::size_t n = btree::page::cell_count(img);
    ASSERT_TRUE(btree::page::leaf_cells_packed(img, n, SIZE_MAX, sum, &canonical))
        << name << ": page " << p << " after op " << op;
    ASSERT_TRUE(canonical) << name << ": page " << p << " after op " << op;
    ASSERT_EQ(sum, known) << name << ": page " << p << " after op " << op;
  }
}

// The edits that trust what a leaf's builder recorded (and the rebalancing
// that moves stored cells instead of decoded values) against the same
// operations over copies that record nothing: the same bytes in every page
// and the same page reads, at every checkpoint of random workloads that grow
// the trees and then drain them.
TEST(BtreeLayout, RecordedLeafLayoutsGiveTheBytesOfTheFullPath) {
  const std::uint64_t seed = store_test::printed_seed("BTREE_LAYOUT_SEED", "RecordedLeafLayouts");
  for (std::size_t i = 0; i < std::size(kWorkloads); ++i) {
    const Workload& w = kWorkloads[i];
    SCOPED_TRACE(std::string(w.name) + ", seed " + std::to_string(seed + i));
    LeafCap cap(w.cap ? std::optional<std::string>(w.cap) : std::nullopt);
    auto owned_a = std::make_unique<MemPager>(), owned_b = std::make_unique<MemPager>();
    MemPager& a = *owned_a;
    MemPager& b = *owned_b;
    b.share_images = true;
    store::Store sa(std::move(owned_a)), sb(std::move(owned_b));
    const std::uint32_t root = sa.create_tree();
    ASSERT_EQ(sb.create_tree(), root);
    store::Tree ta = sa.tree(root), tb = sb.tree(root);
    std::mt19937_64 rng(seed + i);
    std::vector<std::int64_t> keys;
    std::int64_t next = 0;
    auto same = [&](int op) {
      const auto pa = a.all_pages(), pb = b.all_pages();
      ASSERT_EQ(pa.size(), pb.size()) << "after op " << op;
      for (const auto& [p, bytes] : pa) ASSERT_TRUE(pb.at(p) == bytes) << "page " << p << " after op " << op;
      ASSERT_EQ(a.reads, b.reads) << "after op " << op;
      expect_recorded_layouts_hold(b, w.name, op);
    };
    sa.begin_write();
    sb.begin_write();
    const int ops = w.ops;
    for (int op = 0; op < 2 * ops; ++op) {
      const bool drain = op >= ops;
      const int r = int(rng() % 100);
      if (drain || r < w.delete_percent) {
        if (keys.empty()) break;
        const std::size_t at = rng() % keys.size();
        std::swap(keys[at], keys.back());
        ta.erase(keys.back());
        tb.erase(keys.back());
        keys.pop_back();
      } else {
        const std::int64_t k = int(rng() % 100) < w.ascending_percent
                                    ? next++
                                    : std::int64_t(rng() % std::uint64_t(2 * w.spread + 1)) - w.spread;
        const Bytes v = value_for(rng, w);
        ta.insert(k, v);
        tb.insert(k, v);
        keys.push_back(k);  // a replaced key is erased twice; the second finds nothing
      }
      if (op % 97 == 0) {
        same(op);
        if (HasFatalFailure()) return;
      }
    }
    same(-1);
    if (HasFatalFailure()) return;
    sa.commit();
    sb.commit();
  }
}

}  // namespace
}  // namespace oxa::store::testing
