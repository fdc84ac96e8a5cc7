// The exact cosine vector index: unit-normalised float32 vectors under
// caller-chosen signed 64-bit labels, soft deletion, and brute-force
// k-nearest-neighbour search whose every distance is one sequential float32
// sum, so that results are reproducible bit for bit whatever the thread
// count. Plus the index's own checksummed file.
//
// Nothing here touches Python; the bindings live in py.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxa/base/guarded.hpp"
#include "oxa/base/memory.hpp"

namespace oxa::vec {

// Indexes with fewer slots are scanned on the calling thread.
inline constexpr std::size_t PARALLEL_SCAN_MIN = 32768;
// Slots per range of a parallel scan.
inline constexpr std::size_t SCAN_CHUNK = 8192;

// Slots stored side by side: component d of the BLOCK slots of one block is
// contiguous, so the scan runs one float32 sum per slot in each SIMD lane
// without ever reordering a single slot's sum.
inline constexpr std::size_t BLOCK = 32;
static_assert(SCAN_CHUNK % BLOCK == 0);

// An error the index reports to its caller; the binding maps the kind to the
// Python class and keeps the text. Room that cannot be had is an
// oxa::base::OutOfMemory instead, whose text says how much was asked.
class VecError : public std::runtime_error {
 public:
  enum class Kind { Value, Runtime };
  VecError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

struct Neighbours {
  std::vector<std::int64_t> labels;
  std::vector<float> distances;
};

using FloatBuffer = oxa::base::BigVector<float>;
using ByteBuffer = oxa::base::BigVector<unsigned char>;

// The index proper. Owns all its data and borrows nothing. Not synchronised:
// one thread at a time, or several through const members only (the parallel
// search reads it from the pool); Index adds the lock.
class ExactIndex {
 public:
  // Reserves room for `max_elements` slots; oxa::base::OutOfMemory
  // "cannot reserve room for N vectors of dimension D" when that cannot be had.
  ExactIndex(std::uint64_t dim, std::uint64_t max_elements);

  std::uint64_t dim() const noexcept { return dim_; }
  std::uint64_t max_elements() const noexcept { return max_elements_; }
  std::size_t count() const noexcept { return labels_.size(); }

  // Adds or replaces one vector of length dim (normalised here).
  void add_one(std::span<const float> vector, std::int64_t label);
  // Adds rows already normalised with normalize_rows, in order: a known
  // label is overwritten and revived, a new one gets the next slot.
  void add_normalized(const float* rows, std::span<const std::int64_t> labels);

  // The k nearest live slots to `query` (raw, normalised here): distance
  // ascending, ties by slot; NaN distances after every number, by slot.
  Neighbours top_k(std::span<const float> query, std::uint64_t k) const;

  void mark_deleted(std::int64_t label);
  void unmark_deleted(std::int64_t label);
  // Stored vectors of the labels, concatenated in the order asked.
  std::vector<float> get_items(std::span<const std::int64_t> labels) const;
  const std::vector<std::int64_t>& ids() const noexcept { return labels_; }
  void resize(std::uint64_t new_size);

  // Slot access (tests, save).
  bool is_deleted(std::size_t slot) const noexcept { return deleted_[slot] != 0; }
  void copy_vector(std::size_t slot, float* out) const noexcept;

  // The index file (index_file.cpp): save writes a temporary file, syncs it
  // and renames it over `path`; load reads and verifies one.
  void save(const std::string& path) const;
  static ExactIndex load(const std::string& path, std::uint64_t max_elements);
  // The file image save writes (magic, CRC, body); save itself streams it.
  ByteBuffer serialize() const;
  static ExactIndex deserialize(std::span<const unsigned char> file, std::uint64_t max_elements);

 private:
  void reserve_slots(std::size_t slots);
  void grow_for(std::size_t new_slots);
  // Consecutive slots [first, first + n) from or to slot-major rows of dim
  // floats at any byte alignment; eight slots at a time where they line up.
  void store_rows(std::size_t first, const unsigned char* src, std::size_t n) noexcept;
  void load_rows(std::size_t first, std::size_t n, unsigned char* dst) const noexcept;
  void set_deleted(std::size_t slot, bool deleted) noexcept;
  std::size_t slot_for_fetch(std::int64_t label) const;
  void rebuild_map();
  // load's usual way: the file read piece by piece into place. Nothing when
  // the file is not one it can take whole (the caller reads and judges it
  // then); the read's errno as int.
  static std::optional<ExactIndex> load_streaming(const std::string& path, std::uint64_t max_elements);
  std::size_t body_size() const;
  // Calls sink(data, size) with the body, piece by piece, in file order.
  template <class Sink>
  void write_body(Sink&& sink) const;

  // vectors_[b * BLOCK * dim + d * BLOCK + lane] is component d of slot
  // b * BLOCK + lane; padding lanes of the last block are zero.
  FloatBuffer vectors_;
  std::vector<std::int64_t> labels_;
  std::vector<std::uint8_t> deleted_;
  // One bit per slot of each block: set when live. Lets the scan skip
  // deleted and padding lanes and whole deleted blocks.
  std::vector<std::uint32_t> live_;
  std::unordered_map<std::int64_t, std::size_t> slot_of_;
  std::uint64_t dim_;
  std::uint64_t max_elements_;
};

// The index's own errors and std::bad_alloc leave it consistent; any other
// failure under the lock poisons it for good. A forked child has its own copy
// of the index's memory and files nothing in common, so it is not refused.
struct IndexPolicy {
  static constexpr const char* poisoned =
      "exact-vec index lock poisoned: an earlier operation failed inside it; rebuild or reload the index";
  static constexpr const char* other_process = nullptr;
  using benign = oxa::base::Benign<VecError, std::bad_alloc>;
};

// An ExactIndex behind its lock; it owns its index, and any thread may call it.
using Index = oxa::base::Guarded<ExactIndex, IndexPolicy>;

}  // namespace oxa::vec
