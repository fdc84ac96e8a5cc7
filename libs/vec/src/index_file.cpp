#include "index_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "detail.hpp"
#include "oxa/base/os.hpp"
#include "oxa/parallel/pool.hpp"
#include "oxa/text/text.hpp"

namespace oxa::vec {

static_assert(std::endian::native == std::endian::little, "the file format is written as native little-endian");

using detail::blocks_for;
using detail::checked_mul;
using detail::runtime_error;

namespace {

constexpr char MAGIC[8] = {'V', 'V', 'E', 'C', 'I', 'D', 'X', '1'};
constexpr std::size_t PREFIX = 12;  // magic + CRC
constexpr std::size_t HEADER = 16;  // dim + count

void put_u64(unsigned char* p, std::uint64_t v) noexcept { std::memcpy(p, &v, 8); }
std::uint64_t get_u64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t crc_of(const unsigned char* p, std::size_t n) noexcept {
  return libdeflate_crc32(0, p, n);
}

[[noreturn]] void throw_os(int err) { runtime_error(oxa::base::os_error_text(err)); }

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


// CRC-32 of a concatenation from the CRCs of its parts: the first part's
// CRC is carried over len(second) zero bytes by multiplication modulo the
// CRC polynomial (bit-reflected), which lets pieces be checked out of order.
std::uint32_t crc_mul(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t m = std::uint32_t(1) << 31, p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
  }
  return p;
}

// x^(8 * bytes) modulo the polynomial.
std::uint32_t crc_x8n(std::uint64_t bytes) noexcept {
  std::uint32_t p = std::uint32_t(1) << 31;  // x^0
  std::uint32_t sq = std::uint32_t(1) << 30;  // x^1, squared below to x^(2^k)
  for (int k = 0; k < 3; ++k) sq = crc_mul(sq, sq);
  for (; bytes != 0; bytes >>= 1) {
    if (bytes & 1) p = crc_mul(sq, p);
    sq = crc_mul(sq, sq);
  }
  return p;
}

// A read that came back short because the file shrank or grew under the
// load; the whole-file reading takes over.
struct FileChanged {};

// Exactly n bytes at `at`, or FileChanged at an early end; errno as int.
void pread_exact(int fd, unsigned char* p, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, std::min<std::size_t>(n, std::size_t(1) << 30), static_cast<off_t>(at));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw errno;
    }
    if (r == 0) throw FileChanged{};
    p += r;
    at += static_cast<std::uint64_t>(r);
    n -= static_cast<std::size_t>(r);
  }
}

class FdCloser {
 public:
  explicit FdCloser(int fd) noexcept : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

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
  if (n != 0) std::memcpy(idx.labels_.data(), b + HEADER, 8 * n);  // data() may be null when empty
  idx.deleted_.resize(n);
  idx.live_.assign(blocks_for(n), 0);
  idx.vectors_.resize(blocks_for(n) * BLOCK * static_cast<std::size_t>(dim));
  // Padding lanes must read as zeros: the last block is cleared before the
  // rows go in. Nothing here is sized by dim alone, so an empty index of any
  // dimension loads whenever it could be constructed.
  if (n % BLOCK != 0) {
    std::fill(idx.vectors_.end() - static_cast<std::ptrdiff_t>(BLOCK * dim), idx.vectors_.end(), 0.0f);
  }
  const unsigned char* flags = b + HEADER + 8 * n;
  const unsigned char* vecs = flags + n;
  for (std::size_t s = 0; s < n; ++s) idx.set_deleted(s, flags[s] != 0);
  idx.store_rows(0, vecs, n);
  try {
    idx.rebuild_map();
  } catch (const std::bad_alloc&) {
    detail::reserve_failed(idx.max_elements_, dim);
  }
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
  // Owner-only, renamed over the target, and synced with the rename, which
  // must survive a crash before the save reports success. A leftover
  // temporary (of a failed save, or a link planted in its place) is removed
  // first, and a failed save leaves its own behind.
  oxa::base::FileReplacement r;
  r.target = path;
  r.temp_path = temp_path_for(path);
  r.temp = oxa::base::FileReplacement::Temp::ReplaceLeftover;
  r.mode = 0600;
  r.durable = true;
  r.keep_temp_on_failure = true;
  const auto failed = oxa::base::replace_file(r, [&](int fd) {
    // The body streams out behind a placeholder prefix, so the index is
    // never copied whole; the CRC goes in once the body is written, all
    // before the sync.
    unsigned char prefix[PREFIX] = {};
    std::memcpy(prefix, MAGIC, 8);
    write_all(fd, prefix, PREFIX);
    std::uint32_t crc = 0;
    // Write-back of what is written so far starts every few MB, so the
    // disk works while the rest is converted and the final sync waits only
    // for the tail. A hint only: the sync reports any failure.
    constexpr std::uint64_t kKick = std::uint64_t(8) << 20;
    std::uint64_t written = PREFIX, kicked = 0;
    write_body([&](const void* p, std::size_t n) {
      // An empty piece may come with a null pointer (an index that never
      // reserved anything), and libdeflate answers a null buffer with the
      // initial CRC: the running value would be lost.
      if (n == 0) return;
      crc = libdeflate_crc32(crc, p, n);
      write_all(fd, static_cast<const unsigned char*>(p), n);
      written += n;
      if (written - kicked >= kKick) {
        (void)::sync_file_range(fd, static_cast<off_t>(kicked), static_cast<off_t>(written - kicked),
                                SYNC_FILE_RANGE_WRITE);
        kicked = written;
      }
    });
    const std::uint32_t crc32v = static_cast<std::uint32_t>(crc);
    std::memcpy(prefix + 8, &crc32v, 4);
    pwrite_all(fd, prefix + 8, 4, 8);
    return 0;
  });
  if (failed) throw_os(failed->err);
}

ExactIndex ExactIndex::load(const std::string& path, std::uint64_t max_elements) {
  if (path.find('\0') != std::string::npos) runtime_error("read " + quote_path(path) + ": " + NUL_IN_PATH);
  const auto read_failed = [&](int err) { runtime_error("read " + quote_path(path) + ": " + oxa::base::os_error_text(err)); };
  try {
    if (std::optional<ExactIndex> idx = load_streaming(path, max_elements)) return std::move(*idx);
  } catch (int err) {
    read_failed(err);
  }
  // Anything but a well-formed file of the size its header gives (or a file
  // that changed while read, or an index that cannot be had): the whole file
  // is read and judged, so every refusal comes in its order.
  ByteBuffer file;
  try {
    file = read_file(path);
  } catch (int err) {
    read_failed(err);
  } catch (const std::bad_alloc&) {
    throw oxa::base::OutOfMemory("read " + quote_path(path) + ": the file does not fit in memory");
  } catch (const std::length_error&) {
    throw oxa::base::OutOfMemory("read " + quote_path(path) + ": the file does not fit in memory");
  }
  return deserialize(file, max_elements);
}

std::optional<ExactIndex> ExactIndex::load_streaming(const std::string& path, std::uint64_t max_elements) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw errno;
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size < PREFIX + HEADER) return std::nullopt;
  unsigned char head[PREFIX + HEADER];
  std::uint32_t stored;
  std::uint64_t dim, count;
  try {
    pread_exact(fd, head, sizeof head, 0);
  } catch (const FileChanged&) {
    return std::nullopt;
  }
  if (std::memcmp(head, MAGIC, 8) != 0) return std::nullopt;
  std::memcpy(&stored, head + 8, 4);
  dim = get_u64(head + PREFIX);
  count = get_u64(head + PREFIX + 8);
  std::uint64_t expected = 0, t = 0, nine = 0;
  if (__builtin_mul_overflow(count, dim, &t) || __builtin_mul_overflow(t, 4, &t) ||
      __builtin_add_overflow(t, HEADER + PREFIX, &expected) || __builtin_mul_overflow(count, 9, &nine) ||
      __builtin_add_overflow(expected, nine, &expected) || expected != size) {
    return std::nullopt;
  }
  // The header agrees with the file's size, so everything below is sized by
  // the file itself; the body is read straight into the index's storage
  // (the vectors through a small buffer per piece, to turn them into the
  // blocked layout) and its CRC computed on the way.
  const std::size_t n = static_cast<std::size_t>(count);
  const std::size_t d = static_cast<std::size_t>(dim);
  std::optional<ExactIndex> built;
  try {
    built.emplace(dim, std::max<std::uint64_t>(max_elements, count));
    built->labels_.resize(n);
    built->deleted_.resize(n);
    built->live_.assign(blocks_for(n), 0);
    built->vectors_.resize(blocks_for(n) * BLOCK * d);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // reported, after the file's own checks, by the whole-file path
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  ExactIndex& idx = *built;
  if (n % BLOCK != 0) std::fill(idx.vectors_.end() - static_cast<std::ptrdiff_t>(BLOCK * d), idx.vectors_.end(), 0.0f);
  std::uint32_t crc = libdeflate_crc32(0, head + PREFIX, HEADER);
  std::uint64_t at = PREFIX + HEADER;
  try {
    if (n != 0) {
      pread_exact(fd, reinterpret_cast<unsigned char*>(idx.labels_.data()), 8 * n, at);
      crc = libdeflate_crc32(crc, idx.labels_.data(), 8 * n);
      at += 8 * n;
      pread_exact(fd, idx.deleted_.data(), n, at);
      crc = libdeflate_crc32(crc, idx.deleted_.data(), n);
      at += n;
    }
    const std::size_t row_bytes = 4 * d;
    if (n != 0 && d != 0) {
      // Pieces of whole blocks (no two threads write one block), about
      // 256 KB each; a range of pieces per task, each with its own CRC,
      // joined in file order afterwards.
      const std::size_t piece = BLOCK * std::max<std::size_t>(1, (std::size_t(256) << 10) / (BLOCK * row_bytes));
      const std::size_t task = piece * std::max<std::size_t>(1, (std::size_t(8) << 20) / (piece * row_bytes));
      const std::size_t tasks = (n + task - 1) / task;
      std::vector<std::uint32_t> crcs(tasks);
      const std::uint64_t vec_at = at;
      auto run = [&](std::size_t first, std::size_t last) {
        std::unique_ptr<unsigned char[]> buf(new unsigned char[std::min(piece, last - first) * row_bytes]);
        std::uint32_t c = 0;
        for (std::size_t s = first; s < last; s += piece) {
          const std::size_t rows = std::min(piece, last - s);
          pread_exact(fd, buf.get(), rows * row_bytes, vec_at + s * row_bytes);
          c = libdeflate_crc32(c, buf.get(), rows * row_bytes);
          idx.store_rows(s, buf.get(), rows);
        }
        crcs[first / task] = c;
      };
      if (tasks == 1 || oxa::parallel::concurrency() < 2) {
        for (std::size_t k = 0; k < tasks; ++k) run(k * task, std::min(n, (k + 1) * task));
      } else {
        oxa::parallel::for_each_chunk(n, task, run);
      }
      for (std::size_t k = 0; k < tasks; ++k) {
        const std::uint64_t len = static_cast<std::uint64_t>(std::min(n, (k + 1) * task) - k * task) * row_bytes;
        crc = crc_mul(crc_x8n(len), crc) ^ crcs[k];
      }
      at += static_cast<std::uint64_t>(n) * row_bytes;
    }
    // Bytes past the size seen at the start: the file grew while read.
    unsigned char extra;
    ssize_t r;
    do {
      r = ::pread(fd, &extra, 1, static_cast<off_t>(at));
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw errno;
    if (r != 0) return std::nullopt;
  } catch (const FileChanged&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (stored != crc) runtime_error("exact-vec index CRC mismatch");
  for (std::size_t s = 0; s < n; ++s) idx.set_deleted(s, idx.deleted_[s] != 0);
  try {
    idx.rebuild_map();
  } catch (const std::bad_alloc&) {
    detail::reserve_failed(idx.max_elements_, dim);
  }
  return built;
}

}  // namespace oxa::vec
