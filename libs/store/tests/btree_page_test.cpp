// Page layout: exact images, the inline limit, pointer validation and every
// error text of the page functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <functional>
#include <random>

#include "oxa/store/btree/page.hpp"
#include "store_test_util.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/error.hpp"

namespace oxa::store::btree::page {
namespace {

using error::StoreError;
using format::kPageSize;
using format::kUsableSize;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StoreError& e) {
    return e.what();
  }
  return "(no error)";
}

Bytes v(std::size_t n, std::uint8_t fill = 0xAB) { return Bytes(n, fill); }

TEST(BtreePage, EmptyLeafImage) {
  Bytes pg = write_leaf_from_raw(std::vector<Bytes>{}, 0);
  Bytes want(kPageSize, 0);
  want[0] = 0x0D;
  want[5] = 0x1F;
  want[6] = 0xFC;
  EXPECT_EQ(pg, want);
  EXPECT_FALSE(is_interior(pg));
  EXPECT_EQ(read_leaf_header(pg), (std::pair<std::uint16_t, std::uint16_t>{0, kUsableSize}));
}

TEST(BtreePage, CellsPackDownwardInKeyOrderWithNegativeKeys) {
  // Key -1 is a 9-byte varint of its 64-bit pattern; 5 and 300 take 1 and 2.
  std::vector<Bytes> cells = {encode_inline_cell(-1, v(3, 1)), encode_inline_cell(5, v(0)),
                              encode_inline_cell(300, v(2, 7))};
  ASSERT_EQ(cells[0].size(), 9u + 1 + 3);
  ASSERT_EQ(cells[1].size(), 2u);
  ASSERT_EQ(cells[2].size(), 2u + 1 + 2);
  Bytes pg = write_leaf_from_raw(cells, 77);
  const std::size_t a = kUsableSize - 13, b = a - 2, c = b - 5;
  Bytes want(kPageSize, 0);
  want[0] = 0x0D;
  put_u16(&want[3], 3);
  put_u16(&want[5], std::uint16_t(c));
  put_u32(&want[8], 77);
  put_u16(&want[12], std::uint16_t(a));
  put_u16(&want[14], std::uint16_t(b));
  put_u16(&want[16], std::uint16_t(c));
  std::copy(cells[0].begin(), cells[0].end(), want.begin() + a);
  std::copy(cells[1].begin(), cells[1].end(), want.begin() + b);
  std::copy(cells[2].begin(), cells[2].end(), want.begin() + c);
  EXPECT_EQ(pg, want);
  EXPECT_EQ(read_leaf_keys(pg, kMaxInline), (std::vector<std::int64_t>{-1, 5, 300}));
  EXPECT_EQ(get_sibling(pg), 77u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(raw_leaf_cell_bytes(pg, i, kMaxInline), cells[i]);
  RawLeafCell r = read_leaf_cell_raw(pg, 0, kMaxInline);
  EXPECT_EQ(r.key, -1);
  EXPECT_EQ(r.value_len, 3u);
  EXPECT_EQ(r.payload_offset, a + 10);
  EXPECT_FALSE(r.spilled);
}

TEST(BtreePage, InlineLimitIs8157Bytes) {
  EXPECT_EQ(on_page_cell_size(-5, 8157, kMaxInline), 9u + 2 + 8157);
  EXPECT_EQ(on_page_cell_size(-5, 8158, kMaxInline), 9u + 2 + 4);
  // The largest inline cell still fits an empty leaf.
  Bytes big = encode_inline_cell(INT64_MIN, v(8157));
  ASSERT_EQ(big.size(), 8168u);
  Bytes pg = write_leaf_from_raw(std::vector<Bytes>{big}, 0);
  EXPECT_FALSE(read_leaf_cell_raw(pg, 0, kMaxInline).spilled);
  Bytes sp = encode_spilled_cell(INT64_MIN, 8158, 0x01020304);
  Bytes pg2 = write_leaf_from_raw(std::vector<Bytes>{sp}, 0);
  RawLeafCell c = read_leaf_cell_raw(pg2, 0, kMaxInline);
  EXPECT_TRUE(c.spilled);
  EXPECT_EQ(c.value_len, 8158u);
  EXPECT_EQ(read_spilled_pointer(pg2, c.payload_offset), 0x01020304u);
  EXPECT_EQ(raw_leaf_cell_bytes(pg2, 0, kMaxInline).size(), 9u + 2 + 4);
}

TEST(BtreePage, PackingBoundaryIsExact) {
  // Two cells: 12 + 4 + sizes must be at most kUsableSize.
  const std::size_t room = kUsableSize - 12 - 4;
  Bytes a = encode_inline_cell(1, v(100));
  Bytes b = encode_inline_cell(2, v(room - a.size() - 3));  // key 1 + length varint 2 bytes
  ASSERT_EQ(a.size() + b.size(), room);
  EXPECT_NO_THROW(write_leaf_from_raw(std::vector<Bytes>{a, b}, 0));
  Bytes b2 = encode_inline_cell(2, v(room - a.size() - 3 + 1));
  EXPECT_EQ(error_of([&] { write_leaf_from_raw(std::vector<Bytes>{a, b2}, 0); }),
            "integrity violation: leaf page overflow while packing cells");
}

TEST(BtreePage, PointerValidation) {
  struct Case {
    std::uint16_t ptr;
    bool interior;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {11, false, "integrity violation: leaf cell 0 pointer 11 outside usable area"},
      {kUsableSize, false, "integrity violation: leaf cell 0 pointer 8188 outside usable area"},
      {12, false, nullptr},
      {8187, false, nullptr},
      {8185, true, "integrity violation: interior cell 0 pointer 8185 outside usable area"},
      {11, true, "integrity violation: interior cell 0 pointer 11 outside usable area"},
      {8184, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ptr) + (c.interior ? " interior" : " leaf"));
    Bytes pg(kPageSize, 0);
    pg[0] = c.interior ? kInterior : kLeaf;
    put_u16(&pg[3], 1);
    put_u16(&pg[12], c.ptr);
    std::string got = error_of([&] {
      if (c.interior) read_interior_node(pg);
      else leaf_cell_ptr(pg, 0);
    });
    EXPECT_EQ(got, c.error ? c.error : "(no error)");
  }
}

TEST(BtreePage, ErrorTexts) {
  Bytes leaf = write_leaf_from_raw(std::vector<Bytes>{encode_inline_cell(1, v(4))}, 0);
  Bytes zero(kPageSize, 0);
  Bytes small(20, 0);
  Bytes runaway = leaf;  // a key varint running off the buffer
  put_u16(&runaway[12], 8187);
  std::fill(runaway.begin() + 8187, runaway.end(), 0xFF);
  Bytes spans = leaf;  // value length far past the page
  const std::size_t p = leaf_cell_ptr(leaf, 0);
  spans[p + 1] = 0x7F;
  struct Case {
    const char* name;
    std::function<void()> f;
    std::string want;
  };
  const Case cases[] = {
      {"type 0x00", [&] { is_interior(zero); }, "integrity violation: unknown page-type byte 0x00"},
      {"type 0xab", [&] { Bytes b(kPageSize, 0xAB); is_interior(b); }, "integrity violation: unknown page-type byte 0xab"},
      {"slot past buffer", [&] { leaf_cell_ptr(small, 4); },
       "integrity violation: page read of 2 bytes at 20 is out of bounds"},
      {"index overflow", [&] { leaf_cell_ptr(leaf, SIZE_MAX / 2); },
       "integrity violation: leaf cell index " + std::to_string(SIZE_MAX / 2) + " pointer offset overflow"},
      {"spill pointer", [&] { read_spilled_pointer(leaf, 8189); },
       "integrity violation: page read of 4 bytes at 8189 is out of bounds"},
      {"spill pointer wrap", [&] { read_spilled_pointer(leaf, SIZE_MAX - 1); },
       "integrity violation: page read of 4 bytes at " + std::to_string(SIZE_MAX - 1) + " is out of bounds"},
      {"cell spans", [&] { raw_leaf_cell_bytes(spans, 0, kMaxInline); },
       "integrity violation: leaf cell 0 spans [" + std::to_string(p) + ", " + std::to_string(p + 2 + 127) +
           ") past the page"},
      {"varint", [&] { read_leaf_keys(runaway, kMaxInline); }, "integrity violation: varint: buffer too short"},
      {"children", [&] { std::int64_t k[] = {1}; std::uint32_t c[] = {2}; write_interior_node(k, c); },
       "integrity violation: interior node: 1 children for 1 keys"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.f), c.want) << c.name;
}

TEST(BtreePage, InteriorNodes) {
  // No keys: only the rightmost child, content start kUsableSize.
  std::uint32_t one[] = {42};
  Bytes pg = write_interior_node(std::span<const std::int64_t>(), one);
  EXPECT_TRUE(is_interior(pg));
  EXPECT_EQ(read_leaf_header(pg), (std::pair<std::uint16_t, std::uint16_t>{0, kUsableSize}));
  EXPECT_EQ(get_u32(pg, 8), 42u);
  InteriorNode n = read_interior_node(pg);
  EXPECT_TRUE(n.keys.empty());
  EXPECT_EQ(n.children, std::vector<std::uint32_t>{42});

  std::vector<std::int64_t> keys = {INT64_MIN, -7, 0, 128, INT64_MAX};
  std::vector<std::uint32_t> kids = {10, 11, 12, 13, 14, 15};
  Bytes img = write_interior_node(keys, kids);
  EXPECT_EQ(read_interior_node(img).keys, keys);
  EXPECT_EQ(read_interior_node(img).children, kids);
  // Cell 0 (smallest key) sits at the top: child then key varint.
  const std::size_t c0 = (img[12] << 8) | img[13];
  EXPECT_EQ(c0, kUsableSize - 4 - 9);
  EXPECT_EQ(get_u32(img, c0), 10u);
  EXPECT_EQ(interior_used_bytes(keys), 12u + 5 * 6 + 9 + 9 + 1 + 2 + 9);

  // Fit rule at the boundary: keys of 1-byte varints cost 7 bytes each.
  std::vector<std::int64_t> many((kUsableSize - 12) / 7, 1);
  EXPECT_TRUE(interior_fits(many));
  many.push_back(1);
  EXPECT_FALSE(interior_fits(many));
  std::vector<std::uint32_t> kids2(many.size() + 1, 9);
  EXPECT_EQ(error_of([&] { write_interior_node(many, kids2); }),
            "integrity violation: interior page overflow while packing cells");
}

// Inserting a split's run into a parent by moving its stored cells must give
// exactly the page a full rewrite gives, and a page that is not exactly what
// the writer makes (overlong key varint, stray byte in the free gap or a
// reserved header byte, cells out of place) must be recognised as such.
TEST(BtreePage, InteriorRunMatchesAFullRewrite) {
  std::mt19937_64 rng(515);
  auto key = [&]() -> std::int64_t {
    switch (rng() % 4) {
      case 0: return std::int64_t(rng() % 100);
      case 1: return std::int64_t(rng() % 100000);
      case 2: return -std::int64_t(rng() % 1000) - 1;
      default: return std::int64_t(rng());
    }
  };
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = rng() % 2 ? rng() % 6 : rng() % 600;
    const std::size_t m = 1 + rng() % (rng() % 4 ? 2 : 40);
    std::vector<std::int64_t> all;
    for (std::size_t k = 0; k < n + m; ++k) all.push_back(key());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    if (all.size() < m + 1) continue;
    // The run is m consecutive keys taken out of the sorted whole.
    const std::size_t at = rng() % (all.size() - m + 1);
    std::vector<std::int64_t> seps(all.begin() + long(at), all.begin() + long(at + m));
    std::vector<std::int64_t> keys(all.begin(), all.begin() + long(at));
    keys.insert(keys.end(), all.begin() + long(at + m), all.end());
    if (!interior_fits(all)) continue;
    std::vector<std::uint32_t> children, kids;
    for (std::size_t c = 0; c <= keys.size(); ++c) children.push_back(std::uint32_t(rng()));
    for (std::size_t c = 0; c < m; ++c) kids.push_back(std::uint32_t(rng()));
    const PageRef before = write_interior_node(keys, children);
    bool as_written = false;
    const InteriorNode node = read_interior_node(before, as_written);
    ASSERT_TRUE(as_written) << "round " << round;
    ASSERT_EQ(node.keys, keys);
    std::vector<std::uint32_t> merged_children = children;
    merged_children.insert(merged_children.begin() + long(at) + 1, kids.begin(), kids.end());
    const PageRef want = write_interior_node(all, merged_children);
    const PageRef got = interior_with_run(before, at, seps, kids);
    ASSERT_TRUE(got == want) << "round " << round << ": " << keys.size() << " keys, run of " << m << " at " << at;

    // Damage the image one way; the reader must no longer call it as written.
    Bytes bad = before.to_vector();
    const std::size_t floor = kHeader + 2 * keys.size();
    const std::size_t content = (bad[5] << 8) | bad[6];
    switch (rng() % 3) {
      case 0:
        bad[rng() % 2 ? 1 : 7] = 1;
        break;
      case 1:
        if (content == floor) continue;
        bad[floor + rng() % (content - floor)] = 0x40;
        break;
      default: {
        if (keys.empty() || content - floor < 1) continue;
        // Cell 0 rewritten one byte lower with an overlong key varint.
        const std::size_t p = (bad[12] << 8) | bad[13];
        std::uint8_t cell[14];
        std::copy(bad.begin() + long(p), bad.begin() + long(p) + 4, cell);
        const Bytes k = codec::encode_varint(std::uint64_t(keys[0]));
        if (k.size() == 9) continue;
        cell[4] = 0x80;
        std::copy(k.begin(), k.end(), cell + 5);
        std::copy(cell, cell + 5 + k.size(), bad.begin() + long(p) - 1);
        put_u16(bad.data() + 12, std::uint16_t(p - 1));
        break;
      }
    }
    bool bad_as_written = true;
    const InteriorNode bad_node = read_interior_node(bad, bad_as_written);
    EXPECT_FALSE(bad_as_written) << "round " << round;
  }
}

// Removing key j and child j + 1 from a node as written gives the bytes of
// a full rewrite of the smaller node, down to one key.
TEST(BtreePage, InteriorRemovalMatchesAFullRewrite) {
  std::mt19937_64 rng(616);
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = 1 + (rng() % 2 ? rng() % 6 : rng() % 900);
    std::vector<std::int64_t> keys;
    for (std::size_t k = 0; k < n; ++k)
      keys.push_back(rng() % 3 == 0 ? -std::int64_t(rng() % 100000) : std::int64_t(rng() >> (rng() % 64)));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    while (!interior_fits(keys)) keys.pop_back();
    std::vector<std::uint32_t> children;
    for (std::size_t c = 0; c <= keys.size(); ++c) children.push_back(std::uint32_t(rng()));
    const PageRef before = write_interior_node(keys, children);
    const std::size_t j = rng() % keys.size();
    keys.erase(keys.begin() + long(j));
    children.erase(children.begin() + long(j) + 1);
    ASSERT_TRUE(interior_without(before, j) == write_interior_node(keys, children))
        << "round " << round << ": key " << j << " of " << keys.size() + 1;
  }
}

// Replacing any run of cells of an interior node (none, one, several; at the
// start, middle or end) with any new cells, and setting the rightmost child,
// by moving the other cells gives the bytes of a full rewrite; a result that
// cannot fit is refused as the full writer refuses it.
TEST(BtreePage, InteriorSpliceMatchesAFullRewrite) {
  const std::uint64_t seed = store_test::printed_seed("BTREE_PAGE_SEED", "InteriorSplice");
  std::mt19937_64 rng(seed);
  auto some_key = [&] {
    return rng() % 3 == 0 ? -std::int64_t(rng() % 100000) : std::int64_t(rng() >> (rng() % 64));
  };
  for (int round = 0; round < 600; ++round) {
    const std::size_t n = rng() % 2 ? rng() % 6 : rng() % 1000;
    std::vector<std::int64_t> keys;
    for (std::size_t k = 0; k < n; ++k) keys.push_back(some_key());
    while (!interior_fits(keys)) keys.pop_back();
    std::vector<std::uint32_t> children;
    for (std::size_t c = 0; c <= keys.size(); ++c) children.push_back(std::uint32_t(rng()));
    const PageRef before = write_interior_node(keys, children);
    const std::size_t i = rng() % (keys.size() + 1);
    const std::size_t removed = rng() % (keys.size() - i + 1) % 4;
    std::vector<std::int64_t> seps;
    std::vector<std::uint32_t> kids;
    for (std::size_t k = rng() % 4; k > 0; --k) {
      seps.push_back(some_key());
      kids.push_back(std::uint32_t(rng()));
    }
    const std::uint32_t rightmost = rng() % 2 ? children.back() : std::uint32_t(rng());
    keys.erase(keys.begin() + long(i), keys.begin() + long(i + removed));
    keys.insert(keys.begin() + long(i), seps.begin(), seps.end());
    children.erase(children.begin() + long(i), children.begin() + long(i + removed));
    children.insert(children.begin() + long(i), kids.begin(), kids.end());
    children.back() = rightmost;
    const std::string where = "round " + std::to_string(round) + ": " + std::to_string(removed) + " cells at " +
                              std::to_string(i) + " replaced by " + std::to_string(seps.size());
    if (!interior_fits(keys)) {
      EXPECT_EQ(error_of([&] { (void)interior_splice(before, i, removed, seps, kids, rightmost); }),
                error_of([&] { (void)write_interior_node(keys, children); }))
          << where;
      continue;
    }
    const PageRef spliced = interior_splice(before, i, removed, seps, kids, rightmost);
    ASSERT_TRUE(spliced == write_interior_node(keys, children)) << where;
    bool as_written = false;
    (void)read_interior_node(spliced, as_written);
    ASSERT_TRUE(as_written) << where;
  }
}

// Inserting, replacing and removing one cell of a packed leaf by moving the
// stored cells, in a new image or in the old one, gives the bytes of a
// repack of the edited cells; a leaf whose cells are not where the packer
// puts them is told apart.
TEST(BtreePage, LeafSpliceMatchesARepack) {
  std::mt19937_64 rng(717);
  auto cell_of = [&](std::int64_t k) {
    const std::size_t len = rng() % 4 == 0 ? rng() % 1500 : rng() % 120;
    return encode_inline_cell(k, Bytes(len, std::uint8_t(rng())));
  };
  for (int round = 0; round < 2000; ++round) {
    const std::size_t want_n = rng() % 3 == 0 ? rng() % 4 : rng() % 200;
    std::vector<std::int64_t> keys;
    for (std::size_t k = 0; k < want_n; ++k) keys.push_back(std::int64_t(rng() % 100000) - 50000);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<Bytes> cells;
    std::size_t used = kHeader;
    for (std::int64_t k : keys) {
      Bytes c = cell_of(k);
      if (used + 2 + c.size() > kUsableSize - 2000) break;
      used += 2 + c.size();
      cells.push_back(std::move(c));
    }
    const std::size_t n = cells.size();
    const std::uint32_t next = std::uint32_t(rng());
    const PageRef before = write_leaf_from_raw(cells, next);
    const int op = n == 0 ? 0 : int(rng() % 3);  // 0 insert, 1 replace, 2 remove
    const std::size_t i = op == 0 ? rng() % (n + 1) : rng() % n;
    std::vector<Bytes> edited = cells;
    Bytes fresh = cell_of(i < n ? std::int64_t(i) : 0);
    if (op == 0) edited.insert(edited.begin() + long(i), fresh);
    if (op == 1) edited[i] = fresh;
    if (op == 2) edited.erase(edited.begin() + long(i));
    std::uint64_t kept = 0;
    ASSERT_TRUE(leaf_cells_packed(before, n, op == 0 ? SIZE_MAX : i, kept)) << "round " << round;
    std::uint64_t want_kept = 0;
    for (std::size_t k = 0; k < n; ++k)
      if (op == 0 || k != i) want_kept += cells[k].size();
    EXPECT_EQ(kept, want_kept);
    const PageRef got = leaf_splice(before, n, i, op != 0, op == 2 ? nullptr : &fresh);
    ASSERT_TRUE(got == write_leaf_from_raw(edited, next)) << "round " << round << ": op " << op << " at " << i
                                                          << " of " << n;
    // The same edit made on the image itself, and what it records.
    auto in_place = std::make_unique<PageBuf>();
    std::memcpy(in_place->bytes, before.data(), kPageSize);
    in_place->packed_leaf_bytes = before.packed_leaf_bytes();
    ASSERT_NE(in_place->packed_leaf_bytes, PageBuf::kUnknown);
    leaf_splice_in_place(*in_place, n, i, op != 0, op == 2 ? nullptr : &fresh);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), in_place->bytes)) << "in place, round " << round << ": op " << op
                                                                      << " at " << i << " of " << n;
    EXPECT_EQ(in_place->packed_leaf_bytes, write_leaf_from_raw(edited, next).packed_leaf_bytes());
    if (n >= 1) {
      // The last cell moved one byte down into the free gap: not packed.
      Bytes bad = before.to_vector();
      const std::size_t slot = kHeader + 2 * (n - 1);
      const std::size_t p = (bad[slot] << 8) | bad[slot + 1];
      const std::size_t len = cells[n - 1].size();
      std::copy(before.begin() + long(p), before.begin() + long(p + len), bad.begin() + long(p) - 1);
      put_u16(bad.data() + slot, std::uint16_t(p - 1));
      put_u16(bad.data() + 5, std::uint16_t(p - 1));
      EXPECT_FALSE(leaf_cells_packed(bad, n, SIZE_MAX, kept)) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace oxa::store::btree::page
