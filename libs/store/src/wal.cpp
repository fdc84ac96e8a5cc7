#include "oxa/store/wal.hpp"

#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "oxa/base/mix.hpp"
#include "oxa/store/failpoint.hpp"

namespace oxa::store::wal {

using error::StoreError;

namespace {

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void put32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint64_t frame_offset(std::uint64_t n) { return kHeaderSize + n * kFrameSize; }

// Frames (or pages) staged per write of a commit or a checkpoint: about
// 256 KB, small enough to stay in a core's cache between the copy that fills
// the buffer and the kernel's copy out of it.
constexpr std::size_t kStageFrames = 32;

// Asks the kernel to start writing [from, to) of `fd` to the device now, so
// that the sync that follows a long series of writes waits only for the
// tail. A hint: its failure is ignored (the sync reports any real error).
void start_writeback(int fd, std::uint64_t from, std::uint64_t to) noexcept {
#ifdef SYNC_FILE_RANGE_WRITE
  if (to > from) {
    (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
  }
#else
  (void)fd, (void)from, (void)to;
#endif
}
// Bytes written before their writeback is started.
constexpr std::uint64_t kWritebackChunk = 4u << 20;

// Added to the second salt of a new log, so the two salts differ even if the
// clock and counter inputs happened to coincide.
constexpr std::uint32_t kSalt2Offset = 0x5A17C0DEu;

struct Header {
  CheckpointGeneration gen;
  Checksum sum;
};

// A header is valid when its magic, page size and checksum are right.
std::optional<Header> parse_header(const std::uint8_t* h, std::uint32_t page_size) noexcept {
  if (be32(h) != format::kWalMagic || be32(h + 8) != page_size) return std::nullopt;
  Checksum sum;
  extend_checksum(sum, h, 24);
  if (sum.s1 != be32(h + 24) || sum.s2 != be32(h + 28)) return std::nullopt;
  return Header{{be32(h + 12), be32(h + 16), be32(h + 20)}, sum};
}

// Reads up to n bytes at offset; returns the number read (short at the end).
// Throws on a read error.
std::size_t pread_some(int fd, std::uint8_t* buf, std::size_t n, std::uint64_t off) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw StoreError::io_os(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Hands out the frames of a log in order, reading many with one call: a
// refill reads from the wanted frame to the log's current end (at most
// kChunkFrames frames), plus one frame more so that a log that is not growing
// shows its end in the same read. Used by one scan on one thread; the
// descriptor must outlive it.
class FrameReader {
 public:
  FrameReader(int fd, std::size_t frame_size) : fd_(fd), frame_size_(frame_size) {}

  // The whole frame at `off`, or nullptr when the log ends before its end.
  // Valid until the next call. Read errors are thrown.
  const std::uint8_t* at(std::uint64_t off) {
    if (off >= start_ && off + frame_size_ <= start_ + have_) return buf_.get() + (off - start_);
    if (off >= start_ && off <= start_ + have_ && ended_) return nullptr;
    std::uint64_t want = 2 * frame_size_;
    struct stat st;
    if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > off) {
      const std::uint64_t rest = static_cast<std::uint64_t>(st.st_size) - off;
      want = std::max(want, (rest + frame_size_ - 1) / frame_size_ * frame_size_ + frame_size_);
    }
    want = std::min<std::uint64_t>(want, kChunkFrames * frame_size_);
    if (capacity_ < want) {
      buf_.reset(new std::uint8_t[want]);
      capacity_ = want;
    }
    start_ = off;
    // A regular file comes back short only at its end: no second call to
    // learn that nothing follows.
    ssize_t got;
    do {
      got = ::pread(fd_, buf_.get(), want, static_cast<off_t>(off));
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw StoreError::io_os(errno);
    have_ = static_cast<std::uint64_t>(got);
    ended_ = have_ < want;
    return have_ >= frame_size_ ? buf_.get() : nullptr;
  }

 private:
  static constexpr std::uint64_t kChunkFrames = 64;
  int fd_;
  std::size_t frame_size_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::uint64_t capacity_ = 0, start_ = 0, have_ = 0;
  bool ended_ = false;  // the last refill came back short: the log ended there
};

// The chain value a frame stores (bytes 16..24).
Checksum stored_sum(const std::uint8_t* fh) noexcept { return {be32(fh + 16), be32(fh + 20)}; }

// Scans the frames after a valid header from `off`, where the chain stands
// at `sum` and no frame is pending; calls `on_commit` with each committed
// transaction's frames (page, image) in log order and records in `point`
// (when given) the last commit frame. Returns the offset just past the last
// valid frame. Read errors are thrown.
template <class OnCommit>
std::uint64_t scan_frames(FrameReader& reader, const Header& header, std::uint32_t page_size, std::uint64_t off,
                          Checksum sum, ScanPoint* point, OnCommit&& on_commit) {
  const std::uint64_t frame_size = kFrameHeaderSize + page_size;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> pending;
  for (;;) {
    const std::uint8_t* fh = reader.at(off);
    if (!fh) break;
    const std::uint32_t page = be32(fh);
    if (page == 0) break;  // no page has number 0: not a frame this log wrote
    if (be32(fh + 8) != header.gen.salt1 || be32(fh + 12) != header.gen.salt2) break;
    Checksum next = sum;
    extend_checksum(next, fh, 8);
    extend_checksum(next, fh + kFrameHeaderSize, page_size);
    if (next != stored_sum(fh)) break;
    off += frame_size;
    pending.emplace_back(page, std::vector<std::uint8_t>(fh + kFrameHeaderSize, fh + frame_size));
    if (be32(fh + 4) != 0) {
      if (point) {
        point->committed_end = off;
        point->before_last = sum;
        std::memcpy(point->last_frame.data(), fh, kFrameHeaderSize);
      }
      on_commit(pending);
      pending.clear();
    }
    sum = next;
  }
  return off;
}

// The reader's scan of the log open at `fd` into `out` (empty), going on
// from `from` when the log still holds it. On a read error `out` keeps the
// transactions gathered before it, with tail 0.
void scan_committed(int fd, std::uint32_t page_size, const ScanPoint* from, CommittedFrames& out) {
  std::uint8_t h[kHeaderSize];
  if (pread_some(fd, h, kHeaderSize, 0) != kHeaderSize) return;
  const auto header = parse_header(h, page_size);
  if (!header) return;
  const std::uint64_t frame_size = kFrameHeaderSize + page_size;
  FrameReader reader(fd, frame_size);
  ScanPoint point;
  std::memcpy(point.header.data(), h, kHeaderSize);
  std::uint64_t off = kHeaderSize;
  Checksum sum = header->sum;
  if (from && std::memcmp(h, from->header.data(), kHeaderSize) == 0) {
    if (from->committed_end <= kHeaderSize) {
      out.continued = true;  // nothing was committed before: the whole scan it is
    } else {
      // The last commit frame must still be there, whole and with the same
      // chain value: then so is every frame before it.
      const std::uint8_t* fh = reader.at(from->committed_end - frame_size);
      if (fh && std::memcmp(fh, from->last_frame.data(), kFrameHeaderSize) == 0) {
        Checksum s = from->before_last;
        extend_checksum(s, fh, 8);
        extend_checksum(s, fh + kFrameHeaderSize, page_size);
        if (s == stored_sum(fh)) {
          out.continued = true;
          point = *from;
          off = from->committed_end;
          sum = s;
        }
      }
    }
  }
  out.tail = scan_frames(reader, *header, page_size, off, sum, &point, [&](auto& frames) {
    for (auto& [page, image] : frames) out.pages[page] = std::move(image);
  });
  out.scan_point = point;
}

}  // namespace

namespace {

void extend_checksum_serial(Checksum& sum, const std::uint8_t* data, std::size_t n) noexcept {
  std::uint32_t s1 = sum.s1, s2 = sum.s2;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    s1 += be32(data + i) + s2;
    s2 += be32(data + i + 4) + s1;
  }
  sum = {s1, s2};
}

#if defined(__x86_64__)
// One step of the checksum over a pair (x0, x1) is linear:
//   (s1, s2) <- M (s1, s2) + (x0, x0 + x1),  M = [[1, 1], [1, 2]],
// and M^k = [[F(2k-1), F(2k)], [F(2k), F(2k+1)]] (Fibonacci numbers), so
// over the n pairs of a page, with k = n - 1 - i for pair i,
//   s1' = F(2n-1) s1 + F(2n) s2 + sum F(2k+1) x0_i + F(2k) x1_i
//   s2' = F(2n) s1 + F(2n+1) s2 + sum F(2k+2) x0_i + F(2k+1) x1_i
// all modulo 2^32: a dot product of the page's words with fixed weights,
// which vector multiplies compute without the serial chain.
constexpr std::size_t kPagePairs = format::kPageSize / 8;

struct PageWeights {
  alignas(32) std::uint32_t w1[2 * kPagePairs];  // for s1, interleaved like the words
  alignas(32) std::uint32_t w2[2 * kPagePairs];  // for s2
  std::uint32_t m11, m12, m22;                   // M^n
};

// Made while the library loads: a lazily made table would leave a child
// forked during its making waiting forever on the initialisation guard.
const PageWeights page_weights_at_load = [] {
  PageWeights w{};
  std::vector<std::uint32_t> fib(2 * kPagePairs + 2);
  fib[0] = 0;
  fib[1] = 1;
  for (std::size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
  for (std::size_t i = 0; i < kPagePairs; ++i) {
    const std::size_t k = kPagePairs - 1 - i;
    w.w1[2 * i] = fib[2 * k + 1];
    w.w1[2 * i + 1] = fib[2 * k];
    w.w2[2 * i] = fib[2 * k + 2];
    w.w2[2 * i + 1] = fib[2 * k + 1];
  }
  w.m11 = fib[2 * kPagePairs - 1];
  w.m12 = fib[2 * kPagePairs];
  w.m22 = fib[2 * kPagePairs + 1];
  return w;
}();

const PageWeights& page_weights() { return page_weights_at_load; }

__attribute__((target("avx2"))) std::uint32_t hsum(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

__attribute__((target("avx2"))) void extend_checksum_page_avx2(Checksum& sum, const std::uint8_t* data) noexcept {
  const PageWeights& w = page_weights();
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                                        3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m256i a1 = _mm256_setzero_si256(), a2 = a1, b1 = a1, b2 = a1;
  for (std::size_t i = 0; i < 2 * kPagePairs; i += 16) {
    const __m256i x = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 4 * i)), swap);
    const __m256i y =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 4 * i + 32)), swap);
    a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(x, _mm256_load_si256(reinterpret_cast<const __m256i*>(w.w1 + i))));
    a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(x, _mm256_load_si256(reinterpret_cast<const __m256i*>(w.w2 + i))));
    b1 = _mm256_add_epi32(b1,
                          _mm256_mullo_epi32(y, _mm256_load_si256(reinterpret_cast<const __m256i*>(w.w1 + i + 8))));
    b2 = _mm256_add_epi32(b2,
                          _mm256_mullo_epi32(y, _mm256_load_si256(reinterpret_cast<const __m256i*>(w.w2 + i + 8))));
  }
  const std::uint32_t s1 = sum.s1, s2 = sum.s2;
  sum = {w.m11 * s1 + w.m12 * s2 + hsum(_mm256_add_epi32(a1, b1)),
         w.m12 * s1 + w.m22 * s2 + hsum(_mm256_add_epi32(a2, b2))};
}

// Also made at load (see page_weights_at_load).
const bool have_avx2_at_load = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

bool have_avx2() noexcept { return have_avx2_at_load; }
#endif

}  // namespace

void extend_checksum(Checksum& sum, const std::uint8_t* data, std::size_t n) noexcept {
#if defined(__x86_64__)
  if (n == format::kPageSize && have_avx2()) {
    extend_checksum_page_avx2(sum, data);
    return;
  }
#endif
  extend_checksum_serial(sum, data, n);
}

std::string wal_path_for(std::string_view db_path) {
  // A path ending in a separator has no final name: the log is named "-wal"
  // inside that directory.
  io::check_path(db_path);
  return std::string(db_path) + "-wal";
}

std::uint32_t fresh_salt() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t c = counter.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t t = 0;
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0) {
    t = (static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec)) *
        oxa::base::kSplitMixGamma;
  }
  int local = 0;
  const std::uint64_t z = oxa::base::mix64(c * 0xD1B54A32D192ED03ull + reinterpret_cast<std::uintptr_t>(&local) + t +
                                           (static_cast<std::uint64_t>(::getpid()) << 17));
  return static_cast<std::uint32_t>(z ^ (z >> 32));
}

// ---------------------------------------------------------------------------
// Writer

WalWriter WalWriter::open(std::string_view db_path) {
  std::string path = wal_path_for(db_path);
  io::File f = io::File::open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  (void)::fchmod(f.fd(), 0600);
  io::failpoint::check(io::failpoint::Point::WalCreate);
  f.truncate(0);
  WalWriter w(std::move(path), std::move(f));
  const std::uint32_t salt1 = fresh_salt();
  const std::uint32_t salt2 = fresh_salt() + kSalt2Offset;
  w.write_header(0, salt1, salt2);
  io::fsync_parent_directory(w.path_);
  return w;
}

namespace {

// The header of a log with these values; returns its checksum.
Checksum make_header(std::uint8_t* h, std::uint32_t seq, std::uint32_t salt1, std::uint32_t salt2) noexcept {
  put32(h, format::kWalMagic);
  put32(h + 4, format::kWalVersion);
  put32(h + 8, format::kPageSize);
  put32(h + 12, seq);
  put32(h + 16, salt1);
  put32(h + 20, salt2);
  Checksum sum;
  extend_checksum(sum, h, 24);
  put32(h + 24, sum.s1);
  put32(h + 28, sum.s2);
  return sum;
}

}  // namespace

void WalWriter::write_header(std::uint32_t seq, std::uint32_t salt1, std::uint32_t salt2) {
  std::uint8_t h[kHeaderSize];
  const Checksum sum = make_header(h, seq, salt1, salt2);
  io::failpoint::check(io::failpoint::Point::WalHeader);
  synced_ = false;
  last_commit_data_ = nullptr;
  file_.write_all_at(h, kHeaderSize, 0);
  checkpoint_seq_ = seq;
  salt1_ = salt1;
  salt2_ = salt2;
  running_ = committed_ = header_sum_ = sum;
  sums_.clear();
  committed_end_ = write_offset_ = kHeaderSize;
}

bool WalWriter::header_on_disk_is_own() const {
  std::uint8_t own[kHeaderSize], found[kHeaderSize];
  (void)make_header(own, checkpoint_seq_, salt1_, salt2_);
  return pread_some(file_.fd(), found, kHeaderSize, 0) == kHeaderSize && std::memcmp(own, found, kHeaderSize) == 0;
}

void WalWriter::require_intact(std::uint64_t size) {
  // A header a failed checkpoint still owes may be torn on disk; the next
  // commit writes it before any frame.
  if (!cut_ && size >= committed_end_ && (header_pending_ || header_on_disk_is_own())) return;
  cut_ = true;
  throw StoreError::log_cut(path_);
}

void WalWriter::read_frame(std::uint64_t n, std::uint8_t* header, std::uint8_t* image) const {
  iovec iov[2] = {{header, kFrameHeaderSize}, {image, format::kPageSize}};
  try {
    file_.read_exact_vectored_at(iov, frame_offset(n));
  } catch (const StoreError& e) {
    // The log ends before the frame does.
    if (e.kind() == error::Kind::Io && e.detail() == io::kEofMessage) throw StoreError::log_cut(path_);
    throw;
  }
  Checksum sum = n == 0 ? header_sum_ : sums_[n - 1];
  extend_checksum(sum, header, 8);
  extend_checksum(sum, image, format::kPageSize);
  if (be32(header + 8) != salt1_ || be32(header + 12) != salt2_ || sum != sums_[n] || stored_sum(header) != sum) {
    throw StoreError::log_cut(path_);
  }
}

void WalWriter::cut_back_after_failure() noexcept {
  synced_ = false;
  last_commit_data_ = nullptr;
  running_ = committed_;
  write_offset_ = committed_end_;
  try {
    io::failpoint::check(io::failpoint::Point::WalCutback);
    file_.truncate(committed_end_);
    file_.sync();
    return;
  } catch (const StoreError&) {
    broken_ = true;
  }
  // The failed frames may be on disk in full, commit frame included, and the
  // next open would take them for a committed transaction that the caller was
  // told had failed. Their first frame header gets salts the log does not
  // use: every frame from there on then fails validation, for recovery and
  // readers alike. The writer stays refused until reopened either way.
  try {
    io::failpoint::check(io::failpoint::Point::WalInvalidate);
    std::uint8_t header[kFrameHeaderSize] = {};
    put32(header + 8, ~salt1_);
    put32(header + 12, ~salt2_);
    file_.write_all_at(header, sizeof header, committed_end_);
    file_.sync();
  } catch (const StoreError&) {
  }
}

void WalWriter::commit_transaction(FrameList pages, std::uint32_t db_size) {
  if (pages.empty()) return;
  if (broken_) {
    throw StoreError::io_message("write-ahead log: a failed commit could not be cut off the log; reopen the store");
  }
  if (header_pending_) {
    // A checkpoint copied every logged page into the database file and made
    // it durable, then failed to write its header: finish it before any
    // frame goes after a header that may be torn.
    start_next_generation(pending_seq_, pending_salt2_);
  }
  last_commit_data_ = nullptr;
  synced_ = false;
  // The frames are assembled a batch at a time in a buffer that stays in the
  // core's cache: each image is read from memory once, by the copy, and both
  // the checksum and the kernel's copy into the file read the cached frame.
  // (Handing the kernel the images themselves costs more: its copy from
  // memory not in the cache is slower than a user-space copy.)
  const std::size_t batch = std::min(pages.size(), kStageFrames);
  std::unique_ptr<std::uint8_t[]> stage(new std::uint8_t[batch * kFrameSize]);
  // Once the log is synced the transaction is committed, and what follows
  // must not fail: the index's new entries and their room are had first.
  // A page listed twice is served from its last frame.
  std::unordered_map<std::uint32_t, std::uint64_t> added;
  for (std::size_t k = 0; k < pages.size(); ++k)
    if (!index_.contains(pages[k].first)) added.insert_or_assign(pages[k].first, frame_count_ + k);
  index_.reserve(index_.size() + added.size());
  sums_.reserve(frame_count_ + pages.size());
  Checksum sum = running_;
  std::uint64_t unflushed = write_offset_;
  try {
    io::failpoint::check(io::failpoint::Point::WalWrite);
    for (std::size_t first = 0; first < pages.size(); first += batch) {
      const std::size_t n = std::min(batch, pages.size() - first);
      for (std::size_t k = first; k < first + n; ++k) {
        std::uint8_t* fh = stage.get() + (k - first) * kFrameSize;
        put32(fh, pages[k].first);
        put32(fh + 4, k + 1 == pages.size() ? db_size : 0);
        put32(fh + 8, salt1_);
        put32(fh + 12, salt2_);
        std::memcpy(fh + kFrameHeaderSize, pages[k].second, format::kPageSize);
        extend_checksum(sum, fh, 8);
        extend_checksum(sum, fh + kFrameHeaderSize, format::kPageSize);
        put32(fh + 16, sum.s1);
        put32(fh + 20, sum.s2);
        sums_.push_back(sum);  // room reserved above
      }
      file_.write_all_at(stage.get(), n * kFrameSize, write_offset_);
      write_offset_ += n * kFrameSize;
      if (write_offset_ - unflushed >= kWritebackChunk) {
        start_writeback(file_.fd(), unflushed, write_offset_);
        unflushed = write_offset_;
      }
    }
    running_ = sum;
    io::failpoint::check(io::failpoint::Point::WalSync);
    file_.sync();
  } catch (const StoreError&) {
    sums_.resize(frame_count_);
    cut_back_after_failure();
    throw;
  }
  synced_ = true;
  for (std::size_t k = 0; k < pages.size(); ++k)
    if (const auto it = index_.find(pages[k].first); it != index_.end()) it->second = frame_count_ + k;
  while (!added.empty()) index_.insert(added.extract(added.begin()));
  last_commit_data_ = pages.data();
  last_commit_size_ = pages.size();
  last_commit_first_ = frame_count_;
  committed_ = running_;
  frame_count_ += pages.size();
  committed_end_ = write_offset_;
}

bool WalWriter::read_page_into(std::uint32_t page, std::uint8_t* out) const {
  const auto it = index_.find(page);
  if (it == index_.end()) return false;
  std::uint8_t header[kFrameHeaderSize];
  read_frame(it->second, header, out);
  if (be32(header) != page) throw StoreError::log_cut(path_);
  return true;
}

std::optional<PageImage> WalWriter::read_page(std::uint32_t page) const {
  PageImage out(format::kPageSize);
  if (!read_page_into(page, out.data())) return std::nullopt;
  return out;
}

void WalWriter::start_next_generation(std::uint32_t seq, std::uint32_t salt2) {
  // The new header goes first: from that moment the old frames fail the salt
  // test, for readers and for recovery alike, while the log still has its
  // length; cutting it afterwards only drops frames nobody counts any more.
  try {
    write_header(seq, salt1_, salt2);
  } catch (const StoreError&) {
    // The header on disk may now be torn: no frame may be appended before a
    // header is written whole, and the frames in the index are still served.
    header_pending_ = true;
    pending_seq_ = seq;
    pending_salt2_ = salt2;
    throw;
  }
  header_pending_ = false;
  index_.clear();
  frame_count_ = 0;
  io::failpoint::check(io::failpoint::Point::CkptTruncate);
  file_.truncate(kHeaderSize);
}

void WalWriter::checkpoint(const io::File& main_file, const std::function<void()>& after_copy,
                           FrameList last_commit) {
  if (index_.empty() && !header_pending_) return;
  io::failpoint::check(io::failpoint::Point::CkptLogSync);
  // Right after a commit every byte of the log is durable already.
  if (!synced_) {
    file_.sync();
    synced_ = true;
  }
  // The images the last commit wrote its frames from, when the caller still
  // holds them: frame last_commit_first_ + k was written from last_commit[k].
  const bool have_images =
      last_commit_data_ != nullptr && last_commit.data() == last_commit_data_ && last_commit.size() == last_commit_size_;
  const auto image_of = [&](std::uint32_t page, std::uint64_t frame) -> const std::uint8_t* {
    if (!have_images || frame < last_commit_first_ || frame - last_commit_first_ >= last_commit.size()) return nullptr;
    const auto& [listed, bytes] = last_commit[frame - last_commit_first_];
    return listed == page ? bytes : nullptr;
  };
  // Ascending page order. Every page not held as an image is read back and
  // checked before the first write: a log cut short or overwritten under the
  // writer fails the checkpoint with the database file as it was, where
  // copying part of it, or zeros for the rest, would leave the file mixed
  // or damaged.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> order(index_.begin(), index_.end());
  std::sort(order.begin(), order.end());
  std::vector<const std::uint8_t*> source(order.size());
  std::size_t read_back = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    source[i] = image_of(order[i].first, order[i].second);
    if (!source[i]) ++read_back;
  }
  std::unique_ptr<std::uint8_t[]> held(new std::uint8_t[std::max<std::size_t>(read_back, 1) * format::kPageSize]);
  for (std::size_t i = 0, k = 0; i < order.size(); ++i) {
    if (source[i]) continue;
    std::uint8_t* image = held.get() + k++ * format::kPageSize;
    std::uint8_t header[kFrameHeaderSize];
    read_frame(order[i].second, header, image);
    if (be32(header) != order[i].first) throw StoreError::log_cut(path_);
    source[i] = image;
  }
  // Each run of consecutive pages goes into the database file with one
  // write from a staging buffer that stays in the core's cache.
  const std::size_t run_pages = std::min(order.size(), kStageFrames);
  std::unique_ptr<std::uint8_t[]> stage(new std::uint8_t[run_pages * format::kPageSize]);
  std::uint64_t unflushed = 0;  // bytes written since the last writeback hint
  for (std::size_t i = 0; i < order.size();) {
    std::size_t n = 0;
    while (i + n < order.size() && n < run_pages && (n == 0 || order[i + n].first == order[i].first + n)) {
      std::memcpy(stage.get() + n * format::kPageSize, source[i + n], format::kPageSize);
      ++n;
    }
    io::failpoint::check(io::failpoint::Point::CkptCopy);
    main_file.write_all_at(stage.get(), n * format::kPageSize, format::page_offset(order[i].first));
    unflushed += n * format::kPageSize;
    i += n;
    if (unflushed >= kWritebackChunk) {
      // Whole-file range: the pages written are scattered in general.
      start_writeback(main_file.fd(), 0, std::numeric_limits<off_t>::max());
      unflushed = 0;
    }
  }
  io::failpoint::check(io::failpoint::Point::CkptDbSync);
  main_file.sync();
  if (after_copy) after_copy();
  // The next generation exists only in locals until its header is written.
  if (header_pending_) {
    start_next_generation(pending_seq_, pending_salt2_);
  } else {
    const std::uint32_t seq = checkpoint_seq_ + 1;
    start_next_generation(seq, fresh_salt() + seq);
  }
}

bool WalWriter::save_to(const std::string& path) const {
  std::uint8_t own[kHeaderSize];
  (void)make_header(own, checkpoint_seq_, salt1_, salt2_);
  if (!header_on_disk_is_own()) throw StoreError::log_cut(path_);
  const io::File saved = io::create_linked(path, [&](const io::File& out) {
    const std::size_t batch = std::min<std::size_t>(std::max<std::uint64_t>(frame_count_, 1), kStageFrames);
    std::unique_ptr<std::uint8_t[]> stage(new std::uint8_t[batch * kFrameSize]);
    io::failpoint::check(io::failpoint::Point::WalSaveWrite);
    out.write_all_at(own, kHeaderSize, 0);
    for (std::uint64_t first = 0; first < frame_count_; first += batch) {
      const std::uint64_t n = std::min<std::uint64_t>(batch, frame_count_ - first);
      for (std::uint64_t k = 0; k < n; ++k) {
        std::uint8_t* frame = stage.get() + k * kFrameSize;
        read_frame(first + k, frame, frame + kFrameHeaderSize);
      }
      io::failpoint::check(io::failpoint::Point::WalSaveWrite);
      out.write_all_at(stage.get(), n * kFrameSize, frame_offset(first));
    }
    io::failpoint::check(io::failpoint::Point::WalSaveSync);
    out.sync();
  });
  if (!saved.is_open()) return false;
  io::fsync_parent_directory(path);
  return true;
}

// ---------------------------------------------------------------------------
// Readers and recovery

namespace {

// The log opened for a reader, never waiting on something that is not a
// regular file; not open when there is no log a reader can use.
io::File open_log_for_reading(const std::string& wal_path) noexcept {
  try {
    return io::File::open_regular_if_exists(wal_path, O_RDONLY);
  } catch (const StoreError&) {
    return io::File();
  }
}

}  // namespace

std::optional<CheckpointGeneration> read_checkpoint_generation(const std::string& wal_path) noexcept {
  const io::File log = open_log_for_reading(wal_path);
  if (!log.is_open()) return std::nullopt;
  std::uint8_t h[kHeaderSize];
  std::optional<CheckpointGeneration> out;
  try {
    if (pread_some(log.fd(), h, kHeaderSize, 0) == kHeaderSize && be32(h) == format::kWalMagic) {
      out = CheckpointGeneration{be32(h + 12), be32(h + 16), be32(h + 20)};
    }
  } catch (const StoreError&) {
  }
  return out;
}

namespace {

CommittedFrames read_committed(const std::string& wal_path, std::uint32_t page_size, const ScanPoint* from) noexcept {
  CommittedFrames out;
  const io::File log = open_log_for_reading(wal_path);
  if (!log.is_open()) return out;
  try {
    scan_committed(log.fd(), page_size, from, out);
  } catch (...) {
    // A read error ends the scan: what was committed before it stands.
  }
  return out;
}

}  // namespace

CommittedFrames read_committed_wal_frames_to_end(const std::string& wal_path, std::uint32_t page_size) noexcept {
  return read_committed(wal_path, page_size, nullptr);
}

CommittedFrames read_committed_wal_frames_after(const std::string& wal_path, std::uint32_t page_size,
                                                const ScanPoint& from) noexcept {
  return read_committed(wal_path, page_size, &from);
}

bool recover_wal_on_open(const std::string& db_path, const std::string& wal_path, std::uint32_t page_size) {
  io::File log = io::File::open_regular_if_exists(wal_path, O_RDONLY | O_NOFOLLOW);
  if (!log.is_open()) return false;
  std::uint8_t h[kHeaderSize];
  std::optional<Header> header;
  bool applied = false;
  if (pread_some(log.fd(), h, kHeaderSize, 0) == kHeaderSize) header = parse_header(h, page_size);
  if (header) {
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> newest;
    FrameReader reader(log.fd(), kFrameHeaderSize + page_size);
    scan_frames(reader, *header, page_size, kHeaderSize, header->sum, nullptr, [&](auto& frames) {
      for (auto& [page, image] : frames) newest[page] = std::move(image);
    });
    if (!newest.empty()) {
      io::File db = io::File::open(db_path, O_RDWR);
      std::map<std::uint32_t, const std::vector<std::uint8_t>*> order;
      for (const auto& [page, image] : newest) order.emplace(page, &image);
      for (const auto& [page, image] : order) {
        io::failpoint::check(io::failpoint::Point::WalRecoverWrite);
        db.write_all_at(image->data(), page_size, std::uint64_t{page - 1} * page_size);
      }
      io::failpoint::check(io::failpoint::Point::WalRecoverSync);
      db.sync();
      applied = true;
    }
  }
  log.close();
  io::failpoint::check(io::failpoint::Point::WalRecoverUnlink);
  if (::unlink(wal_path.c_str()) != 0 && errno != ENOENT) throw StoreError::io_os(errno);
  io::fsync_parent_directory(wal_path);
  return applied;
}

}  // namespace oxa::store::wal
