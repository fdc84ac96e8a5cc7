#include "page_slab.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "oxa/base/os.hpp"

namespace oxa::store::detail {

namespace {

using Slab = PageSlab;

static_assert(Slab::kSlotBytes % Slab::kSlotAlign == 0);
static_assert(Slab::kChunkHeaderBytes % Slab::kSlotAlign == 0);
static_assert(Slab::kChunkSlots >= 64, "a chunk should hold many images");

// Slots a thread takes from the pool at once when its cache runs dry.
constexpr std::size_t kBatch = Slab::kCacheSlots / 2;
// A chunk with no more slots out than this counts as nearly empty.
constexpr std::uint32_t kNearlyEmpty = Slab::kCacheSlots;
// Free slots the pool may hold before nearly-empty chunks are drained first.
constexpr std::size_t kReserveSlots = Slab::kEmptyChunksKept * Slab::kChunkSlots;

// Which list a chunk is on. Swept: partly used, and its free slots' pages
// were given back; slots are taken from it only when no other chunk has any,
// so that a few long-held images do not turn every new image into page
// faults and every drop into a discard.
enum class Where : unsigned char { Full, Partial, Swept, Empty };

constexpr std::size_t kWords = (Slab::kChunkSlots + 63) / 64;

// At the start of each chunk; changed only under the pool's lock. `used` is
// read without it as a hint (see Pool::drains). Free slots are kept as bits
// here, not linked through the slots, so the pool never writes into a slot
// and can hand a free slot's pages back to the kernel.
struct Chunk {
  Chunk* prev = nullptr;  // in the Partial or Empty list
  Chunk* next = nullptr;
  Chunk* all_prev = nullptr;  // every mapped chunk
  Chunk* all_next = nullptr;
  std::uint64_t free[kWords];  // bit i: slot i is free
  std::atomic<std::uint32_t> used{0};  // slots out (in use or in a thread's cache)
  Where where = Where::Empty;

  Chunk() noexcept {
    for (std::size_t w = 0; w < kWords; ++w) {
      const std::size_t bits = std::min<std::size_t>(64, Slab::kChunkSlots - 64 * w);
      free[w] = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    }
  }
  std::uint8_t* slot(std::size_t i) noexcept {
    return reinterpret_cast<std::uint8_t*>(this) + Slab::kChunkHeaderBytes + i * Slab::kSlotBytes;
  }
  std::size_t index_of(const void* p) noexcept {
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - slot(0)) / Slab::kSlotBytes;
  }
  bool is_free(std::size_t i) const noexcept { return (free[i / 64] >> (i % 64)) & 1; }
  // The lowest free slot (the chunk's untouched tail is taken last).
  std::size_t take_lowest() noexcept {
    for (std::size_t w = 0;; ++w) {
      if (free[w] == 0) continue;
      const std::size_t b = static_cast<std::size_t>(__builtin_ctzll(free[w]));
      free[w] &= free[w] - 1;
      return 64 * w + b;
    }
  }
};
static_assert(sizeof(Chunk) <= Slab::kChunkHeaderBytes);
static_assert(Slab::kSlotBytes > 4096, "a page holds parts of two slots at most");

Chunk* chunk_of(const void* p) noexcept {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(p) & ~(Slab::kChunkBytes - 1));
}

// Gives the whole pages inside slots [first, end) of `c` back to the kernel;
// their next touch finds fresh zero pages. Never the header's page: slot 0
// starts inside it.
void discard(Chunk* c, std::size_t first, std::size_t end, std::uintptr_t page) noexcept {
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(c->slot(first)) + page - 1) & ~(page - 1);
  const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(c->slot(end)) & ~(page - 1);
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

// Whether the kernel may back `c` with one huge page. A swept chunk must not:
// the kernel's background thread folds a region that asks for huge pages
// into one whole resident 2 MB page even when a single small page of it is
// present, which would undo every discard. A chunk taken into use again asks
// for huge pages again.
void prefer_huge(Chunk* c, bool yes) noexcept {
  (void)::madvise(c, Slab::kChunkBytes, yes ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

// A doubly linked list of chunks threaded through their headers.
struct List {
  Chunk* head = nullptr;
  std::size_t size = 0;
  void push_front(Chunk* c) noexcept {
    c->prev = nullptr;
    c->next = head;
    if (head) head->prev = c;
    head = c;
    ++size;
  }
  void remove(Chunk* c) noexcept {
    if (c->prev) c->prev->next = c->next;
    else head = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    --size;
  }
};

// Chunks a release left empty beyond the reserve, unmapped after the lock is
// let go. A release hands back at most a thread's cache and one more slot.
struct Unmaps {
  Chunk* chunks[Slab::kCacheSlots + 1];
  std::size_t n = 0;
  ~Unmaps() {
    for (std::size_t i = 0; i < n; ++i) ::munmap(chunks[i], Slab::kChunkBytes);
  }
};

Chunk* map_chunk() noexcept {
  // Twice the size, then trim to the one 2 MB-aligned chunk inside.
  void* raw = ::mmap(nullptr, 2 * Slab::kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto lo = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t at = (lo + Slab::kChunkBytes - 1) & ~(Slab::kChunkBytes - 1);
  if (at > lo) ::munmap(raw, at - lo);
  const std::uintptr_t tail = at + Slab::kChunkBytes;
  if (lo + 2 * Slab::kChunkBytes > tail) ::munmap(reinterpret_cast<void*>(tail), lo + 2 * Slab::kChunkBytes - tail);
  void* p = reinterpret_cast<void*>(at);
  // Refused where transparent huge pages are off: small pages then.
  (void)::madvise(p, Slab::kChunkBytes, MADV_HUGEPAGE);
  return new (p) Chunk();
}

// The process-wide pool. Never destroyed; see page_slab.hpp for the lock.
class Pool {
 public:
  Pool() noexcept {
    ::pthread_atfork(&Pool::before_fork, &Pool::after_fork_parent, &Pool::after_fork_child);
  }

  static Pool& get() noexcept {
    // Placed in static storage and never destroyed: images dropped by
    // static destructors still come back here.
    alignas(Pool) static unsigned char storage[sizeof(Pool)];
    static Pool* pool = new (storage) Pool();
    return *pool;
  }

  // Up to `want` (at least one) slots into `out`; the count taken. Throws
  // std::bad_alloc only when not even one slot could be had.
  std::size_t take(void** out, std::size_t want) {
    std::size_t n = 0;
    {
      Guard g(mu_);
      while (n < want) {
        Chunk* c = partial_.head;
        if (c == nullptr) c = empty_.head;
        if (c == nullptr) c = swept_.head;
        if (c == nullptr || c->where == Where::Empty) {
          if (c != nullptr) {
            empty_.remove(c);
          } else {
            c = map_chunk();
            if (c == nullptr) break;
            link_all(c);
            ++mapped_;
            free_slots_.fetch_add(Slab::kChunkSlots, std::memory_order_relaxed);
          }
          c->where = Where::Partial;
          partial_.push_front(c);
        }
        std::uint32_t used = c->used.load(std::memory_order_relaxed);
        const std::size_t before = n;
        while (n < want && used < Slab::kChunkSlots) {
          out[n++] = c->slot(c->take_lowest());
          ++used;
        }
        c->used.store(used, std::memory_order_relaxed);
        free_slots_.fetch_sub(n - before, std::memory_order_relaxed);
        if (used == Slab::kChunkSlots) {
          if (c->where == Where::Swept) prefer_huge(c, true);
          list_of(c->where).remove(c);
          c->where = Where::Full;
        } else if (c->where == Where::Swept && used > kNearlyEmpty) {
          prefer_huge(c, true);
          swept_.remove(c);
          c->where = Where::Partial;
          partial_.push_front(c);
        }
      }
    }
    if (n == 0) throw std::bad_alloc();
    return n;
  }

  // Takes back `n` slots (and `one`, when not null).
  void give(void* const* slots, std::size_t n, void* one) noexcept {
    Unmaps unmaps;
    Guard g(mu_);
    if (one != nullptr) give_one(one, unmaps);
    for (std::size_t i = 0; i < n; ++i) give_one(slots[i], unmaps);
  }

  // Whether a freed slot should go straight home instead of into a thread's
  // cache: its chunk is nearly drained and the pool already holds more free
  // slots than its reserve, so keeping the slot could keep the chunk mapped.
  // Read without the lock: a stale answer costs a lock or a late unmap.
  bool drains(const void* slot) const noexcept {
    return chunk_of(slot)->used.load(std::memory_order_relaxed) <= kNearlyEmpty &&
           free_slots_.load(std::memory_order_relaxed) > kReserveSlots;
  }

  std::size_t mapped() noexcept {
    Guard g(mu_);
    return mapped_;
  }

  std::size_t out() noexcept {
    Guard g(mu_);
    return mapped_ * Slab::kChunkSlots - free_slots_.load(std::memory_order_relaxed);
  }

  std::size_t resident() noexcept {
    Guard g(mu_);
    std::size_t bytes = 0;
    const std::size_t pages = Slab::kChunkBytes / page_;
    unsigned char vec[Slab::kChunkBytes / 4096];
    if (pages > sizeof vec) return 0;
    for (Chunk* c = all_; c != nullptr; c = c->all_next) {
      if (::mincore(c, Slab::kChunkBytes, vec) != 0) continue;
      for (std::size_t k = 0; k < pages; ++k) bytes += (vec[k] & 1) ? page_ : 0;
    }
    return bytes;
  }

  bool holds(const void* p) noexcept {
    const Chunk* want = chunk_of(p);
    Guard g(mu_);
    for (Chunk* c = all_; c != nullptr; c = c->all_next) {
      if (c != want) continue;
      const auto* b = static_cast<const std::uint8_t*>(p);
      return b >= c->slot(0) && b < c->slot(Slab::kChunkSlots);
    }
    return false;
  }

 private:
  struct Guard {
    explicit Guard(pthread_mutex_t& m) noexcept : m_(m) { ::pthread_mutex_lock(&m_); }
    ~Guard() { ::pthread_mutex_unlock(&m_); }
    pthread_mutex_t& m_;
  };

  void link_all(Chunk* c) noexcept {
    c->all_prev = nullptr;
    c->all_next = all_;
    if (all_) all_->all_prev = c;
    all_ = c;
  }
  void unlink_all(Chunk* c) noexcept {
    if (c->all_prev) c->all_prev->all_next = c->all_next;
    else all_ = c->all_next;
    if (c->all_next) c->all_next->all_prev = c->all_prev;
  }

  void give_one(void* slot, Unmaps& unmaps) noexcept {
    Chunk* c = chunk_of(slot);
    const std::size_t i = c->index_of(slot);
    c->free[i / 64] |= std::uint64_t{1} << (i % 64);
    const std::uint32_t used = c->used.load(std::memory_order_relaxed) - 1;
    c->used.store(used, std::memory_order_relaxed);
    free_slots_.fetch_add(1, std::memory_order_relaxed);
    if (c->where == Where::Full) {
      // Nearly full: at the front, so the next slots taken fill it up again
      // and sparser chunks get the chance to drain.
      c->where = Where::Partial;
      partial_.push_front(c);
    }
    if (used != 0) {
      // A nearly drained chunk while the pool has memory to spare: its
      // remaining slots may be held for long (a memo, a cache of clean
      // pages), so the free ones should not stay resident meanwhile.
      if (used <= kNearlyEmpty && free_slots_.load(std::memory_order_relaxed) > kReserveSlots) sweep(c, i);
      return;
    }
    list_of(c->where).remove(c);
    if (empty_.size < Slab::kEmptyChunksKept) {
      if (c->where == Where::Swept) prefer_huge(c, true);
      c->where = Where::Empty;
      empty_.push_front(c);
      return;
    }
    unlink_all(c);
    --mapped_;
    free_slots_.fetch_sub(Slab::kChunkSlots, std::memory_order_relaxed);
    unmaps.chunks[unmaps.n++] = c;
  }

  List& list_of(Where w) noexcept { return w == Where::Partial ? partial_ : w == Where::Swept ? swept_ : empty_; }

  // The first time: every run of free slots; after that, the one just freed.
  void sweep(Chunk* c, std::size_t freed) noexcept {
    if (c->where == Where::Swept) {
      // With a free neighbour, the page the two slots share goes too (a
      // page is smaller than a slot, so it holds parts of two at most).
      const std::size_t lo = freed > 0 && c->is_free(freed - 1) ? freed - 1 : freed;
      const std::size_t hi = freed + 1 < Slab::kChunkSlots && c->is_free(freed + 1) ? freed + 2 : freed + 1;
      discard(c, lo, hi, page_);
      return;
    }
    partial_.remove(c);
    c->where = Where::Swept;
    swept_.push_front(c);
    prefer_huge(c, false);
    for (std::size_t i = 0; i < Slab::kChunkSlots;) {
      if (!c->is_free(i)) {
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < Slab::kChunkSlots && c->is_free(end)) ++end;
      discard(c, i, end, page_);
      i = end;
    }
  }

  static void before_fork() noexcept { ::pthread_mutex_lock(&get().mu_); }
  static void after_fork_parent() noexcept { ::pthread_mutex_unlock(&get().mu_); }
  // The child's only thread is the one that forked, which holds the lock
  // taken in before_fork: start it afresh rather than unlock another
  // process's lock.
  static void after_fork_child() noexcept { ::pthread_mutex_init(&get().mu_, nullptr); }

  const std::uintptr_t page_ = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
  List partial_;  // some slots out, some free
  List swept_;    // some slots out, few; free slots not resident
  List empty_;    // no slot out; at most kEmptyChunksKept
  Chunk* all_ = nullptr;
  std::size_t mapped_ = 0;
  std::atomic<std::size_t> free_slots_{0};  // free slots in mapped chunks, outside every cache
};

// A thread's freed slots, taken again before the pool is asked.
struct Cache {
  std::size_t n = 0;
  void* slots[Slab::kCacheSlots];
  ~Cache();
};

// Trivially destructible, so still readable while the thread's other
// objects are destroyed: after `cache` is gone, slots go to the pool directly.
enum class State : unsigned char { Unused, Alive, Gone };
thread_local State state = State::Unused;
thread_local Cache cache;
// Its destructor is arranged while the thread's records are taken, where
// memory is there (arranging it cannot fail cleanly); `state` stays Unused.
const oxa::base::TakenWithThreadRecords cache_taken([]() noexcept { oxa::base::use_thread_local(cache); });

Cache::~Cache() {
  state = State::Gone;
  if (n != 0) Pool::get().give(slots, n, nullptr);
  n = 0;
}

// The pool is made while the library loads, before any thread of ours can
// reach it. Made lazily, a fork while another thread was still making it
// would leave the child waiting forever on the initialisation guard (and
// without the fork handlers).
[[maybe_unused]] const bool pool_made_at_load = (Pool::get(), true);

}  // namespace

void* PageSlab::get() {
  if (state == State::Alive && cache.n != 0) return cache.slots[--cache.n];
  Pool& pool = Pool::get();
  if (state == State::Gone) {
    void* one;
    pool.take(&one, 1);
    return one;
  }
  state = State::Alive;  // the first use of `cache` arranges its destructor
  cache.n = pool.take(cache.slots, kBatch);
  return cache.slots[--cache.n];
}

void PageSlab::put(void* slot) noexcept {
  if (state == State::Alive && cache.n < kCacheSlots && !Pool::get().drains(slot)) {
    cache.slots[cache.n++] = slot;
    return;
  }
  Pool& pool = Pool::get();
  if (state == State::Gone) {
    pool.give(nullptr, 0, slot);
    return;
  }
  if (state == State::Unused) {
    state = State::Alive;
    if (!pool.drains(slot)) {
      cache.slots[cache.n++] = slot;
      return;
    }
  }
  // The cache is full or the slot's chunk is draining: everything goes home.
  pool.give(cache.slots, cache.n, slot);
  cache.n = 0;
}

std::size_t PageSlab::mapped_chunks() noexcept { return Pool::get().mapped(); }

std::size_t PageSlab::slots_out() noexcept { return Pool::get().out(); }

bool PageSlab::holds(const void* p) noexcept { return Pool::get().holds(p); }

std::size_t PageSlab::resident_bytes() noexcept { return Pool::get().resident(); }

}  // namespace oxa::store::detail
