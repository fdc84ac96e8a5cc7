/*
 * Holds vectors in blocks of 32 slots and answers nearest-neighbour queries by scanning them. An
 * add makes room first, then gives each label its slot through the map, and last writes the rows
 * into the blocked layout. A search normalises its query, scans blocks by their live bits and
 * turns the winning slots back into labels. One slot number indexes labels, deletion flags, live
 * bits and vector lanes alike, so these must grow together. Deletion flips flags and leaves the
 * vector and the map entry in place, which is why it can be undone.
 */
#include "oxa/vec/exact_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "detail.hpp"
#include "oxa/parallel/pool.hpp"
#include "oxa/vec/normalize.hpp"
#include "scan.hpp"
#include "simd.hpp"

namespace oxa::vec {

using detail::blocks_for;
using detail::checked_mul;
using detail::runtime_error;
using detail::value_error;
using detail::Candidate;
using detail::Selection;
using detail::scan_blocks;
#if defined(__x86_64__)
using detail::HAS_AVX2;
#endif

namespace {

#if defined(__x86_64__)
using detail::transpose8;

// Eight rows of `dim` floats (row stride `rowb` bytes, any alignment) into
// eight consecutive lanes of a block: component d of row g goes to
// lanes[d * BLOCK + g].
__attribute__((target("avx2"))) void rows_to_lanes8(const unsigned char* src, std::size_t rowb, std::size_t dim,
                                                   float* lanes) noexcept {
  // With dim 20, two 8x8 tiles cover components 0 to 15 and the loop after this one copies 16 to
  // 19 singly.
  std::size_t d = 0;
  for (; d + 8 <= dim; d += 8) {
    __m256 r[8];
    for (int g = 0; g < 8; ++g) r[g] = _mm256_loadu_ps(reinterpret_cast<const float*>(src + g * rowb + 4 * d));
    // Before this r[g] holds eight components of row g; afterwards r[j] holds component d + j of
    // all eight rows, which is one contiguous run of lanes in the block.
    transpose8(r);
    for (int j = 0; j < 8; ++j) _mm256_storeu_ps(lanes + (d + j) * BLOCK, r[j]);
  }
  for (; d < dim; ++d) {
    // The source may sit at any byte offset, so the tail goes through memcpy instead of a float
    // load.
    for (std::size_t g = 0; g < 8; ++g) std::memcpy(lanes + d * BLOCK + g, src + g * rowb + 4 * d, 4);
  }
}

// The reverse of rows_to_lanes8.
__attribute__((target("avx2"))) void lanes_to_rows8(const float* lanes, std::size_t dim, unsigned char* dst,
                                                   std::size_t rowb) noexcept {
  std::size_t d = 0;
  for (; d + 8 <= dim; d += 8) {
    __m256 r[8];
    for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(lanes + (d + j) * BLOCK);
    transpose8(r);
    for (int g = 0; g < 8; ++g) _mm256_storeu_ps(reinterpret_cast<float*>(dst + g * rowb + 4 * d), r[g]);
  }
  for (; d < dim; ++d) {
    for (std::size_t g = 0; g < 8; ++g) std::memcpy(dst + g * rowb + 4 * d, lanes + d * BLOCK + g, 4);
  }
}
#endif

}  // namespace

ExactIndex::ExactIndex(std::uint64_t dim, std::uint64_t max_elements) : dim_(dim), max_elements_(max_elements) {
  try {
    // This reserves capacity without creating slots, so count() starts at zero.
    reserve_slots(static_cast<std::size_t>(max_elements));
    // The map's bucket array is written when reserved, unlike the vector
    // storage, so an absurd capacity figure reserves it only partly.
    slot_of_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_elements, std::uint64_t(1) << 22)));
  } catch (const std::bad_alloc&) {
    detail::reserve_failed(max_elements, dim);
  } catch (const std::length_error&) {
    detail::reserve_failed(max_elements, dim);
  }
}

void ExactIndex::reserve_slots(std::size_t slots) {
  // Whole blocks are reserved: 33 slots of dimension 4 take 2 blocks, 2 * 32 * 4 = 256 floats.
  const std::size_t floats = checked_mul(checked_mul(blocks_for(slots), BLOCK), static_cast<std::size_t>(dim_));
  // Checked before the first reserve, so an impossible size ends as an allocation failure with
  // nothing yet changed.
  if (floats > vectors_.max_size() || slots > labels_.max_size()) throw std::bad_array_new_length();
  vectors_.reserve(floats);
  labels_.reserve(slots);
  deleted_.reserve(slots);
  live_.reserve(blocks_for(slots));
}

void ExactIndex::grow_for(std::size_t new_slots) {
  const std::size_t count = labels_.size();
  const std::size_t need = count + new_slots;
  // The sum wrapped around, so the true need has no 64-bit value and the largest one is reported
  // instead.
  if (need < count) detail::reserve_failed(std::numeric_limits<std::uint64_t>::max(), dim_);
  try {
    if (need > labels_.capacity()) {
      try {
        reserve_slots(std::max(need, 2 * labels_.capacity()));
      } catch (const std::bad_alloc&) {
        // Doubling only amortises growth; exactly what is needed may still fit.
        reserve_slots(need);
      }
    }
    // The map grows on its own terms because the constructor caps its reservation, so it can fill
    // up while the vectors still have room.
    if (need > slot_of_.bucket_count() * slot_of_.max_load_factor()) slot_of_.reserve(std::max(need, 2 * count));
  } catch (const std::bad_alloc&) {
    detail::reserve_failed(need, dim_);
  } catch (const std::length_error&) {
    detail::reserve_failed(need, dim_);
  }
}

// For slot 70 and dim 4 the block starts at float 2 * 32 * 4 = 256 and the lane is 6, so component
// 3 is read from 256 + 96 + 6 = 358.
void ExactIndex::copy_vector(std::size_t slot, float* out) const noexcept {
  const float* blk = vectors_.data() + (slot / BLOCK) * BLOCK * dim_;
  const std::size_t lane = slot % BLOCK;
  for (std::size_t d = 0; d < dim_; ++d) out[d] = blk[d * BLOCK + lane];
}

// The slots must already exist in vectors_, as nothing is resized here. With first 5 and n 20,
// slots 5 to 7 go singly, 8 to 23 in two groups of eight, and 24 singly.
void ExactIndex::store_rows(std::size_t first, const unsigned char* src, std::size_t n) noexcept {
  const std::size_t dim = static_cast<std::size_t>(dim_);
  const std::size_t rowb = 4 * dim;
  for (std::size_t i = 0; i < n;) {
    const std::size_t s = first + i;
    float* blk = vectors_.data() + (s / BLOCK) * BLOCK * dim;
#if defined(__x86_64__)
    // A slot divisible by 8 keeps all eight lanes inside one block, since BLOCK is a multiple of
    // 8; without this test a group could run past lane 31 into the next component.
    if (HAS_AVX2 && s % 8 == 0 && i + 8 <= n) {
      rows_to_lanes8(src + i * rowb, rowb, dim, blk + s % BLOCK);
      i += 8;
      continue;
    }
#endif
    for (std::size_t d = 0; d < dim; ++d) std::memcpy(blk + d * BLOCK + s % BLOCK, src + i * rowb + 4 * d, 4);
    ++i;
  }
}

void ExactIndex::load_rows(std::size_t first, std::size_t n, unsigned char* dst) const noexcept {
  const std::size_t dim = static_cast<std::size_t>(dim_);
  const std::size_t rowb = 4 * dim;
  for (std::size_t i = 0; i < n;) {
    const std::size_t s = first + i;
    const float* blk = vectors_.data() + (s / BLOCK) * BLOCK * dim;
#if defined(__x86_64__)
    if (HAS_AVX2 && s % 8 == 0 && i + 8 <= n) {
      lanes_to_rows8(blk + s % BLOCK, dim, dst + i * rowb, rowb);
      i += 8;
      continue;
    }
#endif
    for (std::size_t d = 0; d < dim; ++d) std::memcpy(dst + i * rowb + 4 * d, blk + d * BLOCK + s % BLOCK, 4);
    ++i;
  }
}

// Keeps the byte flag and the live bit in step: the scan is given the bits, while mark, unmark and
// save read the bytes. Slot 37 is bit 5 of word 1.
void ExactIndex::set_deleted(std::size_t slot, bool deleted) noexcept {
  deleted_[slot] = deleted ? 1 : 0;
  const std::uint32_t bit = std::uint32_t(1) << (slot % BLOCK);
  if (deleted) {
    live_[slot / BLOCK] &= ~bit;
  } else {
    live_[slot / BLOCK] |= bit;
  }
}

void ExactIndex::add_one(std::span<const float> vector, std::int64_t label) {
  // Normalising works in place, so it is done on a copy and the caller's vector stays as it was.
  std::vector<float> v(vector.begin(), vector.end());
  normalize(v.data(), v.size());
  add_normalized(v.data(), std::span<const std::int64_t>(&label, 1));
}

void ExactIndex::add_normalized(const float* rows, std::span<const std::int64_t> labels) {
  // Room for every new slot first, so that below only a map node can fail
  // to be had.
  std::size_t fresh = 0;
  // A new label repeated within the batch is counted each time, so {7, 7, 9} asks for three slots
  // and uses two; the count may be too high but not too low.
  for (const std::int64_t label : labels) fresh += slot_of_.find(label) == slot_of_.end();
  grow_for(fresh);
  // Slots first, then the vectors in batch order (a later row for the same
  // label wins); runs of consecutive slots are copied eight at a time. If a
  // map node cannot be had, the rows before it are still added whole.
  std::vector<std::size_t> slot_of_row(labels.size());
  std::size_t assigned = 0;
  auto write_vectors = [&](std::size_t rows_done) noexcept {
    const auto* src = reinterpret_cast<const unsigned char*>(rows);
    for (std::size_t i = 0; i < rows_done;) {
      std::size_t j = i + 1;
      while (j < rows_done && slot_of_row[j] == slot_of_row[j - 1] + 1) ++j;
      // Slots {4, 5, 6, 2, 3} become two calls, one of three rows and one of two.
      store_rows(slot_of_row[i], src + i * 4 * dim_, j - i);
      i = j;
    }
  };
  try {
    for (; assigned < labels.size(); ++assigned) {
      const std::int64_t label = labels[assigned];
      // The map node comes before any other change for this row, so a failure here leaves no
      // half-made slot. A new label's slot is the current count, which the push_back calls below
      // then make real.
      const auto [it, inserted] = slot_of_.try_emplace(label, labels_.size());
      const std::size_t slot = it->second;
      if (inserted) {
        const std::size_t count = labels_.size();
        // The capacity figure is no hard limit: on reaching it, it moves to the next power of two
        // above the count, so 5 gives 8 and 8 gives 16.
        if (count >= max_elements_) max_elements_ = count == 0 ? 1 : std::bit_floor(count) << 1;
        if (slot % BLOCK == 0) {
          // Within the capacity reserved above. Zeroed so that padding
          // lanes hold zeros, never stale memory.
          vectors_.resize(vectors_.size() + BLOCK * dim_);
          std::fill(vectors_.end() - static_cast<std::ptrdiff_t>(BLOCK * dim_), vectors_.end(), 0.0f);
          live_.push_back(0);
        }
        labels_.push_back(label);
        deleted_.push_back(0);
      }
      // Needed for new slots too, whose live bit is still zero; for a known label it also undoes a
      // deletion.
      set_deleted(slot, false);
      slot_of_row[assigned] = slot;
    }
  } catch (...) {
    // The rows before the failure already have live slots, so their vectors must be written before
    // the exception leaves.
    write_vectors(assigned);
    throw;
  }
  write_vectors(assigned);
}

Neighbours ExactIndex::top_k(std::span<const float> query, std::uint64_t k) const {
  Neighbours out;
  const std::size_t n = labels_.size();
  if (k == 0 || n == 0) return out;
  std::vector<float> q(query.begin(), query.end());
  normalize(q.data(), q.size());

  const std::size_t nblocks = live_.size();
  std::vector<Candidate> best;
  if (n < PARALLEL_SCAN_MIN) {
    Selection sel(k, n);
    scan_blocks(vectors_.data(), live_.data(), dim_, q.data(), 0, nblocks, sel);
    best = sel.take_sorted();
  } else {
    // 40000 slots give 5 chunks, the last covering slots 32768 to 39999, which is blocks 1024 to
    // 1249.
    const std::size_t chunks = (n + SCAN_CHUNK - 1) / SCAN_CHUNK;
    std::vector<std::vector<Candidate>> parts(chunks);
    oxa::parallel::for_each_chunk(n, SCAN_CHUNK, [&](std::size_t begin, std::size_t end) {
      Selection sel(k, end - begin);
      scan_blocks(vectors_.data(), live_.data(), dim_, q.data(), begin / BLOCK, blocks_for(end), sel);
      // Each chunk fills its own element, so the tasks need no lock and the merge order does not
      // depend on which finishes first.
      parts[begin / SCAN_CHUNK] = sel.take_sorted();
    });
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    best.reserve(total);
    for (const auto& p : parts) best.insert(best.end(), p.begin(), p.end());
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, best.size()));
    // A slot among the k best overall is also among the k best of its chunk, so sorting the merged
    // parts loses nothing.
    std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(keep), best.end());
    best.resize(keep);
  }
  out.labels.reserve(best.size());
  out.distances.reserve(best.size());
  for (const Candidate& c : best) {
    out.labels.push_back(labels_[c.slot]);
    out.distances.push_back(c.distance);
  }
  return out;
}

void ExactIndex::mark_deleted(std::int64_t label) {
  const auto it = slot_of_.find(label);
  if (it == slot_of_.end()) runtime_error("label " + std::to_string(label) + " not in index");
  if (deleted_[it->second]) runtime_error("label " + std::to_string(label) + " is already deleted");
  set_deleted(it->second, true);
}

void ExactIndex::unmark_deleted(std::int64_t label) {
  const auto it = slot_of_.find(label);
  if (it == slot_of_.end()) runtime_error("label " + std::to_string(label) + " not in index");
  if (!deleted_[it->second]) runtime_error("label " + std::to_string(label) + " is not deleted");
  set_deleted(it->second, false);
}

// Deleted labels are found as well, because deletion keeps the map entry.
std::size_t ExactIndex::slot_for_fetch(std::int64_t label) const {
  const auto it = slot_of_.find(label);
  if (it == slot_of_.end()) runtime_error("label " + std::to_string(label) + " not in index");
  return it->second;
}

std::vector<float> ExactIndex::get_items(std::span<const std::int64_t> labels) const {
  std::vector<std::size_t> slots;
  slots.reserve(labels.size());
  // All labels are looked up before the output is allocated, so one unknown label fails the whole
  // call; a repeated label is returned repeatedly.
  for (const std::int64_t label : labels) slots.push_back(slot_for_fetch(label));
  std::vector<float> out(checked_mul(slots.size(), static_cast<std::size_t>(dim_)));
  for (std::size_t i = 0; i < slots.size(); ++i) copy_vector(slots[i], out.data() + i * dim_);
  return out;
}

void ExactIndex::resize(std::uint64_t new_size) {
  // Deleted slots count as elements, so deleting does not lower this bound.
  if (new_size < labels_.size()) value_error("cannot shrink below element count " + std::to_string(labels_.size()));
  // Changes the figure alone; storage is neither reserved nor released.
  max_elements_ = new_size;
}
}  // namespace oxa::vec
