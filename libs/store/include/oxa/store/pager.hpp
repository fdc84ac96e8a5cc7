// The pager: sole owner of one database file (its lock, header page, page
// cache and write transactions). Everything above it (B-trees, freelist,
// store facade) reads and changes the database only through this class.
// The file's pages and header page are laid out as format.hpp says.
//
// Using it (one caller at a time; the facade above serialises its callers):
//
//   auto pager = Pager::open(path);       // creates, locks and recovers
//   pager->begin_write();
//   PageRef p = pager->read_page(5);      // shared with the cache, never changed
//   PageBuilder b = PageBuilder::copy_of(p.data());
//   b[0] = 1;
//   pager->write_page(5, std::move(b).freeze());  // journals page 5's before-image
//   std::uint32_t fresh = pager->extend_file();   // a new zeroed page, count + 1
//   pager->commit();                      // or rollback()
//
// Every failure is a oxa::store::error::StoreError thrown to the caller. A
// failed commit leaves the transaction open; the caller then calls rollback(),
// which restores the cache and, when the commit had passed its commit point,
// the database file.
//
// Write-ahead mode (enable_wal_mode, then for the file's life): a commit
// appends the changed pages to "<name>-wal" with one sync and never touches
// the database file; a checkpoint (explicit, or after a commit that leaves
// 1000 frames or more) copies them in. See wal.hpp for the log.
//
// Read-only pagers (open_read_only) take no lock and never write. They read
// a snapshot: the log's committed frames captured at open (write-ahead mode
// only; a log beside a journal-mode file is not its own), or in journal mode
// the before-images of a hot journal a cut-short commit left, over the
// database file guarded by a fence (the file's length and modification time,
// the log's checkpoint generation, and no hot journal the snapshot did not
// take). A read of the database file that finds the
// fence moved fails with SnapshotFence; refresh_ro_snapshot moves to the
// newest committed state, reading only the log's frames past the snapshot's
// last committed one while the log's generation holds. Whoever writes pages into the database file in
// place (checkpoint, journal-mode commit and rollback, recovery) holds an
// exclusive lock on one byte far past its end and then moves its
// modification time strictly forward; readers hold the same byte shared
// around each read of the file, so they never combine a page written after
// their capture with their snapshot. The journal and the log are found by
// the file's name, so a capture counts only while that name still names the
// file the reader holds: one removed or replaced there is opened again, or
// its refresh fails with SnapshotFence.
//
// Names. The journal ("<name>.journal"), the log ("<name>-wal") and
// everything else beside a database (the engine's sidecar) go by the file's
// one name: the path resolved once at open, every symbolic link in its
// folders and in its last name followed (file_path(); a file being created
// gets its folder resolved and keeps its last name; a link to nothing is
// refused rather than followed to make a file wherever it points). Every
// opener, whatever link it came through, so finds the same journal and log;
// messages name the path the caller gave. A hard link gives the file no name
// of its own, so a file with more than one is not opened, read-write or
// read-only (more_than_one_name); the name a creator gives the file while it
// makes it (io::create_linked) is passed over, and one a killed creator left is
// removed by the next read-write open.
//
// A writer is bound to that name: its journal and log lie beside it, and a
// second writer finds the database by it. Once the name names another file
// or none (a rename over it, a removal), or the file has gained a second
// name, or in write-ahead mode the log's name no longer names the log this
// writer made, begin_write, commit, checkpoint and enable_wal_mode refuse
// (StoreError::replaced, more_than_one_name, log_replaced) before they write
// anything, so no transaction is reported committed into a file nobody can
// open again and nothing of this writer lands beside another database; reads
// go on from the file it holds. The same lstat(2) calls tell all of it: one
// of the name, and in write-ahead mode one of the log's name, at begin and at
// commit. A log removed at its name leaves the frames of the commits since
// the last checkpoint only in the log the writer holds: the first refusal
// saves them as a new log at the name and checkpoints them (save_removed_log).
// A log replaced by another file (a copy, maybe older) is left alone and no
// checkpoint runs: its frames are laid over the file by readers and by the
// next recovery, and newer pages copied in first would mix with them. A log
// cut short or overwritten in place keeps its name: the same lstat tells its
// length and one read its header, and the writer refuses for good
// (StoreError::log_cut); a checkpoint reads back and checks every frame it
// copies before it writes the first, so it never copies what the log lost.
//
// Durability: a commit in rollback-journal mode writes the before-images of
// the changed pages to "<name>.journal", syncs it, writes its record count
// (the commit point), syncs again, writes the pages into the database, syncs
// it and removes the journal. A process killed or a machine stopped at any
// moment leaves either the old state (journal applied at the next open) or the
// new one.
//
// Transactions of a read-write pager, with the TxState flags that mark each
// state and the function that makes each move:
//
//   IDLE --begin_write--> OPEN [in_tx]
//   OPEN --rollback: changed pages dropped from the cache-------------> IDLE
//   OPEN --commit, write-ahead mode: frames appended and synced-------> IDLE
//   OPEN --commit, journal mode: journal synced, count written and
//          synced [commit_point_written, count_on_disk]---------------> PAST COMMIT POINT
//   PAST COMMIT POINT --commit: pages durable, finish_journal---------> IDLE
//   PAST COMMIT POINT --rollback: before-images written back----------> IDLE
//   PAST COMMIT POINT --rollback fails writing them back
//          [hot_journal_left]-----------------------------------------> IDLE, HOT JOURNAL LEFT
//   IDLE, HOT JOURNAL LEFT --recover_left_journal_locked, from
//          retry_left_journal (begin_write, enable_wal_mode) or the
//          next read of the file (load_and_verify_page)---------------> IDLE
//
// A commit that fails stays where it was (OPEN, or PAST COMMIT POINT once the
// count is on disk) and the caller rolls back; a failed log append is cut off
// the log again. A commit that fails after finish_journal removed the journal
// [journal_removed] can only be rolled back. A commit retried past the commit
// point with more pages journaled first puts the file back from the counted
// records and retires the count. Journal mode lasts from creation until
// enable_wal_mode (from IDLE only); write-ahead mode for the file's life.
//
// Sources: pager.cpp (opening, header page, file, page access),
// pager_commit.cpp (transactions, recovery, checkpoint, the switch to
// write-ahead mode), pager_snapshot.cpp (read-only snapshots and their
// fence), page_cache.cpp (the cache).
//
// Locking inside the pager: page-cache, transaction and file mutexes, always
// taken in that order when nested; no mutex is held while caller code runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "oxa/base/mutex.hpp"
#include "oxa/store/format.hpp"
#include "oxa/store/free_page_map.hpp"
#include "oxa/store/io.hpp"
#include "oxa/store/journal.hpp"
#include "oxa/store/page_cache.hpp"
#include "oxa/store/page_ref.hpp"
#include "oxa/store/wal.hpp"

namespace oxa::store::pager {

// A private page image a caller builds and changes freely (format::kPageSize bytes);
// PageRef::to_vector makes one from a page read.
using Page = std::vector<std::uint8_t>;

// The CRC-32 of bytes 0..8188 of a page.
std::uint32_t page_checksum(const std::uint8_t* page) noexcept;
// The checksum stored in bytes 8188..8192.
std::uint32_t stored_checksum(const std::uint8_t* page) noexcept;
// Writes page_checksum into the trailer.
void stamp_trailer(std::uint8_t* page) noexcept;

std::uint32_t load_be32(const std::uint8_t* p) noexcept;
void store_be32(std::uint8_t* p, std::uint32_t v) noexcept;

// The fence error of a read-only open that meets a database still being
// created: by a writer holding it, or cut short by one that died, which the
// next read-write open finishes. Nothing is damaged: opening again succeeds
// once a writer is done.
inline constexpr const char* kBeingCreated = "open_read_only: the database is being created";

// What begin_write says on a read-only pager.
inline constexpr const char* kReadOnlyBeginWrite = "begin_write: pager is read-only";

// What a read-only fence remembers of the database file.
struct FileStamp {
  std::uint64_t length = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// One capture of the committed state for a read-only pager.
struct RoView {
  std::optional<wal::CheckpointGeneration> generation;
  std::unordered_map<std::uint32_t, wal::PageImage> pages;
  FileStamp main;
  std::uint64_t tail = 0;
  // A journal-mode database: no log belongs to it, whatever lies beside it.
  bool journal_mode = false;
  // The hot journal whose before-images `pages` holds (journal mode only).
  std::optional<journal::HotStamp> journal;
  // Where the log's scan took its last committed transaction, so that the
  // next capture can go on from there (write-ahead mode only).
  std::optional<wal::ScanPoint> scan_point;
  // `pages` holds only what was committed past the scan point the capture
  // went on from; every other page is as the snapshot taken there had it.
  bool continued = false;
};

// Owns its file, lock, cache and journal or log; must outlive every Store,
// PagerIo and Savepoint over it (page images handed out live on by
// themselves). A read-write pager may be called from several threads, each
// state under its own mutex, but one transaction is open at a time and its
// caller serialises the changes; a read-only pager is used by one thread at a
// time.
class Pager {
 public:
  // Opens `path` read-write, creating it (mode 0600) when missing: takes the
  // file's exclusive lock (a second read-write open, in this process or
  // another, fails with Io "store is locked: ..."), initialises an empty file,
  // or runs journal recovery and checks page 1 of an existing one. A file
  // with more than one name is refused (more_than_one_name) before anything
  // is read or written.
  static std::unique_ptr<Pager> open(const std::string& path);
  // Opens `path` for reading only: no lock, no recovery, no writes; captures
  // the committed state (log frames and fence).
  static std::unique_ptr<Pager> open_read_only(const std::string& path);
  // Up to 8 attempts to read the log and the file's stamp consistently.
  // With `from`, each attempt reads only the log's frames past it when the
  // log still holds it (the view then says `continued`).
  static RoView capture_ro_view(const std::string& wal_path, std::uint32_t page_size,
                                const std::function<FileStamp()>& main_stamp,
                                const wal::ScanPoint* from = nullptr);

  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;
  // Closes the file (releasing the lock) and an open journal file. Commits,
  // rolls back and flushes nothing: the next open recovers what reached disk.
  ~Pager();

  // The path the caller gave, as every message names the database.
  const std::string& path() const noexcept { return path_; }
  // The file's one name (see the top of this file), by which its journal,
  // its log and everything else beside it are found.
  const std::string& file_path() const noexcept { return file_path_; }
  std::uint32_t page_size() const noexcept { return format::kPageSize; }
  bool is_read_only() const noexcept { return read_only_; }

  // ---- Header page and file ----------------------------------------------

  // The big-endian u32 at `offset` of page 1 as the cache holds it (so a
  // change of the open transaction is seen). Offsets: 28 page count, 32 first
  // freelist trunk, 36 free page count.
  std::uint32_t read_header_u32(std::size_t offset);
  // Changes a header field inside the open transaction (journaling page 1).
  void update_header_u32(std::size_t offset, std::uint32_t value);
  // The file's length in whole pages (may exceed the page count).
  std::uint32_t physical_page_count();
  // The file's length in bytes.
  std::uint64_t main_file_length();
  // Releases the lock and closes the file. Cached pages stay readable;
  // anything that needs the file then fails with Io "pager file already
  // closed". A second call does nothing.
  void unlock();
  bool is_open();

  // ---- Pages ---------------------------------------------------------------

  // Page `page` (1..page count), through the cache: the cached image itself,
  // shared, not a copy. Verifies the trailer when the page comes from the
  // file. Counts in read_count(). The trailer of a page changed in the open
  // transaction is stamped at commit, not in the images handed out before.
  PageRef read_page(std::uint32_t page);
  // Like read_page, but never puts the page into the cache nor changes the
  // cache's recency order: for scans that must not evict the working set.
  PageRef read_page_scan(std::uint32_t page);
  // Sums the big-endian u16 at `count_offset` over a chain of pages linked by
  // the big-endian u32 at `next_offset`, from `first` until a link of 0,
  // without touching the cache. A chain longer than the page count (a cycle
  // in a damaged file) fails with Integrity.
  std::uint64_t count_leaf_cells(std::uint32_t first, std::size_t count_offset, std::size_t next_offset);
  // Stores a new image of page `page` (1..page count) as changed. The
  // trailer is stamped at commit, so callers need not fill bytes 8188..8192.
  // The span form copies the bytes; the PageRef form keeps the image itself.
  void write_page(std::uint32_t page, std::span<const std::uint8_t> bytes);
  void write_page(std::uint32_t page, PageRef image);
  // See btree::PageIo::edit_in_place. The edit runs under the cache's lock,
  // so no reader can take the image while it changes.
  bool edit_in_place(std::uint32_t page, PageRef& held, void (*edit)(PageBuf&, void*), void* context);
  // Adds a zeroed page after the last one, raising the page count; returns
  // its number. The file grows only at commit.
  std::uint32_t extend_file();

  // ---- Page cache ----------------------------------------------------------

  // The most clean pages to keep (nullopt: unbounded, the default). Evicts
  // down to it at once; changed and pinned (header) pages are never evicted.
  void set_cache_pages(std::optional<std::size_t> budget);
  std::optional<std::size_t> cache_budget();
  // Page numbers in the cache / changed since the last commit, ascending.
  std::vector<std::uint32_t> cached_pages();
  std::vector<std::uint32_t> dirty_pages();

  // ---- Write transactions ---------------------------------------------------

  // Opens a write transaction (and its journal file). Refused (Replaced)
  // once the file's name no longer names the file this writer opened, the
  // file has another name, or the log's name no longer names its log (see
  // the top of this file).
  void begin_write();
  // Makes every changed page durable at once and ends the transaction.
  // Refused, before anything is written, as begin_write is; the transaction
  // stays open for rollback.
  void commit();
  // Discards the transaction's changes; succeeds when none is open.
  void rollback();
  // Copies the write-ahead log into the database; nothing in journal mode.
  // Refused as begin_write is.
  void checkpoint();
  bool in_transaction();
  bool is_wal_mode();
  // Switches the database to write-ahead mode, durably, for good. Refused
  // inside a transaction (the cached header page would carry the
  // transaction's changes into the file) and on a read-only pager.
  void enable_wal_mode();
  // Frames in the log since the last checkpoint (0 in journal mode).
  std::uint64_t wal_frame_count();
  // The most pages this pager can serve: the file's, plus those only in the
  // log or in the open transaction. A page count above it is damage.
  std::uint64_t page_bound();

  // The map of free pages the freelist keeps for its double-free check;
  // rollback resets it. Used by the thread that owns the write transaction.
  FreePageMap& free_page_map() noexcept { return free_pages_; }

  // ---- Read-only snapshot ---------------------------------------------------

  // Whether a read-only pager that met no page of the database where one
  // must be (page 1, the metadata root) met a database a writer is still
  // creating rather than a damaged one: a writer holds its mark on the file,
  // the file moved under the snapshot, or the path names another file now.
  // Takes nothing; on the error path only, since it may watch the file for a
  // few milliseconds.
  bool being_created();
  // Passes while the database file and the log's generation are as captured.
  void validate_ro_snapshot_fence();
  void revalidate_ro_snapshot_fence() { validate_ro_snapshot_fence(); }
  // Moves to the newest committed state; true when the visible state moved.
  // A file removed or replaced at its path since it was opened has no newer
  // state there: that is a fence failure, and the caller opens again.
  bool refresh_ro_snapshot();

  // ---- Cost counters (atomic; never change behaviour) ---------------------

  std::uint64_t read_count() const noexcept { return read_count_.load(std::memory_order_relaxed); }
  void reset_read_count() noexcept { read_count_.store(0, std::memory_order_relaxed); }
  std::uint64_t full_scan_count() const noexcept { return full_scan_count_.load(std::memory_order_relaxed); }
  void note_full_scan() noexcept { full_scan_count_.fetch_add(1, std::memory_order_relaxed); }
  void reset_full_scan_count() noexcept { full_scan_count_.store(0, std::memory_order_relaxed); }
  std::uint64_t cells_visited() const noexcept { return cells_visited_.load(std::memory_order_relaxed); }
  void note_cells_visited(std::uint64_t n) noexcept { cells_visited_.fetch_add(n, std::memory_order_relaxed); }
  void reset_cells_visited() noexcept { cells_visited_.store(0, std::memory_order_relaxed); }

 private:
  using Buffer = PageCache::Buffer;
  using CacheLock = PageCache::Lock;
  using MutexLock = oxa::base::MutexLock;
  using ReleasableMutexLock = oxa::base::ReleasableMutexLock;

  // Transaction state (under tx_mu_).
  struct TxState {
    std::optional<journal::Journal> journal;
    std::optional<wal::WalWriter> wal;
    std::uint32_t db_size_at_begin = 0;
    bool in_tx = false;
    bool wal_mode = false;
    bool commit_point_written = false;
    // A rollback could not put the before-images back: the journal on disk
    // is the truth until recovery runs again (before the next read of the
    // file, begin_write or switch to write-ahead mode).
    bool hot_journal_left = false;
    // A failed commit removed the journal file before failing: its records
    // can only be rolled back now, never committed again without a journal.
    bool journal_removed = false;
    // The record count the journal file may hold from an attempt of this
    // transaction's commit (0: none). The file may hold that attempt's pages.
    std::uint32_t count_on_disk = 0;
  };

  struct Fence {
    std::string wal_path;
    std::optional<wal::CheckpointGeneration> generation;
    FileStamp main;
    bool journal_mode = false;
    std::optional<journal::HotStamp> journal;
  };

  Pager(std::string path, std::string file_path, io::File file, bool read_only = false);

  // pager.cpp
  void init_fresh_file();
  // Throws StoreError::replaced when the file's name no longer names the
  // file this writer opened, and more_than_one_name when the file has gained
  // another name (see the top of this file): one lstat(2) of the name
  // against the identity taken at open.
  void require_held_at_path() const;
  // Throws more_than_one_name when a file of `links` names has one besides
  // its own and the creation names (io::create_linked's) of this file, which are
  // removed first with `remove_creation_names`. The directory is read only
  // when `links` is above 1.
  void require_one_name(std::uint64_t links, bool remove_creation_names) const;
  // Throws StoreError::log_replaced when the log's name no longer names the
  // log this writer made (one lstat(2)), after save_removed_log when the name
  // is gone; StoreError::log_cut when it does but the log no longer holds
  // what this writer wrote (WalWriter::require_intact).
  void require_log_at_path() OXA_REQUIRES(tx_mu_);
  // A log removed at its name leaves the commits since the last checkpoint
  // only in the log this writer holds. They are written, checked and synced,
  // into a new log made whole before it is linked at the free name, and then
  // checkpointed: a writer killed at any moment leaves the state before them
  // (nothing linked yet) or after them (recovery redoes the new log), never
  // part of them, as a copy straight into the file would. A file put at the
  // name meanwhile may be an older copy of the log, whose frames readers and
  // the next recovery lay over the file: it is left alone and nothing is
  // written. Throws StoreError::log_not_saved when the save fails; the next
  // refusal tries again while the name is free.
  void save_removed_log() OXA_REQUIRES(tx_mu_);
  // Whether `name` itself (a link there not followed) is the file `held`.
  static bool names_held(const std::string& name, const io::FileId& held);
  // Whether a file of `length` bytes whose page 1 is blank is what a creation
  // cut short leaves (see init_fresh_file) rather than damage.
  static bool creation_cut_short(std::uint64_t length) noexcept;
  bool unfinished_creation();
  // Throws "pager file already closed" when closed.
  const io::File& open_file() const OXA_REQUIRES(file_mu_);
  Page read_file_page(std::uint32_t page) OXA_EXCLUDES(file_mu_);  // no verification
  Buffer load_and_verify_page(std::uint32_t page);
  PageCache::Entry& cached(const CacheLock& lock, std::uint32_t page);  // loads a missing page
  std::uint32_t cached_db_size(const CacheLock& lock);
  // Stores page 1 with one big-endian field changed.
  void set_header_field(const CacheLock& lock, std::size_t offset, std::uint32_t value);
  void store_written(std::uint32_t page, Buffer bytes);  // bounds, journal, cache

  // pager_commit.cpp
  void recover_if_needed();
  void attach_wal_if_header_says_so();
  // Journals the page's committed image once per transaction. `committed`,
  // when given, is the page's clean cached image taken under the cache's
  // mutex before this call (see the .cpp); without it the file is read.
  void capture_before_image(std::uint32_t page, Buffer committed = nullptr);
  Buffer committed_image(std::uint32_t page);  // takes the cache's mutex
  void retry_left_journal();
  void recover_left_journal_locked() OXA_REQUIRES(tx_mu_);
  void finish_journal(journal::Journal& j) OXA_REQUIRES(tx_mu_);
  // `last_commit` as for WalWriter::checkpoint.
  void checkpoint_locked(wal::FrameList last_commit = {}) OXA_REQUIRES(tx_mu_);

  // pager_snapshot.cpp
  RoView capture_view(const wal::ScanPoint* from = nullptr);
  // Whether the path still names the open file; asked after a capture, whose
  // journal or log was found by the path, and before trusting it.
  bool still_at_path() OXA_EXCLUDES(file_mu_);
  FileStamp main_stamp_locked() const OXA_REQUIRES(file_mu_);
  void check_fence_locked() OXA_REQUIRES(file_mu_);
  void read_main_page_fenced(std::uint32_t page, std::uint8_t* out);
  void adopt_view(RoView view);

  const std::string path_;
  const std::string file_path_;
  const std::string journal_path_;
  const bool read_only_ = false;
  const std::string wal_path_;
  // The file this pager opened, taken once when it was made: a writer
  // refuses to write, and a reader to take what lies beside the path, once
  // the path names another (require_held_at_path, still_at_path).
  io::FileId held_;

  // Read-only pagers only; one thread at a time uses them.
  std::optional<Fence> fence_;
  std::unordered_map<std::uint32_t, Buffer> snapshot_pages_;
  std::uint64_t adopted_tail_ = 0;
  // Where the scan behind snapshot_pages_ took its last committed
  // transaction; a refresh in the same generation goes on from it.
  std::optional<wal::ScanPoint> scan_point_;

  PageCache cache_;
  // The image of every page extend_file adds, shared until written.
  const Buffer zero_page_;
  oxa::base::Mutex tx_mu_;
  TxState tx_ OXA_GUARDED_BY(tx_mu_);
  FreePageMap free_pages_;
  mutable oxa::base::Mutex file_mu_;
  io::File file_ OXA_GUARDED_BY(file_mu_);

  // Refuses use from a child of a fork (StoreError, Io): only the process
  // that opened the file may use it.
  void check_process() const;
  const std::uint64_t fork_generation_;

  std::atomic<std::uint64_t> read_count_{0};
  std::atomic<std::uint64_t> full_scan_count_{0};
  std::atomic<std::uint64_t> cells_visited_{0};
};

}  // namespace oxa::store::pager
