// The rollback journal: the before-images of one journal-mode transaction,
// the journal file's format, and the recovery that puts a database back to its
// state before an interrupted commit.
//
// File layout (integers big-endian), beside the database's resolved name
// (pager.hpp) as "<db>.journal":
//   0   10      magic "VESKA-JRN2"
//   10  2       zero
//   12  4       record count; 0 until the commit point
//   16  8196*n  records: page number (4 bytes) then the page's 8192-byte image
//   ..  8       checksum trailer s0, s1 (see journal_checksum)
// The older "VESKA-JRNL" form has the same layout without the trailer; it is
// read by recovery and never written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/store/format.hpp"
#include "oxa/store/io.hpp"
#include "oxa/store/page_ref.hpp"

namespace oxa::store::journal {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kRecordSize = 4 + format::kPageSize;
inline constexpr std::size_t kTrailerSize = 8;
inline constexpr std::size_t kCountOffset = 12;

// One before-image: the page as the database file held it when the
// transaction first changed it.
struct Record {
  std::uint32_t page;
  std::vector<std::uint8_t> image;  // format::kPageSize bytes
};

// `db_path` with ".journal" appended to its file name.
std::string journal_path_for(std::string_view db_path);

// The trailer of a journal with `count` records, seeded with the count:
// s0 = s1 = count; per record s0 += s1 + page, s1 += s0; then per 8-byte step
// of the image (big-endian words w0, w1) s0 += s1 + w0, s1 += w1 + s0; all
// modulo 2^32. Returns s0 then s1, big-endian.
std::array<std::uint8_t, 8> journal_checksum(std::uint32_t seed, std::span<const Record> records);

// One before-image held by an open transaction: the committed page image,
// shared (never changed once made, see page_ref.hpp) with whoever else holds
// it, usually the page cache it was taken from.
struct HeldRecord {
  std::uint32_t page;
  std::shared_ptr<const PageBuf> image;
  const std::uint8_t* bytes() const noexcept { return image->bytes; }
};

// journal_checksum of held records.
std::array<std::uint8_t, 8> journal_checksum(std::uint32_t seed, std::span<const HeldRecord> records);

// The journal of one open transaction. Owns its records (shared images) and
// its open file; destroying it closes the file and leaves the file on disk.
// Used by one thread at a time (the pager's, under its transaction mutex).
class Journal {
 public:
  // Creates (or truncates) the journal file beside `db_path`, never following
  // a symbolic link there, with permissions 0600, writes the 16-byte header
  // with count 0 and makes its directory entry durable. Throws StoreError (Io).
  static Journal create(std::string_view db_path);

  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;

  // Keeps the first image of each page; later calls for the same page do nothing.
  void record_before_image(std::uint32_t page, std::span<const std::uint8_t> image);
  // The same, keeping `image` itself (shared, never changed) instead of a copy.
  void record_before_image(std::uint32_t page, std::shared_ptr<const PageBuf> image);
  bool has_page(std::uint32_t page) const {
    return page / 64 < journaled_.size() && (journaled_[page / 64] >> (page % 64) & 1) != 0;
  }

  // Writes every record and the trailer at offset 16, straight from the held
  // images (positional vectored writes, no staging copy); nothing at all
  // when there are no records. Does not sync.
  void flush_pending();
  // Writes the record count at offset 12 (the commit point once synced).
  void write_count(std::uint32_t count);
  void sync() const { file_.sync(); }

  const std::string& path() const noexcept { return path_; }
  // Whether its path still names the file it writes (the database may have
  // been replaced at its path, and another writer's journal be there now).
  bool still_at_path() const noexcept { return io::names_file(path_, file_.fd()); }
  const std::vector<HeldRecord>& records() const noexcept { return records_; }
  std::vector<HeldRecord> take_records() noexcept { return std::move(records_); }
  void close() noexcept { file_.close(); }

 private:
  Journal(std::string path, io::File file) : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  std::vector<HeldRecord> records_;
  // One bit per page number: asked at every page change, so a lookup must
  // not chase a hash node. Journaled pages existed at begin_write, so the
  // bits never outgrow the file.
  std::vector<std::uint64_t> journaled_;
  io::File file_;
};

// What recovery at open found and did.
enum class Recovery {
  None,       // no journal file
  Discarded,  // not a journal, or no commit point: removed, database untouched
  Restored,   // before-images written back into the database, journal removed
};

// What identifies one hot journal on disk (a journal whose record count is
// set): a reader that took its before-images can tell it from a later one.
struct HotStamp {
  std::uint64_t inode = 0;
  std::uint64_t length = 0;
  std::int64_t mtime_ns = 0;
  std::uint32_t count = 0;
  friend bool operator==(const HotStamp&, const HotStamp&) = default;
};

// A hot journal as a reader sees it: the before-images recovery would write
// back, i.e. the committed images of the pages an unfinished commit touched.
struct HotJournal {
  HotStamp stamp;
  std::vector<Record> records;
};

// The stamp of the hot journal at `journal_path`; nullopt when there is no
// file, it is not one of our journals or its count is 0. Never writes.
std::optional<HotStamp> hot_journal_stamp(const std::string& journal_path);
// Reads the hot journal at `journal_path` with the checks recovery makes
// (length, page numbers, trailer); nullopt as for hot_journal_stamp. Throws
// StoreError (Integrity) for a journal recovery would refuse. Never writes.
std::optional<HotJournal> read_hot_journal(const std::string& journal_path);

// Puts the database back to its state before an interrupted commit when a
// journal with a commit point lies beside it: the before-images go back, and
// pages past the restored header's page count (the ones a growing commit
// added) are cut off, so the file is as long as its count says. Every check (length, page
// bounds, trailer) passes before the first write, and any failure from the
// opening of the database file on leaves the journal in place for the next
// try. Throws StoreError: Integrity for a journal that cannot be trusted, Io
// for file failures.
Recovery recover_journal_on_open(const std::string& db_path, const std::string& journal_path);

}  // namespace oxa::store::journal
