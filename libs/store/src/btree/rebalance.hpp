// Keeping a tree balanced when keys go: removing a leaf cell, refilling an
// underflowing leaf or interior node from a sibling, merging or
// redistributing siblings, and collapsing a root left without keys (the root
// keeps its page number).
//
// Byte mode (cap 9999 or more) judges nodes by their used bytes against half
// a page; count mode (a smaller VESKA_LEAF_MAX_CELLS) adds count rules.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "oxa/store/btree/cursor.hpp"

namespace oxa::store::btree::rebalance {

using cursor::Pair;
using cursor::Path;
using KeyLen = std::pair<std::int64_t, std::uint64_t>;

struct LeafContents {
  std::vector<Pair> cells;
  std::uint32_t next = 0;
};

// `leaf_written`: the leaf's present image was written earlier in the same
// operation (as the removal that made it underflow writes it), so an
// undoing of the operation does not need it and it may be changed in place.
void rebalance_leaf(PageIo& pager, Path path, std::uint32_t leaf, bool leaf_written = false);
bool leaf_cells_underflow(std::span<const KeyLen> cells);
bool borrow_fits_receiver(std::span<const KeyLen> receiver, std::int64_t key, std::uint64_t value_len);
void borrow_from_right_leaf(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t right, std::uint32_t parent,
                            std::size_t i);
void borrow_from_left_leaf(PageIo& pager, Path above, std::uint32_t leaf, std::uint32_t left, std::uint32_t parent,
                           std::size_t i);
void merge_leaves(PageIo& pager, Path above, std::uint32_t left, std::uint32_t right, std::uint32_t parent,
                  std::size_t s);
std::pair<std::vector<Pair>, std::vector<Pair>> byte_midpoint_split(std::span<const Pair> cells);
LeafContents read_all_full(PageIo& pager, std::uint32_t leaf);
void write_leaf_cells(PageIo& pager, std::uint32_t page_no, std::span<const Pair> cells, std::uint32_t next);
void update_parent_separator(PageIo& pager, Path above, std::uint32_t parent, std::size_t j, std::int64_t key);
void remove_from_parent(PageIo& pager, Path above, std::uint32_t parent, std::size_t j, std::size_t c);
void write_interior_or_split(PageIo& pager, Path above, std::uint32_t page_no, std::vector<std::int64_t> keys,
                             std::vector<std::uint32_t> children);

bool interior_underflows_node(std::span<const std::int64_t> keys);
void check_interior_underflow(PageIo& pager, Path path, std::uint32_t node);
void borrow_from_right_interior(PageIo& pager, Path above, std::uint32_t node, std::uint32_t right,
                                std::uint32_t parent, std::size_t i);
void borrow_from_left_interior(PageIo& pager, Path above, std::uint32_t node, std::uint32_t left,
                               std::uint32_t parent, std::size_t i);
void merge_interior_nodes(PageIo& pager, Path above, std::uint32_t left, std::uint32_t right, std::uint32_t parent,
                          std::size_t s);
std::size_t interior_byte_midpoint(std::span<const std::int64_t> keys);
// `current`: the root's image when the caller has just read it (none: read
// here); either way the root is read once per level looked at.
void shrink_root_if_needed(PageIo& pager, std::uint32_t root, PageRef current = PageRef());

// Empties the tree in one pass: every page under the root (interior nodes,
// leaves, overflow pages) goes to the freelist and the root becomes an
// empty leaf, keeping its page number. Returns the number of cells the
// leaves held; an empty root leaf is left unwritten. A page reached twice
// or one the freelist refuses (a damaged tree) stops it before anything
// changes.
std::uint64_t clear_tree(PageIo& pager, std::uint32_t root);

}  // namespace oxa::store::btree::rebalance
