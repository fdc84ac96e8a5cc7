// Keyed operations on one B-tree: descent, lookups, insert/replace, delete
// and scans. A cursor lives for one operation; the structural changes
// (splits, rebalancing) are in split.hpp and rebalance.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "oxa/store/btree/page.hpp"
#include "oxa/store/btree/page_io.hpp"

namespace oxa::store::btree::cursor {

// (interior page, child index taken), root first.
using Path = std::vector<std::pair<std::uint32_t, std::size_t>>;
using Pair = std::pair<std::int64_t, Bytes>;

inline constexpr std::uint64_t kDefaultLeafCap = 9999;

// Largest number of cells on a leaf and keys on an interior page, from
// VESKA_LEAF_MAX_CELLS (an optional '+' then decimal digits; anything else
// means 9999). Read at every use.
std::uint64_t leaf_max_cells();

// The way the last descent through one tree went, level by level: the image
// each interior page had, the child taken and the key range that child
// covers. Images never change, so a page whose current image is the one
// recorded sends a key in that range to the same child, and the search on
// that page can be skipped; the page is still read, so the reads and their
// count stay those of a plain descent. Ascending inserts hit on every level
// but the one a split just changed. Held by the Store, one per recent tree;
// one thread at a time, as the Store.
struct DescentMemo {
  struct Level {
    std::uint32_t page = 0;
    PageRef image;
    std::size_t child_index = 0;
    std::uint32_t child = 0;
    std::optional<std::int64_t> lo;  // keys >= lo ...
    std::optional<std::int64_t> hi;  // ... and < hi take this child
  };
  std::uint32_t root = 0;
  std::vector<Level> levels;
};

// Refers to a page store (and a descent memo, when given) that must outlive
// it; lives for one operation on one thread.
class Cursor {
 public:
  Cursor(PageIo& pager, std::uint32_t root, DescentMemo* memo = nullptr) : pager_(pager), root_(root), memo_(memo) {}

  Path path;

  std::pair<std::uint32_t, std::size_t> move_to(std::int64_t key);
  std::optional<Bytes> get(std::int64_t key);
  std::vector<Pair> get_many(std::span<const std::int64_t> keys);
  std::optional<std::int64_t> max_key();
  bool insert(std::int64_t key, ByteView value);
  // `alone`: the erase is its operation's only change, so its last change
  // may be an edit in place even of a page the operation has not written.
  bool erase(std::int64_t key, bool alone = true);
  std::vector<Pair> full_scan();
  std::vector<Pair> range_scan(std::int64_t lo, std::int64_t hi);
  std::uint32_t leftmost_leaf();
  Bytes payload_of(ByteView page, const page::RawLeafCell& cell);

  bool leaf_has_room_for(ByteView page, std::size_t count, std::size_t replaced, std::int64_t key,
                         std::uint64_t value_len);
  static PageRef rebuild_leaf(PageIo& pager, ByteView page, std::size_t count, bool replace, std::size_t replaced,
                              std::size_t position, std::int64_t key, ByteView value, std::uint32_t next_leaf);
  static Bytes encode_cell(PageIo& pager, std::int64_t key, ByteView value);
  static PageRef rebuild_leaf_excluding(ByteView page, std::size_t count, std::size_t excluded,
                                        std::uint32_t next_leaf);

  std::uint32_t root() const { return root_; }

 private:
  // move_to that also hands back the leaf's image.
  std::pair<std::uint32_t, std::size_t> descend(std::int64_t key, PageRef& leaf_image);
  PageIo& pager_;
  std::uint32_t root_;
  DescentMemo* memo_;
};

void init_root_leaf(PageIo& pager, std::uint32_t page_no);
void write_sibling(PageIo& pager, std::uint32_t page_no, std::uint32_t next_leaf);
Pair read_full_cell(PageIo& pager, ByteView page, std::size_t index);
// The value of a decoded cell: inline bytes or its overflow chain.
Bytes payload_of(PageIo& pager, ByteView page, const page::RawLeafCell& cell);

// One leaf's cells as a run of value replacements leaves them, built into
// an image once, after the last. A replacement is taken only when the old
// and the new value both lie inside the cell and the leaf still fits: then
// Cursor::insert of the same key and value packs the leaf's cells with the
// new one in place (splicing gives the same bytes), so the image after any
// number of them is the one those inserts, one after another, would leave.
// A replacement that frees or writes an overflow chain or splits the leaf
// is refused, for the insert itself to make. Holds the leaf's image; one
// thread.
class LeafRewrite {
 public:
  // The leaf `page`, its cells read with the checks a scan makes on them
  // (a spilled cell's chain is not read).
  void load(PageRef page);
  void clear() noexcept;
  const PageRef& page() const noexcept { return page_; }
  std::size_t count() const noexcept { return cells_.size(); }
  const page::RawLeafCell& cell(std::size_t i) const { return cells_[i].raw; }
  // The stored value of an inline cell, inside page().
  ByteView value(std::size_t i) const;
  // Cell i takes `value` when it can (see above); false changes nothing.
  bool replace(std::size_t i, ByteView value);
  bool changed() const noexcept { return changed_; }
  // The leaf with every replacement taken, its next-leaf pointer kept.
  PageRef image() const;

 private:
  static constexpr std::size_t kStored = SIZE_MAX;
  struct Cell {
    page::RawLeafCell raw;
    std::uint32_t start = 0;    // of the stored cell on the page
    std::uint32_t length = 0;   // of the cell as it now stands
    std::size_t fresh = kStored;  // the replacing cell's offset in fresh_
  };
  PageRef page_;
  std::vector<Cell> cells_;
  Bytes fresh_;
  std::uint64_t used_ = 0;  // the cells' lengths as they now stand
  bool changed_ = false;
  bool foreign_ = false;  // no leaf: every change is left to the insert
};

// Walk guard: a tree or chain inside the file visits each page at most once,
// so more steps than the page count means the pointers loop. Reads the page
// count once, at construction; holds no reference.
class WalkBound {
 public:
  WalkBound(PageIo& pager, const char* what);
  void step(std::uint32_t page_no);

 private:
  std::uint64_t left_;
  const char* what_;
};

}  // namespace oxa::store::btree::cursor
