// Which pages the freelist holds, one bit per page, as the freelist code left
// the list. A free asks it whether the page is already on the list instead of
// walking every trunk, so freeing stays O(1) however long the list grows.
//
// It describes the list only while the header's first-trunk pointer and free
// count are the ones it was sealed with (anything that moves the list behind
// the freelist code's back shows there), and while nothing put older page
// images back: a rollback and a statement-savepoint restore call reset(), and
// the next free rebuilds it with one walk of the list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxa::store {

// Owned by the page store it describes (the pager, or a test's page store);
// used only by the thread that owns the write transaction.
class FreePageMap {
 public:
  // True when the map describes the list headed by `first` holding `count`.
  bool valid_for(std::uint32_t first, std::uint32_t count) const noexcept {
    return valid_ && first_ == first && count_ == count;
  }
  bool contains(std::uint32_t page) const noexcept {
    const std::size_t w = page / 64;
    return w < bits_.size() && ((bits_[w] >> (page % 64)) & 1u) != 0;
  }
  // May throw (allocation); the map is then left invalid.
  void insert(std::uint32_t page) {
    const std::size_t w = page / 64;
    if (w >= bits_.size()) bits_.resize(std::max<std::size_t>(w + 1, bits_.size() * 2), 0);
    bits_[w] |= std::uint64_t{1} << (page % 64);
  }
  void erase(std::uint32_t page) noexcept {
    const std::size_t w = page / 64;
    if (w < bits_.size()) bits_[w] &= ~(std::uint64_t{1} << (page % 64));
  }
  // Starts a rebuild: no page free, not valid until sealed.
  void clear() noexcept {
    valid_ = false;
    std::fill(bits_.begin(), bits_.end(), 0);
  }
  // The list now starts at `first` and counts `count` pages.
  void seal(std::uint32_t first, std::uint32_t count) noexcept {
    first_ = first;
    count_ = count;
    valid_ = true;
  }
  // Set before a change of the list, sealed again after it succeeded: a
  // change cut short leaves the map to be rebuilt.
  void invalidate() noexcept { valid_ = false; }
  // Forgets everything (rollback, savepoint restore).
  void reset() noexcept {
    valid_ = false;
    bits_.clear();
    bits_.shrink_to_fit();
  }

 private:
  std::vector<std::uint64_t> bits_;
  std::uint32_t first_ = 0;
  std::uint32_t count_ = 0;
  bool valid_ = false;
};

}  // namespace oxa::store
