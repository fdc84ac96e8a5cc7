// The page calls the B-tree layer makes on the pager. The trees, the overflow
// chains and the freelist reach the database file only through this
// interface, so the same code runs over the file pager, over an in-memory
// page store in tests, and under the facade's statement savepoint (which
// records the pre-operation image of each page an operation writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "oxa/store/format.hpp"
#include "oxa/store/free_page_map.hpp"
#include "oxa/store/page_ref.hpp"

namespace oxa::store::btree {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using oxa::store::FreePageMap;
using oxa::store::PageBuilder;
using oxa::store::PageRef;

class PageIo {
 public:
  virtual ~PageIo() = default;

  // Cached read of a whole page; counts one page read. Page 0 and pages past
  // the header's page count fail with PageOutOfBounds. The image is shared,
  // never copied, and never changes.
  virtual PageRef read_page(std::uint32_t page_no) = 0;
  // The same page without filling the cache (long scans).
  virtual PageRef read_page_scan(std::uint32_t page_no) = 0;
  // Stores a changed page (the pager stamps the trailer), keeping the image
  // itself rather than a copy.
  virtual void write_page(std::uint32_t page_no, PageRef image) = 0;
  // Stores a copy of `bytes` (a whole page; a shorter image is zero-filled).
  virtual void write_page(std::uint32_t page_no, ByteView bytes) { write_page(page_no, PageRef::copy_of(bytes)); }
  // Applies `edit` to the stored image of `page_no` itself, instead of the
  // caller writing a new one, when `held` is that image and the store and
  // `held` are its only holders (a page already changed in this write
  // transaction and handed to no one else); `held` is then dropped and true
  // returned. Otherwise nothing happens and false comes back. Nothing keeps
  // the image the edit replaces, so only the last change of an operation
  // may be made this way, and `edit` must not throw.
  using InPlaceEdit = void (*)(PageBuf& image, void* context);
  virtual bool edit_in_place(std::uint32_t page_no, PageRef& held, InPlaceEdit edit, void* context) {
    (void)page_no, (void)held, (void)edit, (void)context;
    return false;
  }
  // Whether the page's present image was written earlier in the operation
  // now running, so that whatever undoes a failed operation holds the image
  // from before it: an edit in place of such a page need not be the
  // operation's last change. False when not known.
  virtual bool changed_in_operation(std::uint32_t page_no) {
    (void)page_no;
    return false;
  }
  // Adds one zeroed page after the last one and returns its number.
  virtual std::uint32_t extend_file() = 0;
  virtual std::uint32_t read_header_u32(std::size_t offset) = 0;
  virtual void update_header_u32(std::size_t offset, std::uint32_t value) = 0;

  // Sum of the 16-bit cell counts of a leaf chain, leaves read uncached.
  virtual std::uint64_t count_leaf_cells(std::uint32_t first_leaf, std::size_t count_offset,
                                         std::size_t next_offset) = 0;

  // Cost counters (never change behaviour).
  virtual void note_full_scan() = 0;
  virtual void note_cells_visited(std::uint64_t n) = 0;

  // The store's map of free pages, or null when it keeps none (the freelist
  // then walks the list to refuse a double free). Whoever puts older page
  // images back (rollback, savepoint restore) resets it.
  virtual FreePageMap* free_page_map() { return nullptr; }

  // Write transactions.
  virtual bool in_transaction() = 0;
  virtual void begin_write() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
};

}  // namespace oxa::store::btree
