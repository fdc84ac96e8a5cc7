// The write-ahead log: "<db>-wal" beside the database file's resolved name
// (pager.hpp), in SQLite's write-ahead-log file format with big-endian
// checksums (magic 0x377F0683), 8192-byte pages and no shared-memory index
// (readers scan the log).
//
//   header (32 bytes):  magic, version 3007000, page size, checkpoint
//                       sequence, salt-1, salt-2, checksum of bytes 0..24
//   frame (8216 bytes): page number, commit marker (page count after the
//                       commit on the last frame of a transaction, else 0),
//                       salt-1, salt-2, running checksum, then the page
//
// The checksum runs from the header through every frame (frame header bytes
// 0..8 and the page), so a frame is valid only when everything before it is.
// A transaction counts once its commit frame is valid.
//
// Only the one read-write pager of a database writes the log (WalWriter).
// Readers in any process scan it for committed frames without a lock; they
// rely on the writer's order: a transaction's frames go before its commit
// frame, the log only grows within one generation (a failed commit's frames
// are cut off again), and a checkpoint changes the header's generation only
// once its copies into the database file are durable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxa/store/error.hpp"
#include "oxa/store/format.hpp"
#include "oxa/store/io.hpp"

namespace oxa::store::wal {

inline constexpr std::uint64_t kHeaderSize = 32;
inline constexpr std::uint64_t kFrameHeaderSize = 24;
inline constexpr std::uint64_t kFrameSize = kFrameHeaderSize + format::kPageSize;
// The commit that leaves this many frames or more checkpoints the log.
inline constexpr std::uint64_t kAutoCheckpointFrames = 1000;

// The triple (checkpoint sequence, salt-1, salt-2) of the log's header.
struct CheckpointGeneration {
  std::uint32_t seq = 0, salt1 = 0, salt2 = 0;
  friend bool operator==(const CheckpointGeneration&, const CheckpointGeneration&) = default;
};

struct Checksum {
  std::uint32_t s1 = 0, s2 = 0;
  friend bool operator==(const Checksum&, const Checksum&) = default;
};

// Extends `sum` over `n` bytes (a multiple of 8) read as big-endian words.
void extend_checksum(Checksum& sum, const std::uint8_t* data, std::size_t n) noexcept;

std::string wal_path_for(std::string_view db_path);
std::uint32_t fresh_salt() noexcept;

using PageImage = std::vector<std::uint8_t>;
// Pages to log: (page number, its 8192 bytes). The bytes must stay unchanged
// for as long as the callee is told to use them.
using FrameList = std::span<const std::pair<std::uint32_t, const std::uint8_t*>>;

class WalWriter {
 public:
  // Starts a new, empty log beside `db_path` (cutting any old one) with fresh
  // salts and checkpoint sequence 0. Throws StoreError (Io).
  static WalWriter open(std::string_view db_path);

  WalWriter(WalWriter&&) noexcept = default;
  WalWriter& operator=(WalWriter&&) noexcept = default;

  // Appends one frame per page (the last carries `db_size`) and syncs once.
  // On failure the frames written are cut off the log again, so no reader
  // and no recovery can take the failed transaction for a committed one;
  // the writer is back at its last commit.
  void commit_transaction(FrameList pages, std::uint32_t db_size);
  // The newest committed image of `page`, or nullopt when the log has none.
  std::optional<PageImage> read_page(std::uint32_t page) const;
  bool read_page_into(std::uint32_t page, std::uint8_t* out) const;
  // Copies every logged page into `main_file`, makes it durable, then starts
  // the next generation: the log is cut back to its header with sequence + 1
  // and a new salt-2. `after_copy` runs once the copy is durable, before the
  // log is cut (the pager marks the database file changed there, so that a
  // reader never finds the log emptied and the file looking as before). A
  // checkpoint that fails is repeated by the next one; until its new header
  // is written no frame is appended.
  //
  // `last_commit` may be the very list (same span) the last successful
  // commit_transaction was given, its images unchanged since: the frames of
  // that commit are then copied into the database file from those images,
  // which are the bytes the frames hold, instead of being read back from the
  // log. Any other list is not used (recognised by its address and length,
  // never dereferenced); frames of earlier commits are always read back.
  void checkpoint(const io::File& main_file, const std::function<void()>& after_copy = {},
                  FrameList last_commit = {});

  // Refuses (StoreError::log_cut) once the log file no longer holds what
  // this writer wrote there: shorter than its last commit's end (`size`, as
  // the caller's lstat of the name found it), or a header not its own (the
  // file overwritten in place). A check of the length and one 32-byte read,
  // made at every begin and commit. Once refused, always refused: the
  // frames it would append could not be found by any reader or recovery.
  void require_intact(std::uint64_t size);
  // Frames of commits that the database file does not hold yet.
  bool holds_commits() const noexcept { return !index_.empty() && !header_pending_; }
  // Writes the log's committed part, each frame read back and checked, into
  // a new file made whole and synced before it is linked at `path`
  // (io::create_linked): a copy that recovery and readers take for this
  // log. False when the name was taken meanwhile or no file can be linked
  // there. Throws StoreError (log_cut when a frame fails its check, Io).
  bool save_to(const std::string& path) const;

  const std::string& path() const noexcept { return path_; }
  // The log file this writer made, taken when it made it: a checkpoint cuts
  // and rewrites that same file, so it stays the log while the path names it.
  const io::FileId& file_id() const noexcept { return id_; }
  std::uint64_t frame_count() const noexcept { return frame_count_; }
  std::uint64_t committed_end() const noexcept { return committed_end_; }
  std::uint64_t write_offset() const noexcept { return write_offset_; }
  CheckpointGeneration generation() const noexcept { return {checkpoint_seq_, salt1_, salt2_}; }
  bool has_frames() const noexcept { return !index_.empty(); }

 private:
  WalWriter(std::string path, io::File file)
      : path_(std::move(path)), file_(std::move(file)), id_(io::file_id(file_.fd())) {}
  // Writes a header with these values at offset 0 (no sync); adopts them
  // only once the write succeeded.
  void write_header(std::uint32_t seq, std::uint32_t salt1, std::uint32_t salt2);
  // Whether the file's first 32 bytes are the header this writer wrote.
  bool header_on_disk_is_own() const;
  // Reads frame `n` back (its header into `header`, its page into `image`)
  // and checks it against what this writer wrote there: its salts and its
  // place in the checksum chain. A frame cut off, zeroed or changed is
  // StoreError::log_cut, never bytes taken for a page.
  void read_frame(std::uint64_t n, std::uint8_t* header, std::uint8_t* image) const;
  void cut_back_after_failure() noexcept;
  void start_next_generation(std::uint32_t seq, std::uint32_t salt2);

  std::string path_;
  io::File file_;
  io::FileId id_;
  std::unordered_map<std::uint32_t, std::uint64_t> index_;
  std::uint64_t write_offset_ = kHeaderSize;
  std::uint64_t frame_count_ = 0;
  std::uint64_t committed_end_ = kHeaderSize;
  std::uint32_t salt1_ = 0, salt2_ = 0, checkpoint_seq_ = 0;
  Checksum running_{}, committed_{};
  // The chain after the header, and after each frame written since (one per
  // frame: frame n is checked against sums_[n] from the value before it).
  Checksum header_sum_{};
  std::vector<Checksum> sums_;
  // require_intact found the log cut short or overwritten.
  bool cut_ = false;
  // A checkpoint cut the log but could not write its new header: the header
  // on disk is not the one the next frames would match, so it is rewritten
  // before any frame is appended (and a commit fails while it cannot be).
  bool header_pending_ = false;
  std::uint32_t pending_seq_ = 0, pending_salt2_ = 0;
  // A failed commit whose frames could not be cut off again: refuse to go on.
  bool broken_ = false;
  // Everything written to the log is durable: set by a commit's sync, cleared
  // by any write. A checkpoint right after a commit then need not sync again.
  bool synced_ = false;
  // The list the last successful commit was given (its address and length,
  // only compared, never dereferenced) and the frame number of its first
  // page; empty once anything but a checkpoint followed that commit.
  const void* last_commit_data_ = nullptr;
  std::size_t last_commit_size_ = 0;
  std::uint64_t last_commit_first_ = 0;
};

// The header's generation when its first 4 bytes are the magic; never fails.
std::optional<CheckpointGeneration> read_checkpoint_generation(const std::string& wal_path) noexcept;

// Where a reader's scan took its last committed transaction: enough to go on
// from there later without reading or checksumming the frames before it
// again. A log with this very header (same generation and salts) and this
// very last commit frame still holds every frame before it unchanged, as the
// checksum chain ties each frame to all earlier ones and a generation's
// committed frames are never rewritten. Frames past `committed_end` (a
// commit being written, or the frames of a failed one) may be rewritten, so
// a later scan reads them again.
struct ScanPoint {
  std::array<std::uint8_t, kHeaderSize> header{};           // the valid header scanned
  std::uint64_t committed_end = kHeaderSize;                // just past the last commit frame
  Checksum before_last{};                                   // the chain before that frame (unused when there is none)
  std::array<std::uint8_t, kFrameHeaderSize> last_frame{};  // that frame's header
};

struct CommittedFrames {
  // Newest committed image per page; with `continued`, only the pages of the
  // transactions committed past the scan point the scan went on from.
  std::unordered_map<std::uint32_t, PageImage> pages;
  std::uint64_t tail = 0;               // just past the last valid frame; 0 without a valid header
  std::optional<ScanPoint> scan_point;  // set whenever the header was valid
  bool continued = false;
};

// The committed frames of the log as a reader sees it; never fails (what
// cannot be read or does not validate ends the scan).
CommittedFrames read_committed_wal_frames_to_end(const std::string& wal_path, std::uint32_t page_size) noexcept;
// The same scan, but when the log still has `from`'s header and last commit
// frame it reads only the frames past that frame (`continued` set). Otherwise
// it scans the whole log, exactly as read_committed_wal_frames_to_end.
CommittedFrames read_committed_wal_frames_after(const std::string& wal_path, std::uint32_t page_size,
                                                const ScanPoint& from) noexcept;

// Folds the log's committed frames into the database file, makes it durable
// and deletes the log. Only a missing log, a file shorter than a header or an
// invalid header count as "no log" (deleted, database untouched); any other
// failure to read the log is an Io error that leaves it in place. True when
// committed frames were written into the database file.
bool recover_wal_on_open(const std::string& db_path, const std::string& wal_path, std::uint32_t page_size);

}  // namespace oxa::store::wal
