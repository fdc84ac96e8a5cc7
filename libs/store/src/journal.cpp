#include "oxa/store/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "oxa/store/failpoint.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/wal.hpp"
#include "oxa/store/error.hpp"

namespace oxa::store::journal {

using error::StoreError;

namespace {

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The running state of journal_checksum, fed one record at a time. Its step
// is the log's checksum step, over the pair (page number, 0) and then the
// image's big-endian word pairs, so the log's routine computes it.
struct Checksum {
  wal::Checksum sum;
  explicit Checksum(std::uint32_t seed) : sum{seed, seed} {}
  void add(std::uint32_t page, const std::uint8_t* image) {
    std::uint8_t number[8] = {};
    store_be32(number, page);
    wal::extend_checksum(sum, number, sizeof number);
    wal::extend_checksum(sum, image, format::kPageSize);
  }
  std::array<std::uint8_t, 8> bytes() const {
    std::array<std::uint8_t, 8> out;
    store_be32(out.data(), sum.s1);
    store_be32(out.data() + 4, sum.s2);
    return out;
  }
};

void remove_ignoring_errors(const std::string& path) { (void)::unlink(path.c_str()); }

// A commit that grew the database wrote its new pages past the old end of
// the file before the crash; the restored header no longer counts them, so
// they are cut off here (the caller's sync makes the new length durable).
// The count comes from the journal's image of the header page, or from the
// file's own header when the transaction never changed it. A header that
// fails its trailer or its magic leaves the length alone: no count it holds
// can be trusted to say what to cut.
void cut_to_recorded_extent(const io::File& db, const std::uint8_t* header_image) {
  std::vector<std::uint8_t> from_file;
  if (!header_image) {
    from_file.resize(format::kPageSize);
    db.read_exact_at(from_file.data(), from_file.size(), 0);
    header_image = from_file.data();
  }
  if (std::memcmp(header_image + format::kHeaderMagicOffset, format::kHeaderMagic, sizeof format::kHeaderMagic) != 0)
    return;
  if (pager::page_checksum(header_image) != pager::stored_checksum(header_image))
    return;
  const std::uint32_t recorded = load_be32(header_image + format::kHeaderPageCountOffset);
  if (recorded < format::kFreshPageCount) return;
  const std::uint64_t keep = std::uint64_t{recorded} * format::kPageSize;
  if (db.length() > keep) db.truncate(keep);
}

}  // namespace

std::string journal_path_for(std::string_view db_path) {
  io::check_path(db_path);
  return std::string(db_path) + ".journal";
}

std::array<std::uint8_t, 8> journal_checksum(std::uint32_t seed, std::span<const Record> records) {
  Checksum sum(seed);
  for (const Record& r : records) sum.add(r.page, r.image.data());
  return sum.bytes();
}

std::array<std::uint8_t, 8> journal_checksum(std::uint32_t seed, std::span<const HeldRecord> records) {
  Checksum sum(seed);
  for (const HeldRecord& r : records) sum.add(r.page, r.bytes());
  return sum.bytes();
}

Journal Journal::create(std::string_view db_path) {
  std::string path = journal_path_for(db_path);
  io::failpoint::check(io::failpoint::Point::JournalCreate);
  io::File file = io::File::open_regular(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  (void)::fchmod(file.fd(), 0600);
  std::uint8_t header[kHeaderSize] = {};
  std::memcpy(header, format::kJournalMagic.data(), format::kJournalMagic.size());
  file.write_all_at(header, sizeof header, 0);
  io::fsync_parent_directory(path);
  return Journal(std::move(path), std::move(file));
}

void Journal::record_before_image(std::uint32_t page, std::span<const std::uint8_t> image) {
  if (has_page(page)) return;
  auto copy = detail::new_page_buf();
  std::memset(copy->bytes, 0, format::kPageSize);
  std::memcpy(copy->bytes, image.data(), std::min(image.size(), format::kPageSize));
  record_before_image(page, std::shared_ptr<const PageBuf>(std::move(copy)));
}

void Journal::record_before_image(std::uint32_t page, std::shared_ptr<const PageBuf> image) {
  if (has_page(page)) return;
  // The record first: a page must never count as journaled without its image.
  records_.push_back(HeldRecord{page, std::move(image)});
  try {
    if (page / 64 >= journaled_.size()) journaled_.resize(std::max<std::size_t>(page / 64 + 1, 2 * journaled_.size()));
  } catch (...) {
    records_.pop_back();
    throw;
  }
  journaled_[page / 64] |= std::uint64_t{1} << (page % 64);
}

void Journal::flush_pending() {
  if (records_.empty()) return;
  // The file gets the records' page numbers, images and the trailer in
  // file order, written from where they are held: a staging copy of every
  // image would double the memory a large commit needs.
  const std::size_t n = records_.size();
  std::vector<std::uint8_t> numbers(4 * n);
  std::vector<iovec> iov;
  iov.reserve(2 * n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    store_be32(numbers.data() + 4 * k, records_[k].page);
    iov.push_back({numbers.data() + 4 * k, 4});
    iov.push_back({const_cast<std::uint8_t*>(records_[k].bytes()), format::kPageSize});
  }
  auto trailer = journal_checksum(static_cast<std::uint32_t>(n), records_);
  iov.push_back({trailer.data(), trailer.size()});
  io::failpoint::check(io::failpoint::Point::JournalWrite);
  file_.write_all_vectored_at(iov, kHeaderSize);
}

void Journal::write_count(std::uint32_t count) {
  std::uint8_t be[4];
  store_be32(be, count);
  io::failpoint::check(io::failpoint::Point::JournalCount);
  file_.write_all_at(be, sizeof be, kCountOffset);
}

namespace {

// Opens the journal for reading, never following a symbolic link and never
// waiting on something that is not a regular file; an invalid File when
// there is none.
io::File open_for_reading(const std::string& journal_path) {
  return io::File::open_regular_if_exists(journal_path, O_RDONLY | O_NOFOLLOW);
}

// The header's format (0 none, 1 legacy, 2 current) and record count.
std::pair<int, std::uint32_t> read_header(const io::File& f, std::uint64_t length) {
  if (length < kHeaderSize) return {0, 0};
  std::uint8_t h[kHeaderSize];
  f.read_exact_at(h, kHeaderSize, 0);
  if (h[10] != 0 || h[11] != 0) return {0, 0};
  auto magic_is = [&h](std::string_view magic) { return std::memcmp(h, magic.data(), magic.size()) == 0; };
  const int version = magic_is(format::kJournalMagic) ? 2 : magic_is(format::kJournalLegacyMagic) ? 1 : 0;
  return {version, version ? load_be32(h + kCountOffset) : 0};
}

HotStamp stamp_of(const io::File& f, std::uint32_t count) {
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) throw StoreError::io_os(errno);
  return HotStamp{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, count};
}

}  // namespace

std::optional<HotStamp> hot_journal_stamp(const std::string& journal_path) {
  struct stat st;
  if (::lstat(journal_path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;  // the common case
  io::File f = open_for_reading(journal_path);
  if (!f.is_open()) return std::nullopt;
  const auto [format, count] = read_header(f, f.length());
  if (format == 0 || count == 0) return std::nullopt;
  return stamp_of(f, count);
}

std::optional<HotJournal> read_hot_journal(const std::string& journal_path) {
  io::File f = open_for_reading(journal_path);
  if (!f.is_open()) return std::nullopt;
  // The header before the length: a writer sets the count only after its
  // records are in the file, so a count read first promises them; a length
  // read first could predate the records of a journal being written.
  const auto [format, count] = read_header(f, f.length());
  if (format == 0 || count == 0) return std::nullopt;
  const std::uint64_t jlen = f.length();
  HotJournal out{stamp_of(f, count), {}};
  const std::uint64_t need = kHeaderSize + std::uint64_t{kRecordSize} * count + (format == 2 ? kTrailerSize : 0);
  if (jlen < need) {
    // The next transaction may have cut this file and started its own
    // journal in it since the header was read: that is a moved snapshot,
    // not a damaged journal.
    if (read_header(f, f.length()) != std::pair<int, std::uint32_t>{format, count})
      throw StoreError::snapshot_fence("read-only snapshot invalidated: the journal changed while it was read");
    throw StoreError::integrity("journal truncated: have " + std::to_string(jlen) + " bytes, need " +
                                std::to_string(need) + " for " + std::to_string(count) + " pages");
  }
  std::vector<std::uint8_t> body(static_cast<std::size_t>(need - kHeaderSize));
  f.read_exact_at(body.data(), body.size(), kHeaderSize);
  Checksum sum(count);
  out.records.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* rec = body.data() + std::size_t{kRecordSize} * i;
    const std::uint32_t page = load_be32(rec);
    if (page == 0) throw StoreError::integrity("journal page 0 out of bounds");
    sum.add(page, rec + 4);
    out.records.push_back(Record{page, std::vector<std::uint8_t>(rec + 4, rec + kRecordSize)});
  }
  if (format == 2) {
    const auto trailer = sum.bytes();
    if (std::memcmp(trailer.data(), body.data() + std::size_t{kRecordSize} * count, kTrailerSize) != 0) {
      throw StoreError::integrity("journal integrity trailer mismatch");
    }
  }
  return out;
}

Recovery recover_journal_on_open(const std::string& db_path, const std::string& journal_path) {
  // Step 1-2: read the whole journal. A symbolic link in its place is never
  // followed, nor is anything else but a regular file opened: the open fails
  // and the database stays closed.
  io::File jf = open_for_reading(journal_path);
  if (!jf.is_open()) return Recovery::None;
  const std::uint64_t jlen = jf.length();
  std::vector<std::uint8_t> j(static_cast<std::size_t>(jlen));
  if (jlen > 0) jf.read_exact_at(j.data(), j.size(), 0);
  jf.close();

  // Step 3: anything that is not one of our journals is removed.
  auto magic_is = [&](std::string_view magic) {
    return std::memcmp(j.data(), magic.data(), magic.size()) == 0 && j[10] == 0 && j[11] == 0;
  };
  const bool is_v2 = j.size() >= kHeaderSize && magic_is(format::kJournalMagic);
  const bool is_legacy = j.size() >= kHeaderSize && !is_v2 && magic_is(format::kJournalLegacyMagic);
  if (!is_v2 && !is_legacy) {
    remove_ignoring_errors(journal_path);
    return Recovery::Discarded;
  }
  // Step 4: no commit point, so the database was never touched.
  const std::uint32_t count = load_be32(j.data() + kCountOffset);
  if (count == 0) {
    remove_ignoring_errors(journal_path);
    return Recovery::Discarded;
  }

  // Steps 5-8: every check before the first write.
  io::File db = io::File::open(db_path, O_RDWR);
  const std::uint64_t db_pages = db.length() / format::kPageSize;
  const std::uint64_t need = kHeaderSize + std::uint64_t{kRecordSize} * count + (is_v2 ? kTrailerSize : 0);
  if (jlen < need) {
    throw StoreError::integrity("journal truncated: have " + std::to_string(jlen) + " bytes, need " +
                                std::to_string(need) + " for " + std::to_string(count) + " pages");
  }
  Checksum sum(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* rec = j.data() + kHeaderSize + std::size_t{kRecordSize} * i;
    const std::uint32_t page = load_be32(rec);
    if (page == 0 || page > db_pages) {
      throw StoreError::integrity("journal page " + std::to_string(page) + " out of bounds (db_pages=" +
                                  std::to_string(db_pages) + ")");
    }
    sum.add(page, rec + 4);
  }
  if (is_v2) {
    const auto trailer = sum.bytes();
    if (std::memcmp(trailer.data(), j.data() + kHeaderSize + std::size_t{kRecordSize} * count, kTrailerSize) != 0) {
      throw StoreError::integrity("journal integrity trailer mismatch");
    }
  }

  // Steps 9-12: write back, make durable, then forget the journal.
  const std::uint8_t* header_image = nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* rec = j.data() + kHeaderSize + std::size_t{kRecordSize} * i;
    io::failpoint::check(io::failpoint::Point::RecoverWrite);
    db.write_all_at(rec + 4, format::kPageSize, format::page_offset(load_be32(rec)));
    if (load_be32(rec) == 1) header_image = rec + 4;
  }
  cut_to_recorded_extent(db, header_image);
  io::failpoint::check(io::failpoint::Point::RecoverSync);
  db.sync();
  io::failpoint::check(io::failpoint::Point::RecoverUnlink);
  if (::unlink(journal_path.c_str()) != 0 && errno != ENOENT) throw StoreError::io_os(errno);
  io::fsync_parent_directory(journal_path);
  return Recovery::Restored;
}

}  // namespace oxa::store::journal
