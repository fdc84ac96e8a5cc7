// The fence between read-only snapshots and in-place writes of the
// database file: a byte lock far past the file's end, taken exclusively by
// whoever writes pages in place (commit and rollback in journal mode,
// recovery, checkpoint) and shared by a reader around each page it reads from
// the file, and the modification time that every in-place write moves
// strictly forward. Used by pager_commit.cpp and pager_snapshot.cpp.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace oxa::store::pager::fence {

// Held while pages of the database file are written in place. On release it
// moves the file's modification time strictly past every value a reader can
// have captured before, so even a write that keeps the length is seen by a
// fence (file times alone are too coarse to tell two quick commits apart).
// Holds the lock on `fd`, which must stay open while it lives; one thread.
class MainWriteGuard {
 public:
  explicit MainWriteGuard(int fd);
  MainWriteGuard(const MainWriteGuard&) = delete;
  MainWriteGuard& operator=(const MainWriteGuard&) = delete;
  ~MainWriteGuard();
  void set_changed(bool changed) { changed_ = changed; }
  void bump_mtime() const;

 private:
  int fd_;
  std::int64_t before_ = 0;
  bool changed_ = true;
  bool locked_ = true;
};

// A reader's shared hold of the write byte; false when a writer holds it.
bool try_read_lock(int fd);
void read_unlock(int fd);

// A read-write pager holds this mark on its descriptor for as long as the
// file is open, taken right after its flock, so that a reader can tell a
// database that a writer is still creating from a damaged one without
// touching the flock: even a shared hold of it for a moment would make a
// writer starting then fail with "store is locked". Failures are ignored (a
// file system without byte locks has no mark; readers then see none).
void hold_writer_mark(int fd) noexcept;
// Whether another open of the file holds the writer's mark; takes nothing.
bool writer_mark_held(int fd) noexcept;

std::int64_t mtime_ns_of(const struct stat& st);

}  // namespace oxa::store::pager::fence
