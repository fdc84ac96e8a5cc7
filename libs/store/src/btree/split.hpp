// Growing a tree: a leaf that cannot take a cell is spread greedily over as
// many pages as needed, the separators go to the parent, and an over-full
// interior node splits the same way up to the root. The root keeps its page
// number: when it splits, its content moves to a new page and the root
// becomes the interior node above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "oxa/store/btree/cursor.hpp"

namespace oxa::store::btree::split {

using cursor::Pair;
using cursor::Path;

void leaf_split_and_insert(PageIo& pager, Path path, std::uint32_t leaf, std::int64_t key, ByteView value);
void write_leaf_group(PageIo& pager, std::uint32_t page_no, std::span<const Pair> entries,
                      std::uint32_t next_leaf);
// `at`: where the descent took old_child in the parent (checked before use).
void insert_run_into_interior(PageIo& pager, Path path, std::uint32_t parent, std::uint32_t old_child,
                              const std::vector<std::uint32_t>& new_children,
                              const std::vector<std::int64_t>& separators, std::size_t at = SIZE_MAX);
void interior_split_and_insert(PageIo& pager, Path path, std::uint32_t page_no, std::vector<std::int64_t> keys,
                               std::vector<std::uint32_t> children);
void place_groups(PageIo& pager, Path path, std::uint32_t page_no, std::vector<PageRef> images,
                  const std::vector<std::int64_t>& up);
void root_from_children(PageIo& pager, const std::vector<std::uint32_t>& children,
                        const std::vector<std::int64_t>& separators);

}  // namespace oxa::store::btree::split
