// What the store's tests and the tests of the libraries above it share: page
// I/O doubles that pass operations through to a real pager and fail some of
// them, and the crash harness, which runs a writer in a forked child, kills
// it at a failpoint or at a moment of the parent's choosing and hands back
// what the child reported through a pipe before it died.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "oxa/store/btree/page_io.hpp"
#include "oxa/store/btree/pager_io.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/failpoint.hpp"
#include "oxa/store/pager.hpp"

namespace oxa::store::testing {

// ------------------------------------------------------------------ page I/O doubles

// Passes every page operation to another PageIo, by default the PagerIo of a
// pager of its own; the doubles change some of them. Edits in place are
// declined, so every page change comes through write_page.
class ForwardingIo : public btree::PageIo {
 public:
  using ByteView = btree::ByteView;

  explicit ForwardingIo(btree::PageIo& inner) : in_(&inner) {}
  explicit ForwardingIo(std::unique_ptr<pager::Pager> pager)
      : pager_(std::move(pager)), own_(std::make_unique<btree::PagerIo>(*pager_)), in_(own_.get()) {}

  PageRef read_page(std::uint32_t p) override { return in_->read_page(p); }
  PageRef read_page_scan(std::uint32_t p) override { return in_->read_page_scan(p); }
  void write_page(std::uint32_t p, PageRef b) override { in_->write_page(p, std::move(b)); }
  void write_page(std::uint32_t p, ByteView b) override { in_->write_page(p, b); }
  std::uint32_t extend_file() override { return in_->extend_file(); }
  std::uint32_t read_header_u32(std::size_t o) override { return in_->read_header_u32(o); }
  void update_header_u32(std::size_t o, std::uint32_t v) override { in_->update_header_u32(o, v); }
  std::uint64_t count_leaf_cells(std::uint32_t f, std::size_t c, std::size_t n) override {
    return in_->count_leaf_cells(f, c, n);
  }
  void note_full_scan() override { in_->note_full_scan(); }
  void note_cells_visited(std::uint64_t n) override { in_->note_cells_visited(n); }
  FreePageMap* free_page_map() override { return in_->free_page_map(); }
  bool in_transaction() override { return in_->in_transaction(); }
  void begin_write() override { in_->begin_write(); }
  void commit() override { in_->commit(); }
  void rollback() override { in_->rollback(); }

 private:
  std::unique_ptr<pager::Pager> pager_;
  std::unique_ptr<btree::PagerIo> own_;
  btree::PageIo* in_;
};

// Fails one page change (a page write, a new page or a header change): while
// `fail_at` is set, changes are counted in `writes`, and the one numbered
// `fail_at` throws an io error "injected write failure" instead of being
// made. `fail_at = writes + k` fails the k-th change from now (0 the next).
class FailingIo final : public ForwardingIo {
 public:
  using ForwardingIo::ForwardingIo;
  std::optional<std::uint64_t> fail_at;
  std::uint64_t writes = 0;

  void write_page(std::uint32_t p, PageRef b) override {
    tick();
    ForwardingIo::write_page(p, std::move(b));
  }
  void write_page(std::uint32_t p, ByteView b) override {
    tick();
    ForwardingIo::write_page(p, b);
  }
  std::uint32_t extend_file() override {
    tick();
    return ForwardingIo::extend_file();
  }
  void update_header_u32(std::size_t o, std::uint32_t v) override {
    tick();
    ForwardingIo::update_header_u32(o, v);
  }

 private:
  void tick() {
    if (fail_at && writes++ == *fail_at) throw error::StoreError::io_message("injected write failure");
  }
};

// ------------------------------------------------------------------ the crash harness

// A child process running `child(fd)`, which reports to its parent by
// writing to `fd`. The child never returns into the test: it ends with exit
// status 0 when `child` returns and 3 when it throws (the message on
// stderr), unless it is killed first. The parent collects the reports.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<void(int fd)>& child) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      try {
        child(fds[1]);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
        ::_exit(3);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork failed";
      ::close(fds[0]);
      return;
    }
    read_fd_ = fds[0];
  }
  ~ForkedChild() {
    if (pid_ > 0 && !reaped_) kill_and_wait();
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool started() const { return pid_ > 0; }
  // Everything the child has reported so far.
  const std::string& output() const { return output_; }

  // Waits up to `ms` for more reports and appends them to output(); false
  // once the child has closed its end (it ended).
  bool read_some(int ms) {
    if (read_fd_ < 0) return false;
    pollfd p{read_fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char chunk[4096];
    const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    output_.append(chunk, std::size_t(n));
    return true;
  }

  // Kills the child (if it still runs), reaps it and collects the rest of
  // its reports; returns its wait status.
  int kill_and_wait() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
    return wait();
  }

  // Collects the child's reports until it ends, reaps it and returns its
  // wait status (-1 when it never started or could not be reaped).
  int wait() {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
      while (read_some(-1)) {
      }
      reaped_ = true;
      if (::waitpid(pid_, &status_, 0) != pid_) {
        ADD_FAILURE() << "waitpid failed";
        status_ = -1;
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string output_;
};

// Runs `body` in a forked child meant to die by a kill inside it, and
// returns the child's wait status: exit 3 when `body` threw, exit 0 when it
// returned; -1 (and a test failure) when the child could not run.
template <class Body>
int status_of_forked(Body&& body) {
  ForkedChild child([&](int) { body(); });
  return child.wait();
}

inline bool killed_by_sigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

namespace detail {
inline const char* g_kill_point = nullptr;
inline std::int64_t g_kill_skip = 0;
inline int kill_at_pass(const char* name) {
  if ((g_kill_point == nullptr || std::strcmp(name, g_kill_point) == 0) && g_kill_skip-- == 0) ::raise(SIGKILL);
  return 0;
}
}  // namespace detail

// Makes this process (a forked child) die by SIGKILL at a failpoint: at the
// pass numbered `skip` (from 0) through the point named `point`, or through
// any point when `point` is null.
inline void kill_at_failpoint(const char* point, std::int64_t skip = 0) {
  detail::g_kill_point = point;
  detail::g_kill_skip = skip;
  io::failpoint::set(&detail::kill_at_pass);
}

// Runs `body` in a forked child that must die by SIGKILL at the pass
// numbered `skip` through the failpoint `point`.
template <class Body>
void run_killed_at(const char* point, int skip, Body&& body) {
  const int status = status_of_forked([&] {
    kill_at_failpoint(point, skip);
    body();
  });
  ASSERT_TRUE(killed_by_sigkill(status)) << point << " #" << skip << " status " << status;
}

// Runs `child(fd)` in a forked process and returns every report it wrote to
// `fd` before `budget_ms` of quiet polling passed and it was killed. An
// empty child that could not start reads "E fork".
inline std::string run_and_kill(const std::function<void(int fd)>& child, int budget_ms) {
  ForkedChild c(child);
  if (!c.started()) return "E fork";
  for (int waited = 0; waited < budget_ms;) {
    const std::size_t before = c.output().size();
    if (!c.read_some(1)) break;
    if (c.output().size() == before) ++waited;
  }
  c.kill_and_wait();
  return c.output();
}

// A child's report as a 64-bit number in native byte order (a commit's
// number); a child that cannot report ends at once.
inline void report_number(int fd, std::uint64_t n) {
  if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(4);
}

// The last whole number a child reported, or `none`.
inline std::uint64_t last_number(const std::string& output, std::uint64_t none) {
  if (output.size() < sizeof none) return none;
  std::uint64_t n;
  std::memcpy(&n, output.data() + (output.size() / sizeof n - 1) * sizeof n, sizeof n);
  return n;
}

// A report line from a child; a child that cannot report ends at once.
inline void say(int fd, const std::string& line) {
  const std::string s = line + "\n";
  for (std::size_t off = 0; off < s.size();) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) ::_exit(3);
    off += std::size_t(n);
  }
}

// Walks a child's report lines, "TAG GROUP ..." each; `on` reads from `in`
// whatever follows the group number. Returns the text after an "E" tag (the
// child's own failure); nothing after it is read.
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

}  // namespace oxa::store::testing
