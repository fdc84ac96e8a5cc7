// Small operating-system helpers shared by the libraries: the one text of an
// OS error, the one way to make a write durable and the one test for a
// forked child.
#pragma once

#include <cstdint>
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

// How many forks made this process: raised in every child fork() makes,
// never in the parent. An object a child must not use through its copy of
// the parent's memory records it when made and compares it at each use,
// which is cheap enough for every call, where asking for the process id is
// a system call.
std::uint64_t fork_generation() noexcept;

}  // namespace oxa::base
