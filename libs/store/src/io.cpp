/*
 * Wraps POSIX file calls so that a File owns one descriptor and failures mostly surface as
 * StoreError. Opens, positioned reads and writes, and truncation retry when a signal interrupts
 * them, and transfers loop until the whole request is done. Offsets are passed with each transfer,
 * so no file position is shared between users of a descriptor. The name helpers compare device and
 * inode numbers to tell whether a path still leads to an open file. Creation by linking fills a
 * file first and gives it its final name last, so the name never shows a half-written file.
 */
#include "oxa/store/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <cerrno>
#include <string>

#include "oxa/base/os.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/failpoint.hpp"

namespace oxa::store::io {

using error::StoreError;

void durable_fsync(int fd) {
  if (const int err = oxa::base::durable_fsync(fd)) throw StoreError::io_os(err);
}

void fsync_parent_directory(std::string_view path) {
  if (const int err = oxa::base::fsync_parent_directory(path)) throw StoreError::io_os(err);
}

// Closes the descriptor held so far before taking over the other one. The self check matters:
// without it, assigning a File to itself would close its own descriptor and leave it empty.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// The system calls take C strings and would stop at an embedded NUL, acting on a shorter name than
// the caller gave.
void check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw StoreError::io_message(kNulInPath);
}

File File::open(const std::string& path, int flags, mode_t mode) {
  check_path(path);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw StoreError::io_os(errno, path);
  return File(fd);
}

namespace {

[[noreturn]] void refuse_not_regular(const std::string& path) {
  throw StoreError::io_message(std::string(kNotRegular) + path);
}

// The open of open_regular; -1 with errno ENOENT when `missing_ok` and there
// is no such file.
int open_regular_fd(const std::string& path, int flags, mode_t mode, bool missing_ok) {
  check_path(path);
  int fd;
  do {
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both matter because the file type is checked
    // only after the open.
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved before the lstat below, which can overwrite errno.
    const int err = errno;
    if (err == ENOENT && missing_ok) return -1;
    struct stat st;
    // A directory opened for writing, a FIFO for writing with no reader, a
    // device without its driver, a link where none is followed.
    const bool link = err == ELOOP && (flags & O_NOFOLLOW) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (err == EISDIR || err == ENXIO || err == ENODEV || link) refuse_not_regular(path);
    throw StoreError::io_os(err, path);
  }
  // Owns the descriptor from here on, so each throw below closes it; release() at the end hands it
  // to the caller.
  File f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw StoreError::io_os(errno);
  if (!S_ISREG(st.st_mode)) refuse_not_regular(path);
  // Only descriptors that can write get O_NONBLOCK cleared again; read-only ones keep it.
  if ((flags & O_ACCMODE) != O_RDONLY) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) throw StoreError::io_os(errno);
  }
  return f.release();
}

}  // namespace

File File::open_regular(const std::string& path, int flags, mode_t mode) {
  return File(open_regular_fd(path, flags, mode, false));
}

File File::open_regular_if_exists(const std::string& path, int flags) {
  // Without O_CREAT a missing file stays missing and comes back as a File that is not open. The
  // mode of 0 is therefore never used.
  return File(open_regular_fd(path, flags & ~O_CREAT, 0, true));
}

void check_regular_if_present(const std::string& path) {
  struct stat st;
  // Follows symbolic links, so a link to a regular file passes. A stat that fails for whatever
  // reason passes too.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse_not_regular(path);
}

namespace {

FileId id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

bool names_file(const std::string& path, int fd) noexcept {
  try {
    // name_info does not follow a final symbolic link, so a link to the open file compares
    // unequal. An error in either lookup counts as "no".
    const std::optional<FileInfo> named = name_info(path);
    return named && named->id == file_id(fd);
  } catch (...) {
    return false;
  }
}

FileInfo file_info(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw StoreError::io_os(errno);
  return FileInfo{id_of(st), static_cast<std::uint64_t>(st.st_nlink), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<FileInfo> name_info(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return FileInfo{id_of(st), static_cast<std::uint64_t>(st.st_nlink), static_cast<std::uint64_t>(st.st_size)};
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw StoreError::io_os(errno, path);
}

std::optional<std::string> resolved_name(const std::string& path) {
  check_path(path);
  // Given a null buffer, realpath allocates the result with malloc, hence the deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real) return std::string(real.get());
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw StoreError::io_os(errno, path);
}

std::optional<std::string> resolved_name_of(const std::string& path, int fd) {
  std::optional<std::string> name = resolved_name(path);
  // The path may have been renamed or replaced since fd was opened, so the resolved name is kept
  // only if it still leads to that same file.
  if (name && !names_file(*name, fd)) name.reset();
  return name;
}

std::string resolved_new_name(const std::string& path) {
  check_path(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw StoreError::dangling_link(path);
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // No last name to keep ("dir/", ".", ".."): the open refuses such a path.
  if (name.empty() || name == "." || name == "..") return path;
  // The file itself need not exist yet, so only its directory is resolved and the last name is
  // appended unchanged. If "data" links to "/srv/x", then "data/a.db" becomes "/srv/x/a.db".
  const std::optional<std::string> dir = resolved_name(oxa::base::parent_directory(path));
  if (!dir) throw StoreError::io_os(ENOENT, path);
  return *dir + (dir->back() == '/' ? "" : "/") + name;
}

int File::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void File::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void File::read_exact_at(void* buf, std::size_t n, std::uint64_t offset) const {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw StoreError::io_os(errno);
    }
    // End of file before n bytes is an error, and the buffer may already be partly filled. A
    // request for zero bytes never reaches this point.
    if (got == 0) throw StoreError::io_message(kEofMessage);
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
}

void File::write_all_at(const void* buf, std::size_t n, std::uint64_t offset) const {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    const ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      throw StoreError::io_os(errno);
    }
    if (put == 0) throw StoreError::io_message("failed to write whole buffer");
    p += put;
    n -= static_cast<std::size_t>(put);
    offset += static_cast<std::uint64_t>(put);
  }
}

namespace {

// Runs `call` (pwritev or preadv at an offset) until every piece of `iov` is
// moved, looping over short transfers; a call that moves nothing fails with
// `none`. `iov` is used up.
template <class Call>
void move_all_vectored(std::span<iovec> iov, std::uint64_t offset, const char* none, Call&& call) {
  std::size_t i = 0;
  while (i < iov.size()) {
    // The kernel refuses more than IOV_MAX pieces in one call, so longer lists go out in several
    // rounds.
    const std::size_t cnt = std::min<std::size_t>(iov.size() - i, IOV_MAX);
    const ssize_t moved = call(iov.data() + i, static_cast<int>(cnt), static_cast<off_t>(offset));
    if (moved < 0) {
      if (errno == EINTR) continue;
      throw StoreError::io_os(errno);
    }
    if (moved == 0) throw StoreError::io_message(none);
    std::size_t done = static_cast<std::size_t>(moved);
    offset += done;
    // Skips the pieces moved completely. With pieces of 4 and 4096 bytes and 100 moved, the first
    // is skipped and 96 remain, so the second then starts 96 bytes further on with 4000 left.
    for (std::size_t end = i + cnt; i < end && done >= iov[i].iov_len; ++i) done -= iov[i].iov_len;
    if (done > 0) {
      // A piece cut short: the rest of it goes first in the next round.
      iov[i].iov_base = static_cast<std::uint8_t*>(iov[i].iov_base) + done;
      iov[i].iov_len -= done;
    }
  }
}

}  // namespace

void File::write_all_vectored_at(std::span<iovec> iov, std::uint64_t offset) const {
  move_all_vectored(iov, offset, "failed to write whole buffer",
                    [this](const iovec* v, int n, off_t at) { return ::pwritev(fd_, v, n, at); });
}

void File::read_exact_vectored_at(std::span<iovec> iov, std::uint64_t offset) const {
  move_all_vectored(iov, offset, kEofMessage,
                    [this](const iovec* v, int n, off_t at) { return ::preadv(fd_, v, n, at); });
}

std::uint64_t File::length() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw StoreError::io_os(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void File::truncate(std::uint64_t length) const {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw StoreError::io_os(errno);
}

void File::sync() const { durable_fsync(fd_); }

namespace {

// The unnamed way of create_linked: nullopt when unnamed files cannot be
// made or linked here (no O_TMPFILE on this file system, no /proc).
std::optional<File> create_unnamed(const std::string& path, const std::function<void(const File&)>& fill) {
#ifdef O_TMPFILE
  try {
    failpoint::check(failpoint::Point::CreateUnnamed);
  } catch (const StoreError&) {
    return std::nullopt;  // as if the file system refused
  }
  const std::string dir = oxa::base::parent_directory(path);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  File f(fd);
  // An exception from fill passes through to the caller, and closing f then discards the file,
  // which has no name yet.
  fill(f);  // nobody else can have opened it
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Following the /proc link reaches the open file itself. linkat never replaces an existing name,
  // so of several creators just one succeeds.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return f;
  // An optional holding a closed File, unlike nullopt, tells create_linked that the name is taken
  // and stops it from trying the named way.
  if (errno == EEXIST) return File();
#else
  (void)path, (void)fill;
#endif
  return std::nullopt;
}

// The named way: a unique temporary name beside the path (so in the same
// file system), which no reader looks for.
File create_named(const std::string& path, const std::function<void(const File&)>& fill) {
  std::string temp = path + std::string(kCreationInfix) + "XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return File();
  File f(fd);
  // Removes the temporary name on every exit, including a throw from fill. After a successful link
  // the file lives on under its final name.
  struct Unlink {
    const std::string& name;
    ~Unlink() { (void)::unlink(name.c_str()); }
  } unlink_temp{temp};
  fill(f);
  if (::link(temp.c_str(), path.c_str()) != 0) return File();
  return f;
}

}  // namespace

File create_linked(const std::string& path, const std::function<void(const File&)>& fill) {
  if (std::optional<File> f = create_unnamed(path, fill)) return std::move(*f);
  // Reached also when the unnamed file was filled but could not be linked, so fill may run twice,
  // each time on a new empty file.
  return create_named(path, fill);
}

}  // namespace oxa::store::io
