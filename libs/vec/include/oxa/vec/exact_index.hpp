// The exact cosine vector index: unit-normalised float32 vectors under
// caller-chosen signed 64-bit labels, soft deletion, and brute-force
// k-nearest-neighbour search whose every distance is one sequential float32
// sum, so that results are reproducible bit for bit whatever the thread
// count. Plus the index's own checksummed file.
//
// Nothing here touches Python; the bindings live in py.cpp.
#pragma once

#include "oxa/base/memory.hpp"
#include "oxa/base/os.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
// Python class and keeps the text.
class VecError : public std::runtime_error {
 public:
  enum class Kind { Value, Runtime };
  VecError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The index's lock was left broken by an unexpected failure under it.
class Poisoned : public std::logic_error {
 public:
  Poisoned()
      : std::logic_error("exact-vec index lock poisoned: an earlier operation failed inside it; rebuild or reload "
                         "the index") {}
};

// "<system description> (os error N)".
using oxa::base::os_error_text;

// Unit normalisation in place: a sequential float32 sum of float32 squares,
// then a true division of each component by the float32 square root; a sum
// that is not positive (zero or NaN) gives all zeros.
void normalize(float* v, std::size_t dim) noexcept;
// The same for `rows` consecutive vectors.
void normalize_rows(float* data, std::size_t rows, std::size_t dim) noexcept;

// The file name a save writes first: the extension of the last path
// component replaced by "tmp-vecidx" (appended after a "." when it has none;
// a leading dot does not start an extension).
std::string temp_path_for(std::string_view path);

// Rust-style debug quoting of a path for load's read error.
std::string quote_path(std::string_view path);

struct Neighbours {
  std::vector<std::int64_t> labels;
  std::vector<float> distances;
};

using FloatBuffer = oxa::base::BigVector<float>;
using ByteBuffer = oxa::base::BigVector<unsigned char>;

// The index proper. Not synchronised: see Index.
class ExactIndex {
 public:
  // Reserves room for `max_elements` slots (std::bad_alloc or
  // std::length_error when that cannot be had).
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

  void save(const std::string& path) const;
  static ExactIndex load(const std::string& path, std::uint64_t max_elements);
  // The file image save writes (magic, CRC, body); save itself streams it.
  ByteBuffer serialize() const;
  static ExactIndex deserialize(std::span<const unsigned char> file, std::uint64_t max_elements);

 private:
  void reserve_slots(std::size_t slots);
  void grow_for(std::size_t new_slots);
  void store_vector(std::size_t slot, const float* v) noexcept;
  // Consecutive slots [first, first + n) from or to slot-major rows of dim
  // floats at any byte alignment; eight slots at a time where they line up.
  void store_rows(std::size_t first, const unsigned char* src, std::size_t n) noexcept;
  void load_rows(std::size_t first, std::size_t n, unsigned char* dst) const noexcept;
  void set_deleted(std::size_t slot, bool deleted) noexcept;
  std::size_t slot_for_fetch(std::int64_t label) const;
  void rebuild_map();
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

// An ExactIndex behind its mutex. An unexpected exception while the mutex is
// held poisons it for good; the index's own errors and std::bad_alloc leave
// the index consistent and do not.
class Index {
 public:
  Index(std::uint64_t dim, std::uint64_t max_elements) : inner_(dim, max_elements) {}
  explicit Index(ExactIndex inner) : inner_(std::move(inner)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) throw Poisoned();
    try {
      return f(inner_);
    } catch (const VecError&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  ExactIndex inner_;
};

}  // namespace oxa::vec
