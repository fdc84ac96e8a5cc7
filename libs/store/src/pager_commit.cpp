#include "oxa/store/pager.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "oxa/store/failpoint.hpp"
#include "oxa/store/error.hpp"
#include "pager_fence.hpp"

namespace oxa::store::pager {

using error::StoreError;
using fence::MainWriteGuard;

namespace {

// Writes pages sorted by number, each run of consecutive pages with one
// vectored write (up to IOV_MAX pages).
void write_pages(const io::File& f, const std::vector<std::pair<std::uint32_t, const std::uint8_t*>>& pages) {
  std::size_t i = 0;
  std::vector<iovec> iov;
  while (i < pages.size()) {
    std::size_t j = i + 1;
    while (j < pages.size() && j - i < IOV_MAX && pages[j].first == pages[j - 1].first + 1) ++j;
    iov.clear();
    for (std::size_t k = i; k < j; ++k) iov.push_back({const_cast<std::uint8_t*>(pages[k].second), format::kPageSize});
    io::failpoint::check(io::failpoint::Point::DbWrite);
    f.write_all_vectored_at(iov, format::page_offset(pages[i].first));
    i = j;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Recovery at open

void Pager::recover_if_needed() {
  std::uint8_t mode = 0;
  {
    MutexLock fl(file_mu_);
    try {
      open_file().read_exact_at(&mode, 1, format::kHeaderModeOffset);
    } catch (const StoreError&) {
      return;  // too short for a mode byte: the read of page 1 reports it
    }
  }
  int fd;
  {
    MutexLock fl(file_mu_);
    fd = open_file().fd();
  }
  // Recovery writes the file in place: readers must not read it meanwhile.
  MainWriteGuard guard(fd);
  if (mode == format::kModeWal) {
    guard.set_changed(wal::recover_wal_on_open(file_path_, wal_path_, format::kPageSize));
  } else {
    guard.set_changed(journal::recover_journal_on_open(file_path_, journal_path_) == journal::Recovery::Restored);
  }
}

void Pager::attach_wal_if_header_says_so() {
  std::uint8_t mode = 0;
  {
    MutexLock fl(file_mu_);
    open_file().read_exact_at(&mode, 1, format::kHeaderModeOffset);
  }
  if (mode != format::kModeWal) return;
  MutexLock tl(tx_mu_);
  if (!tx_.wal) tx_.wal.emplace(wal::WalWriter::open(file_path_));
  tx_.wal_mode = true;
}

// ---------------------------------------------------------------------------
// Write transactions

// In journal mode, while a transaction is open, a page the cache holds clean
// holds exactly the file's bytes: clean images enter the cache only as read
// from the file, as written to it by a commit (mark_clean), or as the
// before-images a rollback puts back into both (a rollback that could not
// put them back into the file leaves the journal, which the next
// begin_write applies before it drops every clean page). So the cache's
// clean image is the before-image the file would give, shared instead of
// read and copied. It is taken under the cache's mutex by the caller and
// handed in here, so the transaction mutex is never held while the cache's
// is taken. A page changed outside any transaction is dirty, gives no
// image, and is read from the file as before.
Pager::Buffer Pager::committed_image(std::uint32_t page) {
  CacheLock cl(cache_);
  return cache_.clean_image(cl, page);
}

void Pager::capture_before_image(std::uint32_t page, Buffer committed) {
  MutexLock tl(tx_mu_);
  if (!tx_.in_tx || tx_.wal_mode || page > tx_.db_size_at_begin || !tx_.journal) return;
  if (tx_.journal->has_page(page)) return;
  if (committed) {
    {
      // A closed file fails the change here, as the file read below would.
      MutexLock fl(file_mu_);
      (void)open_file();
    }
    tx_.journal->record_before_image(page, std::move(committed));
    return;
  }
  // From the file: the page is not cached, or changed outside a transaction.
  const Page image = read_file_page(page);
  tx_.journal->record_before_image(page, std::span<const std::uint8_t>(image));
}

bool Pager::in_transaction() {
  MutexLock tl(tx_mu_);
  return tx_.in_tx;
}

bool Pager::is_wal_mode() {
  MutexLock tl(tx_mu_);
  return tx_.wal_mode;
}

// Runs the recovery that a failed rollback left to do, before a new journal
// would overwrite the one that still holds the before-images.
void Pager::retry_left_journal() {
  {
    MutexLock tl(tx_mu_);
    if (!tx_.hot_journal_left) return;
  }
  CacheLock cl(cache_);
  MutexLock tl(tx_mu_);
  if (tx_.hot_journal_left) recover_left_journal_locked();
  // The file changed under the cache: keep only what cannot be re-read.
  cache_.drop_clean(cl);
}

void Pager::recover_left_journal_locked() {
  // Recovery finds the database by the path: it must still be this one.
  require_held_at_path();
  {
    MutexLock fl(file_mu_);
    MainWriteGuard guard(open_file().fd());
    journal::recover_journal_on_open(file_path_, journal_path_);
  }
  tx_.hot_journal_left = false;
}

void Pager::begin_write() {
  check_process();
  if (read_only_) throw StoreError::integrity(kReadOnlyBeginWrite);
  require_held_at_path();
  retry_left_journal();
  const std::uint32_t n = read_header_u32(format::kHeaderPageCountOffset);
  MutexLock tl(tx_mu_);
  if (tx_.in_tx) throw StoreError::integrity("begin_write: a transaction is already open");
  require_log_at_path();
  if (!tx_.wal_mode) {
    {
      MutexLock fl(file_mu_);
      (void)open_file();
    }
    tx_.journal.emplace(journal::Journal::create(file_path_));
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
      MutexLock fl(file_mu_);
      const io::File& f = open_file();
      for (const journal::HeldRecord& r : j.records()) {
        f.write_all_at(r.bytes(), format::kPageSize, format::page_offset(r.page));
      }
      f.sync();
    } catch (const StoreError&) {
    }
    throw;
  }
}

void Pager::commit() {
  check_process();
  // The images are shared with the cache, not copied: cached buffers are
  // replaced, never changed in place.
  std::vector<std::pair<std::uint32_t, Buffer>> pages;
  {
    CacheLock cl(cache_);
    pages = cache_.stamped_dirty(cl);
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
    MutexLock tl(tx_mu_);
    if (!tx_.in_tx) throw StoreError::integrity("commit: no transaction is open");
    if (tx_.journal_removed) {
      throw StoreError::integrity("commit: an earlier commit of this transaction failed after removing its journal; "
                                  "roll it back");
    }
    // Before the first byte of the log or the journal: both lie beside the
    // path, and a transaction made durable only in a file nobody can open
    // again would be reported committed and lost. The log the same: frames
    // appended to one no longer at its path are lost with it.
    require_held_at_path();
    require_log_at_path();
    if (tx_.wal_mode) {
      if (!pages.empty()) {
        if (!tx_.wal) throw StoreError::integrity("commit: WAL mode without a writer");
        {
          MutexLock fl(file_mu_);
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
        // or after the next commit) tries again. The images just logged are
        // still held here (shared with the cache, never changed while
        // shared), so they need not be read back from the log.
        if (tx_.wal->frame_count() >= wal::kAutoCheckpointFrames) {
          try {
            checkpoint_locked(frames);
          } catch (const StoreError&) {
          } catch (const std::bad_alloc&) {
            // Fails before it writes: the frames stay for the next one.
          }
        }
      }
    } else {
      {
        // A closed file is found before the commit point, not after it.
        MutexLock fl(file_mu_);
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
          MutexLock fl(file_mu_);
          const io::File& f = open_file();
          MainWriteGuard guard(f.fd());
          for (std::uint32_t i = 0; i < tx_.count_on_disk; ++i) {
            const journal::HeldRecord& r = j.records()[i];
            f.write_all_at(r.bytes(), format::kPageSize, format::page_offset(r.page));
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
        MutexLock fl(file_mu_);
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
  CacheLock cl(cache_);
  cache_.mark_clean(cl);
  for (std::uint32_t page : beyond) cache_.drop(cl, page);
}

void Pager::rollback() {
  check_process();
  ReleasableMutexLock tl(tx_mu_);
  if (!tx_.in_tx) return;
  // The list goes back to its state at begin_write; the map is rebuilt from
  // it when next needed.
  free_pages_.reset();
  if (tx_.wal_mode || !tx_.journal) {
    // Write-ahead mode (the log keeps only committed frames), or a journal
    // already retired by its commit: only the cache holds the changes.
    tx_.in_tx = false;
    tx_.commit_point_written = false;
    tl.unlock();
    CacheLock cl(cache_);
    cache_.drop_dirty(cl);
    return;
  }
  std::vector<journal::HeldRecord> records = tx_.journal->take_records();
  const std::uint32_t db_size_at_begin = tx_.db_size_at_begin;
  const bool commit_point = tx_.commit_point_written;
  // Once the database was replaced at its path, the journal there may be
  // another writer's: only this transaction's own is removed.
  const bool own_journal = tx_.journal->still_at_path();
  tx_.journal.reset();
  tx_.in_tx = false;
  tx_.commit_point_written = false;
  tl.unlock();

  {
    CacheLock cl(cache_);
    cache_.drop_dirty(cl);
    // The before-images come straight from the file, unverified: one that
    // fails its trailer stays out of the cache, so a read reports it.
    // Images are never changed once made, so the records' own go back.
    for (const journal::HeldRecord& r : records) {
      if (stored_checksum(r.bytes()) != page_checksum(r.bytes())) continue;
      cache_.insert_clean(cl, r.page, r.image);
    }
  }

  try {
    MutexLock fl(file_mu_);
    const io::File& f = open_file();
    MainWriteGuard guard(f.fd());
    guard.set_changed(commit_point);
    if (commit_point) {
      for (const journal::HeldRecord& r : records) {
        io::failpoint::check(io::failpoint::Point::RollbackWrite);
        f.write_all_at(r.bytes(), format::kPageSize, format::page_offset(r.page));
      }
      io::failpoint::check(io::failpoint::Point::RollbackSync);
      f.sync();
    }
    const std::uint64_t keep = std::uint64_t{db_size_at_begin} * format::kPageSize;
    if (f.length() > keep) f.truncate(keep);
  } catch (const StoreError&) {
    if (commit_point) {
      MutexLock relock(tx_mu_);
      tx_.hot_journal_left = true;
    }
    throw;
  }
  if (own_journal) (void)::unlink(journal_path_.c_str());
}

// ---------------------------------------------------------------------------
// Checkpoint and the switch to write-ahead mode

void Pager::checkpoint() {
  MutexLock tl(tx_mu_);
  if (!tx_.wal) return;
  // The log at the path may be an older copy of this one, which a reader
  // or the next recovery lays over the file: the newer pages copied in
  // would mix with it.
  require_held_at_path();
  require_log_at_path();
  checkpoint_locked();
}

void Pager::checkpoint_locked(wal::FrameList last_commit) {
  MutexLock fl(file_mu_);
  const io::File& f = open_file();
  if (!tx_.wal->has_frames()) {
    tx_.wal->checkpoint(f);  // writes a header a failed checkpoint still owes
    return;
  }
  MainWriteGuard guard(f.fd());
  tx_.wal->checkpoint(f, [&guard] { guard.bump_mtime(); }, last_commit);
}

std::uint64_t Pager::wal_frame_count() {
  MutexLock tl(tx_mu_);
  return tx_.wal ? tx_.wal->frame_count() : 0;
}

std::uint64_t Pager::page_bound() {
  // A read-only pager's pages past the file come from its snapshot of the
  // log; a writer's from its log and its open transaction.
  const std::uint64_t beyond = read_only_ ? snapshot_pages_.size() : wal_frame_count() + dirty_pages().size();
  return std::uint64_t{physical_page_count()} + beyond;
}

void Pager::enable_wal_mode() {
  if (read_only_) throw StoreError::integrity("enable_wal_mode: pager is read-only");
  // The header is copied from the file below, and once the file says
  // write-ahead no open looks at a journal again: a journal a failed
  // rollback left must be applied first.
  retry_left_journal();
  {
    MutexLock tl(tx_mu_);
    if (tx_.wal_mode) return;
    if (tx_.in_tx) {
      throw StoreError::integrity("enable_wal_mode: a transaction is open; commit or roll it back first");
    }
  }
  // The new log would empty the one beside the path, which may be another
  // database's now.
  require_held_at_path();
  wal::WalWriter writer = wal::WalWriter::open(file_path_);
  // The header as committed in the file (in journal mode the file holds the
  // committed state), so no uncommitted change can ride along.
  auto header = detail::new_page_buf();
  {
    MutexLock fl(file_mu_);
    open_file().read_exact_at(header->bytes, format::kPageSize, 0);
  }
  const std::uint32_t expected = stored_checksum(header->bytes);
  const std::uint32_t actual = page_checksum(header->bytes);
  if (expected != actual) throw StoreError::crc_mismatch(1, expected, actual);
  header->bytes[format::kHeaderModeOffset] = format::kModeWal;
  header->bytes[format::kHeaderModeOffset + 1] = format::kModeWal;
  stamp_trailer(header->bytes);
  {
    MutexLock fl(file_mu_);
    const io::File& f = open_file();
    MainWriteGuard guard(f.fd());
    io::failpoint::check(io::failpoint::Point::WalModeWrite);
    f.write_all_at(header->bytes, format::kPageSize, 0);
    io::failpoint::check(io::failpoint::Point::WalModeSync);
    f.sync();
  }
  {
    CacheLock cl(cache_);
    const Buffer* cached_header = cache_.peek(cl, 1);
    if (cached_header && cache_.is_dirty(cl, 1)) {
      // A change made outside any transaction: keep it, with the new mode.
      auto copy = detail::new_page_buf();
      std::memcpy(copy->bytes, (*cached_header)->bytes, format::kPageSize);
      copy->bytes[format::kHeaderModeOffset] = format::kModeWal;
      copy->bytes[format::kHeaderModeOffset + 1] = format::kModeWal;
      cache_.store_dirty(cl, 1, std::move(copy));
    } else {
      cache_.insert_clean(cl, 1, std::move(header));
    }
  }
  MutexLock tl(tx_mu_);
  tx_.wal.emplace(std::move(writer));
  tx_.wal_mode = true;
}

}  // namespace oxa::store::pager
