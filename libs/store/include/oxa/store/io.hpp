// Durable syncs of store files and of their directory entries. Every commit,
// recovery and log creation makes its writes durable only through these two.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oxa::store::io {

// oxa::base::durable_fsync, failing with StoreError (Io). VESKA_FSYNC_MODE is
// read at every call there.
void durable_fsync(int fd);

// oxa::base::fsync_parent_directory, failing with StoreError (Io).
void fsync_parent_directory(std::string_view path);


// A path the system would silently cut short at its first NUL byte (and a
// derived "-wal" or ".journal" name with it, which could then name the
// database itself) is refused before anything is opened, created or removed.
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
// Throws StoreError (Io, kNulInPath) when `path` holds a NUL byte.
void check_path(std::string_view path);

// An open file descriptor with whole-buffer positional reads and writes.
// Owns the descriptor: closing it (explicitly or by destruction) is the only
// way it is released. Every failure is a StoreError (Io).
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File() { close(); }

  // open(2) with O_CLOEXEC added, retried on EINTR; `mode` applies when
  // created. Its failure names `path`, as every failure below that has one.
  static File open(const std::string& path, int flags, mode_t mode = 0666);
  // The same for a file that must be a regular one (the database, its
  // journal and its log): whatever else is found at the name, a FIFO or a
  // device that would block the open or a directory, is refused with Io
  // kNotRegular followed by the path, without waiting on it. A symbolic
  // link that O_NOFOLLOW meets is refused the same way. The descriptor is
  // opened O_NONBLOCK, which is cleared again when it may write; for reading
  // a regular file the flag changes nothing.
  static File open_regular(const std::string& path, int flags, mode_t mode = 0666);
  // open_regular, or a File that is not open when there is no such file.
  static File open_regular_if_exists(const std::string& path, int flags);

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  // Gives up ownership without closing.
  int release() noexcept;
  // Closes if open; errors of close(2) are not reported (the data that matters
  // was made durable through sync() before).
  void close() noexcept;

  // Reads exactly `n` bytes at `offset`; a file that ends first gives the
  // end-of-file error "failed to fill whole buffer".
  void read_exact_at(void* buf, std::size_t n, std::uint64_t offset) const;
  // Writes all `n` bytes at `offset`, looping over short writes.
  void write_all_at(const void* buf, std::size_t n, std::uint64_t offset) const;
  // Writes the pieces `iov` describes back to back from `offset` (vectored,
  // IOV_MAX pieces a call), looping over short writes. `iov` is used up.
  void write_all_vectored_at(std::span<iovec> iov, std::uint64_t offset) const;
  // Fills the pieces `iov` describes back to back from `offset`, as
  // read_exact_at fills one. `iov` is used up.
  void read_exact_vectored_at(std::span<iovec> iov, std::uint64_t offset) const;
  std::uint64_t length() const;
  void truncate(std::uint64_t length) const;
  // durable_fsync of this file.
  void sync() const;

 private:
  int fd_ = -1;
};

// The message of a file beside the database (or the database itself) that is
// not a regular file; the path follows it.
inline constexpr const char* kNotRegular = "not a regular file: ";
// Throws StoreError (Io, kNotRegular) when something other than a regular
// file (links followed) is at `path`; nothing there passes. Never opens it.
void check_regular_if_present(const std::string& path);

// Which file a descriptor or a name leads to: its device and inode. The
// journal, the log and every other opener find a database by its path, so
// a file the path no longer leads to is not the database there any more.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
// Whether the name `path` itself (a symbolic link there not followed)
// names the file open at `fd`; false when either cannot be told.
bool names_file(const std::string& path, int fd) noexcept;

// A file and how many names (hard links) it has.
struct FileInfo {
  FileId id;
  std::uint64_t links = 0;
  std::uint64_t size = 0;
};
// The file open at `fd`. Throws StoreError (Io).
FileInfo file_info(int fd);
inline FileId file_id(int fd) { return file_info(fd).id; }
// What the name `path` itself is, a symbolic link there not followed (one
// lstat(2)): for a resolved name, the file it names; a link put in its place
// since is another file. nullopt when the name, or a directory on its way,
// is gone. Throws StoreError (Io) for any other failure.
std::optional<FileInfo> name_info(const std::string& path);

// The one name of the file `path` leads to, by which its journal, its log
// and its sidecar are found: absolute, with every symbolic link resolved,
// in the folders and in the last name (realpath(3)). nullopt when there is
// no such file (the name or a folder on its way is gone), so the caller
// can create it or open it again. Throws StoreError (Io) for other failures.
std::optional<std::string> resolved_name(const std::string& path);
// The one name of the file open at `fd`, which `path` opened: nullopt when
// `path` no longer resolves to that file (it moved meanwhile).
std::optional<std::string> resolved_name_of(const std::string& path, int fd);
// The same for a file about to be created at `path`, where nothing is: the
// folder resolved, the last name kept. A symbolic link that leads nowhere is
// refused (StoreError::dangling_link): creating its target would make a
// database wherever the link points. A missing folder is Io ENOENT naming
// `path`; other folder failures are Io naming the folder.
std::string resolved_new_name(const std::string& path);

// A new file made whole before anyone can find it at `path`: made without a
// name in the folder of `path` where the file system allows (else under a
// temporary name beside it, which goes on every way out), handed to `fill`,
// then linked at `path`, which fails rather than replace a file put there
// meanwhile. Not open when something took the name first, or neither way
// works here (a file system without links). Failures of `fill` are passed on.
// The failpoint create.unnamed takes the way of a file system without
// unnamed files.
File create_linked(const std::string& path, const std::function<void(const File&)>& fill);
// The temporary name's infix: "<path>.creating-" and six more characters.
inline constexpr std::string_view kCreationInfix = ".creating-";

// The message of a read that met the end of the file before its buffer was full.
inline constexpr const char* kEofMessage = "failed to fill whole buffer";

}  // namespace oxa::store::io
