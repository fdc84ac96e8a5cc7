#include "oxa/store/pager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

#include "failpoint.hpp"
#include "oxa/store/error.hpp"

namespace oxa::store::pager {

using error::StoreError;

std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t page_checksum(const std::uint8_t* page) noexcept {
  return libdeflate_crc32(0, page, format::kUsableSize);
}

std::uint32_t stored_checksum(const std::uint8_t* page) noexcept { return load_be32(page + format::kTrailerOffset); }

void stamp_trailer(std::uint8_t* page) noexcept { store_be32(page + format::kTrailerOffset, page_checksum(page)); }

namespace {

constexpr const char* kClosedMessage = "pager file already closed";

std::shared_ptr<PageBuf> new_buffer() { return detail::new_page_buf(); }

std::shared_ptr<PageBuf> zero_buffer() {
  auto b = detail::new_page_buf();
  std::memset(b->bytes, 0, format::kPageSize);
  return b;
}

// The byte of the database file that in-place writers lock exclusively and
// readers lock shared around each page they read from the file. Far past any
// data, so it never covers a page. Open-file-description locks: independent
// of the flock that keeps out a second writer, and they conflict between
// descriptors of the same process too.
constexpr off_t kMainWriteLockByte = off_t{1} << 62;

// A file system that has no byte-range locks (EINVAL, ENOLCK): the fence
// then rests on the file's length, times and the log's generation alone.
bool lock_unsupported(int err) { return err == EINVAL || err == ENOLCK || err == ENOSYS || err == EOPNOTSUPP; }

struct flock lock_desc(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMainWriteLockByte;
  fl.l_len = 1;
  return fl;
}

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Held while pages of the database file are written in place. On release it
// moves the file's modification time strictly past every value a reader can
// have captured before, so even a write that keeps the length is seen by a
// fence (file times alone are too coarse to tell two quick commits apart).
class MainWriteGuard {
 public:
  explicit MainWriteGuard(int fd) : fd_(fd) {
    struct flock fl = lock_desc(F_WRLCK);
    while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno == EINTR) continue;
      if (!lock_unsupported(errno)) throw StoreError::io_os(errno);
      locked_ = false;  // a file system without these locks: the times still move
      break;
    }
    struct stat st;
    if (::fstat(fd_, &st) == 0) before_ = mtime_ns_of(st);
  }
  MainWriteGuard(const MainWriteGuard&) = delete;
  MainWriteGuard& operator=(const MainWriteGuard&) = delete;
  ~MainWriteGuard() {
    if (changed_) bump_mtime();
    if (!locked_) return;
    struct flock fl = lock_desc(F_UNLCK);
    (void)::fcntl(fd_, F_OFD_SETLK, &fl);
  }
  void set_changed(bool changed) { changed_ = changed; }
  void bump_mtime() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t t = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    t = std::max({t, mtime_ns_of(st) + 1, before_ + 1});
    const timespec times[2] = {{0, UTIME_OMIT}, {t / 1000000000, t % 1000000000}};
    (void)::futimens(fd_, times);
  }

 private:
  int fd_;
  std::int64_t before_ = 0;
  bool changed_ = true;
  bool locked_ = true;
};

// A reader's shared hold of the write byte; false when a writer holds it.
bool try_read_lock(int fd) {
  struct flock fl = lock_desc(F_RDLCK);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    if (lock_unsupported(errno)) return true;
    throw StoreError::io_os(errno);
  }
  return true;
}

void read_unlock(int fd) {
  struct flock fl = lock_desc(F_UNLCK);
  (void)::fcntl(fd, F_OFD_SETLK, &fl);
}

constexpr const char* kFenceMoved = "read-only snapshot invalidated";

// Writes pages sorted by number, each run of consecutive pages with one
// vectored write (up to IOV_MAX pages), falling back to plain writes for
// whatever a short write left.
void write_pages(const io::File& f, const std::vector<std::pair<std::uint32_t, const std::uint8_t*>>& pages) {
  std::size_t i = 0;
  std::vector<iovec> iov;
  while (i < pages.size()) {
    std::size_t j = i + 1;
    while (j < pages.size() && j - i < IOV_MAX && pages[j].first == pages[j - 1].first + 1) ++j;
    iov.clear();
    for (std::size_t k = i; k < j; ++k) iov.push_back({const_cast<std::uint8_t*>(pages[k].second), format::kPageSize});
    io::failpoint::check(io::failpoint::Point::DbWrite);
    ssize_t put;
    do {
      put = ::pwritev(f.fd(), iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(format::page_offset(pages[i].first)));
    } while (put < 0 && errno == EINTR);
    if (put < 0) throw StoreError::io_os(errno);
    std::size_t done = static_cast<std::size_t>(put);
    for (std::size_t k = i; k < j; ++k) {
      const std::size_t start = (k - i) * format::kPageSize;
      if (done >= start + format::kPageSize) continue;
      const std::size_t skip = done > start ? done - start : 0;
      f.write_all_at(pages[k].second + skip, format::kPageSize - skip, format::page_offset(pages[k].first) + skip);
    }
    i = j;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening, header page and file

Pager::Pager(std::string path, io::File file, bool read_only)
    : path_(std::move(path)),
      journal_path_(journal::journal_path_for(path_)),
      read_only_(read_only),
      wal_path_(wal::wal_path_for(path_)),
      zero_page_(zero_buffer()),
      file_(std::move(file)) {}

Pager::~Pager() = default;

std::unique_ptr<Pager> Pager::open(const std::string& path) {
  io::File f = io::File::open(path, O_RDWR | O_CREAT, 0666);
  if (::flock(f.fd(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      throw StoreError::io_message("store is locked: try_lock failed because the operation would block");
    }
    throw StoreError::io_message("store is locked: " + error::os_error_text(err));
  }
  // On the descriptor, not the path: the path may have been replaced since.
  (void)::fchmod(f.fd(), 0600);
  const std::uint64_t len = f.length();
  std::unique_ptr<Pager> pager(new Pager(path, std::move(f)));
  if (len == 0) {
    pager->init_fresh_file();
    return pager;
  }
  pager->recover_if_needed();
  if (pager->unfinished_creation()) {
    pager->init_fresh_file();
    return pager;
  }
  (void)pager->read_page(1);
  pager->attach_wal_if_header_says_so();
  return pager;
}

void Pager::init_fresh_file() {
  auto header = zero_buffer();
  std::uint8_t* h = header->bytes;
  std::memcpy(h + format::kHeaderMagicOffset, format::kHeaderMagic, sizeof format::kHeaderMagic);
  h[format::kHeaderPageSizeOffset] = static_cast<std::uint8_t>(format::kPageSize >> 8);
  h[format::kHeaderPageSizeOffset + 1] = static_cast<std::uint8_t>(format::kPageSize & 0xff);
  h[format::kHeaderModeOffset] = format::kModeJournal;
  h[format::kHeaderModeOffset + 1] = format::kModeJournal;
  store_be32(h + format::kHeaderPageCountOffset, format::kFreshPageCount);

  // Pages 2 and 3 reach the disk first, so that a creation cut short leaves
  // page 1 blank (recognised and redone by the next open) rather than a
  // header that counts pages the file does not hold.
  {
    std::vector<std::uint8_t> reserved(2 * format::kPageSize, 0);
    stamp_trailer(reserved.data());
    stamp_trailer(reserved.data() + format::kPageSize);
    std::lock_guard<std::mutex> fl(file_mu_);
    const io::File& f = open_file();
    io::failpoint::check(io::failpoint::Point::CreateReserved);
    f.write_all_at(reserved.data(), reserved.size(), format::kPageSize);
    f.sync();
  }
  {
    std::lock_guard<std::mutex> cl(cache_mu_);
    store_dirty(1, std::move(header));
    store_dirty(2, zero_page_);
    store_dirty(3, zero_page_);
  }
  begin_write();
  commit();
}

void Pager::recover_if_needed() {
  std::uint8_t mode = 0;
  {
    std::lock_guard<std::mutex> fl(file_mu_);
    try {
      open_file().read_exact_at(&mode, 1, format::kHeaderModeOffset);
    } catch (const StoreError&) {
      return;  // too short for a mode byte: the read of page 1 reports it
    }
  }
  int fd;
  {
    std::lock_guard<std::mutex> fl(file_mu_);
    fd = open_file().fd();
  }
  // Recovery writes the file in place: readers must not read it meanwhile.
  MainWriteGuard guard(fd);
  if (mode == format::kModeWal) {
    guard.set_changed(wal::recover_wal_on_open(path_, wal_path_, format::kPageSize));
  } else {
    guard.set_changed(journal::recover_journal_on_open(path_, journal_path_) == journal::Recovery::Restored);
  }
}

void Pager::attach_wal_if_header_says_so() {
  std::uint8_t mode = 0;
  {
    std::lock_guard<std::mutex> fl(file_mu_);
    open_file().read_exact_at(&mode, 1, format::kHeaderModeOffset);
  }
  if (mode != format::kModeWal) return;
  std::lock_guard<std::mutex> tl(tx_mu_);
  if (!tx_.wal) tx_.wal.emplace(wal::WalWriter::open(path_));
  tx_.wal_mode = true;
}

// A creation interrupted before page 1 was written: the file holds at most
// the three reserved pages and its first page is blank. No committed
// database looks like that (its page 1 carries the magic and a checksum).
bool Pager::unfinished_creation() {
  std::lock_guard<std::mutex> fl(file_mu_);
  const io::File& f = open_file();
  const std::uint64_t len = f.length();
  if (len <= format::kPageSize || len > format::kFreshPageCount * format::kPageSize) return false;
  std::vector<std::uint8_t> first(format::kPageSize);
  f.read_exact_at(first.data(), format::kPageSize, 0);
  return std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0; });
}

const io::File& Pager::open_file() const {
  if (!file_.is_open()) throw StoreError::io_message(kClosedMessage);
  return file_;
}

std::uint32_t Pager::read_header_u32(std::size_t offset) {
  if (offset + 4 > format::kUsableSize) throw StoreError::integrity("read_header_u32: offset " + std::to_string(offset) + " outside the usable area");
  std::lock_guard<std::mutex> cl(cache_mu_);
  return load_be32(ensure_present(1).bytes->bytes + offset);
}

void Pager::update_header_u32(std::size_t offset, std::uint32_t value) {
  if (offset + 4 > format::kUsableSize) throw StoreError::integrity("update_header_u32: offset " + std::to_string(offset) + " outside the usable area");
  capture_before_image(1);
  std::lock_guard<std::mutex> cl(cache_mu_);
  set_header_field(offset, value);
}

void Pager::set_header_field(std::size_t offset, std::uint32_t value) {
  CachedPage& entry = ensure_present(1);
  if (entry.bytes.use_count() == 1 && inner_.dirty.count(1)) {
    // A changed header that only the cache holds: nobody can see it change,
    // so the field is set in place instead of copying the page.
    store_be32(const_cast<PageBuf&>(*entry.bytes).bytes + offset, value);
    entry.stamped = false;
    touch(entry);
    return;
  }
  auto copy = new_buffer();
  std::memcpy(copy->bytes, entry.bytes->bytes, format::kPageSize);
  store_be32(copy->bytes + offset, value);
  store_dirty(1, std::move(copy));
}

std::uint32_t Pager::physical_page_count() {
  std::lock_guard<std::mutex> fl(file_mu_);
  return static_cast<std::uint32_t>(open_file().length() / format::kPageSize);
}

std::uint64_t Pager::main_file_length() {
  std::lock_guard<std::mutex> fl(file_mu_);
  return open_file().length();
}

void Pager::unlock() {
  if (!read_only_) {
    std::lock_guard<std::mutex> tl(tx_mu_);
    tx_.wal.reset();
  }
  std::lock_guard<std::mutex> fl(file_mu_);
  if (!file_.is_open()) return;
  if (!read_only_ && ::flock(file_.fd(), LOCK_UN) != 0) throw StoreError::io_os(errno);
  file_.close();
}

bool Pager::is_open() {
  std::lock_guard<std::mutex> fl(file_mu_);
  return file_.is_open();
}

// ---------------------------------------------------------------------------
// Page cache

Page Pager::read_file_page(std::uint32_t page) {
  Page out(format::kPageSize);
  std::lock_guard<std::mutex> fl(file_mu_);
  open_file().read_exact_at(out.data(), format::kPageSize, format::page_offset(page));
  return out;
}

Pager::Buffer Pager::load_and_verify_page(std::uint32_t page) {
  Buffer buf;
  if (read_only_) {
    const auto it = snapshot_pages_.find(page);
    if (it != snapshot_pages_.end()) {
      buf = it->second;  // never changed in place, so shared with the cache
    } else {
      auto fresh = new_buffer();
      read_main_page_fenced(page, fresh->bytes);
      buf = std::move(fresh);
    }
  } else {
    auto fresh = new_buffer();
    bool from_log = false;
    {
      std::lock_guard<std::mutex> tl(tx_mu_);
      // The file holds a rolled-back transaction's pages until the journal
      // a failed rollback left is applied: never serve them.
      if (tx_.hot_journal_left) recover_left_journal_locked();
      if (tx_.wal) from_log = tx_.wal->read_page_into(page, fresh->bytes);
    }
    if (!from_log) {
      std::lock_guard<std::mutex> fl(file_mu_);
      open_file().read_exact_at(fresh->bytes, format::kPageSize, format::page_offset(page));
    }
    buf = std::move(fresh);
  }
  const std::uint32_t expected = stored_checksum(buf->bytes);
  const std::uint32_t actual = page_checksum(buf->bytes);
  if (expected != actual) throw StoreError::crc_mismatch(page, expected, actual);
  return buf;
}

Pager::CachedPage& Pager::ensure_present(std::uint32_t page) {
  auto it = inner_.cache.find(page);
  if (it != inner_.cache.end()) {
    touch(it->second);
    return it->second;
  }
  Buffer bytes = load_and_verify_page(page);
  insert_clean(page, std::move(bytes));
  evict_if_over_budget_protecting(page);
  return inner_.cache.at(page);
}

std::uint32_t Pager::cached_db_size() {
  return load_be32(ensure_present(1).bytes->bytes + format::kHeaderPageCountOffset);
}

void Pager::touch(CachedPage& entry) {
  entry.tick = ++inner_.tick;
  if (inner_.lru_live) inner_.lru.splice(inner_.lru.end(), inner_.lru, entry.lru);
}

void Pager::insert_clean(std::uint32_t page, Buffer bytes) {
  auto it = inner_.cache.find(page);
  if (it != inner_.cache.end()) {
    it->second.bytes = std::move(bytes);
    it->second.stamped = true;
    touch(it->second);
    return;
  }
  std::list<std::uint32_t>::iterator pos;
  if (inner_.lru_live) {
    inner_.lru.push_back(page);
    pos = std::prev(inner_.lru.end());
  }
  inner_.cache.emplace(page, CachedPage{std::move(bytes), ++inner_.tick, pos});
}

void Pager::drop_from_cache(std::uint32_t page) {
  auto it = inner_.cache.find(page);
  if (it == inner_.cache.end()) return;
  if (inner_.lru_live) inner_.lru.erase(it->second.lru);
  inner_.cache.erase(it);
}

void Pager::clear_cache() {
  inner_.cache.clear();
  inner_.lru.clear();
}

const std::uint8_t* Pager::stamped(CachedPage& entry) {
  if (!entry.stamped) {
    if (entry.bytes.use_count() == 1) {
      // Only the cache holds the image, so stamping it in place changes
      // nothing anyone can see.
      stamp_trailer(const_cast<PageBuf&>(*entry.bytes).bytes);
    } else {
      // Handed out (or shared with another page): those holders keep the
      // image they were given, the cache takes a stamped copy.
      auto copy = new_buffer();
      std::memcpy(copy->bytes, entry.bytes->bytes, format::kPageSize);
      stamp_trailer(copy->bytes);
      entry.bytes = std::move(copy);
    }
    entry.stamped = true;
  }
  return entry.bytes->bytes;
}

void Pager::store_dirty(std::uint32_t page, Buffer bytes) {
  insert_clean(page, std::move(bytes));
  inner_.cache.at(page).stamped = false;
  inner_.dirty.insert(page);
  evict_if_over_budget_protecting(std::nullopt);
}

void Pager::evict_if_over_budget_protecting(std::optional<std::uint32_t> protect) {
  if (!inner_.budget || inner_.cache.size() <= *inner_.budget) return;
  // Least recently used first, which is the order of ascending ticks.
  auto it = inner_.lru.begin();
  while (inner_.cache.size() > *inner_.budget && it != inner_.lru.end()) {
    const std::uint32_t page = *it;
    if (inner_.dirty.count(page) || inner_.pinned.count(page) || (protect && *protect == page)) {
      ++it;
      continue;
    }
    it = inner_.lru.erase(it);
    inner_.cache.erase(page);
  }
}

PageRef Pager::read_page(std::uint32_t page) {
  read_count_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> cl(cache_mu_);
  const std::uint32_t db_size = cached_db_size();
  if (page - 1 >= db_size) throw StoreError::page_out_of_bounds(page, db_size);
  // A page changed in the open transaction goes out without stamping its
  // trailer: callers use only the usable area, and stamping here would cost
  // a CRC of the whole page at every read of a leaf being filled. The commit
  // stamps it once.
  return PageRef(ensure_present(page).bytes);
}

PageRef Pager::read_page_scan(std::uint32_t page) {
  {
    std::lock_guard<std::mutex> cl(cache_mu_);
    const std::uint32_t db_size = cached_db_size();
    if (page - 1 >= db_size) throw StoreError::page_out_of_bounds(page, db_size);
    auto it = inner_.cache.find(page);
    if (it != inner_.cache.end()) return PageRef(it->second.bytes);
  }
  return PageRef(load_and_verify_page(page));
}

std::uint64_t Pager::count_leaf_cells(std::uint32_t first, std::size_t count_offset, std::size_t next_offset) {
  if (count_offset + 2 > format::kUsableSize || next_offset + 4 > format::kUsableSize) {
    throw StoreError::integrity("count_leaf_cells: field offset outside the usable area");
  }
  std::lock_guard<std::mutex> cl(cache_mu_);
  const std::uint32_t db_size = cached_db_size();
  std::uint64_t sum = 0;
  std::uint64_t steps = 0;
  for (std::uint32_t page = first; page != 0;) {
    if (page > db_size) throw StoreError::page_out_of_bounds(page, db_size);
    // Each page can be in the chain once, so a longer walk is a cycle.
    if (++steps > db_size) {
      throw StoreError::integrity("leaf chain from page " + std::to_string(first) + " is longer than the " +
                                  std::to_string(db_size) + " pages of the database (a cycle)");
    }
    Buffer held;
    const std::uint8_t* bytes;
    auto it = inner_.cache.find(page);
    if (it != inner_.cache.end()) {
      bytes = it->second.bytes->bytes;
    } else {
      held = load_and_verify_page(page);
      bytes = held->bytes;
    }
    sum += (std::uint32_t{bytes[count_offset]} << 8) | bytes[count_offset + 1];
    page = load_be32(bytes + next_offset);
  }
  return sum;
}

void Pager::write_page(std::uint32_t page, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != format::kPageSize) {
    throw StoreError::integrity("write_page: data length " + std::to_string(bytes.size()) + " != page_size " +
                                std::to_string(format::kPageSize));
  }
  auto copy = new_buffer();
  std::memcpy(copy->bytes, bytes.data(), format::kPageSize);
  store_written(page, std::move(copy));
}

void Pager::write_page(std::uint32_t page, PageRef image) {
  if (!image) throw StoreError::integrity("write_page: no page image");
  store_written(page, image.buffer());
}

void Pager::store_written(std::uint32_t page, Buffer bytes) {
  {
    // A page outside the database would be written at an arbitrary offset at
    // commit (page 0 far past the end); new pages come from extend_file.
    std::lock_guard<std::mutex> cl(cache_mu_);
    const std::uint32_t db_size = cached_db_size();
    if (page - 1 >= db_size) throw StoreError::page_out_of_bounds(page, db_size);
  }
  capture_before_image(page);
  std::lock_guard<std::mutex> cl(cache_mu_);
  store_dirty(page, std::move(bytes));
}

std::uint32_t Pager::extend_file() {
  capture_before_image(1);
  const std::uint32_t n = read_header_u32(format::kHeaderPageCountOffset);
  if (n == UINT32_MAX) throw StoreError::integrity("extend_file: the page count is at its limit");
  std::lock_guard<std::mutex> cl(cache_mu_);
  store_dirty(n + 1, zero_page_);
  set_header_field(format::kHeaderPageCountOffset, n + 1);
  return n + 1;
}

void Pager::set_cache_pages(std::optional<std::size_t> budget) {
  std::lock_guard<std::mutex> cl(cache_mu_);
  inner_.budget = budget;
  if (!budget) {
    inner_.lru_live = false;
    inner_.lru.clear();
    return;
  }
  if (!inner_.lru_live) {
    // The recency list, from the ticks every access has kept up to date.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
    order.reserve(inner_.cache.size());
    for (const auto& [page, entry] : inner_.cache) order.emplace_back(entry.tick, page);
    std::sort(order.begin(), order.end());
    inner_.lru.clear();
    for (const auto& [tick, page] : order) {
      inner_.lru.push_back(page);
      inner_.cache.at(page).lru = std::prev(inner_.lru.end());
    }
    inner_.lru_live = true;
  }
  evict_if_over_budget_protecting(std::nullopt);
}

std::optional<std::size_t> Pager::cache_budget() {
  std::lock_guard<std::mutex> cl(cache_mu_);
  return inner_.budget;
}

std::vector<std::uint32_t> Pager::cached_pages() {
  std::lock_guard<std::mutex> cl(cache_mu_);
  std::vector<std::uint32_t> out;
  for (const auto& [page, _] : inner_.cache) out.push_back(page);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint32_t> Pager::dirty_pages() {
  std::lock_guard<std::mutex> cl(cache_mu_);
  std::vector<std::uint32_t> out(inner_.dirty.begin(), inner_.dirty.end());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Write transactions

void Pager::capture_before_image(std::uint32_t page) {
  std::lock_guard<std::mutex> tl(tx_mu_);
  if (!tx_.in_tx || tx_.wal_mode || page > tx_.db_size_at_begin || !tx_.journal) return;
  if (tx_.journal->has_page(page)) return;
  // From the file, not the cache: in journal mode the file holds exactly the
  // last committed state while a transaction is open.
  tx_.journal->record_before_image(page, read_file_page(page));
}

bool Pager::in_transaction() {
  std::lock_guard<std::mutex> tl(tx_mu_);
  return tx_.in_tx;
}

bool Pager::is_wal_mode() {
  std::lock_guard<std::mutex> tl(tx_mu_);
  return tx_.wal_mode;
}

// Runs the recovery that a failed rollback left to do, before a new journal
// would overwrite the one that still holds the before-images.
void Pager::retry_left_journal() {
  {
    std::lock_guard<std::mutex> tl(tx_mu_);
    if (!tx_.hot_journal_left) return;
  }
  std::lock_guard<std::mutex> cl(cache_mu_);
  std::lock_guard<std::mutex> tl(tx_mu_);
  if (tx_.hot_journal_left) recover_left_journal_locked();
  // The file changed under the cache: keep only what cannot be re-read.
  std::vector<std::uint32_t> clean;
  for (const auto& [page, entry] : inner_.cache)
    if (!inner_.dirty.count(page)) clean.push_back(page);
  for (std::uint32_t page : clean) drop_from_cache(page);
}

void Pager::recover_left_journal_locked() {
  {
    std::lock_guard<std::mutex> fl(file_mu_);
    MainWriteGuard guard(open_file().fd());
    journal::recover_journal_on_open(path_, journal_path_);
  }
  tx_.hot_journal_left = false;
}

void Pager::begin_write() {
  if (read_only_) throw StoreError::integrity("begin_write: pager is read-only");
  retry_left_journal();
  const std::uint32_t n = read_header_u32(format::kHeaderPageCountOffset);
  std::lock_guard<std::mutex> tl(tx_mu_);
  if (tx_.in_tx) throw StoreError::integrity("begin_write: a transaction is already open");
  if (!tx_.wal_mode) {
    {
      std::lock_guard<std::mutex> fl(file_mu_);
      (void)open_file();
    }
    tx_.journal.emplace(journal::Journal::create(path_));
  }
  tx_.in_tx = true;
  tx_.db_size_at_begin = n;
  tx_.commit_point_written = false;
  tx_.journal_removed = false;
  tx_.count_on_disk = 0;
}

// Removes the journal of a commit whose pages are durable in the database.
// If the removal (or the durability of the removal) cannot be had, the
// journal is made harmless in place by zeroing its record count; only when
// that fails too does the commit fail, with the journal still valid on disk
// and its records held, so that rollback (or the next open) brings both the
// file and this pager back to the state before the transaction.
void Pager::finish_journal(journal::Journal& j) {
  auto invalidate = [&j]() -> bool {
    try {
      io::failpoint::check(io::failpoint::Point::JournalInvalidate);
      j.write_count(0);
      j.sync();
      return true;
    } catch (const StoreError&) {
      return false;
    }
  };
  int err = 0;
  try {
    io::failpoint::check(io::failpoint::Point::JournalUnlink);
    if (::unlink(j.path().c_str()) != 0) err = errno;
  } catch (const StoreError& e) {
    err = e.os_errno();
  }
  if (err != 0 && err != ENOENT) {
    if (!invalidate()) throw StoreError::io_os(err);
    return;
  }
  try {
    io::failpoint::check(io::failpoint::Point::JournalDirsync);
    io::fsync_parent_directory(j.path());
  } catch (const StoreError&) {
    // The removal may not survive a power cut, so the file it named could
    // come back: make sure it would come back empty.
    if (invalidate()) return;
    // The journal is gone from the directory, so the next open could not
    // roll back from it: put the before-images back now, as rollback would.
    tx_.journal_removed = true;
    try {
      std::lock_guard<std::mutex> fl(file_mu_);
      const io::File& f = open_file();
      for (const journal::Record& r : j.records()) f.write_all_at(r.image.data(), format::kPageSize, format::page_offset(r.page));
      f.sync();
    } catch (const StoreError&) {
    }
    throw;
  }
}

void Pager::commit() {
  // The images are shared with the cache, not copied: cached buffers are
  // replaced, never changed in place.
  std::vector<std::pair<std::uint32_t, Buffer>> pages;
  {
    std::lock_guard<std::mutex> cl(cache_mu_);
    pages.reserve(inner_.dirty.size());
    for (std::uint32_t page : inner_.dirty) {
      CachedPage& entry = inner_.cache.at(page);
      stamped(entry);
      pages.emplace_back(page, entry.bytes);
    }
  }
  const std::uint32_t db_size = read_header_u32(format::kHeaderPageCountOffset);  // recorded by a write-ahead commit
  // Pages past the count were added by an operation whose savepoint put the
  // count back: they are not part of the database, and writing them would
  // leave the file longer than its count says.
  std::vector<std::uint32_t> beyond;
  for (const auto& [page, bytes] : pages)
    if (page > db_size) beyond.push_back(page);
  if (!beyond.empty()) std::erase_if(pages, [db_size](const auto& p) { return p.first > db_size; });
  {
    std::lock_guard<std::mutex> tl(tx_mu_);
    if (!tx_.in_tx) throw StoreError::integrity("commit: no transaction is open");
    if (tx_.journal_removed) {
      throw StoreError::integrity("commit: an earlier commit of this transaction failed after removing its journal; "
                                  "roll it back");
    }
    if (tx_.wal_mode) {
      if (!pages.empty()) {
        if (!tx_.wal) throw StoreError::integrity("commit: WAL mode without a writer");
        {
          std::lock_guard<std::mutex> fl(file_mu_);
          (void)open_file();
        }
        std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<std::uint32_t, const std::uint8_t*>> frames;
        frames.reserve(pages.size());
        for (const auto& [page, bytes] : pages) frames.emplace_back(page, bytes->bytes);
        tx_.wal->commit_transaction(frames, db_size);
        // The transaction is durable from here on, so it is reported as
        // committed even when the automatic checkpoint fails: the frames stay
        // in the log, are served from it, and the next checkpoint (explicit,
        // or after the next commit) tries again.
        if (tx_.wal->frame_count() >= wal::kAutoCheckpointFrames) {
          try {
            checkpoint_locked();
          } catch (const StoreError&) {
          }
        }
      }
    } else {
      {
        // A closed file is found before the commit point, not after it.
        std::lock_guard<std::mutex> fl(file_mu_);
        (void)open_file();
      }
      if (tx_.journal) {
        journal::Journal& j = *tx_.journal;
        const auto count = static_cast<std::uint32_t>(j.records().size());
        if (tx_.count_on_disk != 0 && tx_.count_on_disk != count) {
          // A failed attempt left its count on disk and maybe its pages in
          // the file, and the transaction has journaled more pages since.
          // Rewriting the records would move the trailer away from that
          // count, leaving a journal recovery refuses: first put the file
          // back from the counted records, then retire the count.
          std::lock_guard<std::mutex> fl(file_mu_);
          const io::File& f = open_file();
          MainWriteGuard guard(f.fd());
          for (std::uint32_t i = 0; i < tx_.count_on_disk; ++i) {
            const journal::Record& r = j.records()[i];
            f.write_all_at(r.image.data(), format::kPageSize, format::page_offset(r.page));
          }
          f.sync();
          j.write_count(0);
          j.sync();
          tx_.count_on_disk = 0;
          tx_.commit_point_written = false;
        }
        j.flush_pending();
        io::failpoint::check(io::failpoint::Point::JournalSync1);
        j.sync();
        tx_.count_on_disk = count;  // before the write: a failed write may still land
        j.write_count(count);
        io::failpoint::check(io::failpoint::Point::JournalSync2);
        j.sync();
        tx_.commit_point_written = true;
      }
      std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<std::uint32_t, const std::uint8_t*>> runs;
      runs.reserve(pages.size());
      for (const auto& [page, bytes] : pages) runs.emplace_back(page, bytes->bytes);
      std::optional<MainWriteGuard> guard;
      {
        std::lock_guard<std::mutex> fl(file_mu_);
        const io::File& f = open_file();
        guard.emplace(f.fd());
        write_pages(f, runs);
        io::failpoint::check(io::failpoint::Point::DbSync);
        f.sync();
      }
      if (tx_.journal) {
        finish_journal(*tx_.journal);
        tx_.journal.reset();
      }
      guard.reset();
    }
    tx_.in_tx = false;
    tx_.commit_point_written = false;
    tx_.count_on_disk = 0;
  }
  std::lock_guard<std::mutex> cl(cache_mu_);
  inner_.dirty.clear();
  for (std::uint32_t page : beyond) drop_from_cache(page);
}

void Pager::rollback() {
  std::unique_lock<std::mutex> tl(tx_mu_);
  if (!tx_.in_tx) return;
  if (tx_.wal_mode || !tx_.journal) {
    // Write-ahead mode (the log keeps only committed frames), or a journal
    // already retired by its commit: only the cache holds the changes.
    tx_.in_tx = false;
    tx_.commit_point_written = false;
    tl.unlock();
    std::lock_guard<std::mutex> cl(cache_mu_);
    for (std::uint32_t page : inner_.dirty) drop_from_cache(page);
    inner_.dirty.clear();
    return;
  }
  std::vector<journal::Record> records = tx_.journal->take_records();
  const std::uint32_t db_size_at_begin = tx_.db_size_at_begin;
  const bool commit_point = tx_.commit_point_written;
  tx_.journal.reset();
  tx_.in_tx = false;
  tx_.commit_point_written = false;
  tl.unlock();

  {
    std::lock_guard<std::mutex> cl(cache_mu_);
    for (std::uint32_t page : inner_.dirty) drop_from_cache(page);
    inner_.dirty.clear();
    // The before-images come straight from the file, unverified: one that
    // fails its trailer stays out of the cache, so a read reports it.
    for (const journal::Record& r : records) {
      if (stored_checksum(r.image.data()) != page_checksum(r.image.data())) continue;
      auto buf = new_buffer();
      std::memcpy(buf->bytes, r.image.data(), format::kPageSize);
      insert_clean(r.page, std::move(buf));
    }
  }

  try {
    std::lock_guard<std::mutex> fl(file_mu_);
    const io::File& f = open_file();
    MainWriteGuard guard(f.fd());
    guard.set_changed(commit_point);
    if (commit_point) {
      for (const journal::Record& r : records) {
        io::failpoint::check(io::failpoint::Point::RollbackWrite);
        f.write_all_at(r.image.data(), format::kPageSize, format::page_offset(r.page));
      }
      io::failpoint::check(io::failpoint::Point::RollbackSync);
      f.sync();
    }
    const std::uint64_t keep = std::uint64_t{db_size_at_begin} * format::kPageSize;
    if (f.length() > keep) f.truncate(keep);
  } catch (const StoreError&) {
    if (commit_point) {
      std::lock_guard<std::mutex> relock(tx_mu_);
      tx_.hot_journal_left = true;
    }
    throw;
  }
  (void)::unlink(journal::journal_path_for(path_).c_str());
}

void Pager::checkpoint() {
  std::lock_guard<std::mutex> tl(tx_mu_);
  if (tx_.wal) checkpoint_locked();
}

void Pager::checkpoint_locked() {
  std::lock_guard<std::mutex> fl(file_mu_);
  const io::File& f = open_file();
  if (!tx_.wal->has_frames()) {
    tx_.wal->checkpoint(f);  // writes a header a failed checkpoint still owes
    return;
  }
  MainWriteGuard guard(f.fd());
  tx_.wal->checkpoint(f, [&guard] { guard.bump_mtime(); });
}

std::uint64_t Pager::wal_frame_count() {
  std::lock_guard<std::mutex> tl(tx_mu_);
  return tx_.wal ? tx_.wal->frame_count() : 0;
}

void Pager::enable_wal_mode() {
  if (read_only_) throw StoreError::integrity("enable_wal_mode: pager is read-only");
  // The header is copied from the file below, and once the file says
  // write-ahead no open looks at a journal again: a journal a failed
  // rollback left must be applied first.
  retry_left_journal();
  {
    std::lock_guard<std::mutex> tl(tx_mu_);
    if (tx_.wal_mode) return;
    if (tx_.in_tx) {
      throw StoreError::integrity("enable_wal_mode: a transaction is open; commit or roll it back first");
    }
  }
  wal::WalWriter writer = wal::WalWriter::open(path_);
  // The header as committed in the file (in journal mode the file holds the
  // committed state), so no uncommitted change can ride along.
  auto header = new_buffer();
  {
    std::lock_guard<std::mutex> fl(file_mu_);
    open_file().read_exact_at(header->bytes, format::kPageSize, 0);
  }
  const std::uint32_t expected = stored_checksum(header->bytes);
  const std::uint32_t actual = page_checksum(header->bytes);
  if (expected != actual) throw StoreError::crc_mismatch(1, expected, actual);
  header->bytes[format::kHeaderModeOffset] = format::kModeWal;
  header->bytes[format::kHeaderModeOffset + 1] = format::kModeWal;
  stamp_trailer(header->bytes);
  {
    std::lock_guard<std::mutex> fl(file_mu_);
    const io::File& f = open_file();
    MainWriteGuard guard(f.fd());
    io::failpoint::check(io::failpoint::Point::WalModeWrite);
    f.write_all_at(header->bytes, format::kPageSize, 0);
    io::failpoint::check(io::failpoint::Point::WalModeSync);
    f.sync();
  }
  {
    std::lock_guard<std::mutex> cl(cache_mu_);
    auto it = inner_.cache.find(1);
    if (it != inner_.cache.end() && inner_.dirty.count(1)) {
      // A change made outside any transaction: keep it, with the new mode.
      auto copy = new_buffer();
      std::memcpy(copy->bytes, it->second.bytes->bytes, format::kPageSize);
      copy->bytes[format::kHeaderModeOffset] = format::kModeWal;
      copy->bytes[format::kHeaderModeOffset + 1] = format::kModeWal;
      store_dirty(1, std::move(copy));
    } else {
      insert_clean(1, std::move(header));
    }
  }
  std::lock_guard<std::mutex> tl(tx_mu_);
  tx_.wal.emplace(std::move(writer));
  tx_.wal_mode = true;
}

// ---------------------------------------------------------------------------
// Read-only pagers

std::unique_ptr<Pager> Pager::open_read_only(const std::string& path) {
  io::File f = io::File::open(path, O_RDONLY);
  if (f.length() == 0) throw StoreError::integrity("open_read_only: store file is empty");
  std::unique_ptr<Pager> pager(new Pager(path, std::move(f), true));
  // A writer changing the file during the first read is met by a fence
  // failure; capture again a few times before giving up.
  for (int attempt = 0;; ++attempt) {
    RoView view = pager->capture_view();
    pager->adopt_view(std::move(view));
    try {
      (void)pager->read_page(1);
      return pager;
    } catch (const StoreError& e) {
      if (e.kind() != error::Kind::SnapshotFence || attempt == 7) throw;
      std::this_thread::sleep_for(std::chrono::microseconds(150 * (attempt + 1)));
    }
  }
}

RoView Pager::capture_ro_view(const std::string& wal_path, std::uint32_t page_size,
                              const std::function<FileStamp()>& main_stamp) {
  struct Observation {
    std::optional<wal::CheckpointGeneration> generation;
    std::uint64_t log_len = 0;
    std::uint64_t tail = 0;
  };
  bool have_previous = false;
  Observation previous;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto g1 = wal::read_checkpoint_generation(wal_path);
    wal::CommittedFrames frames = wal::read_committed_wal_frames_to_end(wal_path, page_size);
    const FileStamp main = main_stamp();
    std::uint64_t log_len = 0;
    struct stat st;
    if (::stat(wal_path.c_str(), &st) == 0) log_len = static_cast<std::uint64_t>(st.st_size);
    const auto g2 = wal::read_checkpoint_generation(wal_path);
    if (g1 == g2) {
      const std::uint64_t beyond = log_len > frames.tail ? log_len - frames.tail : 0;
      const bool complete = log_len <= wal::kHeaderSize || (frames.tail >= wal::kHeaderSize && beyond < wal::kFrameSize);
      const bool stable = have_previous && previous.generation == g2 && previous.log_len == log_len &&
                          previous.tail == frames.tail;
      if (complete || stable) return RoView{g2, std::move(frames.pages), main, frames.tail, false, std::nullopt};
      previous = Observation{g2, log_len, frames.tail};
      have_previous = true;
    } else {
      have_previous = false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (attempt + 1)));
  }
  throw StoreError::integrity("read-only snapshot capture: WAL kept tearing across bounded retries");
}

// The committed state as this reader sees it. The header page's mode says
// whether the log belongs to this database: one beside a journal-mode file is
// a leftover of an earlier database at this path. In journal mode, a hot
// journal's before-images stand in for the pages its unfinished commit may
// have written (they are exactly the committed images); the file's stamp,
// unchanged across the read of the journal, ties the two together.
RoView Pager::capture_view() {
  auto stamp = [this] {
    std::lock_guard<std::mutex> fl(file_mu_);
    return main_stamp_locked();
  };
  for (int attempt = 0;; ++attempt) {
    RoView view;
    view.main = stamp();
    std::uint8_t mode = 0;
    {
      std::lock_guard<std::mutex> fl(file_mu_);
      try {
        open_file().read_exact_at(&mode, 1, format::kHeaderModeOffset);
      } catch (const StoreError&) {
        // Too short for a mode byte: the read of page 1 reports it.
      }
    }
    if (mode == format::kModeWal) return capture_ro_view(wal_path_, format::kPageSize, stamp);
    view.journal_mode = true;
    view.generation = wal::read_checkpoint_generation(wal_path_);
    std::optional<journal::HotJournal> hot;
    std::exception_ptr failure;
    try {
      hot = journal::read_hot_journal(journal_path_);
    } catch (const StoreError&) {
      failure = std::current_exception();  // maybe a writer replacing it meanwhile
    }
    if (stamp() == view.main) {
      if (failure) std::rethrow_exception(failure);
      if (hot) {
        for (journal::Record& r : hot->records) view.pages.emplace(r.page, std::move(r.image));
        view.journal = hot->stamp;
      }
      return view;
    }
    if (attempt == 7) {
      throw StoreError::snapshot_fence(std::string(kFenceMoved) + ": main file kept changing across bounded retries");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (attempt + 1)));
  }
}

FileStamp Pager::main_stamp_locked() const {
  const io::File& f = open_file();
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) throw StoreError::io_os(errno);
  return FileStamp{static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st)};
}

void Pager::adopt_view(RoView view) {
  snapshot_pages_.clear();
  for (auto& [page, image] : view.pages) {
    auto buf = new_buffer();
    std::memcpy(buf->bytes, image.data(), format::kPageSize);
    snapshot_pages_.emplace(page, std::move(buf));
  }
  adopted_tail_ = view.tail;
  fence_ = Fence{wal_path_, view.generation, view.main, view.journal_mode, view.journal};
}

void Pager::check_fence_locked() {
  if (!fence_) return;
  const FileStamp now = main_stamp_locked();
  if (now.length != fence_->main.length) {
    throw StoreError::snapshot_fence(std::string(kFenceMoved) + ": main file size changed under a concurrent checkpoint");
  }
  if (wal::read_checkpoint_generation(fence_->wal_path) != fence_->generation) {
    throw StoreError::snapshot_fence(std::string(kFenceMoved) +
                                     ": checkpoint generation advanced under a concurrent checkpoint");
  }
  if (now.mtime_ns != fence_->main.mtime_ns) {
    throw StoreError::snapshot_fence(std::string(kFenceMoved) + ": main file rewritten under a concurrent write");
  }
  // A commit past its commit point since the capture (a writer killed while
  // writing pages may not move the file's times): the file may hold pages
  // that never committed.
  if (fence_->journal_mode) {
    const auto hot = journal::hot_journal_stamp(journal_path_);
    if (hot && hot != fence_->journal) {
      throw StoreError::snapshot_fence(std::string(kFenceMoved) + ": a commit is in progress or waits for recovery");
    }
  }
}

void Pager::validate_ro_snapshot_fence() {
  if (!fence_) return;
  std::lock_guard<std::mutex> fl(file_mu_);
  check_fence_locked();
}

void Pager::read_main_page_fenced(std::uint32_t page, std::uint8_t* out) {
  std::lock_guard<std::mutex> fl(file_mu_);
  const io::File& f = open_file();
  if (!try_read_lock(f.fd())) {
    throw StoreError::snapshot_fence(std::string(kFenceMoved) + ": main file is being written by a concurrent checkpoint");
  }
  try {
    // Under the shared hold no page of the file can change, so a fence that
    // passes here also covers the read below.
    check_fence_locked();
    f.read_exact_at(out, format::kPageSize, format::page_offset(page));
  } catch (...) {
    read_unlock(f.fd());
    throw;
  }
  read_unlock(f.fd());
}

bool Pager::refresh_ro_snapshot() {
  if (!read_only_) throw StoreError::integrity("refresh_ro_snapshot: pager is not read-only");
  if (!fence_) throw StoreError::integrity("refresh_ro_snapshot: read-only pager has no snapshot fence");
  RoView view = capture_view();
  const bool changed = view.main != fence_->main || view.generation != fence_->generation ||
                       view.journal_mode != fence_->journal_mode || view.journal != fence_->journal;
  if (!changed && view.tail < adopted_tail_) {
    throw StoreError::integrity("refresh_ro_snapshot: captured tail " + std::to_string(view.tail) +
                                " behind adopted tail " + std::to_string(adopted_tail_));
  }
  auto same_image = [this](std::uint32_t page, const wal::PageImage& image) {
    const auto it = snapshot_pages_.find(page);
    return it != snapshot_pages_.end() && std::memcmp(it->second->bytes, image.data(), format::kPageSize) == 0;
  };
  if (!changed && view.generation && view.pages.size() == snapshot_pages_.size()) {
    bool same = true;
    for (const auto& [page, image] : view.pages) {
      if (!same_image(page, image)) {
        same = false;
        break;
      }
    }
    if (same) return false;
  }
  {
    std::lock_guard<std::mutex> cl(cache_mu_);
    if (changed || !view.generation) {
      clear_cache();
    } else {
      for (const auto& [page, image] : view.pages) {
        if (!same_image(page, image)) drop_from_cache(page);
      }
      // A page the old snapshot held and the new one does not cannot happen
      // within one generation, but dropping it costs nothing.
      for (const auto& [page, _] : snapshot_pages_) {
        if (!view.pages.count(page)) drop_from_cache(page);
      }
    }
    adopt_view(std::move(view));
  }
  return true;
}

}  // namespace oxa::store::pager
