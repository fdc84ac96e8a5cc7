// The database file's format: the facts every layer of the store (pager,
// B-trees, freelist, journal, log, checker) and its callers share. Each is
// defined here once; the journal and the log own their files' layouts
// (journal.hpp, wal.hpp) and take their page size and magics from here.
//
// The file is a sequence of 8192-byte pages numbered from 1; page N lives at
// bytes (N-1)*8192 .. N*8192. The last 4 bytes of every page (the trailer)
// hold the big-endian CRC-32 (zlib's) of the first 8188, so the layers above
// the pager use at most kUsableSize bytes of a page.
//
// Page 1, the header page (integers big-endian):
//
//   offset  size  field
//   0       16    magic "VESKA storage 1\0"
//   16      2     page size (8192)
//   18      1     mode: 1 rollback journal, 2 write-ahead log
//   19      1     mode again (both bytes always equal)
//   20      8     zero
//   28      4     page count (db_size)
//   32      4     first freelist trunk page (0: the freelist is empty)
//   36      4     free page count
//   40      8148  zero
//   8188    4     trailer
//
// Pages 2 and 3 are reserved at creation (page 3 becomes the SQL metadata
// root), so a fresh file holds three pages.
//
// Beside the database "<db>.journal" (journal.hpp) holds the before-images of
// a journal-mode commit and "<db>-wal" (wal.hpp) the write-ahead log, <db>
// being the file's resolved name whatever link it was opened through
// (pager.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oxa::store::format {

inline constexpr std::size_t kPageSize = 8192;
inline constexpr std::size_t kTrailerSize = 4;
inline constexpr std::size_t kUsableSize = kPageSize - kTrailerSize;  // 8188
inline constexpr std::size_t kTrailerOffset = kUsableSize;

// Header page fields (byte offsets in page 1).
inline constexpr std::size_t kHeaderMagicOffset = 0;
inline constexpr std::size_t kHeaderPageSizeOffset = 16;
inline constexpr std::size_t kHeaderModeOffset = 18;  // and 19
inline constexpr std::size_t kHeaderPageCountOffset = 28;
inline constexpr std::size_t kHeaderFreelistTrunkOffset = 32;
inline constexpr std::size_t kHeaderFreeCountOffset = 36;
inline constexpr char kHeaderMagic[16] = "VESKA storage 1";  // with its terminating zero
inline constexpr std::uint8_t kModeJournal = 1;
inline constexpr std::uint8_t kModeWal = 2;

// Pages a fresh file holds: the header page and the two reserved ones.
inline constexpr std::uint32_t kFreshPageCount = 3;
inline constexpr std::uint32_t kReservedPages[] = {2, 3};

// The rollback journal's magic; the legacy form is read, never written.
inline constexpr std::string_view kJournalMagic = "VESKA-JRN2";
inline constexpr std::string_view kJournalLegacyMagic = "VESKA-JRNL";

// The write-ahead log's header magic (big-endian checksums) and version.
inline constexpr std::uint32_t kWalMagic = 0x377F0683;
inline constexpr std::uint32_t kWalVersion = 3007000;

// The byte offset of page `page` (1-based) in the database file.
constexpr std::uint64_t page_offset(std::uint32_t page) noexcept {
  return std::uint64_t{page - 1} * kPageSize;
}

}  // namespace oxa::store::format
