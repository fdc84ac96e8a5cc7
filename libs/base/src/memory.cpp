/*
 * Backs BigBufferAllocator: requests under 4 MiB get 64-byte alignment, larger ones huge-page
 * alignment.
 */
#include <sys/mman.h>

#include "oxa/base/memory.hpp"

namespace oxa::base {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kHugeMin = 2 * kHugePage;
constexpr std::size_t kSmallAlign = 64;

}  // namespace

void* allocate_big(std::size_t bytes) {
  if (bytes < kHugeMin) return ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{kSmallAlign});
  // A 5 MiB request starts on a 2 MiB boundary and has its first 4 MiB advised; the partial last
  // page is left out.
  void* p = ::operator new(bytes, std::align_val_t{kHugePage});
  (void)::madvise(p, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);  // only a hint
  return p;
}

void free_big(void* p, std::size_t bytes) noexcept {
  ::operator delete(p, std::align_val_t{bytes < kHugeMin ? kSmallAlign : kHugePage});
}

}  // namespace oxa::base
