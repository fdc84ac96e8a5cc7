#include "oxa/base/os.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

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

namespace {

std::string_view parent_of(std::string_view path) noexcept {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string parent_directory(std::string_view path) { return std::string(parent_of(path)); }

int fsync_parent_directory(std::string_view path) noexcept {
  // The name is made on the stack: a failure to allocate it would have to
  // pass for an I/O error. A longer one open() would refuse as well.
  char dir[PATH_MAX];
  const std::string_view parent = parent_of(path);
  if (parent.size() >= sizeof dir) return ENAMETOOLONG;
  std::memcpy(dir, parent.data(), parent.size());
  dir[parent.size()] = '\0';
  int fd;
  do {
    fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  const int err = fsync_retrying(fd);
  ::close(fd);
  return err;
}

int write_all(int fd, const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

int open_exclusive(const std::string& path, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether `path` still names the file open at `fd`.
bool still_names(const std::string& path, int fd) noexcept {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes a temporary left behind by a writer that is gone: only a regular
// file (never a link) of this user that nobody holds locked, and only while
// the name still refers to the file checked.
bool remove_abandoned(const std::string& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat held {}, now {};
  const bool removed = ::fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino &&
                       ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &now) == 0 &&
                       now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
                       (::unlink(path.c_str()) == 0 || errno == ENOENT);
  ::close(fd);
  return removed;
}

// The descriptor of a new temporary, or -1 with errno set.
int create_temp(FileReplacement& r) noexcept {
  using Temp = FileReplacement::Temp;
  switch (r.temp) {
    case Temp::Unique:
      return ::mkostemps(r.temp_path.data(), static_cast<int>(r.unique_suffix), O_CLOEXEC);
    case Temp::ReplaceAbandoned: {
      const int fd = open_exclusive(r.temp_path, r.mode);
      if (fd >= 0 || errno != EEXIST) return fd;
      if (!remove_abandoned(r.temp_path)) {
        errno = EEXIST;
        return -1;
      }
      return open_exclusive(r.temp_path, r.mode);
    }
    case Temp::ReplaceLeftover:
      for (int attempt = 0;; ++attempt) {
        const int fd = open_exclusive(r.temp_path, r.mode);
        if (fd >= 0 || errno != EEXIST || attempt >= 3) return fd;
        if (::unlink(r.temp_path.c_str()) != 0 && errno != ENOENT) return -1;
      }
  }
  errno = EINVAL;
  return -1;
}

}  // namespace

std::optional<ReplaceFailure> replace_file(FileReplacement& r, const std::function<int(int fd)>& write) {
  const int fd = create_temp(r);
  if (fd < 0) return ReplaceFailure{ReplaceStep::Create, errno};
  // Held until the rename, so another writer never takes this file for an
  // abandoned one.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  const auto fail = [&](ReplaceStep step, int err) {
    if (!r.keep_temp_on_failure && still_names(r.temp_path, fd)) ::unlink(r.temp_path.c_str());
    ::close(fd);
    return ReplaceFailure{step, err};
  };
  if (r.exact_mode && ::fchmod(fd, r.mode) != 0) return fail(ReplaceStep::Create, errno);
  int err;
  try {
    err = write(fd);
  } catch (...) {
    fail(ReplaceStep::Write, 0);
    throw;
  }
  if (err != 0) return fail(ReplaceStep::Write, err);
  if (r.durable) {
    if (const int e = durable_fsync(fd)) return fail(ReplaceStep::Sync, e);
  }
  // Renaming a file that has taken this one's place would publish it.
  if (!still_names(r.temp_path, fd)) return fail(ReplaceStep::Write, EBUSY);
  if (::rename(r.temp_path.c_str(), r.target.c_str()) != 0) return fail(ReplaceStep::Rename, errno);
  ::close(fd);
  if (r.durable) {
    if (const int e = fsync_parent_directory(r.target)) return ReplaceFailure{ReplaceStep::SyncDirectory, e};
  }
  return std::nullopt;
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

namespace {

// The slot that marks a thread whose records are taken; 0 when no slot
// could be made (each call then takes them again, which is only slower).
const pthread_key_t* records_key() noexcept {
  static const pthread_key_t* const key = [] {
    static pthread_key_t k;
    return ::pthread_key_create(&k, nullptr) == 0 ? &k : nullptr;
  }();
  return key;
}

// Far beyond both blocks and the destructor records: what is left after it
// is had for a moment is enough to allocate them.
constexpr std::size_t kRecordsRoom = std::size_t{64} << 10;

// Linked in while the libraries load, before any thread reads it.
std::atomic<const TakenWithThreadRecords*> g_taken{nullptr};

}  // namespace

TakenWithThreadRecords::TakenWithThreadRecords(void (*first_use)() noexcept) noexcept : first_use_(first_use) {
  next_ = g_taken.load(std::memory_order_relaxed);
  while (!g_taken.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

bool take_thread_records() noexcept {
  const pthread_key_t* key = records_key();
  if (key && ::pthread_getspecific(*key) != nullptr) return true;
  void* room = std::malloc(kRecordsRoom);
  if (!room) return false;
  std::free(room);
  // This module's block, then the runtime's (declared pure: only a use of
  // its result keeps the call).
  [[maybe_unused]] volatile std::uintptr_t own = detail::t_stack_low;
  [[maybe_unused]] volatile int in_flight = std::uncaught_exceptions();
  for (const auto* t = g_taken.load(std::memory_order_acquire); t; t = t->next_) t->first_use_();
  // A slot past the thread's first few may need memory; without it the
  // thread simply takes them again next time.
  if (key) (void)::pthread_setspecific(*key, reinterpret_cast<void*>(1));
  return true;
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
