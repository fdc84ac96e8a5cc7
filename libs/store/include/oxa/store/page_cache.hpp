// The pager's page cache: the image of every page read or changed, which of
// them the open transaction changed ("dirty"), and, under a budget, the
// recency order that picks the clean pages to evict.
//
// Cached page bytes are never changed while anyone but the cache holds them:
// a new image replaces the buffer, so a commit, a savepoint or a caller can
// hold the images without copying them. The two exceptions, the trailer
// stamped at commit and a header field set in a changed header page, write in
// place only when the cache holds the only reference.
//
// Every call that reads or changes the cache takes a PageCache::Lock, the
// proof that the caller holds the cache's mutex. The pager takes it first
// when it nests locks (page cache, then transaction state, then file), and a
// page missing from the cache is loaded under it, so two threads never load
// the same page into it twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "oxa/store/page_ref.hpp"

namespace oxa::store::pager {

// Owned by its pager; any thread may call it while holding its Lock.
class PageCache {
 public:
  using Buffer = std::shared_ptr<const PageBuf>;

  struct Entry {
    Buffer bytes;
    std::uint64_t tick;
    std::list<std::uint32_t>::iterator lru;  // position in lru_ while it is live
    // A changed page's trailer is computed at the commit, so a page changed
    // many times inside one transaction (the header page above all) is
    // checksummed once.
    bool stamped = true;
    bool dirty = false;  // changed in the open transaction (listed in dirty_)
  };

  // Holds the cache's mutex for its life; must not outlive the cache.
  class Lock {
   public:
    explicit Lock(PageCache& cache) : guard_(cache.mu_) {}

   private:
    std::lock_guard<std::mutex> guard_;
  };

  // The entry of `page`, made most recently used; when it is missing,
  // `load(page)` gives its image (it may take the locks that come after the
  // cache's) and the page enters clean, evicting others over the budget.
  template <class Load>
  Entry& get(const Lock& lock, std::uint32_t page, Load&& load) {
    if (Entry* e = find(page)) {
      touch(lock, *e);
      return *e;
    }
    insert_clean(lock, page, load(page));
    evict_over_budget(lock, page);
    return *find(page);
  }
  // The cached image of `page` without changing the recency order, or null.
  const Buffer* peek(const Lock&, std::uint32_t page) const {
    const Entry* e = find(page);
    return e == nullptr ? nullptr : &e->bytes;
  }
  // Makes `entry` the most recently used.
  void touch(const Lock&, Entry& entry) {
    entry.tick = ++tick_;
    if (lru_live_) lru_.splice(lru_.end(), lru_, entry.lru);
  }
  // The changed image of `page` for an edit in place: only when its trailer
  // is not stamped yet and its only holders are the cache and one other
  // reference to `held` (the caller's); otherwise null.
  PageBuf* sole_changed_image(const Lock&, std::uint32_t page, const PageBuf* held) {
    Entry* e = find(page);
    if (e == nullptr || !e->dirty || e->stamped || e->bytes.get() != held || e->bytes.use_count() != 2) return nullptr;
    return const_cast<PageBuf*>(e->bytes.get());
  }
  bool is_dirty(const Lock&, std::uint32_t page) const {
    const Entry* e = find(page);
    return e != nullptr && e->dirty;
  }
  // The cached image of `page` when it is cached and not changed (null
  // otherwise), without changing the recency order.
  Buffer clean_image(const Lock&, std::uint32_t page) const {
    const Entry* e = find(page);
    return e != nullptr && !e->dirty ? e->bytes : Buffer();
  }

  // Caches `bytes` as the page's clean image, replacing any other.
  void insert_clean(const Lock&, std::uint32_t page, Buffer bytes);
  // Caches `bytes` as the page's changed image (trailer not yet stamped).
  void store_dirty(const Lock&, std::uint32_t page, Buffer bytes);
  void drop(const Lock&, std::uint32_t page);
  void clear(const Lock&);
  // Drops every changed page and forgets that they changed (a rollback).
  void drop_dirty(const Lock&);
  // Drops every clean page: the file changed under them.
  void drop_clean(const Lock&);
  // Forgets which pages changed, keeping their images as clean (a commit).
  void mark_clean(const Lock&);
  // The changed pages with their trailers stamped, in no order.
  std::vector<std::pair<std::uint32_t, Buffer>> stamped_dirty(const Lock&);

  // The most clean pages to keep (nullopt: unbounded); evicts down to it.
  void set_budget(const Lock&, std::optional<std::size_t> budget);
  std::optional<std::size_t> budget(const Lock&) const { return budget_; }
  // Page numbers cached / changed, ascending.
  std::vector<std::uint32_t> pages(const Lock&) const;
  std::vector<std::uint32_t> dirty_pages(const Lock&) const;

 private:
  // The entry's image with its trailer stamped.
  static void stamp(Entry& entry);
  // Evicts least recently used clean pages while over the budget; changed,
  // pinned (header) and `protect` pages stay.
  void evict_over_budget(const Lock&, std::optional<std::uint32_t> protect);

  std::mutex mu_;
  std::optional<std::size_t> budget_;
  // The entry of a cached page by its number (null: not cached), kept with
  // every insertion and removal: a lookup is one load instead of a walk of
  // a hash bucket (entries of an unordered_map do not move on rehash).
  Entry* find(std::uint32_t page) const { return page < index_.size() ? index_[page] : nullptr; }
  void erase_entry(std::uint32_t page);

  std::unordered_map<std::uint32_t, Entry> cache_;
  std::vector<Entry*> index_;
  std::vector<std::uint32_t> dirty_;  // the pages whose entry is dirty, each once
  std::unordered_set<std::uint32_t> pinned_{1};
  std::uint64_t tick_ = 0;
  // The cached pages from least to most recently used, which is ascending
  // tick order. Only eviction needs it, so it is kept while a budget is set
  // (lru_live_) and otherwise rebuilt from the ticks when a budget comes.
  std::list<std::uint32_t> lru_;
  bool lru_live_ = false;
};

}  // namespace oxa::store::pager
