#include "btree/split.hpp"

#include <algorithm>

#include "btree/node_memo.hpp"
#include "btree/overflow.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/error.hpp"
#include "freelist.hpp"

namespace oxa::store::btree::split {

using error::StoreError;
using page::kMaxInline;

void write_leaf_group(PageIo& pager, std::uint32_t page_no, std::span<const Pair> entries, std::uint32_t next_leaf) {
  // All cells encoded into one buffer, then packed from views into it.
  Bytes buf;
  std::size_t total = 0;
  for (const auto& [k, v] : entries) total += 18 + std::min<std::size_t>(v.size(), kMaxInline);
  buf.reserve(total);
  std::vector<std::size_t> starts;
  starts.reserve(entries.size() + 1);
  for (const auto& [k, v] : entries) {
    starts.push_back(buf.size());
    codec::encode_varint_into(static_cast<std::uint64_t>(k), buf);
    codec::encode_varint_into(v.size(), buf);
    if (v.size() <= kMaxInline) {
      buf.insert(buf.end(), v.begin(), v.end());
    } else {
      std::uint8_t b[4];
      page::put_u32(b, overflow::write_overflow_chain(pager, v));
      buf.insert(buf.end(), b, b + 4);
    }
  }
  starts.push_back(buf.size());
  std::vector<ByteView> cells;
  cells.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) cells.emplace_back(buf.data() + starts[i], starts[i + 1] - starts[i]);
  pager.write_page(page_no, page::write_leaf_from_raw(std::span<const ByteView>(cells), next_leaf));
}

namespace {

// The last step of a split of page `leaf` (a leaf or an interior node): the
// new pages and their separators go into the parent, or, for the root, the
// root becomes their interior node.
void hand_to_parent(PageIo& pager, Path path, std::uint32_t leaf, const std::vector<std::uint32_t>& pages,
                    const std::vector<std::int64_t>& separators) {
  if (path.empty()) {
    root_from_children(pager, pages, separators);
    return;
  }
  const auto [parent, at] = path.back();
  path.pop_back();
  insert_run_into_interior(pager, std::move(path), parent, leaf,
                           std::vector<std::uint32_t>(pages.begin() + 1, pages.end()), separators, at);
}

}  // namespace

// The images of an interior node split into groups: the first keeps the
// node's page, the others go to new pages, and the keys between them go to
// the parent (or, for the root, to the interior node above them).
void place_groups(PageIo& pager, Path path, std::uint32_t page_no, std::vector<PageRef> images,
                  const std::vector<std::int64_t>& up) {
  if (images.size() == 1) {
    pager.write_page(page_no, std::move(images[0]));
    return;
  }
  std::vector<std::uint32_t> pages{page_no};
  for (std::size_t g = 1; g < images.size(); ++g) pages.push_back(freelist::alloc_page(pager));
  for (std::size_t g = 0; g < images.size(); ++g) pager.write_page(pages[g], std::move(images[g]));
  hand_to_parent(pager, std::move(path), page_no, pages, up);
}

namespace {

// Greedy packing in key order: group boundaries as [start, end) indexes
// (the last entry is the end of the last group).
template <class SizeAt>
std::vector<std::size_t> greedy_groups(std::size_t n, SizeAt size_at) {
  for (std::size_t i = 0; i < n; ++i)
    if (size_at(i) > format::kUsableSize - page::kHeader - 2)
      throw StoreError::integrity("leaf split: a single cell exceeds one page");
  // The cap cannot change in the middle of one split.
  const std::uint64_t cap = cursor::leaf_max_cells();
  std::vector<std::size_t> starts{0};
  std::size_t count = 1, bytes = size_at(0);
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t s = size_at(i);
    bool joins = page::kHeader + 2 * (count + 1) + bytes + s <= format::kUsableSize;
    if (joins) joins = count < cap;
    if (joins) {
      ++count;
      bytes += s;
    } else {
      starts.push_back(i);
      count = 1;
      bytes = s;
    }
  }
  starts.push_back(n);
  return starts;
}

// The split of a leaf whose cells, old and new, are all inline: the stored
// cells are moved as they are, without decoding their values. Produces the
// same pages, in the same order, as the general path below.
void leaf_split_inline(PageIo& pager, Path path, std::uint32_t leaf, std::vector<ByteView> cells, std::vector<std::int64_t> keys, std::int64_t key,
                       ByteView value) {
  const Bytes fresh = page::encode_inline_cell(key, value);
  const auto at = std::upper_bound(keys.begin(), keys.end(), key);
  const auto pos = at - keys.begin();
  keys.insert(at, key);
  cells.insert(cells.begin() + pos, ByteView(fresh));

  const std::vector<std::size_t> starts = greedy_groups(cells.size(), [&](std::size_t i) { return cells[i].size(); });
  const std::size_t groups = starts.size() - 1;
  const std::uint32_t old_next = page::get_sibling(pager.read_page(leaf));
  auto group = [&](std::size_t g) {
    return std::span<const ByteView>(cells.data() + starts[g], starts[g + 1] - starts[g]);
  };
  // The stored cells and the fresh one are all in their shortest form.
  if (groups == 1) {
    pager.write_page(leaf, page::write_leaf_from_stored(group(0), old_next));
    return;
  }
  std::vector<std::uint32_t> pages{leaf};
  for (std::size_t g = 1; g < groups; ++g) pages.push_back(freelist::alloc_page(pager));
  // Each group is written with its final sibling link at once; the general
  // path links them in a second pass, whose page reads are kept here.
  for (std::size_t g = 0; g < groups; ++g)
    pager.write_page(pages[g], page::write_leaf_from_stored(group(g), g + 1 < groups ? pages[g + 1] : old_next));
  for (std::size_t g = 0; g < groups; ++g) (void)pager.read_page(pages[g]);
  std::vector<std::int64_t> separators;
  for (std::size_t g = 1; g < groups; ++g) separators.push_back(keys[starts[g]]);
  hand_to_parent(pager, std::move(path), leaf, pages, separators);
}

}  // namespace

void leaf_split_and_insert(PageIo& pager, Path path, std::uint32_t leaf, std::int64_t key, ByteView value) {
  std::vector<Pair> entries;
  {
    const PageRef pg = pager.read_page(leaf);
    const std::size_t n = page::cell_count(pg);
    if (value.size() <= kMaxInline) {
      // Kept as views into the page when every cell is inline and stored
      // exactly as the encoder would write it again; any other leaf is
      // decoded below, which also reports a damaged cell.
      std::vector<ByteView> cells;
      std::vector<std::int64_t> keys;
      cells.reserve(n + 1);
      keys.reserve(n + 1);
      const bool as_stored = page::cells_as_stored(pg, cells, keys);
      if (as_stored) {
        leaf_split_inline(pager, std::move(path), leaf, std::move(cells), std::move(keys), key, value);
        return;
      }
    }
    entries.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) entries.push_back(cursor::read_full_cell(pager, pg, i));
    for (std::size_t i = 0; i < n; ++i) {
      page::RawLeafCell c = page::read_leaf_cell_raw(pg, i, kMaxInline);
      if (c.spilled) overflow::free_overflow_chain(pager, page::read_spilled_pointer(pg, c.payload_offset));
    }
  }
  auto at = std::upper_bound(entries.begin(), entries.end(), key,
                             [](std::int64_t k, const Pair& e) { return k < e.first; });
  entries.insert(at, Pair{key, Bytes(value.begin(), value.end())});

  const std::vector<std::size_t> starts = greedy_groups(entries.size(), [&](std::size_t i) {
    return page::on_page_cell_size(entries[i].first, entries[i].second.size(), kMaxInline);
  });
  const std::size_t groups = starts.size() - 1;
  const std::uint32_t old_next = page::get_sibling(pager.read_page(leaf));
  auto group = [&](std::size_t g) {
    return std::span<const Pair>(entries.data() + starts[g], starts[g + 1] - starts[g]);
  };
  if (groups == 1) {
    write_leaf_group(pager, leaf, group(0), old_next);
    return;
  }
  std::vector<std::uint32_t> pages{leaf};
  for (std::size_t g = 1; g < groups; ++g) pages.push_back(freelist::alloc_page(pager));
  for (std::size_t g = 0; g < groups; ++g) write_leaf_group(pager, pages[g], group(g), 0);
  for (std::size_t g = 0; g < groups; ++g)
    cursor::write_sibling(pager, pages[g], g + 1 < groups ? pages[g + 1] : old_next);
  std::vector<std::int64_t> separators;
  for (std::size_t g = 1; g < groups; ++g) separators.push_back(entries[starts[g]].first);
  hand_to_parent(pager, std::move(path), leaf, pages, separators);
}

void insert_run_into_interior(PageIo& pager, Path path, std::uint32_t parent, std::uint32_t old_child,
                              const std::vector<std::uint32_t>& new_children,
                              const std::vector<std::int64_t>& separators, std::size_t at) {
  const PageRef pg = pager.read_page(parent);
  if (pg.interior_as_written() && !separators.empty() && separators.size() == new_children.size() &&
      page::is_interior(pg)) {
    // A parent one of the interior builders made takes the run from its
    // bytes: the old child found in place, the fit judged from the header,
    // and a parent that overflows split by moving its cells as runs.
    const std::size_t n = page::cell_count(pg);
    auto child = [&](std::size_t k) {
      return k < n ? page::get_u32(pg, (std::size_t{pg[page::kHeader + 2 * k]} << 8) | pg[page::kHeader + 2 * k + 1])
                   : page::get_u32(pg, 8);
    };
    // Where the descent found the old child, unless the node says otherwise.
    const bool found_at = at <= n && child(at) == old_child;
    std::size_t i = found_at ? at : 0;
    if (!found_at)
      while (i <= n && child(i) != old_child) ++i;
    if (i <= n) {
      std::size_t used = page::written_interior_used(pg);
      for (std::int64_t k : separators) used += page::interior_key_bytes(k);
      // The cap cannot change in the middle of one split.
      const std::uint64_t cap = cursor::leaf_max_cells();
      if (n + separators.size() <= cap && used <= format::kUsableSize) {
        pager.write_page(parent, page::interior_with_run(pg, i, separators, new_children));
        return;
      }
      page::InteriorSplit groups = page::interior_split_with_run(pg, i, separators, new_children, cap);
      place_groups(pager, std::move(path), parent, std::move(groups.images), groups.up);
      return;
    }
  }
  bool as_written = false;
  page::InteriorNode node = memo::interior(pg, &as_written);
  auto it = std::find(node.children.begin(), node.children.end(), old_child);
  if (it == node.children.end()) throw StoreError::integrity("split: old child not found in parent");
  const std::size_t i = std::size_t(it - node.children.begin());
  node.keys.insert(node.keys.begin() + static_cast<std::ptrdiff_t>(i), separators.begin(), separators.end());
  node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(i) + 1, new_children.begin(),
                       new_children.end());
  // A parent as the writer lays it out holds exactly its cells: the fit
  // follows from its header and the run, without a walk over every key.
  bool fits;
  if (as_written) {
    std::size_t used = page::written_interior_used(pg);
    for (std::int64_t k : separators) used += page::interior_key_bytes(k);
    fits = used <= format::kUsableSize;
  } else {
    fits = page::interior_fits(node.keys);
  }
  if (fits && node.keys.size() <= cursor::leaf_max_cells()) {
    // A parent laid out as the writer lays it out keeps its cells' bytes:
    // only the run is encoded.
    if (as_written && !separators.empty() && separators.size() == new_children.size()) {
      PageRef img = page::interior_with_run(pg, i, separators, new_children);
      memo::remember(img, node.keys, node.children);
      pager.write_page(parent, std::move(img));
    } else
      pager.write_page(parent, memo::write_interior(node.keys, node.children));
    return;
  }
  interior_split_and_insert(pager, std::move(path), parent, std::move(node.keys), std::move(node.children));
}

void interior_split_and_insert(PageIo& pager, Path path, std::uint32_t page_no, std::vector<std::int64_t> keys,
                               std::vector<std::uint32_t> children) {
  // Each group is written from views of the lists rather than copies.
  std::vector<std::int64_t> up;
  const std::vector<page::InteriorGroup> groups = page::interior_groups(
      keys.size(), cursor::leaf_max_cells(),
      [&](std::size_t j) { return page::interior_cell_size(keys[j]); },
      [&](std::size_t j) { return keys[j]; }, up);
  auto keys_of = [&](const page::InteriorGroup& g) {
    return std::span<const std::int64_t>(keys.data() + g.start, g.count);
  };
  auto children_of = [&](const page::InteriorGroup& g) {
    return std::span<const std::uint32_t>(children.data() + g.start, g.count + 1);
  };
  std::vector<PageRef> images;
  images.reserve(groups.size());
  for (const page::InteriorGroup& g : groups) images.push_back(memo::write_interior(keys_of(g), children_of(g)));
  place_groups(pager, std::move(path), page_no, std::move(images), up);
}

void root_from_children(PageIo& pager, const std::vector<std::uint32_t>& children,
                        const std::vector<std::int64_t>& separators) {
  const std::uint32_t root = children[0];
  const std::uint32_t moved = freelist::alloc_page(pager);
  pager.write_page(moved, pager.read_page(root));
  std::vector<std::uint32_t> kids(children);
  kids[0] = moved;
  pager.write_page(root, memo::write_interior(separators, kids));
}

}  // namespace oxa::store::btree::split
