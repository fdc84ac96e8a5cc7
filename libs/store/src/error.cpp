/*
 * Builds StoreError values through one factory per kind of failure. Each factory composes the
 * readable text first and then stores the raw parts (detail, path, errno or up to three numbers),
 * so callers can read either form. The factories for moved, cut or multiply named files all funnel
 * through names_moved and share Kind::Replaced. debug_string rebuilds a structured form from the
 * stored parts, not from the text.
 */
#include "oxa/store/error.hpp"

#include <cstdio>
#include <cstring>

namespace oxa::store::error {

StoreError StoreError::io_os(int os_errno, std::string path) {
  std::string own = os_error_text(os_errno);
  // The text must be composed before own and path are moved from below. An empty path adds no
  // suffix.
  StoreError e(Kind::Io, "io error: " + own + (path.empty() ? "" : ": " + path));
  e.detail_ = std::move(own);
  e.path_ = std::move(path);
  e.os_errno_ = os_errno;
  return e;
}

// Cuts the ": " and path that io_os put at the end, so a path of "a.db" drops 6 characters. This
// relies on path_ being set only when the text ends that way. The view points into text_ and must
// not outlive this error.
std::string_view StoreError::text_without_path() const noexcept {
  const std::string_view text = text_;
  return path_.empty() ? text : text.substr(0, text.size() - path_.size() - 2);
}

StoreError StoreError::io_message(std::string message) {
  StoreError e(Kind::Io, "io error: " + message);
  e.detail_ = std::move(message);
  return e;
}

StoreError StoreError::crc_mismatch(std::uint32_t page_no, std::uint32_t expected, std::uint32_t actual) {
  char text[128];
  // The longest result is 74 characters, with a ten-digit page number and two eight-digit hex
  // values, so the buffer never truncates it.
  std::snprintf(text, sizeof text, "checksum mismatch on page %u (expected 0x%08x, got 0x%08x)", page_no, expected,
                actual);
  StoreError e(Kind::CrcMismatch, text);
  e.a_ = page_no;
  e.b_ = expected;
  e.c_ = actual;
  return e;
}

StoreError StoreError::freelist_corruption(std::string detail) {
  StoreError e(Kind::FreelistCorruption, "freelist corruption: " + detail);
  e.detail_ = std::move(detail);
  return e;
}

StoreError StoreError::integrity(std::string detail) {
  StoreError e(Kind::Integrity, "integrity violation: " + detail);
  e.detail_ = std::move(detail);
  return e;
}

StoreError StoreError::page_out_of_bounds(std::uint32_t page_no, std::uint32_t db_size) {
  StoreError e(Kind::PageOutOfBounds,
               "page " + std::to_string(page_no) + " out of bounds (db_size=" + std::to_string(db_size) + ")");
  e.a_ = page_no;
  e.b_ = db_size;
  return e;
}

StoreError StoreError::snapshot_fence(std::string detail) {
  // The detail is the whole text here, without a prefix, so it is copied first and moved only
  // afterwards.
  StoreError e(Kind::SnapshotFence, detail);
  e.detail_ = std::move(detail);
  return e;
}

StoreError StoreError::names_moved(std::string detail) {
  // Callers of this helper differ only in their wording; the kind alone cannot tell them apart.
  StoreError e(Kind::Replaced, detail);
  e.detail_ = std::move(detail);
  return e;
}

StoreError StoreError::replaced(const std::string& path) {
  return names_moved("database file was replaced or removed at its path: " + path);
}

StoreError StoreError::log_replaced(const std::string& log_path) {
  return names_moved("write-ahead log was replaced or removed at its path: " + log_path);
}

StoreError StoreError::log_cut(const std::string& log_path) {
  return names_moved("write-ahead log was cut short or overwritten at its path: " + log_path);
}

StoreError StoreError::log_not_saved(const std::string& log_path, const std::string& why) {
  return names_moved("write-ahead log was removed at its path and its commits could not be saved into the database "
                     "file: " + log_path + ": " + why);
}

StoreError StoreError::more_than_one_name(const std::string& path) {
  return names_moved("database file has more than one name (hard links): " + path);
}

StoreError StoreError::dangling_link(const std::string& path) {
  return names_moved("database path is a symbolic link to a missing file: " + path);
}

std::string StoreError::debug_string() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + detail_ + ")";
    case Kind::CrcMismatch:
      // Checksums print in decimal here but in hex in the message: 0x00000010 shows as 16.
      return "CrcMismatch { page_no: " + std::to_string(a_) + ", expected: " + std::to_string(b_) +
             ", actual: " + std::to_string(c_) + " }";
    case Kind::FreelistCorruption:
      return "FreelistCorruption { detail: \"" + detail_ + "\" }";
    case Kind::Integrity:
      return "Integrity { detail: \"" + detail_ + "\" }";
    case Kind::PageOutOfBounds:
      return "PageOutOfBounds { page_no: " + std::to_string(a_) + ", db_size: " + std::to_string(b_) + " }";
    case Kind::SnapshotFence:
      return "SnapshotFence { detail: \"" + detail_ + "\" }";
    case Kind::Replaced:
      return "Replaced { detail: \"" + detail_ + "\" }";
  }
  // Reached only if kind_ matches none of the cases above.
  return "StoreError";
}

}  // namespace oxa::store::error
