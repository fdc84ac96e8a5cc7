// The store's single error type. Every store operation either returns its
// result or throws a StoreError; the SQL engine and the Python bindings map
// it by kind and keep its display text.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "oxa/base/os.hpp"

namespace oxa::store::error {

enum class Kind : std::uint8_t {
  Io = 0,
  CrcMismatch = 1,
  FreelistCorruption = 2,
  Integrity = 3,
  PageOutOfBounds = 4,
  SnapshotFence = 5,
  // The names the store finds its files by do not lead where they must: a
  // writer's database file or log was replaced or removed at its path since
  // it was opened (nothing more may be written), the database file has a
  // second name, whose journal and log would be other files (it is not
  // opened, and a writer whose file gains one writes nothing more), or the
  // path is a symbolic link to a missing file (a writer would create the
  // file wherever the link points). Refusals of the store's, not failures
  // of the system: callers show them as operational errors.
  Replaced = 6,
};

class StoreError : public std::exception {
 public:
  // An I/O failure that carries an operating-system error number. A failure
  // to open or find a file names the path it was given, after the system's
  // text and ": ".
  static StoreError io_os(int os_errno, std::string path = {});
  // An I/O failure the store diagnosed itself (closed file, lock held).
  static StoreError io_message(std::string message);
  static StoreError crc_mismatch(std::uint32_t page_no, std::uint32_t expected, std::uint32_t actual);
  static StoreError freelist_corruption(std::string detail);
  static StoreError integrity(std::string detail);
  static StoreError page_out_of_bounds(std::uint32_t page_no, std::uint32_t db_size);
  static StoreError snapshot_fence(std::string detail);
  // "database file was replaced or removed at its path: " and the path, bare
  // like a fence's text; callers show it as an operational error.
  static StoreError replaced(const std::string& path);
  // "write-ahead log was replaced or removed at its path: " and the log's
  // path, as `replaced`.
  static StoreError log_replaced(const std::string& log_path);
  // "write-ahead log was cut short or overwritten at its path: " and the
  // log's path, as `replaced`: the writer's own log no longer holds what it
  // wrote there.
  static StoreError log_cut(const std::string& log_path);
  // "write-ahead log was removed at its path and its commits could not be
  // saved into the database file: " and the log's path, then ": " and why.
  static StoreError log_not_saved(const std::string& log_path, const std::string& why);
  // "database file has more than one name (hard links): " and the path, as
  // `replaced`.
  static StoreError more_than_one_name(const std::string& path);
  // "database path is a symbolic link to a missing file: " and the path, as
  // `replaced`.
  static StoreError dangling_link(const std::string& path);

  Kind kind() const noexcept { return kind_; }
  // The display text, word for word as callers and users see it.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  // The display text without the path an Io error names, for a caller that
  // shows the path apart (Python's OSError.filename).
  std::string_view text_without_path() const noexcept;
  // The diagnostic form naming the variant and its fields (fault messages only).
  std::string debug_string() const;

  // Fields; meaningful only for the kinds that carry them.
  int os_errno() const noexcept { return os_errno_; }             // Io from the OS; 0 otherwise
  const std::string& detail() const noexcept { return detail_; }  // detail kinds; Io's own text, no path
  const std::string& path() const noexcept { return path_; }      // Io naming a file; empty otherwise
  std::uint32_t page_no() const noexcept { return a_; }           // CrcMismatch, PageOutOfBounds
  std::uint32_t expected() const noexcept { return b_; }          // CrcMismatch
  std::uint32_t actual() const noexcept { return c_; }            // CrcMismatch
  std::uint32_t db_size() const noexcept { return b_; }           // PageOutOfBounds

 private:
  StoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // A Replaced error whose text is its detail.
  static StoreError names_moved(std::string detail);
  Kind kind_;
  std::string text_;
  std::string detail_;
  std::string path_;
  int os_errno_ = 0;
  std::uint32_t a_ = 0, b_ = 0, c_ = 0;
};

// "<strerror> (os error N)", the same text in every library.
using oxa::base::os_error_text;

}  // namespace oxa::store::error
