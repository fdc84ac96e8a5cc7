#include "oxa/base/os.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace oxa::base {

std::string os_error_text(int os_errno) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling `buf`.
  const char* s = ::strerror_r(os_errno, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(os_errno) + ")";
}

SyncMode sync_mode_from(const char* env_value) noexcept {
  return (env_value != nullptr && std::strcmp(env_value, "fast") == 0) ? SyncMode::Fast : SyncMode::Full;
}

SyncMode current_sync_mode() noexcept { return sync_mode_from(std::getenv("VESKA_FSYNC_MODE")); }

namespace {

int fsync_retrying(int fd) noexcept {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

int durable_fsync(int fd) noexcept {
  // Full mode: Linux has no stronger request than fsync (see the header), so
  // the full flush and its fallback are the same call; the mode is still read
  // at every sync so that the setting behaves as documented everywhere.
  (void)current_sync_mode();
  return fsync_retrying(fd);
}

int fsync_parent_directory(std::string_view path) noexcept {
  std::string dir;
  try {
    const auto slash = path.find_last_of('/');
    dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  const int err = fsync_retrying(fd);
  ::close(fd);
  return err;
}

namespace {

std::atomic<std::uint64_t> g_fork_generation{0};

// Registered when the library loads, so that no object can record the count
// before a fork could raise it.
const bool g_fork_handler = [] {
  return ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }) == 0;
}();

}  // namespace

std::uint64_t fork_generation() noexcept {
  (void)g_fork_handler;
  return g_fork_generation.load(std::memory_order_relaxed);
}

namespace detail {

thread_local std::uintptr_t t_stack_low = 0;

std::uintptr_t find_stack_low() noexcept {
  std::uintptr_t low = 1;  // unknown: no limit is reported
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (::pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
      std::size_t guard = 0;
      ::pthread_attr_getguardsize(&attr, &guard);
      low = reinterpret_cast<std::uintptr_t>(addr) + guard;
    }
    ::pthread_attr_destroy(&attr);
  }
  t_stack_low = low;
  return low;
}

}  // namespace detail

}  // namespace oxa::base
