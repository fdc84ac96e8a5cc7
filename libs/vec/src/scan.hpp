// The scan of the blocked slots and the selection of the k best: every
// distance is one sequential float32 sum, so results are the same bit for
// bit whatever the instruction set and the thread count.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace oxa::vec::detail {

// Total order of distances for the selection: numbers ascending with -0 and
// +0 equal, then every NaN. Ties are broken by slot.
inline std::uint32_t order_key(float d) noexcept {
  if (d != d) return 0xFFFFFFFFu;
  if (d == 0.0f) d = 0.0f;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(d);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

struct Candidate {
  std::uint32_t key;
  float distance;
  std::uint64_t slot;
  bool operator<(const Candidate& o) const noexcept { return key != o.key ? key < o.key : slot < o.slot; }
};

// The k best candidates of one ascending scan, in a bounded max-heap.
class Selection {
 public:
  Selection(std::uint64_t k, std::size_t capacity_hint) : k_(k) {
    items_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, capacity_hint)));
  }
  // Key a newcomer must beat: slots only grow during a scan, so a newcomer
  // whose key equals the worst kept one loses the tie.
  bool full() const noexcept { return items_.size() == k_; }
  std::uint32_t worst() const noexcept { return items_.front().key; }
  void offer(std::uint32_t key, float distance, std::uint64_t slot) {
    if (!full()) {
      items_.push_back({key, distance, slot});
      if (full()) std::make_heap(items_.begin(), items_.end());
    } else if (key < items_.front().key) {
      std::pop_heap(items_.begin(), items_.end());
      items_.back() = {key, distance, slot};
      std::push_heap(items_.begin(), items_.end());
    }
  }
  std::vector<Candidate> take_sorted() {
    std::sort(items_.begin(), items_.end());
    return std::move(items_);
  }
  std::uint64_t k() const noexcept { return k_; }

 private:
  std::uint64_t k_;
  std::vector<Candidate> items_;
};

// Scans blocks [b0, b1) of the blocked `vectors` into `sel`, skipping the
// lanes whose bit in live[block] is clear.
void scan_blocks(const float* vectors, const std::uint32_t* live, std::size_t dim, const float* q, std::size_t b0,
                 std::size_t b1, Selection& sel);

}  // namespace oxa::vec::detail
