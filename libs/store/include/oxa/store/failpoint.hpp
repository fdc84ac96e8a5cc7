// Test-only fault injection. The store's file operations that matter for
// crash safety pass a point through check() first; a hook installed by a test
// may fail the operation (returning an errno) or end the process on the spot.
// Without a hook check() costs one relaxed atomic load.
//
// Every point is listed once, below: check() takes only a listed point, and
// the crash tests run each of the list, so a new point cannot be left
// untested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace oxa::store::io::failpoint {

// X(identifier, name): the name is what a hook receives.
#define OXA_STORE_FAILPOINTS(X)              \
  /* creating a database file; failing      \
     create.unnamed takes the way of a       \
     file system without unnamed files */    \
  X(CreateUnnamed, "create.unnamed")         \
  X(CreateReserved, "create.reserved")       \
  /* journal-mode commit */                  \
  X(JournalCreate, "journal.create")         \
  X(JournalWrite, "journal.write")           \
  X(JournalSync1, "journal.sync1")           \
  X(JournalCount, "journal.count")           \
  X(JournalSync2, "journal.sync2")           \
  X(DbWrite, "db.write")                     \
  X(DbSync, "db.sync")                       \
  X(JournalUnlink, "journal.unlink")         \
  X(JournalDirsync, "journal.dirsync")       \
  X(JournalInvalidate, "journal.invalidate") \
  /* rollback after the commit point */      \
  X(RollbackWrite, "rollback.write")         \
  X(RollbackSync, "rollback.sync")           \
  /* journal recovery */                     \
  X(RecoverWrite, "recover.write")           \
  X(RecoverSync, "recover.sync")             \
  X(RecoverUnlink, "recover.unlink")         \
  /* the switch to write-ahead mode */       \
  X(WalCreate, "wal.create")                 \
  X(WalHeader, "wal.header")                 \
  X(WalModeWrite, "walmode.write")           \
  X(WalModeSync, "walmode.sync")             \
  /* write-ahead commit */                   \
  X(WalWrite, "wal.write")                   \
  X(WalSync, "wal.sync")                     \
  X(WalCutback, "wal.cutback")               \
  X(WalInvalidate, "wal.invalidate")         \
  /* checkpoint */                           \
  X(CkptCopy, "ckpt.copy")                   \
  X(CkptDbSync, "ckpt.dbsync")               \
  X(CkptTruncate, "ckpt.truncate")           \
  X(CkptLogSync, "ckpt.logsync")             \
  /* a removed log saved at its name */      \
  X(WalSaveWrite, "walsave.write")           \
  X(WalSaveSync, "walsave.sync")             \
  /* log recovery */                         \
  X(WalRecoverWrite, "walrecover.write")     \
  X(WalRecoverSync, "walrecover.sync")       \
  X(WalRecoverUnlink, "walrecover.unlink")

enum class Point : std::uint8_t {
#define OXA_STORE_FAILPOINT_ID(id, name) id,
  OXA_STORE_FAILPOINTS(OXA_STORE_FAILPOINT_ID)
#undef OXA_STORE_FAILPOINT_ID
};

inline constexpr const char* kNames[] = {
#define OXA_STORE_FAILPOINT_NAME(id, name) name,
    OXA_STORE_FAILPOINTS(OXA_STORE_FAILPOINT_NAME)
#undef OXA_STORE_FAILPOINT_NAME
};
inline constexpr std::size_t kCount = std::size(kNames);

constexpr const char* name(Point point) noexcept { return kNames[static_cast<std::size_t>(point)]; }

// Receives the point's name; returns 0 to go on or an errno to fail with.
using Hook = int (*)(const char* name);
void set(Hook hook) noexcept;
// Throws StoreError::io_os(errno) when the hook asks for a failure.
void check(Point point);

}  // namespace oxa::store::io::failpoint
