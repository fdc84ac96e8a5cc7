// The fence between read-only snapshots and in-place writes of the
// database file: a byte lock far past the file's end, taken exclusively by
// whoever writes pages in place (commit and rollback in journal mode,
// recovery, checkpoint) and shared by a reader around each page it reads from
// the file, and the modification time that every in-place write moves
// strictly forward. Used by pager_commit.cpp and pager_snapshot.cpp.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "oxa/store/error.hpp"

namespace oxa::store::pager::fence {

using error::StoreError;

// The byte of the database file that in-place writers lock exclusively and
// readers lock shared around each page they read from the file. Far past any
// data, so it never covers a page. Open-file-description locks: independent
// of the flock that keeps out a second writer, and they conflict between
// descriptors of the same process too.
inline constexpr off_t kMainWriteLockByte = off_t{1} << 62;

// A file system that has no byte-range locks (EINVAL, ENOLCK): the fence
// then rests on the file's length, times and the log's generation alone.
inline bool lock_unsupported(int err) { return err == EINVAL || err == ENOLCK || err == ENOSYS || err == EOPNOTSUPP; }

inline struct flock lock_desc(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMainWriteLockByte;
  fl.l_len = 1;
  return fl;
}

inline std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Held while pages of the database file are written in place. On release it
// moves the file's modification time strictly past every value a reader can
// have captured before, so even a write that keeps the length is seen by a
// fence (file times alone are too coarse to tell two quick commits apart).
// Holds the lock on `fd`, which must stay open while it lives; one thread.
class MainWriteGuard {
 public:
  explicit MainWriteGuard(int fd) : fd_(fd) {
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
  MainWriteGuard(const MainWriteGuard&) = delete;
  MainWriteGuard& operator=(const MainWriteGuard&) = delete;
  ~MainWriteGuard() {
    if (changed_) bump_mtime();
    if (!locked_) return;
    struct flock fl = lock_desc(F_UNLCK);
    (void)::fcntl(fd_, F_OFD_SETLK, &fl);
  }
  void set_changed(bool changed) { changed_ = changed; }
  void bump_mtime() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t t = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    t = std::max({t, mtime_ns_of(st) + 1, before_ + 1});
    const timespec times[2] = {{0, UTIME_OMIT}, {t / 1000000000, t % 1000000000}};
    (void)::futimens(fd_, times);
  }

 private:
  int fd_;
  std::int64_t before_ = 0;
  bool changed_ = true;
  bool locked_ = true;
};

// A reader's shared hold of the write byte; false when a writer holds it.
inline bool try_read_lock(int fd) {
  struct flock fl = lock_desc(F_RDLCK);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    if (lock_unsupported(errno)) return true;
    throw StoreError::io_os(errno);
  }
  return true;
}

inline void read_unlock(int fd) {
  struct flock fl = lock_desc(F_UNLCK);
  (void)::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace oxa::store::pager::fence
