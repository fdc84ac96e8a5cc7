// A forked writer killed at a moment of the parent's choosing, for the crash
// tests: the child reports each finished step as a line on a pipe, and the
// parent reads the reports until the budget of quiet polling runs out.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <sstream>
#include <string>

namespace oxa::engine::testing {

// Runs `child(fd)` in a forked process (it must end with _exit) and returns
// every line it wrote to `fd` before `budget_ms` of quiet polling passed and
// it was SIGKILLed. "E pipe" / "E fork" when the process could not start.
inline std::string run_and_kill(const std::function<void(int)>& child, int budget_ms) {
  int fds[2];
  if (::pipe(fds) != 0) return "E pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "E fork";
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    _exit(0);
  }
  ::close(fds[1]);
  std::string buffer;
  char chunk[4096];
  for (int waited = 0; waited < budget_ms;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, std::size_t(n));
    } else {
      ++waited;
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) buffer.append(chunk, std::size_t(n));
  ::close(fds[0]);
  return buffer;
}

// Walks the child's reports, one "TAG GROUP ..." line each; `on` reads from
// `in` whatever follows the group number. Returns the text after an "E" tag
// (the writer's own failure); nothing after it is read.
inline std::optional<std::string> read_reports(
    const std::string& log, const std::function<void(const std::string& tag, std::int64_t group, std::istream& in)>& on) {
  std::istringstream in(log);
  std::string tag;
  while (in >> tag) {
    if (tag == "E") {
      std::string rest;
      std::getline(in, rest);
      return rest;
    }
    std::int64_t group = 0;
    in >> group;
    on(tag, group, in);
  }
  return std::nullopt;
}

}  // namespace oxa::engine::testing
