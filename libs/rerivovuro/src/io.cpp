#include "rerivovuro/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rerivovuro/error.hpp"

namespace rerivovuro::io {

using error::StoreError;

SyncMode sync_mode_from(const char* env_value) noexcept {
  return (env_value != nullptr && std::strcmp(env_value, "fast") == 0) ? SyncMode::Fast : SyncMode::Full;
}

SyncMode current_sync_mode() noexcept { return sync_mode_from(std::getenv("VESKA_FSYNC_MODE")); }

namespace {

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

void durable_fsync(int fd) {
  // Full mode: Linux has no stronger request than fsync (see the header), so
  // the full flush and its fallback are the same call; the mode is still read
  // at every sync so that the setting behaves as documented everywhere.
  (void)current_sync_mode();
  if (fsync_retrying(fd) != 0) throw StoreError::io_os(errno);
}

void fsync_parent_directory(std::string_view path) {
  std::string p(path);
  std::string dir;
  const auto slash = p.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir = p.substr(0, slash);
  }
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw StoreError::io_os(errno);
  const int rc = fsync_retrying(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) throw StoreError::io_os(saved);
}

}  // namespace rerivovuro::io
