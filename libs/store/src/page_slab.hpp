// Where page images live. A write transaction keeps every page it changed
// as its own 8 KB image until commit, so a large one holds hundreds of
// megabytes of them, made and dropped at a high rate. From malloc each of
// those is a fresh first touch of small pages (a page fault per 4 KB) plus
// malloc's own bookkeeping; here they come from 2 MB chunks the kernel may
// back with huge pages, carved into slots of the one block size an image
// takes, and chunks that empty out go back to the kernel.
//
// Layout. A chunk is 2 MB, mapped anonymously at a 2 MB boundary and
// advised MADV_HUGEPAGE (where transparent huge pages are off that is
// refused, and the chunk is plain small pages: still correct). Its first
// kChunkHeaderBytes hold the chunk's header (lists, counts, the free list's
// head); after it lie kChunkSlots slots of kSlotBytes, each aligned to
// kSlotAlign. A block's chunk is its address rounded down to 2 MB. The
// header keeps one bit per slot for the free ones: the pool never writes
// into a slot. The lowest free slot is handed out first, so a chunk's tail
// is not touched before it is needed.
//
// Contract. get() returns a slot of kSlotBytes at kSlotAlign (or throws
// std::bad_alloc when the kernel has no memory); put() takes back any slot
// get() returned, from any thread. Requests of another size or alignment are
// not the slab's: fits() tells them apart and the caller uses operator new.
// Under AddressSanitizer the slab is off (enabled() is false) and every
// image goes to operator new, so that a use after the last drop is reported.
//
// Lock. One process-wide mutex guards the chunks, their lists and counts. In
// front of it each thread keeps up to kCacheSlots freed slots and takes or
// gives back slots in batches, so most gets and puts take no lock. A slot
// whose chunk is nearly empty goes straight home (taking the lock and the
// rest of the thread's cache with it) while the pool holds more free slots
// than its reserve: a thread's cache then never keeps a drained chunk mapped.
// A chunk whose slots are all free is unmapped once more than
// kEmptyChunksKept empty chunks are held, so the images of a past
// transaction do not stay resident. A chunk that a few long-held images keep
// from emptying (a memo of interior nodes, the cache of clean pages) has its
// free slots' whole pages given back (MADV_DONTNEED) once it is nearly
// drained while the pool holds more than its reserve; such a chunk is the
// last the pool takes slots from (after partly used and empty chunks, before
// mapping a new one), so it does not churn between faults and discards.
// Nothing is called under the lock that
// could take another lock (only mmap, munmap, madvise).
//
// Threads and lifetime. The pool is never destroyed, so images dropped by
// static destructors still have a home. A thread's cache goes back to the
// pool when the thread ends; slots put or taken after that (by the thread's
// later thread-local destructors) go to the pool directly under the lock.
//
// Fork. The mutex is taken before fork() and released in the parent; the
// child starts with a fresh, unlocked mutex and the pool as it was, so it
// can allocate at once. The forking thread's cache stays valid in the child;
// slots sitting in other threads' caches are never seen again there (the
// child cannot reach those threads), which costs memory, not correctness.
// The pool is made when the library loads, so no fork finds it half made.
#pragma once

#include <cstddef>

#include "oxa/base/sanitizer.hpp"
#include "oxa/store/page_ref.hpp"

namespace oxa::store::detail {

// Any thread may call every member at any time, also from thread-local and
// static destructors and in a forked child; the pool outlives every caller.
class PageSlab {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
  static constexpr std::size_t kChunkHeaderBytes = 512;
  // An image's block: the PageBuf after the shared count the standard
  // library places in front of it, which fits in one alignment unit.
  static constexpr std::size_t kSlotAlign = alignof(PageBuf);
  static constexpr std::size_t kSlotBytes = sizeof(PageBuf) + alignof(PageBuf);
  static constexpr std::size_t kChunkSlots = (kChunkBytes - kChunkHeaderBytes) / kSlotBytes;
  static constexpr std::size_t kEmptyChunksKept = 2;
  static constexpr std::size_t kCacheSlots = 32;

  // Whether the slab serves blocks at all (not under AddressSanitizer).
  static constexpr bool enabled() noexcept { return !oxa::base::kAddressSanitizer; }
  // Whether a block of this size and alignment is the slab's to serve.
  static constexpr bool fits(std::size_t bytes, std::size_t align) noexcept {
    return enabled() && align <= kSlotAlign && bytes <= kSlotBytes && bytes > kSlotBytes / 2;
  }

  static void* get();
  static void put(void* slot) noexcept;

  // For tests: chunks now mapped, the slots of them not free in the pool
  // (out to callers, or in a thread's cache), their bytes in memory, and
  // whether `p` lies in one of them.
  static std::size_t mapped_chunks() noexcept;
  static std::size_t slots_out() noexcept;
  static std::size_t resident_bytes() noexcept;
  static bool holds(const void* p) noexcept;
};

}  // namespace oxa::store::detail
