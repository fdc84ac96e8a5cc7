// Small operating-system helpers shared by the libraries: the one text of an
// OS error, the one way to make a write durable, the one way to replace a
// file, the one test for a forked child and the one measure of the stack
// left to a recursion.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// The directory that holds the entry of `path`: "." for a bare file name,
// "/" for a top-level one.
std::string parent_directory(std::string_view path);

// Makes the directory entry of `path` durable by syncing its parent
// directory (parent_directory). Returns 0 or the errno of the failure.
[[nodiscard]] int fsync_parent_directory(std::string_view path) noexcept;

// Writes all `size` bytes at the file offset, retrying short and interrupted
// writes. Returns 0, or the errno of the failure (EIO for a write that
// wrote nothing).
[[nodiscard]] int write_all(int fd, const void* data, std::size_t size) noexcept;

// Replacing a file in one step: the new contents go to a temporary file
// beside the target, which a rename then puts in the target's place, so a
// reader of the target sees the old file or the whole new one, never a
// partial one. The temporary is created afresh (O_CREAT | O_EXCL |
// O_NOFOLLOW), so nothing is ever written through a link planted at its name
// or into a file someone else holds, and it stays locked (flock) until it is
// in place, so another writer can tell it from an abandoned one.
struct FileReplacement {
  // How the temporary is named, and what happens to a file already there.
  enum class Temp : std::uint8_t {
    // At `temp_path`; a file or link already there is removed (up to three
    // times): keeping two writers of one temporary name apart is the
    // caller's duty.
    ReplaceLeftover,
    // At `temp_path`; a file already there is removed only when it is a
    // regular file of this user that no writer holds locked, and only while
    // the name still refers to the file checked; anything else fails the
    // creation with EEXIST.
    ReplaceAbandoned,
    // `temp_path` is a template whose six characters before its last
    // `unique_suffix` ones are "XXXXXX"; they are replaced by a name no
    // file has, and `temp_path` then holds it.
    Unique,
  };

  std::string target;
  std::string temp_path;
  Temp temp = Temp::ReplaceLeftover;
  std::size_t unique_suffix = 0;
  // The temporary's permission bits, given to open (the umask may narrow
  // them; a Unique temporary is created 0600); with `exact_mode` set again
  // afterwards, so the file has exactly these bits.
  mode_t mode = 0600;
  bool exact_mode = false;
  // Syncs the file before the rename and its directory after it, so that
  // the new contents, under the target's name, survive a crash once the
  // replacement has succeeded.
  bool durable = false;
  // A failed replacement leaves its temporary behind (holding whatever was
  // written) instead of removing it; it is removed only while its name
  // still refers to the file this replacement created.
  bool keep_temp_on_failure = false;
};

enum class ReplaceStep : std::uint8_t {
  Create,         // creating the temporary (or giving it its mode)
  Write,          // the caller's writing, or the temporary was taken away meanwhile (EBUSY)
  Sync,           // the durable sync of the file
  Rename,         // the rename over the target
  SyncDirectory,  // the durable sync of the directory, after the rename took place
};

struct ReplaceFailure {
  ReplaceStep step;
  int err;  // the errno
};

// Replaces `r.target`: creates the temporary, hands its descriptor to
// `write`, which writes the whole contents and returns 0 or an errno (or
// throws, which fails the replacement the same way and is passed on), syncs
// when durable, renames the temporary over the target and closes it. A
// close after the rename cannot undo it, so its result is not reported.
// Returns nothing on success, else the step that failed and its errno.
std::optional<ReplaceFailure> replace_file(FileReplacement& r, const std::function<int(int fd)>& write);

// How many forks made this process: raised in every child fork() makes,
// never in the parent. An object a child must not use through its copy of
// the parent's memory records it when made and compares it at each use,
// which is cheap enough for every call, where asking for the process id is
// a system call.
std::uint64_t fork_generation() noexcept;

// A thread's thread-local variables of a library loaded at run time (this
// module, and the C++ runtime that arrives with it) are allocated at their
// first use on that thread, and where that allocation fails the C library
// ends the process ("cannot allocate memory for thread-local data"). The
// runtime's record of exceptions in flight is one of them, so a
// std::bad_alloc that is a thread's first exception would end the process
// instead of reaching its caller. Every thread that enters the module takes
// both blocks here first, once per thread, and only after a block of memory
// well beyond their size could be had a moment before; false when it could
// not (the caller then reports running out of memory without throwing).
// Keeps no thread-local variable of its own: the mark is a thread-specific
// slot, which needs no allocation. Any thread may call it. It also makes
// the first use of every thread-local variable named to it (see
// TakenWithThreadRecords).
[[nodiscard]] bool take_thread_records() noexcept;

// A thread-local variable whose type has a destructor needs more at its
// first use on a thread: the C library records the destructor in a block it
// allocates then, and ends the process where it cannot ("failed to register
// TLS destructor"). A library that defines one names it here while it
// loads, by a function that makes that first use; take_thread_records
// makes it on every thread it takes. Only for namespace-scope objects,
// which live for the process: the list links them and take_thread_records
// reads it from any thread.
class TakenWithThreadRecords {
 public:
  explicit TakenWithThreadRecords(void (*first_use)() noexcept) noexcept;
  TakenWithThreadRecords(const TakenWithThreadRecords&) = delete;
  TakenWithThreadRecords& operator=(const TakenWithThreadRecords&) = delete;

 private:
  friend bool take_thread_records() noexcept;
  void (*const first_use_)() noexcept;
  const TakenWithThreadRecords* next_ = nullptr;
};

// The first use of a thread-local variable, for a TakenWithThreadRecords
// function: its address, which the compiler may not drop.
template <class T>
void use_thread_local(T& variable) noexcept {
  asm volatile("" : : "r"(&variable) : "memory");
}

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
