// Blocks for page images: the image's block size comes from the page slab
// (page_slab.hpp says how it is laid out, locked and shared across fork);
// any other size, and every block under AddressSanitizer, from operator new.
#include "oxa/store/page_ref.hpp"

#include <new>

#include "page_slab.hpp"

namespace oxa::store::detail {

void* page_block_get(std::size_t bytes, std::size_t align) {
  if (PageSlab::fits(bytes, align)) return PageSlab::get();
  return ::operator new(bytes, std::align_val_t(align));
}

void page_block_put(void* block, std::size_t bytes, std::size_t align) noexcept {
  if (PageSlab::fits(bytes, align)) return PageSlab::put(block);
  ::operator delete(block, std::align_val_t(align));
}

}  // namespace oxa::store::detail
