// Durable syncs of store files and of their directory entries. Every commit,
// recovery and log creation makes its writes durable only through these two.
#pragma once

#include <string_view>

namespace rerivovuro::io {

enum class SyncMode {
  Fast,  // the standard whole-file sync
  Full,  // an explicit full device flush
};

// The mode a value of VESKA_FSYNC_MODE selects: exactly "fast" selects Fast;
// unset (nullptr), any other text, other case or blanks select Full.
SyncMode sync_mode_from(const char* env_value) noexcept;
// Reads VESKA_FSYNC_MODE now; never cached, so a change applies at the next sync.
SyncMode current_sync_mode() noexcept;

// Makes the file's written data and metadata durable. Throws StoreError (Io).
//
// On Linux, fsync(2) is itself the full flush: it writes the file's data and
// metadata and then issues a cache flush to the device, which is what
// F_FULLFSYNC adds on macOS. Both modes therefore end in fsync here.
void durable_fsync(int fd);

// Makes the directory entry of `path` durable by syncing its parent
// directory ("." for a bare file name). Throws StoreError (Io).
void fsync_parent_directory(std::string_view path);

}  // namespace rerivovuro::io
