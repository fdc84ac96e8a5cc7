// Small operating-system helpers shared by the libraries: the one text of an
// OS error and the one way to make a write durable.
#pragma once

#include <string>
#include <string_view>

namespace oxa::base {

// The platform's description of an OS error number, as every error message
// of the module shows it: "<description> (os error N)".
std::string os_error_text(int os_errno);

enum class SyncMode {
  Fast,  // the standard whole-file sync
  Full,  // an explicit full device flush
};

// The mode a value of VESKA_FSYNC_MODE selects: exactly "fast" selects Fast;
// unset (nullptr), any other text, other case or blanks select Full.
SyncMode sync_mode_from(const char* env_value) noexcept;
// Reads VESKA_FSYNC_MODE now; never cached, so a change applies at the next sync.
SyncMode current_sync_mode() noexcept;

// Makes the file's written data and metadata durable, retrying while
// interrupted. Returns 0, or the errno of the failure for the caller to
// report in its own error type.
//
// On Linux, fsync(2) is itself the full flush: it writes the file's data and
// metadata and then issues a cache flush to the device, which is what
// F_FULLFSYNC adds on macOS. Both modes therefore end in fsync here.
[[nodiscard]] int durable_fsync(int fd) noexcept;

// Makes the directory entry of `path` durable by syncing its parent
// directory ("." for a bare file name, "/" for a top-level one). Returns 0 or
// the errno of the failure.
[[nodiscard]] int fsync_parent_directory(std::string_view path) noexcept;

}  // namespace oxa::base
