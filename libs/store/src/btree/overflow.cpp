/*
 * Stores a byte value across linked pages, reads it back and frees its pages, all through the
 * caller's PageIo. Writing returns the first page number; the caller keeps it with the value's
 * length, because reading needs both and freeing needs the number. A link of 0 ends a chain. Both
 * walks record the pages they have visited, so a looping link ends in an integrity error instead
 * of an endless walk.
 */
#include "btree/overflow.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "oxa/store/btree/page.hpp"
#include "oxa/store/error.hpp"
#include "freelist.hpp"

namespace oxa::store::btree::overflow {

using error::StoreError;
using page::get_u32;
using page::put_u32;

std::uint32_t write_overflow_chain(PageIo& pager, ByteView value) {
  if (value.empty()) throw StoreError::integrity("overflow: payload must be non-empty");
  // Rounds up: 10000 bytes take two pages, 8184 bytes in the first and 1816 in the second.
  const std::size_t n = (value.size() + kPiece - 1) / kPiece;
  std::vector<std::uint32_t> pages;
  pages.reserve(n);
  // Every page number is taken before the first write, since each page stores its successor's
  // number.
  for (std::size_t i = 0; i < n; ++i) pages.push_back(freelist::alloc_page(pager));
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t off = k * kPiece;
    const std::size_t len = std::min(kPiece, value.size() - off);
    PageBuilder img = PageBuilder::uninitialized();
    put_u32(img.data(), k + 1 < n ? pages[k + 1] : 0);
    std::memcpy(img.data() + 4, value.data() + off, len);
    // The builder starts uninitialized, so everything past the piece is zeroed, up to the end of
    // the page.
    std::memset(img.data() + 4 + len, 0, format::kPageSize - 4 - len);
    pager.write_page(pages[k], std::move(img).freeze());
  }
  return pages[0];
}

Bytes read_overflow_chain(PageIo& pager, std::uint32_t first, std::uint64_t length) {
  const std::uint32_t db_size = pager.read_header_u32(format::kHeaderPageCountOffset);
  // A chain inside this file can never carry more than db_size pages; a
  // damaged length must not make us reserve gigabytes up front.
  const std::uint64_t cap = std::uint64_t(db_size) * kPiece;
  Bytes out;
  out.reserve(static_cast<std::size_t>(std::min(length, cap)));
  std::unordered_set<std::uint32_t> visited;
  std::uint64_t collected = 0;
  std::uint32_t cur = first;
  while (cur != 0) {
    if (!visited.insert(cur).second) throw StoreError::integrity("overflow chain cycle at page " + std::to_string(cur));
    if (cur > db_size) throw StoreError::page_out_of_bounds(cur, db_size);
    const PageRef pg = pager.read_page(cur);
    const std::uint32_t next = get_u32(pg, 0);
    if (next == 0) {
      // collected never exceeds length here, so the subtraction cannot wrap; bytes past the
      // value's end are left out.
      const std::uint64_t take = std::min<std::uint64_t>(length - collected, kPiece);
      out.insert(out.end(), pg.begin() + 4, pg.begin() + 4 + static_cast<std::ptrdiff_t>(take));
      collected += take;
    } else {
      // A page with a successor counts as full, so it must fit whole within the declared length.
      if (collected + kPiece > length)
        throw StoreError::integrity("overflow chain from page " + std::to_string(first) + ": exceeds declared " +
                                    std::to_string(length) + " bytes");
      out.insert(out.end(), pg.begin() + 4, pg.begin() + 4 + kPiece);
      collected += kPiece;
    }
    cur = next;
  }
  if (collected < length)
    throw StoreError::integrity("overflow chain from page " + std::to_string(first) + ": collected " +
                                std::to_string(collected) + " of " + std::to_string(length) + " bytes");
  return out;
}

void free_overflow_chain(PageIo& pager, std::uint32_t first) {
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t cur = first;
  while (cur != 0) {
    if (!visited.insert(cur).second)
      throw StoreError::integrity("overflow chain cycle during free at page " + std::to_string(cur));
    // The link is read before the page goes to the freelist, after which its contents no longer
    // belong to the chain.
    const std::uint32_t next = get_u32(pager.read_page(cur), 0);
    freelist::free_page(pager, cur);
    cur = next;
  }
}

}  // namespace oxa::store::btree::overflow
