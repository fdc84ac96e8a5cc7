#include "pager_fence.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "oxa/store/error.hpp"

namespace oxa::store::pager::fence {

using error::StoreError;

namespace {

// The byte of the database file that in-place writers lock exclusively and
// readers lock shared around each page they read from the file. Far past any
// data, so it never covers a page. Open-file-description locks: independent
// of the flock that keeps out a second writer, and they conflict between
// descriptors of the same process too.
constexpr off_t kMainWriteLockByte = off_t{1} << 62;
// The writer's mark, beside it.
constexpr off_t kWriterMarkByte = kMainWriteLockByte + 1;

// A file system that has no byte-range locks (EINVAL, ENOLCK): the fence
// then rests on the file's length, times and the log's generation alone.
bool lock_unsupported(int err) {
  return err == EINVAL || err == ENOLCK || err == ENOSYS || err == EOPNOTSUPP;
}

struct flock lock_desc(short type, off_t byte = kMainWriteLockByte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;
}

}  // namespace

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

MainWriteGuard::MainWriteGuard(int fd) : fd_(fd) {
  struct flock fl = lock_desc(F_WRLCK);
  while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
    if (errno == EINTR) continue;
    if (!lock_unsupported(errno)) throw StoreError::io_os(errno);
    locked_ = false;  // a file system without these locks: the times still move
    break;
  }
  struct stat st;
  if (::fstat(fd_, &st) == 0) before_ = mtime_ns_of(st);
}

MainWriteGuard::~MainWriteGuard() {
  if (changed_) bump_mtime();
  if (!locked_) return;
  struct flock fl = lock_desc(F_UNLCK);
  (void)::fcntl(fd_, F_OFD_SETLK, &fl);
}

void MainWriteGuard::bump_mtime() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t t = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  t = std::max({t, mtime_ns_of(st) + 1, before_ + 1});
  const timespec times[2] = {{0, UTIME_OMIT}, {t / 1000000000, t % 1000000000}};
  (void)::futimens(fd_, times);
}

// A reader's shared hold of the write byte; false when a writer holds it.
bool try_read_lock(int fd) {
  struct flock fl = lock_desc(F_RDLCK);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    if (lock_unsupported(errno)) return true;
    throw StoreError::io_os(errno);
  }
  return true;
}

void read_unlock(int fd) {
  struct flock fl = lock_desc(F_UNLCK);
  (void)::fcntl(fd, F_OFD_SETLK, &fl);
}

void hold_writer_mark(int fd) noexcept {
  struct flock fl = lock_desc(F_WRLCK, kWriterMarkByte);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0 && errno == EINTR) {
  }
}

bool writer_mark_held(int fd) noexcept {
  struct flock fl = lock_desc(F_WRLCK, kWriterMarkByte);
  while (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return fl.l_type != F_UNLCK;
}

}  // namespace oxa::store::pager::fence
