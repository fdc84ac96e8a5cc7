#include "oxa/store/pager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "oxa/base/os.hpp"
#include "oxa/store/failpoint.hpp"
#include "oxa/store/error.hpp"
#include "pager_fence.hpp"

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
constexpr const char* kForeignProcess =
    "pager opened in another process: a database cannot be used across fork(); open it again in this process";

std::shared_ptr<PageBuf> zero_buffer() {
  auto b = detail::new_page_buf();
  std::memset(b->bytes, 0, format::kPageSize);
  return b;
}

// The flock that keeps out a second writer, then the mark readers look for.
void lock_and_mark(const io::File& f) {
  if (::flock(f.fd(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      throw StoreError::io_message("store is locked: try_lock failed because the operation would block");
    }
    throw StoreError::io_message("store is locked: " + error::os_error_text(err));
  }
  fence::hold_writer_mark(f.fd());
}

// Pages 2 and 3 as creation reserves them: zero pages with their trailers.
void write_reserved_pages(const io::File& f) {
  std::vector<std::uint8_t> reserved(2 * format::kPageSize, 0);
  stamp_trailer(reserved.data());
  stamp_trailer(reserved.data() + format::kPageSize);
  f.write_all_at(reserved.data(), reserved.size(), format::kPageSize);
}

// A new database file, locked and marked before it is named at the path.
// Created at the path itself, it would be there empty and unmarked for a
// moment, and a reader meeting it then could only wait a while for the mark
// and call it damaged. Its reserved pages are in it before it is named too
// (not yet durable: init_fresh_file writes and syncs them again), so that a
// creator killed at any moment leaves no file or one whose creation was cut
// short, which a reader tells from damage and the next read-write open
// redoes. Not open when something took the path first or no way of linking
// works here: the caller opens the path as before.
io::File create_marked(const std::string& path) {
  return io::create_linked(path, [](const io::File& f) {
    lock_and_mark(f);
    write_reserved_pages(f);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening, header page and file

Pager::Pager(std::string path, std::string file_path, io::File file, bool read_only)
    : path_(std::move(path)),
      file_path_(std::move(file_path)),
      journal_path_(journal::journal_path_for(file_path_)),
      read_only_(read_only),
      wal_path_(wal::wal_path_for(file_path_)),
      zero_page_(zero_buffer()),
      file_(std::move(file)),
      fork_generation_(oxa::base::fork_generation()) {
  held_ = io::file_id(file_.fd());
}

// A child shares the parent's descriptor and lock but not its cache or
// transaction state, so its writes would interleave with the parent's and
// corrupt the file.
void Pager::check_process() const {
  if (oxa::base::fork_generation() != fork_generation_) {
    throw StoreError::io_message(kForeignProcess);
  }
}

Pager::~Pager() = default;

std::unique_ptr<Pager> Pager::open(const std::string& path) {
  io::check_path(path);
  io::File f;
  std::string file_path;
  // Opened by the caller's path, so that its errors name it; then the name
  // it resolves to must name the very file opened, or the path moved
  // meanwhile and is opened again.
  for (int attempt = 0; !f.is_open(); ++attempt) {
    f = io::File::open_regular_if_exists(path, O_RDWR);
    if (!f.is_open()) break;
    if (std::optional<std::string> resolved = io::resolved_name_of(path, f.fd())) {
      file_path = std::move(*resolved);
      break;
    }
    f.close();
    if (attempt == 7) throw StoreError::replaced(path);
  }
  // Created owner-only from the start; an existing file's mode changes only
  // once it is known to be a database (below), never for a file refused.
  bool created = false;
  if (f.is_open()) {
    lock_and_mark(f);
  } else {
    file_path = io::resolved_new_name(path);
    if (f = create_marked(file_path); f.is_open()) {
      created = true;
    } else {
      f = io::File::open_regular(file_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
      lock_and_mark(f);
    }
  }
  const std::uint64_t len = f.length();
  const std::uint64_t links = io::file_info(f.fd()).links;
  std::unique_ptr<Pager> pager(new Pager(path, std::move(file_path), std::move(f)));
  // Before anything is read or written by the name: another name has a
  // journal and a log of its own. The lock is held, so a creation name of
  // this file is a killed creator's and goes.
  pager->require_one_name(links, true);
  // On the descriptor, not the path: the path may have been replaced since.
  const auto restrict_mode = [&] {
    MutexLock fl(pager->file_mu_);
    (void)::fchmod(pager->open_file().fd(), 0600);
  };
  // A file this open made holds nothing to recover: a journal or log beside
  // its name is an earlier database's.
  if (len == 0 || created) {
    pager->init_fresh_file();
    restrict_mode();
    return pager;
  }
  pager->recover_if_needed();
  if (pager->unfinished_creation()) {
    pager->init_fresh_file();
    restrict_mode();
    return pager;
  }
  (void)pager->read_page(1);
  pager->attach_wal_if_header_says_so();
  restrict_mode();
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
    MutexLock fl(file_mu_);
    const io::File& f = open_file();
    io::failpoint::check(io::failpoint::Point::CreateReserved);
    write_reserved_pages(f);
    f.sync();
  }
  {
    CacheLock cl(cache_);
    cache_.store_dirty(cl, 1, std::move(header));
    cache_.store_dirty(cl, 2, zero_page_);
    cache_.store_dirty(cl, 3, zero_page_);
  }
  begin_write();
  commit();
}

// Creation writes the reserved pages, past page 1, before page 1: a file
// they reached at all is longer than one page. A committed database never
// has a blank page 1 (it carries the magic and a checksum).
bool Pager::creation_cut_short(std::uint64_t length) noexcept {
  return length > format::kPageSize && length <= format::kFreshPageCount * format::kPageSize;
}

// A creation interrupted before page 1 was written: the file holds at most
// the three reserved pages and its first page is blank.
bool Pager::unfinished_creation() {
  MutexLock fl(file_mu_);
  const io::File& f = open_file();
  const std::uint64_t len = f.length();
  if (!creation_cut_short(len)) return false;
  std::vector<std::uint8_t> first(format::kPageSize);
  f.read_exact_at(first.data(), format::kPageSize, 0);
  return std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0; });
}

namespace {

// The names of the file `id` beside `file_path` that a creator gave it (see
// io::create_linked): "<name>.creating-" and six more characters, the name it
// had before it was linked at the path, removed by the creator right after
// (so seen only while it creates the file, or when it was killed between).
// With `remove`, each is removed; counted either way.
std::uint64_t creation_names(const std::string& file_path, const io::FileId& id, bool remove) {
  const std::string dir = oxa::base::parent_directory(file_path);
  const std::size_t slash = file_path.find_last_of('/');
  const std::string prefix =
      (slash == std::string::npos ? file_path : file_path.substr(slash + 1)) + std::string(io::kCreationInfix);
  struct Close {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
  };
  std::unique_ptr<DIR, Close> d(::opendir(dir.c_str()));
  if (!d) return 0;
  std::uint64_t found = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const std::string full = dir + "/" + std::string(name);
    std::optional<io::FileInfo> info;
    try {
      info = io::name_info(full);
    } catch (const StoreError&) {
      continue;
    }
    if (!info || info->id != id) continue;
    ++found;
    if (remove) (void)::unlink(full.c_str());
  }
  return found;
}

}  // namespace

bool Pager::names_held(const std::string& name, const io::FileId& held) {
  const std::optional<io::FileInfo> named = io::name_info(name);
  return named && named->id == held;
}

void Pager::require_one_name(std::uint64_t links, bool remove_creation_names) const {
  if (links <= 1) return;
  const std::uint64_t own = creation_names(file_path_, held_, remove_creation_names);
  if (links > own + 1) throw StoreError::more_than_one_name(path_);
}

void Pager::require_held_at_path() const {
  const std::optional<io::FileInfo> named = io::name_info(file_path_);
  if (!named || named->id != held_) throw StoreError::replaced(path_);
  require_one_name(named->links, false);
}

void Pager::require_log_at_path() {
  if (!tx_.wal) return;
  const std::optional<io::FileInfo> named = io::name_info(wal_path_);
  if (named && named->id == tx_.wal->file_id()) {
    tx_.wal->require_intact(named->size);
    return;
  }
  if (!named) save_removed_log();
  throw StoreError::log_replaced(wal_path_);
}

void Pager::save_removed_log() {
  if (!tx_.wal->holds_commits()) return;
  try {
    if (!tx_.wal->save_to(wal_path_)) {
      // Taken meanwhile (left alone, as any file put there), or no file can
      // be linked here.
      if (io::name_info(wal_path_)) return;
      throw StoreError::io_message("no new file could be linked at its name");
    }
  } catch (const StoreError& e) {
    throw StoreError::log_not_saved(wal_path_, e.what());
  }
  // Saved: the commits are in a log at the name now, which recovery and
  // readers lay over the file; the copy into the file is only upkeep.
  try {
    checkpoint_locked();
  } catch (const StoreError&) {
  }
}

const io::File& Pager::open_file() const {
  check_process();
  if (!file_.is_open()) throw StoreError::io_message(kClosedMessage);
  return file_;
}

std::uint32_t Pager::read_header_u32(std::size_t offset) {
  if (offset + 4 > format::kUsableSize) {
    throw StoreError::integrity("read_header_u32: offset " + std::to_string(offset) + " outside the usable area");
  }
  CacheLock cl(cache_);
  return load_be32(cached(cl, 1).bytes->bytes + offset);
}

void Pager::update_header_u32(std::size_t offset, std::uint32_t value) {
  if (offset + 4 > format::kUsableSize) {
    throw StoreError::integrity("update_header_u32: offset " + std::to_string(offset) + " outside the usable area");
  }
  capture_before_image(1, committed_image(1));
  CacheLock cl(cache_);
  set_header_field(cl, offset, value);
}

void Pager::set_header_field(const CacheLock& cl, std::size_t offset, std::uint32_t value) {
  PageCache::Entry& entry = cached(cl, 1);
  if (entry.bytes.use_count() == 1 && cache_.is_dirty(cl, 1)) {
    // A changed header that only the cache holds: nobody can see it change,
    // so the field is set in place instead of copying the page.
    store_be32(const_cast<PageBuf&>(*entry.bytes).bytes + offset, value);
    entry.stamped = false;
    cache_.touch(cl, entry);
    return;
  }
  auto copy = detail::new_page_buf();
  std::memcpy(copy->bytes, entry.bytes->bytes, format::kPageSize);
  store_be32(copy->bytes + offset, value);
  cache_.store_dirty(cl, 1, std::move(copy));
}

std::uint32_t Pager::physical_page_count() {
  MutexLock fl(file_mu_);
  return static_cast<std::uint32_t>(open_file().length() / format::kPageSize);
}

std::uint64_t Pager::main_file_length() {
  MutexLock fl(file_mu_);
  return open_file().length();
}

void Pager::unlock() {
  if (!read_only_) {
    MutexLock tl(tx_mu_);
    tx_.wal.reset();
  }
  MutexLock fl(file_mu_);
  if (!file_.is_open()) return;
  if (!read_only_ && ::flock(file_.fd(), LOCK_UN) != 0) throw StoreError::io_os(errno);
  file_.close();
}

bool Pager::is_open() {
  MutexLock fl(file_mu_);
  return file_.is_open();
}

// ---------------------------------------------------------------------------
// Pages

Page Pager::read_file_page(std::uint32_t page) {
  Page out(format::kPageSize);
  MutexLock fl(file_mu_);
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
      auto fresh = detail::new_page_buf();
      read_main_page_fenced(page, fresh->bytes);
      buf = std::move(fresh);
    }
  } else {
    auto fresh = detail::new_page_buf();
    bool from_log = false;
    {
      MutexLock tl(tx_mu_);
      // The file holds a rolled-back transaction's pages until the journal
      // a failed rollback left is applied: never serve them.
      if (tx_.hot_journal_left) recover_left_journal_locked();
      if (tx_.wal) from_log = tx_.wal->read_page_into(page, fresh->bytes);
    }
    if (!from_log) {
      MutexLock fl(file_mu_);
      open_file().read_exact_at(fresh->bytes, format::kPageSize, format::page_offset(page));
    }
    buf = std::move(fresh);
  }
  const std::uint32_t expected = stored_checksum(buf->bytes);
  const std::uint32_t actual = page_checksum(buf->bytes);
  if (expected != actual) throw StoreError::crc_mismatch(page, expected, actual);
  return buf;
}

PageCache::Entry& Pager::cached(const CacheLock& cl, std::uint32_t page) {
  return cache_.get(cl, page, [this](std::uint32_t missing) { return load_and_verify_page(missing); });
}

std::uint32_t Pager::cached_db_size(const CacheLock& cl) {
  return load_be32(cached(cl, 1).bytes->bytes + format::kHeaderPageCountOffset);
}

PageRef Pager::read_page(std::uint32_t page) {
  check_process();
  read_count_.fetch_add(1, std::memory_order_relaxed);
  CacheLock cl(cache_);
  const std::uint32_t db_size = cached_db_size(cl);
  if (page - 1 >= db_size) throw StoreError::page_out_of_bounds(page, db_size);
  // A page changed in the open transaction goes out without stamping its
  // trailer: callers use only the usable area, and stamping here would cost
  // a CRC of the whole page at every read of a leaf being filled. The commit
  // stamps it once.
  return PageRef(cached(cl, page).bytes);
}

PageRef Pager::read_page_scan(std::uint32_t page) {
  {
    CacheLock cl(cache_);
    const std::uint32_t db_size = cached_db_size(cl);
    if (page - 1 >= db_size) throw StoreError::page_out_of_bounds(page, db_size);
    if (const Buffer* hit = cache_.peek(cl, page)) return PageRef(*hit);
  }
  return PageRef(load_and_verify_page(page));
}

std::uint64_t Pager::count_leaf_cells(std::uint32_t first, std::size_t count_offset, std::size_t next_offset) {
  if (count_offset + 2 > format::kUsableSize || next_offset + 4 > format::kUsableSize) {
    throw StoreError::integrity("count_leaf_cells: field offset outside the usable area");
  }
  CacheLock cl(cache_);
  const std::uint32_t db_size = cached_db_size(cl);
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
    if (const Buffer* hit = cache_.peek(cl, page)) {
      bytes = (*hit)->bytes;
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
  auto copy = detail::new_page_buf();
  std::memcpy(copy->bytes, bytes.data(), format::kPageSize);
  store_written(page, std::move(copy));
}

void Pager::write_page(std::uint32_t page, PageRef image) {
  if (!image) throw StoreError::integrity("write_page: no page image");
  store_written(page, image.buffer());
}

bool Pager::edit_in_place(std::uint32_t page, PageRef& held, void (*edit)(PageBuf&, void*), void* context) {
  check_process();
  if (!held) return false;
  CacheLock cl(cache_);
  PageBuf* image = cache_.sole_changed_image(cl, page, held.buffer().get());
  if (image == nullptr) return false;
  held = PageRef();
  edit(*image, context);
  return true;
}

void Pager::store_written(std::uint32_t page, Buffer bytes) {
  Buffer committed;
  {
    // A page outside the database would be written at an arbitrary offset at
    // commit (page 0 far past the end); new pages come from extend_file.
    CacheLock cl(cache_);
    const std::uint32_t db_size = cached_db_size(cl);
    if (page - 1 >= db_size) throw StoreError::page_out_of_bounds(page, db_size);
    committed = cache_.clean_image(cl, page);
  }
  capture_before_image(page, std::move(committed));
  CacheLock cl(cache_);
  cache_.store_dirty(cl, page, std::move(bytes));
}

std::uint32_t Pager::extend_file() {
  capture_before_image(1, committed_image(1));
  const std::uint32_t n = read_header_u32(format::kHeaderPageCountOffset);
  if (n == UINT32_MAX) throw StoreError::integrity("extend_file: the page count is at its limit");
  CacheLock cl(cache_);
  cache_.store_dirty(cl, n + 1, zero_page_);
  set_header_field(cl, format::kHeaderPageCountOffset, n + 1);
  return n + 1;
}

void Pager::set_cache_pages(std::optional<std::size_t> budget) {
  CacheLock cl(cache_);
  cache_.set_budget(cl, budget);
}

std::optional<std::size_t> Pager::cache_budget() {
  CacheLock cl(cache_);
  return cache_.budget(cl);
}

std::vector<std::uint32_t> Pager::cached_pages() {
  CacheLock cl(cache_);
  return cache_.pages(cl);
}

std::vector<std::uint32_t> Pager::dirty_pages() {
  CacheLock cl(cache_);
  return cache_.dirty_pages(cl);
}

}  // namespace oxa::store::pager
