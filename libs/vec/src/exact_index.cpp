#include "oxa/vec/exact_index.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "oxa/parallel/pool.hpp"
#include "oxa/text/text.hpp"

namespace oxa::vec {

static_assert(std::endian::native == std::endian::little, "the file format is written as native little-endian");

namespace {

constexpr char MAGIC[8] = {'V', 'V', 'E', 'C', 'I', 'D', 'X', '1'};
constexpr std::size_t PREFIX = 12;  // magic + CRC
constexpr std::size_t HEADER = 16;  // dim + count

[[noreturn]] void value_error(const std::string& text) { throw VecError(VecError::Kind::Value, text); }
[[noreturn]] void runtime_error(const std::string& text) { throw VecError(VecError::Kind::Runtime, text); }

// Sizes that cannot be represented end as an allocation failure, which the
// binding reports as MemoryError instead of ending the process.
std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw std::bad_array_new_length();
  return r;
}

std::size_t blocks_for(std::size_t slots) { return slots / BLOCK + (slots % BLOCK != 0); }

// ------------------------------------------------------------------ search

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

// Distances 1 - dot of the BLOCK slots of one block. Each lane's dot is the
// plain sequential float32 sum over components of float32-rounded products.
void block_distances_generic(const float* blk, const float* q, std::size_t dim, float* out) noexcept {
  float acc[BLOCK] = {};
  for (std::size_t d = 0; d < dim; ++d) {
    const float qd = q[d];
    const float* p = blk + d * BLOCK;
    for (std::size_t l = 0; l < BLOCK; ++l) {
      const float prod = p[l] * qd;
      acc[l] = acc[l] + prod;
    }
  }
  for (std::size_t l = 0; l < BLOCK; ++l) out[l] = 1.0f - acc[l];
}

#if defined(__x86_64__)
// The same arithmetic eight lanes at a time: a multiply and a separate add
// (never a fused multiply-add), so every lane rounds exactly like the
// generic loop. Two blocks at once keep eight independent sums in flight.
__attribute__((target("avx2"))) void block_distances_avx2(const float* blk, const float* q, std::size_t dim,
                                                          float* out) noexcept {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  for (std::size_t d = 0; d < dim; ++d) {
    const __m256 qd = _mm256_broadcast_ss(q + d);
    const float* p = blk + d * BLOCK;
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_load_ps(p), qd));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_load_ps(p + 8), qd));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_load_ps(p + 16), qd));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_load_ps(p + 24), qd));
  }
  const __m256 one = _mm256_set1_ps(1.0f);
  _mm256_storeu_ps(out, _mm256_sub_ps(one, a0));
  _mm256_storeu_ps(out + 8, _mm256_sub_ps(one, a1));
  _mm256_storeu_ps(out + 16, _mm256_sub_ps(one, a2));
  _mm256_storeu_ps(out + 24, _mm256_sub_ps(one, a3));
}

__attribute__((target("avx2"))) void block_pair_distances_avx2(const float* blk, const float* q, std::size_t dim,
                                                               float* out) noexcept {
  const float* blk2 = blk + BLOCK * dim;
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
  for (std::size_t d = 0; d < dim; ++d) {
    const __m256 qd = _mm256_broadcast_ss(q + d);
    const float* p = blk + d * BLOCK;
    const float* r = blk2 + d * BLOCK;
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_load_ps(p), qd));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_load_ps(p + 8), qd));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_load_ps(p + 16), qd));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_load_ps(p + 24), qd));
    b0 = _mm256_add_ps(b0, _mm256_mul_ps(_mm256_load_ps(r), qd));
    b1 = _mm256_add_ps(b1, _mm256_mul_ps(_mm256_load_ps(r + 8), qd));
    b2 = _mm256_add_ps(b2, _mm256_mul_ps(_mm256_load_ps(r + 16), qd));
    b3 = _mm256_add_ps(b3, _mm256_mul_ps(_mm256_load_ps(r + 24), qd));
  }
  const __m256 one = _mm256_set1_ps(1.0f);
  _mm256_storeu_ps(out, _mm256_sub_ps(one, a0));
  _mm256_storeu_ps(out + 8, _mm256_sub_ps(one, a1));
  _mm256_storeu_ps(out + 16, _mm256_sub_ps(one, a2));
  _mm256_storeu_ps(out + 24, _mm256_sub_ps(one, a3));
  _mm256_storeu_ps(out + 32, _mm256_sub_ps(one, b0));
  _mm256_storeu_ps(out + 40, _mm256_sub_ps(one, b1));
  _mm256_storeu_ps(out + 48, _mm256_sub_ps(one, b2));
  _mm256_storeu_ps(out + 56, _mm256_sub_ps(one, b3));
}

const bool HAS_AVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

void offer_block(Selection& sel, const float* dist, std::uint32_t live, std::uint64_t first_slot) {
  while (live) {
    const int l = std::countr_zero(live);
    live &= live - 1;
    const std::uint32_t key = order_key(dist[l]);
    if (sel.full() && key >= sel.worst()) continue;
    sel.offer(key, dist[l], first_slot + static_cast<std::uint64_t>(l));
  }
}

// Scans blocks [b0, b1) into `sel`.
void scan_blocks(const float* vectors, const std::uint32_t* live, std::size_t dim, const float* q, std::size_t b0,
                 std::size_t b1, Selection& sel) {
  alignas(32) float dist[2 * BLOCK];
  const std::size_t stride = BLOCK * dim;
  std::size_t b = b0;
#if defined(__x86_64__)
  if (HAS_AVX2) {
    while (b < b1) {
      if (!live[b]) {
        ++b;
        continue;
      }
      if (b + 1 < b1 && live[b + 1]) {
        block_pair_distances_avx2(vectors + b * stride, q, dim, dist);
        offer_block(sel, dist, live[b], b * BLOCK);
        offer_block(sel, dist + BLOCK, live[b + 1], (b + 1) * BLOCK);
        b += 2;
      } else {
        block_distances_avx2(vectors + b * stride, q, dim, dist);
        offer_block(sel, dist, live[b], b * BLOCK);
        ++b;
      }
    }
    return;
  }
#endif
  for (; b < b1; ++b) {
    if (!live[b]) continue;
    block_distances_generic(vectors + b * stride, q, dim, dist);
    offer_block(sel, dist, live[b], b * BLOCK);
  }
}

// ------------------------------------------------------------------- files

void put_u64(unsigned char* p, std::uint64_t v) noexcept { std::memcpy(p, &v, 8); }
std::uint64_t get_u64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t crc_of(const unsigned char* p, std::size_t n) noexcept {
  return libdeflate_crc32(0, p, n);
}

[[noreturn]] void throw_os(int err) { runtime_error(os_error_text(err)); }

void write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min<std::size_t>(n, std::size_t(1) << 30));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    if (w == 0) runtime_error("failed to write whole buffer");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void pwrite_all(int fd, const unsigned char* p, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    if (w == 0) runtime_error("failed to write whole buffer");
    p += w;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
}

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Makes a rename inside `path`'s directory durable.
void sync_parent_directory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os(errno);
  const int rc = fsync_retrying(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw_os(err);
}

// Creates `tmp` afresh, owner-only, refusing to follow a symbolic link
// there: an existing file (a leftover of a failed save, or a link planted in
// its place) is unlinked first.
int create_temp(const std::string& tmp) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(tmp.c_str(), flags, 0600);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EEXIST || attempt >= 3) throw_os(errno);
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw_os(errno);
  }
}

ByteBuffer read_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw errno;
  ByteBuffer data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    try {
      data.reserve(static_cast<std::size_t>(st.st_size) + 1);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  std::size_t have = 0;
  for (;;) {
    if (data.size() - have < 65536) {
      try {
        data.resize(std::max<std::size_t>(have + 65536, data.capacity()));
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
    const ssize_t r = ::read(fd, data.data() + have, data.size() - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw err;
    }
    if (r == 0) break;
    have += static_cast<std::size_t>(r);
  }
  ::close(fd);
  data.resize(have);
  return data;
}

}  // namespace

// ----------------------------------------------------------------- helpers

void normalize(float* v, std::size_t dim) noexcept {
  float sum = 0.0f;
  for (std::size_t i = 0; i < dim; ++i) {
    const float sq = v[i] * v[i];
    sum = sum + sq;
  }
  if (!(sum > 0.0f)) {
    std::fill(v, v + dim, 0.0f);
    return;
  }
  const float norm = std::sqrt(sum);
  for (std::size_t i = 0; i < dim; ++i) v[i] = v[i] / norm;
}

namespace {

#if defined(__x86_64__)
// r[j] becomes element j of each of the eight rows r[0..7].
__attribute__((target("avx2"))) inline void transpose8(__m256 r[8]) noexcept {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Sums of squares of eight rows, one per lane, each in component order.
__attribute__((target("avx2"))) void sums_of_squares8_avx2(const float* base, std::size_t dim, float* out) noexcept {
  __m256 s = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    __m256 r[8];
    for (int g = 0; g < 8; ++g) r[g] = _mm256_loadu_ps(base + g * dim + i);
    transpose8(r);
    for (int j = 0; j < 8; ++j) s = _mm256_add_ps(s, _mm256_mul_ps(r[j], r[j]));
  }
  for (; i < dim; ++i) {
    const __m256 x = _mm256_set_ps(base[7 * dim + i], base[6 * dim + i], base[5 * dim + i], base[4 * dim + i],
                                   base[3 * dim + i], base[2 * dim + i], base[dim + i], base[i]);
    s = _mm256_add_ps(s, _mm256_mul_ps(x, x));
  }
  _mm256_storeu_ps(out, s);
}

__attribute__((target("avx2"))) void divide_avx2(float* v, std::size_t dim, float norm) noexcept {
  const __m256 n = _mm256_set1_ps(norm);
  std::size_t i = 0;
  for (; i + 8 <= dim; i += 8) _mm256_storeu_ps(v + i, _mm256_div_ps(_mm256_loadu_ps(v + i), n));
  for (; i < dim; ++i) v[i] = v[i] / norm;
}

// Eight rows of `dim` floats (row stride `rowb` bytes, any alignment) into
// eight consecutive lanes of a block: component d of row g goes to
// lanes[d * BLOCK + g].
__attribute__((target("avx2"))) void rows_to_lanes8(const unsigned char* src, std::size_t rowb, std::size_t dim,
                                                   float* lanes) noexcept {
  std::size_t d = 0;
  for (; d + 8 <= dim; d += 8) {
    __m256 r[8];
    for (int g = 0; g < 8; ++g) r[g] = _mm256_loadu_ps(reinterpret_cast<const float*>(src + g * rowb + 4 * d));
    transpose8(r);
    for (int j = 0; j < 8; ++j) _mm256_storeu_ps(lanes + (d + j) * BLOCK, r[j]);
  }
  for (; d < dim; ++d) {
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

void sums_of_squares8_generic(const float* base, std::size_t dim, float* sum) noexcept {
  for (std::size_t g = 0; g < 8; ++g) sum[g] = 0.0f;
  for (std::size_t i = 0; i < dim; ++i) {
    for (std::size_t g = 0; g < 8; ++g) {
      const float x = base[g * dim + i];
      const float sq = x * x;
      sum[g] = sum[g] + sq;
    }
  }
}

}  // namespace

void normalize_rows(float* data, std::size_t rows, std::size_t dim) noexcept {
  // Eight rows at a time, one per SIMD lane: their sums are independent, so
  // each stays strictly sequential.
  constexpr std::size_t G = 8;
  std::size_t r = 0;
  for (; r + G <= rows; r += G) {
    float sum[G];
    float* base = data + r * dim;
#if defined(__x86_64__)
    if (HAS_AVX2) {
      sums_of_squares8_avx2(base, dim, sum);
    } else {
      sums_of_squares8_generic(base, dim, sum);
    }
#else
    sums_of_squares8_generic(base, dim, sum);
#endif
    for (std::size_t g = 0; g < G; ++g) {
      float* v = base + g * dim;
      if (!(sum[g] > 0.0f)) {
        std::fill(v, v + dim, 0.0f);
        continue;
      }
      const float norm = std::sqrt(sum[g]);
#if defined(__x86_64__)
      if (HAS_AVX2) {
        divide_avx2(v, dim, norm);
        continue;
      }
#endif
      for (std::size_t i = 0; i < dim; ++i) v[i] = v[i] / norm;
    }
  }
  for (; r < rows; ++r) normalize(data + r * dim, dim);
}

std::string temp_path_for(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.find_last_of('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = p.substr(start);
  std::string out(p);
  if (name.empty() || name == "." || name == "..") return out + ".tmp-vecidx";
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return out + ".tmp-vecidx";
  out.resize(start + dot + 1);
  return out + "tmp-vecidx";
}

std::string quote_path(std::string_view path) { return oxa::text::debug_quote(path); }

// ------------------------------------------------------------------- ExactIndex

ExactIndex::ExactIndex(std::uint64_t dim, std::uint64_t max_elements) : dim_(dim), max_elements_(max_elements) {
  reserve_slots(static_cast<std::size_t>(max_elements));
  // The map's bucket array is written when reserved, unlike the vector
  // storage, so an absurd capacity figure reserves it only partly.
  slot_of_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_elements, std::uint64_t(1) << 22)));
}

void ExactIndex::reserve_slots(std::size_t slots) {
  const std::size_t floats = checked_mul(checked_mul(blocks_for(slots), BLOCK), static_cast<std::size_t>(dim_));
  if (floats > vectors_.max_size() || slots > labels_.max_size()) throw std::bad_array_new_length();
  vectors_.reserve(floats);
  labels_.reserve(slots);
  deleted_.reserve(slots);
  live_.reserve(blocks_for(slots));
}

void ExactIndex::grow_for(std::size_t new_slots) {
  const std::size_t count = labels_.size();
  std::size_t need = count + new_slots;
  if (need < count) throw std::bad_array_new_length();
  if (need > labels_.capacity()) reserve_slots(std::max(need, 2 * labels_.capacity()));
  if (need > slot_of_.bucket_count() * slot_of_.max_load_factor()) slot_of_.reserve(std::max(need, 2 * count));
}

void ExactIndex::store_vector(std::size_t slot, const float* v) noexcept {
  float* blk = vectors_.data() + (slot / BLOCK) * BLOCK * dim_;
  const std::size_t lane = slot % BLOCK;
  for (std::size_t d = 0; d < dim_; ++d) blk[d * BLOCK + lane] = v[d];
}

void ExactIndex::copy_vector(std::size_t slot, float* out) const noexcept {
  const float* blk = vectors_.data() + (slot / BLOCK) * BLOCK * dim_;
  const std::size_t lane = slot % BLOCK;
  for (std::size_t d = 0; d < dim_; ++d) out[d] = blk[d * BLOCK + lane];
}

void ExactIndex::store_rows(std::size_t first, const unsigned char* src, std::size_t n) noexcept {
  const std::size_t dim = static_cast<std::size_t>(dim_);
  const std::size_t rowb = 4 * dim;
  for (std::size_t i = 0; i < n;) {
    const std::size_t s = first + i;
    float* blk = vectors_.data() + (s / BLOCK) * BLOCK * dim;
#if defined(__x86_64__)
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
  std::vector<float> v(vector.begin(), vector.end());
  normalize(v.data(), v.size());
  add_normalized(v.data(), std::span<const std::int64_t>(&label, 1));
}

void ExactIndex::add_normalized(const float* rows, std::span<const std::int64_t> labels) {
  // Room for every new slot first, so that below only a map node can fail
  // to be had.
  std::size_t fresh = 0;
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
      store_rows(slot_of_row[i], src + i * 4 * dim_, j - i);
      i = j;
    }
  };
  try {
    for (; assigned < labels.size(); ++assigned) {
      const std::int64_t label = labels[assigned];
      const auto [it, inserted] = slot_of_.try_emplace(label, labels_.size());
      const std::size_t slot = it->second;
      if (inserted) {
        const std::size_t count = labels_.size();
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
      set_deleted(slot, false);
      slot_of_row[assigned] = slot;
    }
  } catch (...) {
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
    const std::size_t chunks = (n + SCAN_CHUNK - 1) / SCAN_CHUNK;
    std::vector<std::vector<Candidate>> parts(chunks);
    oxa::parallel::for_each_chunk(n, SCAN_CHUNK, [&](std::size_t begin, std::size_t end) {
      Selection sel(k, end - begin);
      scan_blocks(vectors_.data(), live_.data(), dim_, q.data(), begin / BLOCK, blocks_for(end), sel);
      parts[begin / SCAN_CHUNK] = sel.take_sorted();
    });
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    best.reserve(total);
    for (const auto& p : parts) best.insert(best.end(), p.begin(), p.end());
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, best.size()));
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

std::size_t ExactIndex::slot_for_fetch(std::int64_t label) const {
  const auto it = slot_of_.find(label);
  if (it == slot_of_.end()) runtime_error("label " + std::to_string(label) + " not in index");
  return it->second;
}

std::vector<float> ExactIndex::get_items(std::span<const std::int64_t> labels) const {
  std::vector<std::size_t> slots;
  slots.reserve(labels.size());
  for (const std::int64_t label : labels) slots.push_back(slot_for_fetch(label));
  std::vector<float> out(checked_mul(slots.size(), static_cast<std::size_t>(dim_)));
  for (std::size_t i = 0; i < slots.size(); ++i) copy_vector(slots[i], out.data() + i * dim_);
  return out;
}

void ExactIndex::resize(std::uint64_t new_size) {
  if (new_size < labels_.size()) value_error("cannot shrink below element count " + std::to_string(labels_.size()));
  max_elements_ = new_size;
}

// ------------------------------------------------------------------- files

std::size_t ExactIndex::body_size() const {
  const std::size_t count = labels_.size();
  return HEADER + checked_mul(count, 9) + checked_mul(checked_mul(count, static_cast<std::size_t>(dim_)), 4);
}

template <class Sink>
void ExactIndex::write_body(Sink&& sink) const {
  const std::size_t count = labels_.size();
  const std::size_t dim = static_cast<std::size_t>(dim_);
  unsigned char head[HEADER];
  put_u64(head, dim_);
  put_u64(head + 8, count);
  sink(head, HEADER);
  sink(labels_.data(), 8 * count);
  sink(deleted_.data(), count);  // always 0 or 1
  if (dim == 0 || count == 0) return;
  // Back from the blocked layout to slot-major, a few MB at a time; the
  // strided reads stay within one cache-resident block.
  const std::size_t group = std::max<std::size_t>(1, (std::size_t(4) << 20) / (4 * BLOCK * dim));
  std::vector<float> out(group * BLOCK * dim);
  const std::size_t nblocks = live_.size();
  for (std::size_t b0 = 0; b0 < nblocks; b0 += group) {
    const std::size_t first = b0 * BLOCK;
    const std::size_t last = std::min(count, (b0 + group) * BLOCK);
    load_rows(first, last - first, reinterpret_cast<unsigned char*>(out.data()));
    sink(out.data(), 4 * dim * (last - first));
  }
}

ByteBuffer ExactIndex::serialize() const {
  ByteBuffer file(PREFIX + body_size());
  std::memcpy(file.data(), MAGIC, 8);
  std::size_t at = PREFIX;
  write_body([&](const void* p, std::size_t n) {
    if (n) std::memcpy(file.data() + at, p, n);
    at += n;
  });
  const std::uint32_t crc = crc_of(file.data() + PREFIX, file.size() - PREFIX);
  std::memcpy(file.data() + 8, &crc, 4);
  return file;
}

ExactIndex ExactIndex::deserialize(std::span<const unsigned char> file, std::uint64_t max_elements) {
  if (file.size() < PREFIX || std::memcmp(file.data(), MAGIC, 8) != 0) runtime_error("not an exact-vec index file");
  std::uint32_t stored;
  std::memcpy(&stored, file.data() + 8, 4);
  const unsigned char* b = file.data() + PREFIX;
  const std::size_t body = file.size() - PREFIX;
  if (stored != crc_of(b, body)) runtime_error("exact-vec index CRC mismatch");
  if (body < HEADER) runtime_error("exact-vec index truncated header");
  const std::uint64_t dim = get_u64(b);
  const std::uint64_t count = get_u64(b + 8);
  // 16 + 9·count + 4·count·dim, refused rather than wrapped when it does not
  // fit in 64 bits (printed then as the largest 64-bit value).
  std::uint64_t expected = 0, t = 0;
  bool overflow = __builtin_mul_overflow(count, dim, &t) || __builtin_mul_overflow(t, 4, &t) ||
                  __builtin_add_overflow(t, HEADER, &expected);
  std::uint64_t nine = 0;
  overflow = overflow || __builtin_mul_overflow(count, 9, &nine) || __builtin_add_overflow(expected, nine, &expected);
  if (overflow || expected != body) {
    runtime_error("exact-vec index length " + std::to_string(body) + " != expected " +
                  std::to_string(overflow ? std::numeric_limits<std::uint64_t>::max() : expected));
  }
  const std::size_t n = static_cast<std::size_t>(count);
  ExactIndex idx(dim, std::max<std::uint64_t>(max_elements, count));
  idx.labels_.resize(n);
  std::memcpy(idx.labels_.data(), b + HEADER, 8 * n);
  idx.deleted_.resize(n);
  idx.live_.assign(blocks_for(n), 0);
  idx.vectors_.resize(blocks_for(n) * BLOCK * static_cast<std::size_t>(dim));
  const unsigned char* flags = b + HEADER + 8 * n;
  const unsigned char* vecs = flags + n;
  for (std::size_t s = 0; s < n; ++s) idx.set_deleted(s, flags[s] != 0);
  idx.store_rows(0, vecs, n);
  const std::vector<float> zeros(static_cast<std::size_t>(dim), 0.0f);
  for (std::size_t s = n; s < blocks_for(n) * BLOCK; ++s) idx.store_vector(s, zeros.data());
  idx.rebuild_map();
  return idx;
}

void ExactIndex::rebuild_map() {
  slot_of_.clear();
  slot_of_.reserve(labels_.size());
  // A label held by several slots maps to the last of them.
  for (std::size_t s = 0; s < labels_.size(); ++s) slot_of_[labels_[s]] = s;
}

// A path the system would silently cut short at its first NUL is refused.
constexpr const char* NUL_IN_PATH = "file name contained an unexpected NUL byte";

void ExactIndex::save(const std::string& path) const {
  if (path.find('\0') != std::string::npos) runtime_error(NUL_IN_PATH);
  (void)body_size();  // refuses an unrepresentable size before any file is touched
  const std::string tmp = temp_path_for(path);
  const int fd = create_temp(tmp);
  try {
    // The body streams out behind a placeholder prefix, so the index is
    // never copied whole; the CRC goes in once the body is written, all
    // before the sync.
    unsigned char prefix[PREFIX] = {};
    std::memcpy(prefix, MAGIC, 8);
    write_all(fd, prefix, PREFIX);
    std::uint32_t crc = 0;
    write_body([&](const void* p, std::size_t n) {
      crc = libdeflate_crc32(crc, p, n);
      write_all(fd, static_cast<const unsigned char*>(p), n);
    });
    const std::uint32_t crc32v = static_cast<std::uint32_t>(crc);
    std::memcpy(prefix + 8, &crc32v, 4);
    pwrite_all(fd, prefix + 8, 4, 8);
    if (fsync_retrying(fd) != 0) throw_os(errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0 && errno != EINTR) throw_os(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os(errno);
  // The rename itself must survive a crash before the save reports success.
  sync_parent_directory(path);
}

ExactIndex ExactIndex::load(const std::string& path, std::uint64_t max_elements) {
  if (path.find('\0') != std::string::npos) runtime_error("read " + quote_path(path) + ": " + NUL_IN_PATH);
  ByteBuffer file;
  try {
    file = read_file(path);
  } catch (int err) {
    runtime_error("read " + quote_path(path) + ": " + os_error_text(err));
  }
  return deserialize(file, max_elements);
}

}  // namespace oxa::vec
