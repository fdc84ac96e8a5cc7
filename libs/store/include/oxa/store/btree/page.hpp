// Byte layout of B-tree pages. Pure functions over page images: nothing here
// reads or writes the file.
//
// Both kinds share a 12-byte header (type, reserved, cell count, content
// start, reserved, next leaf / rightmost child), then the cell pointer array
// in key order; cells are packed downward from the end of the usable area,
// the smallest key highest. A changed page is always a new image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "oxa/store/btree/page_io.hpp"

namespace oxa::store::btree::page {

inline constexpr std::uint8_t kLeaf = 0x0D;
inline constexpr std::uint8_t kInterior = 0x05;
inline constexpr std::size_t kHeader = 12;
// Largest value kept inside its leaf cell; longer values spill into an
// overflow chain and the cell keeps the chain's first page number.
inline constexpr std::size_t kMaxInline = 8157;
// Half of the usable area: nodes smaller than this underflow in byte mode.
inline constexpr std::size_t kHalfPage = format::kUsableSize / 2;  // 4094

struct InteriorNode {
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> children;  // keys.size() + 1, the last is the rightmost child
};

struct RawLeafCell {
  std::int64_t key;
  std::uint64_t value_len;
  std::size_t payload_offset;
  bool spilled;
};

// True for an interior page, false for a leaf; any other type byte fails.
bool is_interior(ByteView page);
// Throws the "unknown page-type byte 0x.." integrity error.
[[noreturn]] void throw_unknown_page_type(std::uint8_t byte);

std::pair<std::uint16_t, std::uint16_t> read_leaf_header(ByteView page);
std::uint32_t get_sibling(ByteView page);
inline std::uint16_t cell_count(ByteView page) { return static_cast<std::uint16_t>((page[3] << 8) | page[4]); }

std::size_t leaf_cell_ptr(ByteView page, std::size_t i);
RawLeafCell read_leaf_cell_raw(ByteView page, std::size_t i, std::size_t inline_limit);
// The cells of leaf `page` as views of their stored bytes, with their keys
// and (when asked) where each value starts in its cell, when every cell is
// inline and stored as the encoder writes it: pages built from the views are
// then byte for byte those built from the decoded values. False otherwise
// (a spilled cell, a longer encoding, a value past the page: the decoding
// path reads and reports those); the lists are then partial.
bool cells_as_stored(const PageRef& page, std::vector<ByteView>& cells, std::vector<std::int64_t>& keys,
                     std::vector<std::uint16_t>* value_at = nullptr);
// For a leaf whose builder recorded its layout (see PageBuf): whether every
// cell is inline, which makes its stored cells those cells_as_stored hands
// out; `first` and `last` then get the lengths of its first and last cell
// (0 for an empty leaf). False for any other image.
bool recorded_leaf_inline(const PageRef& page, std::uint64_t& first, std::uint64_t& last);
std::uint32_t read_spilled_pointer(ByteView page, std::size_t offset);
// Cell i exactly as stored; the view form points into `page`.
ByteView raw_leaf_cell_view(ByteView page, std::size_t i, std::size_t inline_limit);
Bytes raw_leaf_cell_bytes(ByteView page, std::size_t i, std::size_t inline_limit);
std::vector<std::int64_t> read_leaf_keys(ByteView page, std::size_t inline_limit);
// Key of cell i alone (no length decode).
std::int64_t read_leaf_key(ByteView page, std::size_t i);

std::size_t on_page_cell_size(std::int64_t key, std::uint64_t value_len, std::size_t inline_limit);
Bytes encode_inline_cell(std::int64_t key, ByteView value);
// The same into `out` (its old contents dropped, its capacity kept).
void encode_inline_cell_into(std::int64_t key, ByteView value, Bytes& out);
// The same appended to what `out` holds.
void append_inline_cell(std::int64_t key, ByteView value, Bytes& out);
Bytes encode_spilled_cell(std::int64_t key, std::uint64_t value_len, std::uint32_t first_overflow_page);

// Builds a fresh leaf from encoded cells given in key order.
PageRef write_leaf_from_raw(std::span<const ByteView> cells, std::uint32_t next_leaf);
PageRef write_leaf_from_raw(const std::vector<Bytes>& cells, std::uint32_t next_leaf);
// The same for cells known to be in their shortest form (cells_as_stored's,
// encode_inline_cell's), which are not checked again.
PageRef write_leaf_from_stored(std::span<const ByteView> cells, std::uint32_t next_leaf);

// Whether the leaf's cells other than `skip` (SIZE_MAX: none skipped) lie
// as write_leaf_from_raw lays them out: cells 0..skip-1 packed downward from
// the end of the usable area in order, and the cells after `skip` packed
// against each other in order. Cells are checked as raw_leaf_cell_view
// checks them (same errors). `kept_bytes` gets the sum of their lengths.
// `canonical` (when not null) tells whether every cell checked is stored in
// its shortest encoding.
bool leaf_cells_packed(ByteView page, std::size_t n, std::size_t skip, std::uint64_t& kept_bytes,
                       bool* canonical = nullptr);
struct LeafLayout {
  bool packed;
  bool canonical;
  std::uint64_t kept_bytes;
};
// leaf_cells_packed (n: the leaf's cell count), answered without walking the
// cells when the image's builder recorded its layout.
LeafLayout leaf_layout(const PageRef& page, std::size_t n, std::size_t skip);
// write_leaf_from_raw of the leaf's cells (n of them, packed as
// leaf_cells_packed(page, n, remove ? i : SIZE_MAX) found) with cell i
// dropped when `remove` and `cell` (when not null) put at position i, the
// next-leaf pointer kept: built by moving the stored cells in two runs.
// `canonical`: the kept cells are in their shortest encoding (the image
// then records its layout when the new cell is too). `kept_inline`: none of
// them spilled (the image then says its cells are inline when the new cell
// is too).
PageRef leaf_splice(ByteView page, std::size_t n, std::size_t i, bool remove, const Bytes* cell,
                    bool canonical = false,
                    bool kept_inline = false);
// leaf_splice done on the image itself, giving the same bytes. Only for a
// leaf whose builder recorded its layout (packed, shortest cells, zeroed free
// space and trailer), with i in range and a cell that fits.
void leaf_splice_in_place(PageBuf& image, std::size_t n, std::size_t i, bool remove, const Bytes* cell) noexcept;

InteriorNode read_interior_node(ByteView page);
// The same, also telling whether the page is byte for byte what
// write_interior_node(keys, children) makes of the node it holds.
InteriorNode read_interior_node(ByteView page, bool& as_written);
// (child, key) of interior cell i, validated as read_interior_node does.
std::pair<std::uint32_t, std::int64_t> read_interior_cell(ByteView page, std::size_t i);
PageRef write_interior_node(std::span<const std::int64_t> keys, std::span<const std::uint32_t> children);
// write_interior_node of the node on `page` (a page read_interior_node
// found as written) with `seps` inserted before key i and `kids` after
// child i, built by moving the stored cells instead of encoding them all.
PageRef interior_with_run(ByteView page, std::size_t i, std::span<const std::int64_t> seps,
                          std::span<const std::uint32_t> kids);
// The greedy grouping of an interior node's `total` keys over pages of at
// most `cap` keys: each group is a run of keys [start, start + count) with
// children [start, start + count], and the key after a group moves up
// (appended to `up`). size_of(c) is key c's cell size, key_of(c) the key.
struct InteriorGroup {
  std::size_t start;
  std::size_t count = 0;
  std::size_t bytes = kHeader;
};
template <class SizeOf, class KeyOf>
std::vector<InteriorGroup> interior_groups(std::size_t total, std::uint64_t cap, SizeOf size_of, KeyOf key_of,
                                           std::vector<std::int64_t>& up) {
  std::vector<InteriorGroup> groups{InteriorGroup{0}};
  for (std::size_t c = 0; c < total; ++c) {
    InteriorGroup& g = groups.back();
    const std::size_t kb = 2 + size_of(c);
    if (g.count != 0 && (g.bytes + kb > format::kUsableSize || g.count >= cap)) {
      up.push_back(key_of(c));
      groups.push_back(InteriorGroup{c + 1});
      continue;
    }
    ++g.count;
    g.bytes += kb;
  }
  // A greedy pass can close a group right before the last key, leaving the
  // final group with no key and one child. Such a node has no separator to
  // give or take, so rebalancing below it stalls; when the cap allows a
  // group of two keys, rotate one key over from the previous group instead:
  // the key that moved up comes down into the last group, and the previous
  // group's last key moves up.
  if (groups.size() > 1 && groups.back().count == 0) {
    InteriorGroup& prev = groups[groups.size() - 2];
    InteriorGroup& last = groups.back();
    if (prev.count >= 2) {
      --prev.count;
      up.back() = key_of(prev.start + prev.count);
      last.start = prev.start + prev.count + 1;
      ++last.count;
    }
  }
  return groups;
}

// The greedy split of that same node (interior_with_run's) over pages of at
// most `cap` keys: each group's image, byte for byte write_interior_node of
// its keys and children, and the keys that move up between the groups. The
// cells move as runs; only the run's cells and the moving keys are encoded.
struct InteriorSplit {
  std::vector<PageRef> images;
  std::vector<std::int64_t> up;
};
InteriorSplit interior_split_with_run(ByteView page, std::size_t i, std::span<const std::int64_t> seps,
                                      std::span<const std::uint32_t> kids, std::uint64_t cap);
// write_interior_node of the node on `page` (a page read_interior_node
// found as written) without key j and child j + 1, built by moving the
// stored cells below key j up instead of encoding them all.
PageRef interior_without(ByteView page, std::size_t j);
// write_interior_node of the node on `page` (a page read_interior_node
// found as written) with its cells i..i+removed-1 (cell k: child k, key k)
// replaced by the cells (kids[k], seps[k]) and `rightmost` as its rightmost
// child: the cells before keep their place, the ones after move as a run.
PageRef interior_splice(ByteView page, std::size_t i, std::size_t removed, std::span<const std::int64_t> seps,
                        std::span<const std::uint32_t> kids, std::uint32_t rightmost);
// On an interior image laid out as written, the key of the cell at `at`
// replaced by `key`, whose cell has the same size: the image then is what
// building the node with that key gives.
void interior_key_in_place(PageBuf& image, std::size_t at, std::int64_t key) noexcept;
std::size_t interior_used_bytes(std::span<const std::int64_t> keys);
// The size of an interior cell holding `key`, and what the key adds to its
// node's used bytes (the cell and its pointer).
std::size_t interior_cell_size(std::int64_t key);
inline std::size_t interior_key_bytes(std::int64_t key) { return 2 + interior_cell_size(key); }
// interior_used_bytes of the node on an image laid out as written (an
// interior builder's own), read from its header alone.
std::size_t written_interior_used(ByteView page);
bool interior_fits(std::span<const std::int64_t> keys);

// Big-endian helpers shared by the tree modules.
inline std::uint32_t get_u32(ByteView b, std::size_t off) {
  return (std::uint32_t(b[off]) << 24) | (std::uint32_t(b[off + 1]) << 16) | (std::uint32_t(b[off + 2]) << 8) |
         std::uint32_t(b[off + 3]);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

}  // namespace oxa::store::btree::page
