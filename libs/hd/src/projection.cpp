#include "oxa/hd/projection.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <sys/stat.h>

#include "cpu.hpp"
#include "team.hpp"

#if OXA_HD_X86
#include <immintrin.h>
#endif

namespace oxa::hd::projection {

using errors::HvError;
using errors::MatrixFault;

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("projection: SHA-256 failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

namespace {

// Reads at most `limit` bytes; a longer file is reported by its size alone,
// since it is refused for its length anyway. Nothing when unreadable.
struct FileBytes {
  std::vector<std::uint8_t> bytes;
  std::uint64_t size = 0;
};

std::optional<FileBytes> read_file(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking, so that a FIFO of that name without a writer reads as
  // empty instead of hanging the first projection.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  FileBytes out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  out.bytes.resize(limit + 1);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t r = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out.bytes.resize(got);
  out.size = got <= limit ? got : std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), got);
  return out;
}

void check_matrix(std::span<const std::uint8_t> bytes, std::uint64_t length) {
  if (length != MATRIX_BYTES) {
    throw MatrixFault("projection matrix length is not " + std::to_string(MATRIX_BYTES) + " bytes (found " +
                      std::to_string(length) + ")");
  }
  const std::string digest = sha256_hex(bytes);
  if (digest != LOCKED_DIGEST) {
    throw MatrixFault(std::string("projection matrix hash drifted from the locked value: expected ") +
                      LOCKED_DIGEST + ", found " + digest);
  }
}

float load_le_f32(const std::uint8_t* p) {
  const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                             static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// The kernel reads the matrix in tiles of kTile columns: tile t holds, row
// after row, the kTile values P[i][t*kTile .. t*kTile+kTile-1], so one pass
// streams the whole matrix once while the tile's sums stay in registers.
// Every value of the locked matrix is a normal half-precision number, so it
// is kept as one (half the bytes to stream) and widened exactly to float32.
constexpr std::size_t kTile = 80;
constexpr std::size_t kTiles = HV_BITS / kTile;
static_assert(HV_BITS % kTile == 0 && kTile % 8 == 0);

std::uint16_t to_half_exact(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  const std::uint32_t mag = b & 0x7FFFFFFFu;
  if ((mag & 0x1FFFu) != 0 || mag < 0x38800000u || mag > 0x477FE000u) {
    throw MatrixFault("projection matrix value is not a normal half-precision number");
  }
  return static_cast<std::uint16_t>(((b >> 16) & 0x8000u) | ((mag >> 13) - (112u << 10)));
}

const std::uint16_t* tile_matrix(std::span<const std::uint8_t> bytes) {
  void* mem = ::operator new(MATRIX_VALUES * sizeof(std::uint16_t), std::align_val_t(64));
  auto* out = static_cast<std::uint16_t*>(mem);
  try {
    for (std::size_t i = 0; i < EMBED_DIM; ++i) {
      const std::uint8_t* row = bytes.data() + i * HV_BITS * 4;
      for (std::size_t j = 0; j < HV_BITS; ++j) {
        out[((j / kTile) * EMBED_DIM + i) * kTile + j % kTile] = to_half_exact(load_le_f32(row + j * 4));
      }
    }
  } catch (...) {
    ::operator delete(mem, std::align_val_t(64));
    throw;
  }
  return out;
}

// The once-only cell: the first caller builds, others wait on the mutex; a
// failed build leaves the cell empty for the next caller to try again. The
// matrix is never freed: a thread may still project while the process exits.
std::atomic<const std::uint16_t*> g_matrix{nullptr};
std::mutex g_build;

// Fork takes the build lock too, so it waits for a build in progress (a
// fraction of a second, once): a child never finds the lock held by a thread
// it does not have, nor the digest library's state taken in mid-build.
// Registered when the library loads, before any build can begin.
void lock_build() { g_build.lock(); }
void unlock_build() { g_build.unlock(); }
const bool g_fork_handlers = ::pthread_atfork(lock_build, unlock_build, unlock_build) == 0;

const std::uint16_t* matrix() {
  (void)g_fork_handlers;
  if (const std::uint16_t* m = g_matrix.load(std::memory_order_acquire)) return m;
  std::lock_guard<std::mutex> lock(g_build);
  if (const std::uint16_t* m = g_matrix.load(std::memory_order_relaxed)) return m;
  std::optional<std::vector<std::uint8_t>> file = override_bytes();
  const std::span<const std::uint8_t> bytes = file ? std::span<const std::uint8_t>(*file) : builtin_bytes();
  check_matrix(bytes, bytes.size());
  const std::uint16_t* m = tile_matrix(bytes);
  g_matrix.store(m, std::memory_order_release);
  return m;
}

std::uint8_t reverse_bits(unsigned v) {
  v = ((v & 0xF0u) >> 4) | ((v & 0x0Fu) << 4);
  v = ((v & 0xCCu) >> 2) | ((v & 0x33u) << 2);
  v = ((v & 0xAAu) >> 1) | ((v & 0x55u) << 1);
  return static_cast<std::uint8_t>(v);
}

// Every y_j sees exactly: y = +0.0f; y = y + (x[i] * P[i][j]) for i in
// order, each product and sum rounded to float32. Lanes are columns, so the
// vector code performs that sequence per column; the AVX2 twin is compiled
// without the FMA extension, so no multiply-add can be fused.
#if OXA_HD_X86
// Four normal halves widened to float32 with integer operations.
inline __m128 widen4(const std::uint16_t* p) {
  const __m128i h = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
  const __m128i mag = _mm_add_epi32(_mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x7FFF)), 13),
                                    _mm_set1_epi32(112 << 23));
  return _mm_castsi128_ps(_mm_or_si128(sign, mag));
}

void project_sse2(const float* x, const std::uint16_t* tiled, std::uint8_t* out, std::size_t t0, std::size_t t1) {
  constexpr std::size_t kHalf = kTile / 2;  // 10 registers of sums per pass
  for (std::size_t t = t0; t < t1; ++t) {
    const std::uint16_t* tile = tiled + t * EMBED_DIM * kTile;
    for (std::size_t h = 0; h < kTile; h += kHalf) {
      __m128 acc[kHalf / 4];
      for (auto& a : acc) a = _mm_setzero_ps();
      for (std::size_t i = 0; i < EMBED_DIM; ++i) {
        const __m128 xi = _mm_set1_ps(x[i]);
        const std::uint16_t* row = tile + i * kTile + h;
        for (std::size_t r = 0; r < kHalf / 4; ++r) acc[r] = _mm_add_ps(acc[r], _mm_mul_ps(xi, widen4(row + 4 * r)));
      }
      for (std::size_t r = 0; r < kHalf / 4; r += 2) {
        const unsigned lo = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(acc[r], _mm_setzero_ps())));
        const unsigned hi = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(acc[r + 1], _mm_setzero_ps())));
        out[(t * kTile + h) / 8 + r / 2] = reverse_bits(lo | hi << 4);
      }
    }
  }
}

OXA_HD_AVX2_TARGET void project_avx2(const float* x, const std::uint16_t* tiled, std::uint8_t* out,
                                       std::size_t t0, std::size_t t1) {
  for (std::size_t t = t0; t < t1; ++t) {
    const std::uint16_t* tile = tiled + t * EMBED_DIM * kTile;
    __m256 acc[kTile / 8];
    for (auto& a : acc) a = _mm256_setzero_ps();
    for (std::size_t i = 0; i < EMBED_DIM; ++i) {
      const __m256 xi = _mm256_set1_ps(x[i]);
      const std::uint16_t* row = tile + i * kTile;
      for (std::size_t r = 0; r < kTile / 8; ++r) {
        const __m256 p = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(row + 8 * r)));
        acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(xi, p));
      }
    }
    for (std::size_t r = 0; r < kTile / 8; ++r) {
      const unsigned bits =
          static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(acc[r], _mm256_setzero_ps(), _CMP_GE_OQ)));
      out[t * (kTile / 8) + r] = reverse_bits(bits);
    }
  }
}

// IEEE defaults for the kernel, whatever the calling thread's float
// environment (another library may have turned on flush-to-zero).
class DefaultFloatEnv {
 public:
  DefaultFloatEnv() : saved_(_mm_getcsr()) { _mm_setcsr(0x1F80); }
  ~DefaultFloatEnv() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
};
#else
float widen(std::uint16_t h) {
  const std::uint32_t b = (static_cast<std::uint32_t>(h & 0x8000u) << 16) |
                          ((static_cast<std::uint32_t>(h & 0x7FFFu) << 13) + (112u << 23));
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

// Bits are OR-ed into bytes the caller has zeroed; a tile owns whole bytes.
void project_scalar(const float* x, const std::uint16_t* tiled, std::uint8_t* out, std::size_t t0, std::size_t t1) {
  for (std::size_t t = t0; t < t1; ++t) {
    const std::uint16_t* tile = tiled + t * EMBED_DIM * kTile;
    for (std::size_t c = 0; c < kTile; ++c) {
      float y = 0.0f;
      for (std::size_t i = 0; i < EMBED_DIM; ++i) {
        const float p = x[i] * widen(tile[i * kTile + c]);
        y = y + p;
      }
      const std::size_t j = t * kTile + c;
      if (y >= 0.0f) out[j / 8] |= static_cast<std::uint8_t>(0x80u >> (j % 8));
    }
  }
}
#endif

}  // namespace

std::optional<std::vector<std::uint8_t>> override_bytes() {
  const char* dir = std::getenv("OXA_MCP_HDC_FIXTURES");
  if (!dir) return std::nullopt;
  std::optional<FileBytes> file = read_file(std::filesystem::path(dir) / "projection.bin", MATRIX_BYTES);
  if (!file) return std::nullopt;
  if (file->size != file->bytes.size()) {
    // Too long to be the matrix: no need to hash what the length refuses.
    throw MatrixFault("projection matrix length is not " + std::to_string(MATRIX_BYTES) + " bytes (found " +
                      std::to_string(file->size) + ")");
  }
  return std::move(file->bytes);
}

std::vector<float> decode_matrix(std::span<const std::uint8_t> bytes) {
  check_matrix(bytes, bytes.size());
  std::vector<float> out(MATRIX_VALUES);
  for (std::size_t k = 0; k < MATRIX_VALUES; ++k) out[k] = load_le_f32(bytes.data() + 4 * k);
  return out;
}

namespace {

// Output tiles [t0, t1) with IEEE defaults, on whichever thread runs it.
// Every column's sum is computed whole by one call, so how the tiles are
// shared out cannot change a bit.
void project_tiles(const float* x, const std::uint16_t* tiled, std::uint8_t* out, std::size_t t0, std::size_t t1) {
#if OXA_HD_X86
  DefaultFloatEnv env;
  if (detail::has_avx2()) {
    project_avx2(x, tiled, out, t0, t1);
  } else {
    project_sse2(x, tiled, out, t0, t1);
  }
#else
  project_scalar(x, tiled, out, t0, t1);
#endif
}

struct Prepared {
  alignas(64) float x[EMBED_DIM];
  const std::uint16_t* tiled;
};

// A private copy: the kernel reads each value many times and the caller's
// buffer is not ours while the interpreter lock is released.
void prepare(std::span<const float> values, Prepared& p) {
  if (values.size() != EMBED_DIM) throw HvError::length_mismatch(EMBED_DIM, values.size());
  std::memcpy(p.x, values.data(), sizeof p.x);
  for (float v : p.x) {
    if (!std::isfinite(v)) throw HvError::non_finite();
  }
  p.tiled = matrix();
}

}  // namespace

Code project_serial(std::span<const float> values) {
  Prepared p;
  prepare(values, p);
  Code out{};
  project_tiles(p.x, p.tiled, out.data(), 0, kTiles);
  return out;
}

namespace {

// A call shared out over the team: each member starts on its own fixed range
// of tiles (each core streams the same part of the matrix on every call),
// then takes what is left of the other ranges, so that a helper the system
// has not scheduled yet does not hold the call up. A tile is computed whole
// by whichever member claims it.
struct Spread {
  struct alignas(64) Range {
    std::atomic<std::size_t> next;
    std::size_t end;
  };
  const Prepared* p;
  std::uint8_t* out;
  std::size_t parts;
  std::array<Range, kTiles> ranges;

  // A range is read before it is claimed from, so that members looking for
  // tiles left do not keep taking the cache line of a range that is used up
  // (or of one whose owner is still drawing on it).
  void drain(Range& r) {
    while (r.next.load(std::memory_order_relaxed) < r.end) {
      const std::size_t t = r.next.fetch_add(1, std::memory_order_relaxed);
      if (t >= r.end) break;
      project_tiles(p->x, p->tiled, out, t, t + 1);
    }
  }

  static void run(void* ctx, std::size_t member) {
    auto& s = *static_cast<Spread*>(ctx);
    const std::size_t first = member % s.parts;
    for (std::size_t k = 0; k < s.parts; ++k) s.drain(s.ranges[(first + k) % s.parts]);
  }
};

}  // namespace

Code project_impl(std::span<const float> values) {
  Prepared p;
  prepare(values, p);
  Code out{};
  if (detail::Team* team = detail::Team::shared()) {
    Spread s;
    s.p = &p;
    s.out = out.data();
    s.parts = std::min<std::size_t>(kTiles, team->size());
    for (std::size_t r = 0; r < s.parts; ++r) {
      s.ranges[r].next.store(r * kTiles / s.parts, std::memory_order_relaxed);
      s.ranges[r].end = (r + 1) * kTiles / s.parts;
    }
    // Another call holding the team already keeps every core busy: this one
    // runs on its own thread instead of queueing behind it.
    if (team->try_run(&Spread::run, &s)) return out;
  }
  project_tiles(p.x, p.tiled, out.data(), 0, kTiles);
  return out;
}

}  // namespace oxa::hd::projection
