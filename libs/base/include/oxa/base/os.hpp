// Small operating-system helpers shared by the libraries: the one text of an
// OS error, the one way to make a write durable, the one test for a forked
// child and the one measure of the stack left to a recursion.
#pragma once

#include <cstddef>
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

namespace detail {
// The lowest usable address of this thread's stack, 0 until first asked.
extern thread_local std::uintptr_t t_stack_low;
std::uintptr_t find_stack_low() noexcept;
}  // namespace detail

// Bytes of stack left to the calling thread from the caller's frame down. A
// recursion over input it does not control (expression trees, nested
// encodings) asks before each level and fails cleanly when little is left:
// the thread may be one of the caller's with a small stack, and running out
// of stack ends the process. Cheap enough for every level: one thread-local
// read and a compare after the thread's first call.
inline std::size_t stack_room() noexcept {
  std::uintptr_t low = detail::t_stack_low;
  if (low == 0) low = detail::find_stack_low();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > low ? here - low : 0;
}

}  // namespace oxa::base
