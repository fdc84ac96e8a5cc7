// The page slab: blocks handed out never overlap while live and keep their
// bytes, whichever threads take and return them; drained chunks go back to
// the kernel; a child forked while other threads work the pool can allocate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "oxa/base/sanitizer.hpp"
#include "oxa/store/page_ref.hpp"
#include "oxa/store/store.hpp"
#include "page_slab.hpp"
#include "store_test_util.hpp"

namespace {

using oxa::store::PageBuilder;
using oxa::store::detail::page_block_get;
using oxa::store::detail::page_block_put;
using oxa::store::detail::PageSlab;

constexpr std::size_t kBytes = PageSlab::kSlotBytes;
constexpr std::size_t kAlign = PageSlab::kSlotAlign;

// The slab itself (it works under AddressSanitizer too, where only the
// routing of images to it is off).
void* take() { return PageSlab::get(); }
void give(void* p) { PageSlab::put(p); }
// The way page images get their blocks.
void* take_image_block() { return page_block_get(kBytes, kAlign); }
void give_image_block(void* p) { page_block_put(p, kBytes, kAlign); }

std::uint64_t seed_from_env() { return store_test::printed_seed("PAGE_SLAB_SEED", "page slab"); }

// A block's words, one in every eight (which ones turns with the tag), all
// derive from its tag, so a block that another holder wrote into (overlap,
// or a slot handed out twice) shows.
void fill(void* p, std::uint64_t tag) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = (tag % 8) * 8; i < kBytes; i += 64) {
    const std::uint64_t v = tag * 0x9E3779B97F4A7C15ull + i;
    std::memcpy(b + i, &v, 8);
  }
}
bool intact(const void* p, std::uint64_t tag) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = (tag % 8) * 8; i < kBytes; i += 64) {
    const std::uint64_t v = tag * 0x9E3779B97F4A7C15ull + i;
    if (std::memcmp(b + i, &v, 8) != 0) return false;
  }
  return true;
}

TEST(PageSlab, ImagesUseTheSlabAndOtherBlocksDoNot) {
  static_assert(PageSlab::kSlotBytes % 64 == 0 && PageSlab::kChunkSlots * PageSlab::kSlotBytes +
                                                         PageSlab::kChunkHeaderBytes <= PageSlab::kChunkBytes);
  // A page image's block is the one size the slab is cut for: if the
  // standard library's shared count ever outgrew the room left for it, the
  // images would silently fall back to malloc.
  PageBuilder b = PageBuilder::uninitialized();
  EXPECT_EQ(PageSlab::holds(b.data()), PageSlab::enabled());
  const oxa::store::PageRef frozen = std::move(b).freeze();
  EXPECT_EQ(PageSlab::holds(frozen.data()), PageSlab::enabled());

  struct Case {
    std::size_t bytes, align;
  };
  for (const Case c : {Case{64, 8}, Case{kBytes / 2, 64}, Case{kBytes + 64, 64}, Case{kBytes, 128}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes at " + std::to_string(c.align));
    void* p = page_block_get(c.bytes, c.align);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.align, 0u);
    EXPECT_FALSE(PageSlab::holds(p));
    std::memset(p, 0xA5, c.bytes);
    page_block_put(p, c.bytes, c.align);
  }
}

void run_threads(std::uint64_t seed, void* (*take)(), void (*give)(void*));

// Several threads take and return blocks at random, some passing blocks to
// each other to return; a shared map of live blocks catches any two that
// overlap, and each block's bytes are checked when it is returned. Once
// straight from the slab, once the way page images get theirs.
TEST(PageSlab, LiveBlocksNeverOverlapAndKeepTheirBytesAcrossThreads) {
  const std::uint64_t seed = seed_from_env();
  SCOPED_TRACE("seed " + std::to_string(seed));
  struct Source {
    const char* name;
    void* (*take)();
    void (*give)(void*);
  };
  for (const Source src : {Source{"slab", take, give}, Source{"image blocks", take_image_block, give_image_block}}) {
    SCOPED_TRACE(src.name);
    run_threads(seed, src.take, src.give);
  }
}

void run_threads(std::uint64_t seed, void* (*take)(), void (*give)(void*)) {
  constexpr int kThreads = 4;
  constexpr int kOps = 12000;

  std::mutex mu;
  std::map<std::uintptr_t, std::uint64_t> live;  // start -> tag
  std::vector<std::pair<void*, std::uint64_t>> handoff;
  std::atomic<int> faults{0};
  std::atomic<std::uint64_t> next_tag{1};

  auto admit = [&](void* p, std::uint64_t tag) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard<std::mutex> g(mu);
    auto it = live.lower_bound(a);
    if (a % kAlign != 0) ++faults;
    if (it != live.end() && it->first < a + kBytes) ++faults;
    if (it != live.begin() && std::prev(it)->first + kBytes > a) ++faults;
    live.emplace(a, tag);
  };
  auto release = [&](void* p, std::uint64_t tag) {
    if (!intact(p, tag)) ++faults;
    {
      std::lock_guard<std::mutex> g(mu);
      live.erase(reinterpret_cast<std::uintptr_t>(p));
    }
    give(p);
  };

  auto worker = [&](int id) {
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(id) * 1000003);
    std::vector<std::pair<void*, std::uint64_t>> mine;
    for (int op = 0; op < kOps; ++op) {
      // Phases of growth and shrinkage, so chunks fill up and drain.
      const bool growing = (op / 1500) % 2 == 0;
      const unsigned r = static_cast<unsigned>(rng() % 100);
      if (mine.empty() || r < (growing ? 65u : 30u)) {
        void* p = take();
        const std::uint64_t tag = next_tag++;
        fill(p, tag);
        admit(p, tag);
        mine.emplace_back(p, tag);
      } else if (r < 90) {
        const std::size_t i = rng() % mine.size();
        std::swap(mine[i], mine.back());
        auto [p, tag] = mine.back();
        mine.pop_back();
        release(p, tag);
      } else if (r < 95) {
        std::swap(mine[rng() % mine.size()], mine.back());
        std::lock_guard<std::mutex> g(mu);
        handoff.push_back(mine.back());
        mine.pop_back();
      } else {
        std::pair<void*, std::uint64_t> got{nullptr, 0};
        {
          std::lock_guard<std::mutex> g(mu);
          if (!handoff.empty()) {
            got = handoff.back();
            handoff.pop_back();
          }
        }
        if (got.first != nullptr) mine.push_back(got);
      }
    }
    for (auto [p, tag] : mine) release(p, tag);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  for (auto [p, tag] : handoff) release(p, tag);
  EXPECT_EQ(faults.load(), 0);
  EXPECT_TRUE(live.empty());
}

// Every block of a large batch is returned, in random order, by the thread
// that took them (checked before it ends: its cache must not keep drained
// chunks), by another thread, or each by a short-lived thread of its own:
// the chunks they came from go back to the kernel, all but the reserve.
TEST(PageSlab, DrainedChunksAreUnmapped) {
  const std::uint64_t seed = seed_from_env();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr std::size_t kBlocks = 12 * PageSlab::kChunkSlots;

  enum class Returner { SameThread, OtherThread, ThreadEach };
  for (const Returner who : {Returner::SameThread, Returner::OtherThread, Returner::ThreadEach}) {
    SCOPED_TRACE("returner " + std::to_string(static_cast<int>(who)));
    const std::size_t before = PageSlab::mapped_chunks();
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(who));
    std::vector<void*> blocks;
    std::size_t peak = 0;
    std::size_t returned_in_taker = 0;
    std::thread taker([&] {
      for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(take());
        std::memset(blocks.back(), 0x5A, 64);
      }
      peak = PageSlab::mapped_chunks();
      std::shuffle(blocks.begin(), blocks.end(), rng);
      if (who == Returner::SameThread) {
        for (void* p : blocks) give(p);
        blocks.clear();
        returned_in_taker = PageSlab::mapped_chunks();
      }
    });
    if (who == Returner::OtherThread) {
      taker.join();  // the taker's cache is gone; this thread's stays alive
      for (void* p : blocks) give(p);
    } else {
      taker.join();
      for (void* p : blocks) std::thread([p] { give(p); }).join();
    }
    EXPECT_GE(peak, kBlocks / PageSlab::kChunkSlots);
    if (who == Returner::SameThread) {
      EXPECT_LE(returned_in_taker, before + PageSlab::kEmptyChunksKept);
    }
    EXPECT_LE(PageSlab::mapped_chunks(), before + PageSlab::kEmptyChunksKept);
  }
}

// A few blocks held for long (as a memo or a cache of clean pages holds
// images) keep their chunks mapped, but not the chunks' free pages; the held
// blocks keep their bytes through it, and through slots taken again later.
TEST(PageSlab, LongHeldBlocksDoNotKeepTheirChunksResident) {
  const std::uint64_t seed = seed_from_env();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr std::size_t kBlocks = 10 * PageSlab::kChunkSlots;
  const std::size_t before = PageSlab::resident_bytes();
  std::mt19937_64 rng(seed);
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(take());
    fill(blocks.back(), i + 1);
  }
  std::vector<std::pair<void*, std::uint64_t>> held;
  std::vector<void*> rest;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 50 == 7) held.emplace_back(blocks[i], i + 1);
    else rest.push_back(blocks[i]);
  }
  std::shuffle(rest.begin(), rest.end(), rng);
  for (void* p : rest) give(p);
  const std::size_t after = PageSlab::resident_bytes();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The reserve, every mapped chunk's header page, and three pages for each
  // held block and each slot a thread's cache may hold.
  const std::size_t bound = before + PageSlab::kEmptyChunksKept * PageSlab::kChunkBytes +
                            PageSlab::mapped_chunks() * page + (held.size() + PageSlab::kCacheSlots) * 3 * page;
  std::printf("resident %zu KB -> %zu KB (bound %zu KB), %zu blocks held\n", before >> 10, after >> 10, bound >> 10,
              held.size());
  EXPECT_LE(after, bound);
  // Slots taken again, from wherever the pool now prefers, leave the held
  // blocks alone.
  std::vector<void*> again;
  for (std::size_t i = 0; i < 3 * PageSlab::kChunkSlots; ++i) {
    again.push_back(take());
    fill(again.back(), kBlocks + 1 + i);
  }
  for (auto [p, tag] : held) EXPECT_TRUE(intact(p, tag)) << "held block " << tag;
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_TRUE(intact(again[i], kBlocks + 1 + i));
  for (void* p : again) give(p);
  for (auto [p, tag] : held) give(p);
}

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

// Whether this kernel folds a region into a huge page on request (what its
// background thread does by itself to regions that ask for huge pages).
bool kernel_collapses() {
  const std::size_t two_mb = PageSlab::kChunkBytes;
  void* raw = ::mmap(nullptr, 2 * two_mb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return false;
  auto* at = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(raw) + two_mb - 1) & ~(two_mb - 1));
  at[0] = 1;
  const bool yes = ::madvise(at, two_mb, MADV_HUGEPAGE) == 0 && ::madvise(at, two_mb, MADV_COLLAPSE) == 0;
  ::munmap(raw, 2 * two_mb);
  return yes;
}

// The free pages of a chunk a few long-held blocks keep mapped stay given
// back even after the kernel's background thread has been over it: with
// huge pages asked for, it would fold the chunk's few resident pages into
// one whole 2 MB page again (it does so with a single page present).
TEST(PageSlab, DrainedChunksStayOffHugePages) {
  if (!kernel_collapses()) GTEST_SKIP() << "this kernel does not fold regions into huge pages on request";
  constexpr std::size_t kBlocks = 10 * PageSlab::kChunkSlots;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(take());
    fill(blocks.back(), i + 1);
  }
  std::vector<std::pair<void*, std::uint64_t>> held;
  std::set<std::uintptr_t> chunks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 50 == 7) {
      held.emplace_back(blocks[i], i + 1);
      chunks.insert(reinterpret_cast<std::uintptr_t>(blocks[i]) & ~(PageSlab::kChunkBytes - 1));
    } else {
      give(blocks[i]);
    }
  }
  const std::size_t before = PageSlab::resident_bytes();
  // What the background thread does to each chunk, at once.
  for (std::uintptr_t c : chunks) (void)::madvise(reinterpret_cast<void*>(c), PageSlab::kChunkBytes, MADV_COLLAPSE);
  const std::size_t after = PageSlab::resident_bytes();
  std::printf("resident %zu KB -> %zu KB over %zu chunks holding %zu blocks\n", before >> 10, after >> 10,
              chunks.size(), held.size());
  EXPECT_LE(after, before + PageSlab::kChunkBytes / 4);
  for (auto [p, tag] : held) EXPECT_TRUE(intact(p, tag)) << "held block " << tag;
  for (auto [p, tag] : held) give(p);
}

// The whole path: a big write transaction's images are all dropped once the
// store is closed, and their memory goes back (a few images other parts keep
// for later may pin their chunks, but not the chunks' free pages). Whatever
// ran before in the process must not matter: once with the pool as it is,
// once after many chunks were left mapped by a block held in each (as images
// still held elsewhere leave them), whose free slots the transaction takes
// before it maps new chunks.
TEST(PageSlab, BigTransactionGivesItsImagesBack) {
  if (!PageSlab::enabled()) GTEST_SKIP() << "the slab is off under AddressSanitizer";
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "after chunks were left mapped" : "with the pool as it is");
    std::vector<void*> held;  // one block in each of many chunks
    if (pinned) {
      std::vector<void*> blocks;
      for (std::size_t i = 0; i < 24 * PageSlab::kChunkSlots; ++i) blocks.push_back(take());
      std::set<std::uintptr_t> chunks;
      for (void* p : blocks) {
        if (chunks.insert(reinterpret_cast<std::uintptr_t>(p) / PageSlab::kChunkBytes).second) held.push_back(p);
        else give(p);
      }
    }
    store_test::TempDir dir;
    // The slots the transaction holds, not the chunks it maps: it takes the
    // free slots of chunks already mapped first.
    const std::size_t before = PageSlab::slots_out();
    const std::size_t resident_before = PageSlab::resident_bytes();
    std::size_t peak = 0, resident_peak = 0;
    {
      auto st = oxa::store::Store::open(dir.file("big.db"));
      auto t = st->tree(st->create_tree());
      const std::vector<std::uint8_t> value(400, 0x33);
      std::mt19937_64 rng(7);
      st->begin_write();
      for (int i = 0; i < 20000; ++i) t.insert(static_cast<std::int64_t>(rng() >> 1), value);
      peak = PageSlab::slots_out();
      resident_peak = PageSlab::resident_bytes();
      st->commit();
    }
    const std::size_t resident_after = PageSlab::resident_bytes();
    std::printf("slab slots out %zu -> %zu -> %zu (%zu chunks mapped), resident %zu KB -> %zu KB -> %zu KB\n",
                before, peak, PageSlab::slots_out(), PageSlab::mapped_chunks(), resident_before >> 10,
                resident_peak >> 10, resident_after >> 10);
    EXPECT_GE(peak, before + 8 * PageSlab::kChunkSlots);
    EXPECT_LE(resident_after, resident_before + PageSlab::kEmptyChunksKept * PageSlab::kChunkBytes +
                                  (resident_peak - resident_before) / 8);
    for (void* p : held) give(p);
  }
}

// Threads keep taking and returning blocks while this thread forks; each
// child must be able to take and return blocks at once (a lock held by a
// parent's thread at the fork would hang it; the alarm turns a hang into a
// failure instead of a stuck test).
TEST(PageSlab, ForkedChildAllocatesWhileParentThreadsHammer) {
  // With the slab off every block is the sanitizer's allocator's.
  if (oxa::base::kForkAmidAllocationsMayHang) GTEST_SKIP() << oxa::base::kForkAmidAllocationsSkipped;
  std::atomic<bool> stop{false};
  auto hammer = [&] {
    std::vector<void*> held;
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 300; ++i) {
        held.push_back(take());
        static_cast<std::uint8_t*>(held.back())[0] = 1;
      }
      for (void* p : held) give(p);
      held.clear();
    }
  };
  std::thread a(hammer), b(hammer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int forks = 0;
  int failures = 0;
  while (forks < 40 && std::chrono::steady_clock::now() < deadline) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(5);
      std::vector<void*> mine;
      for (std::size_t i = 0; i < 3 * PageSlab::kChunkSlots; ++i) {
        mine.push_back(take());
        fill(mine.back(), i + 1);
      }
      bool ok = true;
      for (std::size_t i = 0; i < mine.size(); ++i) ok = ok && intact(mine[i], i + 1);
      for (void* p : mine) give(p);
      {
        PageBuilder img = PageBuilder::zeroed();
        img[0] = 7;
      }
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    ++forks;
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_GE(forks, 1);
  EXPECT_EQ(failures, 0) << "of " << forks << " children";
}

}  // namespace
