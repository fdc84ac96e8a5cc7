/*
 * Serves large buffers with an alignment chosen by size alone, which freeing works out again, and
 * formats OS error numbers as text.
 */
#include <sys/mman.h>

#include <cstring>

#include "oxa/base/memory.hpp"
#include "oxa/base/os.hpp"

namespace oxa::base {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kHugeMin = 2 * kHugePage;
constexpr std::size_t kSmallAlign = 64;

}  // namespace

void* allocate_big(std::size_t bytes) {
  if (bytes < kHugeMin) return ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{kSmallAlign});
  void* p = ::operator new(bytes, std::align_val_t{kHugePage});
  (void)::madvise(p, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);  // only a hint
  return p;
}

// `bytes` must be the size passed to allocate_big: no header records the alignment, and aligned
// delete must be given the one that new used.
void free_big(void* p, std::size_t bytes) noexcept {
  ::operator delete(p, std::align_val_t{bytes < kHugeMin ? kSmallAlign : kHugePage});
}

std::string os_error_text(int os_errno) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling `buf`.
  const char* s = ::strerror_r(os_errno, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(os_errno) + ")";
}

}  // namespace oxa::base
