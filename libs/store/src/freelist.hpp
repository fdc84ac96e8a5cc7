// Free pages, kept in a chain of trunk pages headed from the header page.
// Each trunk lists up to 2045 further free pages (its leaves); allocation
// hands out the most recently freed page first and grows the file only when
// the list is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "oxa/store/btree/page_io.hpp"

namespace oxa::store::freelist {

using btree::ByteView;
using btree::Bytes;
using btree::PageIo;

inline constexpr std::size_t kTrunkCapacity = (format::kUsableSize - 8) / 4;  // 2045

struct TrunkPage {
  std::uint32_t next = 0;
  std::vector<std::uint32_t> leaves;  // oldest first

  static TrunkPage decode(ByteView page);
  static PageRef encode(const TrunkPage& trunk, std::size_t page_size);
};

std::uint32_t alloc_page(PageIo& pager);
// Refuses page 0, the header page and pages past the page count, so a damaged
// pointer can never put a live page on the list.
void free_page(PageIo& pager, std::uint32_t page_no);
// free_page of each of `pages` in turn, leaving the list and the header as
// those calls would, but writing each trunk page once: for freeing a whole
// tree. A page outside the file, on the list already or given twice is
// refused (with free_page's texts) before anything changes.
void free_pages(PageIo& pager, std::span<const std::uint32_t> pages);
std::unordered_set<std::uint32_t> freelist_pages(PageIo& pager);

}  // namespace oxa::store::freelist
