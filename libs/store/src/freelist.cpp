#include "freelist.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "oxa/store/btree/page.hpp"
#include "oxa/store/error.hpp"

namespace oxa::store::freelist {

using btree::page::get_u32;
using btree::page::put_u32;
using error::StoreError;

TrunkPage TrunkPage::decode(ByteView page) {
  const std::size_t capacity = (std::min(page.size(), format::kUsableSize) - 8) / 4;
  TrunkPage t;
  t.next = get_u32(page, 0);
  const std::uint32_t count = get_u32(page, 4);
  if (count > capacity)
    throw StoreError::freelist_corruption("trunk leaf_count " + std::to_string(count) + " exceeds capacity " +
                                          std::to_string(capacity));
  t.leaves.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) t.leaves.push_back(get_u32(page, 8 + 4 * i));
  return t;
}

PageRef TrunkPage::encode(const TrunkPage& trunk, std::size_t page_size) {
  if (page_size != format::kPageSize)
    throw StoreError::integrity("trunk page: page size " + std::to_string(page_size) + " != " +
                                std::to_string(format::kPageSize));
  PageBuilder out = PageBuilder::zeroed();
  put_u32(out.data(), trunk.next);
  put_u32(out.data() + 4, static_cast<std::uint32_t>(trunk.leaves.size()));
  for (std::size_t i = 0; i < trunk.leaves.size(); ++i) put_u32(out.data() + 8 + 4 * i, trunk.leaves[i]);
  return std::move(out).freeze();
}

namespace {

// TrunkPage::encode of the trunk on `page` (decoded by TrunkPage::decode,
// with its checks) keeping its first `keep` leaves and then `added` when not
// zero: the kept entries are copied as stored instead of decoded one by one.
PageRef trunk_edited(ByteView page, std::uint32_t keep, std::uint32_t added) {
  const std::size_t capacity = (std::min(page.size(), format::kUsableSize) - 8) / 4;
  const std::uint32_t count = get_u32(page, 4);
  if (count > capacity)
    throw StoreError::freelist_corruption("trunk leaf_count " + std::to_string(count) + " exceeds capacity " +
                                          std::to_string(capacity));
  const std::uint32_t n = keep + (added != 0 ? 1 : 0);
  PageBuilder out = PageBuilder::uninitialized();
  const std::size_t kept_end = 8 + 4 * std::size_t(keep);
  std::memcpy(out.data(), page.data(), kept_end);
  put_u32(out.data() + 4, n);
  std::size_t end = kept_end;
  if (added != 0) {
    put_u32(out.data() + end, added);
    end += 4;
  }
  std::memset(out.data() + end, 0, format::kPageSize - end);
  return std::move(out).freeze();
}

// The free count after one page leaves or joins the list; a damaged count
// never wraps.
std::uint32_t lowered(std::uint32_t n) { return n == 0 ? 0 : n - 1; }
std::uint32_t raised(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

// A trunk pointer is followed only inside the file; a damaged header or
// trunk must not send allocation to page 1 or past the end.
void check_trunk(std::uint32_t trunk, std::uint32_t db_size) {
  if (trunk == 1) throw StoreError::freelist_corruption("trunk page 1 is the header page");
  if (trunk > db_size)
    throw StoreError::freelist_corruption("trunk page " + std::to_string(trunk) +
                                          " exceeds db_size=" + std::to_string(db_size));
}

[[noreturn]] void throw_double_free(std::uint32_t p) {
  throw StoreError::freelist_corruption("double free: page " + std::to_string(p));
}

// A page freed twice would be handed out twice and end up in two trees, so
// every trunk of the chain is searched, not only the first, and `p` is
// refused wherever it is met. When `map` is given it is filled with every
// page the walk meets and sealed, unless a leaf names a page outside the
// file (a damaged list the map cannot describe: left invalid, so every free
// walks again). The leaves are compared in their stored big-endian form to
// keep the walk cheap; the walk stops after as many trunks as the file has
// pages, so a cycle cannot hang it.
void walk_refusing(PageIo& pager, std::uint32_t first, std::uint32_t count, std::uint32_t p, std::uint32_t db_size,
                   FreePageMap* map) {
  const std::uint32_t needle = __builtin_bswap32(p);
  bool describable = map != nullptr;
  if (map) map->clear();
  std::uint32_t trunk = first;
  for (std::uint32_t steps = 0; trunk != 0; ++steps) {
    if (steps >= db_size) throw StoreError::freelist_corruption("chain cycle: page " + std::to_string(trunk));
    check_trunk(trunk, db_size);
    if (trunk == p) throw_double_free(p);
    // Uncounted: the walk is bookkeeping, and the read counters users see
    // track the tree operations themselves.
    const PageRef page = pager.read_page_scan(trunk);
    const std::uint32_t n = get_u32(page, 4);
    if (n > kTrunkCapacity)
      throw StoreError::freelist_corruption("trunk leaf_count " + std::to_string(n) + " exceeds capacity " +
                                            std::to_string(kTrunkCapacity));
    const std::uint8_t* leaves = page.data() + 8;
    bool found = false;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t v;
      std::memcpy(&v, leaves + 4 * i, 4);
      found |= v == needle;
    }
    if (found) throw_double_free(p);
    if (describable) {
      map->insert(trunk);
      for (std::uint32_t i = 0; i < n && describable; ++i) {
        const std::uint32_t leaf = get_u32(page, 8 + 4 * i);
        if (leaf <= 1 || leaf > db_size) describable = false;
        else map->insert(leaf);
      }
    }
    trunk = get_u32(page, 0);
  }
  if (describable) map->seal(first, count);
}

// Refuses `p` when the list already holds it: by the map when it describes
// the list, else by one walk that also rebuilds the map.
void refuse_double_free(PageIo& pager, FreePageMap* map, std::uint32_t first, std::uint32_t count, std::uint32_t p,
                        std::uint32_t db_size) {
  if (map && map->valid_for(first, count)) {
    if (map->contains(p)) throw_double_free(p);
    return;
  }
  walk_refusing(pager, first, count, p, db_size, map);
}

}  // namespace

std::uint32_t alloc_page(PageIo& pager) {
  const std::uint32_t first = pager.read_header_u32(format::kHeaderFreelistTrunkOffset);
  if (first == 0) return pager.extend_file();
  const std::uint32_t db_size = pager.read_header_u32(format::kHeaderPageCountOffset);
  check_trunk(first, db_size);
  const std::uint32_t count = pager.read_header_u32(format::kHeaderFreeCountOffset);
  FreePageMap* map = pager.free_page_map();
  const bool tracked = map && map->valid_for(first, count);
  if (map) map->invalidate();  // sealed again only once every change is made
  const PageRef trunk = pager.read_page(first);
  const std::uint32_t n = get_u32(trunk, 4);
  std::uint32_t p;
  std::uint32_t next_first = first;
  if (n != 0 && n <= kTrunkCapacity) {
    p = get_u32(trunk, 8 + 4 * std::size_t(n - 1));
    if (p <= 1 || p > db_size)
      throw StoreError::freelist_corruption("leaf page " + std::to_string(p) + " exceeds db_size=" +
                                            std::to_string(db_size));
    pager.write_page(first, trunk_edited(trunk, n - 1, 0));
  } else {
    const TrunkPage t = TrunkPage::decode(trunk);  // refuses a count past the capacity
    p = first;
    next_first = t.next;
    pager.update_header_u32(format::kHeaderFreelistTrunkOffset, next_first);
  }
  pager.update_header_u32(format::kHeaderFreeCountOffset, lowered(count));
  if (tracked) {
    map->erase(p);
    map->seal(next_first, lowered(count));
  }
  return p;
}

void free_page(PageIo& pager, std::uint32_t p) {
  const std::uint32_t db_size = pager.read_header_u32(format::kHeaderPageCountOffset);
  if (p <= 1 || p > db_size)
    throw StoreError::integrity("free_page: page " + std::to_string(p) + " outside 2.." + std::to_string(db_size));
  const std::uint32_t first = pager.read_header_u32(format::kHeaderFreelistTrunkOffset);
  const std::uint32_t count = pager.read_header_u32(format::kHeaderFreeCountOffset);
  FreePageMap* map = pager.free_page_map();
  TrunkPage fresh;
  if (first == 0) {
    // An empty list: `p` becomes its only page.
    if (map) map->clear();
    pager.write_page(p, TrunkPage::encode(fresh, format::kPageSize));
    pager.update_header_u32(format::kHeaderFreelistTrunkOffset, p);
    pager.update_header_u32(format::kHeaderFreeCountOffset, raised(count));
    if (map) {
      map->insert(p);
      map->seal(p, raised(count));
    }
    return;
  }
  check_trunk(first, db_size);
  refuse_double_free(pager, map, first, count, p, db_size);
  const bool tracked = map && map->valid_for(first, count);
  if (map) map->invalidate();  // sealed again only once every change is made
  const PageRef trunk = pager.read_page(first);
  const std::uint32_t n = get_u32(trunk, 4);
  if (n > kTrunkCapacity) (void)TrunkPage::decode(trunk);  // throws the capacity error
  std::uint32_t next_first = first;
  if (n < kTrunkCapacity) {
    pager.write_page(first, trunk_edited(trunk, n, p));
  } else {
    fresh.next = first;
    next_first = p;
    pager.write_page(p, TrunkPage::encode(fresh, format::kPageSize));
    pager.update_header_u32(format::kHeaderFreelistTrunkOffset, p);
  }
  pager.update_header_u32(format::kHeaderFreeCountOffset, raised(count));
  if (tracked) {
    map->insert(p);
    map->seal(next_first, raised(count));
  }
}

namespace {

// Every page of the list headed by `first` (trunks and leaves) into `into`,
// by one walk with walk_refusing's checks, sealed for (first, count); false
// (and `into` left invalid) when a leaf names a page outside the file.
bool collect_list(PageIo& pager, std::uint32_t first, std::uint32_t count, std::uint32_t db_size,
                  FreePageMap& into) {
  into.clear();
  std::uint32_t trunk = first;
  for (std::uint32_t steps = 0; trunk != 0; ++steps) {
    if (steps >= db_size) throw StoreError::freelist_corruption("chain cycle: page " + std::to_string(trunk));
    check_trunk(trunk, db_size);
    const PageRef page = pager.read_page_scan(trunk);
    const std::uint32_t n = get_u32(page, 4);
    if (n > kTrunkCapacity)
      throw StoreError::freelist_corruption("trunk leaf_count " + std::to_string(n) + " exceeds capacity " +
                                            std::to_string(kTrunkCapacity));
    into.insert(trunk);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t leaf = get_u32(page, 8 + 4 * i);
      if (leaf <= 1 || leaf > db_size) return false;
      into.insert(leaf);
    }
    trunk = get_u32(page, 0);
  }
  into.seal(first, count);
  return true;
}

}  // namespace

void free_pages(PageIo& pager, std::span<const std::uint32_t> pages) {
  if (pages.empty()) return;
  const std::uint32_t db_size = pager.read_header_u32(format::kHeaderPageCountOffset);
  for (const std::uint32_t p : pages)
    if (p <= 1 || p > db_size)
      throw StoreError::integrity("free_page: page " + std::to_string(p) + " outside 2.." + std::to_string(db_size));
  const std::uint32_t first = pager.read_header_u32(format::kHeaderFreelistTrunkOffset);
  const std::uint32_t count = pager.read_header_u32(format::kHeaderFreeCountOffset);
  FreePageMap* map = pager.free_page_map();
  // What the list holds: the store's map when it describes the list, else
  // one walk of the list (into the store's map, which it then describes).
  FreePageMap own;
  FreePageMap* listed = map != nullptr ? map : &own;
  if (first == 0) {
    listed->clear();
    listed->seal(0, count);
  } else if (!listed->valid_for(first, count)) {
    check_trunk(first, db_size);
    if (!collect_list(pager, first, count, db_size, *listed)) {
      // A list no map describes: each free walks it, as free_page does.
      for (const std::uint32_t p : pages) free_page(pager, p);
      return;
    }
  }
  for (const std::uint32_t p : pages)
    if (listed->contains(p)) throw_double_free(p);
  {
    std::vector<std::uint32_t> sorted(pages.begin(), pages.end());
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) throw_double_free(*twice);
  }
  const bool tracked = map != nullptr;
  if (map) map->invalidate();  // sealed again only once every change is made
  // The head trunk takes pages as leaves until it is full; the next page
  // then becomes the head, a trunk pointing at the old one.
  std::size_t k = 0;
  std::uint32_t head = first;
  TrunkPage t;
  if (head == 0) {
    head = pages[k++];
  } else {
    t = TrunkPage::decode(pager.read_page(head));  // refuses a count past the capacity
  }
  while (k < pages.size()) {
    if (t.leaves.size() < kTrunkCapacity) {
      t.leaves.push_back(pages[k++]);
      continue;
    }
    pager.write_page(head, TrunkPage::encode(t, format::kPageSize));
    t = TrunkPage{head, {}};
    head = pages[k++];
  }
  pager.write_page(head, TrunkPage::encode(t, format::kPageSize));
  if (head != first) pager.update_header_u32(format::kHeaderFreelistTrunkOffset, head);
  const std::uint32_t now = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(count) + pages.size(), UINT32_MAX));
  pager.update_header_u32(format::kHeaderFreeCountOffset, now);
  if (tracked) {
    for (const std::uint32_t p : pages) map->insert(p);
    map->seal(head, now);
  }
}

std::unordered_set<std::uint32_t> freelist_pages(PageIo& pager) {
  const std::uint32_t db_size = pager.read_header_u32(format::kHeaderPageCountOffset);
  std::uint32_t trunk = pager.read_header_u32(format::kHeaderFreelistTrunkOffset);
  std::unordered_set<std::uint32_t> seen, result;
  while (trunk != 0) {
    if (seen.count(trunk)) throw StoreError::freelist_corruption("chain cycle: page " + std::to_string(trunk));
    if (trunk > db_size)
      throw StoreError::freelist_corruption("trunk page " + std::to_string(trunk) + " exceeds db_size=" +
                                            std::to_string(db_size));
    seen.insert(trunk);
    result.insert(trunk);
    TrunkPage t = TrunkPage::decode(pager.read_page(trunk));
    for (std::uint32_t leaf : t.leaves) {
      if (!seen.insert(leaf).second)
        throw StoreError::freelist_corruption("chain cycle: leaf page " + std::to_string(leaf) + " repeated");
      result.insert(leaf);
    }
    trunk = t.next;
  }
  return result;
}

}  // namespace oxa::store::freelist
