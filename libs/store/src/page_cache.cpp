#include "oxa/store/page_cache.hpp"

#include <algorithm>
#include <cstring>

#include "oxa/store/pager.hpp"

namespace oxa::store::pager {

void PageCache::insert_clean(const Lock& lock, std::uint32_t page, Buffer bytes) {
  if (Entry* e = find(page)) {
    e->bytes = std::move(bytes);
    e->stamped = true;
    touch(lock, *e);
    return;
  }
  // Everything that allocates comes before the first change: an allocation
  // that fails leaves the cache as it was (a longer index of null entries
  // aside), never an entry that the index, the recency list or the map
  // alone knows.
  if (page >= index_.size()) index_.resize(std::max<std::size_t>(page + 1, 2 * index_.size()), nullptr);
  std::list<std::uint32_t> node;
  if (lru_live_) node.push_back(page);
  Entry& e = cache_.emplace(page, Entry{std::move(bytes), ++tick_, node.begin()}).first->second;
  if (lru_live_) lru_.splice(lru_.end(), node);
  index_[page] = &e;
}

void PageCache::erase_entry(std::uint32_t page) {
  if (page < index_.size()) index_[page] = nullptr;
  cache_.erase(page);
}

void PageCache::store_dirty(const Lock& lock, std::uint32_t page, Buffer bytes) {
  // Room in the list first: a changed image the list does not name would be
  // neither written by the commit nor dropped by the rollback.
  if (!is_dirty(lock, page) && dirty_.size() == dirty_.capacity())
    dirty_.reserve(std::max<std::size_t>(16, 2 * dirty_.capacity()));
  insert_clean(lock, page, std::move(bytes));
  Entry* e = find(page);
  e->stamped = false;
  if (!e->dirty) {
    e->dirty = true;
    dirty_.push_back(page);
  }
  evict_over_budget(lock, std::nullopt);
}

void PageCache::drop(const Lock&, std::uint32_t page) {
  Entry* e = find(page);
  if (e == nullptr) return;
  if (e->dirty) dirty_.erase(std::find(dirty_.begin(), dirty_.end(), page));
  if (lru_live_) lru_.erase(e->lru);
  erase_entry(page);
}

void PageCache::clear(const Lock&) {
  cache_.clear();
  index_.clear();
  dirty_.clear();
  lru_.clear();
}

void PageCache::drop_dirty(const Lock& lock) {
  const std::vector<std::uint32_t> pages = std::move(dirty_);
  dirty_.clear();
  for (std::uint32_t page : pages) {
    find(page)->dirty = false;
    drop(lock, page);
  }
}

void PageCache::mark_clean(const Lock&) {
  for (std::uint32_t page : dirty_) find(page)->dirty = false;
  dirty_.clear();
}

void PageCache::drop_clean(const Lock&) {
  // Without allocating: the file changed under these images, and a failure
  // here would leave stale ones to be read.
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.dirty) {
      ++it;
      continue;
    }
    if (lru_live_) lru_.erase(it->second.lru);
    index_[it->first] = nullptr;
    it = cache_.erase(it);
  }
}

void PageCache::stamp(Entry& entry) {
  if (entry.stamped) return;
  if (entry.bytes.use_count() == 1) {
    // Only the cache holds the image, so stamping it in place changes
    // nothing anyone can see.
    stamp_trailer(const_cast<PageBuf&>(*entry.bytes).bytes);
  } else {
    // Handed out (or shared with another page): those holders keep the
    // image they were given, the cache takes a stamped copy.
    auto copy = detail::new_page_buf();
    std::memcpy(copy->bytes, entry.bytes->bytes, format::kPageSize);
    stamp_trailer(copy->bytes);
    entry.bytes = std::move(copy);
  }
  entry.stamped = true;
}

std::vector<std::pair<std::uint32_t, PageCache::Buffer>> PageCache::stamped_dirty(const Lock&) {
  std::vector<std::pair<std::uint32_t, Buffer>> pages;
  pages.reserve(dirty_.size());
  for (std::uint32_t page : dirty_) {
    Entry& entry = *find(page);
    stamp(entry);
    pages.emplace_back(page, entry.bytes);
  }
  return pages;
}

void PageCache::evict_over_budget(const Lock&, std::optional<std::uint32_t> protect) {
  if (!budget_ || cache_.size() <= *budget_) return;
  // Least recently used first, which is the order of ascending ticks.
  auto it = lru_.begin();
  while (cache_.size() > *budget_ && it != lru_.end()) {
    const std::uint32_t page = *it;
    if (find(page)->dirty || pinned_.count(page) || (protect && *protect == page)) {
      ++it;
      continue;
    }
    it = lru_.erase(it);
    erase_entry(page);
  }
}

void PageCache::set_budget(const Lock& lock, std::optional<std::size_t> budget) {
  if (!budget) {
    budget_ = budget;
    lru_live_ = false;
    lru_.clear();
    return;
  }
  if (!lru_live_) {
    // The recency list, from the ticks every access has kept up to date,
    // made aside: a failure leaves the cache without a budget as before.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
    order.reserve(cache_.size());
    for (const auto& [page, entry] : cache_) order.emplace_back(entry.tick, page);
    std::sort(order.begin(), order.end());
    std::list<std::uint32_t> lru;
    for (const auto& [tick, page] : order) lru.push_back(page);
    lru_ = std::move(lru);
    for (auto it = lru_.begin(); it != lru_.end(); ++it) find(*it)->lru = it;
    lru_live_ = true;
  }
  budget_ = budget;
  evict_over_budget(lock, std::nullopt);
}

std::vector<std::uint32_t> PageCache::pages(const Lock&) const {
  std::vector<std::uint32_t> out;
  for (const auto& [page, _] : cache_) out.push_back(page);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint32_t> PageCache::dirty_pages(const Lock&) const {
  std::vector<std::uint32_t> out(dirty_.begin(), dirty_.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace oxa::store::pager
