// Reviewer's reproductions of faults in the pager's failure and crash paths.
// Each test states what it shows; a test that fails here marks a fault that
// is still open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "failpoint.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/io.hpp"
#include "oxa/store/pager.hpp"
#include "store_test_util.hpp"

using namespace store_test;
using oxa::store::error::StoreError;
using oxa::store::pager::Page;
using oxa::store::pager::Pager;
namespace failpoint = oxa::store::io::failpoint;

namespace {

constexpr std::uint32_t kFirst = 4, kLast = 12;  // the pages the tests change

bool same_usable(const Page& got, const Bytes& want) { return std::equal(got.begin(), got.begin() + kUsableSize, want.begin()); }

// A database whose pages kFirst..kLast hold pattern_page(page) (state A).
void make_state_a(const std::string& path) {
  auto p = Pager::open(path);
  p->begin_write();
  while (p->read_header_u32(28) < kLast) p->extend_file();
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) p->write_page(pg, pattern_page(pg));
  p->commit();
}

// Writes state B (pattern_page(1000 + page)) into every changed page.
void write_state_b(Pager& p) {
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) p.write_page(pg, pattern_page(1000 + pg));
}

// Failpoint hook: fails (EIO) every pass through the points listed in g_fail.
const char* g_fail[4] = {};
int fail_listed(const char* name) {
  for (const char* f : g_fail)
    if (f && std::strcmp(f, name) == 0) return EIO;
  return 0;
}

const char* g_kill_at = nullptr;
int kill_at_point(const char* name) {
  if (g_kill_at && std::strcmp(name, g_kill_at) == 0) ::raise(SIGKILL);
  return 0;
}

struct HookReset {
  ~HookReset() {
    failpoint::set(nullptr);
    for (auto& f : g_fail) f = nullptr;
  }
};

}  // namespace

// Shows: after a commit fails past its commit point (the new pages are in the
// file) and the rollback cannot write the before-images back, the pager keeps
// serving reads. The before-images sit in the cache as ordinary clean pages,
// so as soon as they are evicted a read goes to the file and returns the
// page of the transaction that failed and was rolled back. Only the next
// begin_write runs the recovery; reads in between see uncommitted data.
TEST(ReviewPager, ReadsAfterAFailedRollbackNeverSeeTheRolledBackPages) {
  HookReset reset;
  TempDir dir;
  const std::string path = dir.file("db");
  make_state_a(path);
  auto p = Pager::open(path);
  p->begin_write();
  write_state_b(*p);
  g_fail[0] = "db.sync";  // the pages of B reach the file, the sync fails
  g_fail[1] = "rollback.write";
  failpoint::set(&fail_listed);
  EXPECT_THROW(p->commit(), StoreError);
  EXPECT_THROW(p->rollback(), StoreError);
  failpoint::set(nullptr);
  EXPECT_FALSE(p->in_transaction());

  p->set_cache_pages(0);  // any memory pressure does the same
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) {
    EXPECT_TRUE(same_usable(p->read_page(pg), pattern_page(pg)))
        << "page " << pg << " reads the rolled-back transaction's image";
  }
  // The file itself comes back right once a writer recovers it.
  p.reset();
  auto again = Pager::open(path);
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) EXPECT_TRUE(same_usable(again->read_page(pg), pattern_page(pg)));
}

// Shows: a read-only pager opened while a rollback journal is hot (its writer
// was killed after writing part or all of a commit into the database file)
// reads the database file as it lies, so it returns pages of a transaction
// that never committed; the next read-write open rolls them back. The
// journal's before-images are the committed state of those pages and should
// be what the reader sees (or the open should fail clearly).
TEST(ReviewPager, ReadOnlyOpenOverAHotJournalSeesOnlyCommittedPages) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_state_a(path);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      auto p = Pager::open(path);
      p->begin_write();
      write_state_b(*p);
      g_kill_at = "db.sync";  // every page of B is in the file, not yet durable
      failpoint::set(&kill_at_point);
      p->commit();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  ASSERT_TRUE(fs::exists(path + ".journal"));

  {
    auto ro = Pager::open_read_only(path);
    for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) {
      Page got;
      try {
        got = ro->read_page(pg);
      } catch (const StoreError&) {
        continue;  // refusing to read is acceptable; wrong data is not
      }
      EXPECT_TRUE(same_usable(got, pattern_page(pg))) << "read-only page " << pg << " shows the uncommitted commit";
    }
  }
  auto rw = Pager::open(path);  // recovery: the commit never happened
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) EXPECT_TRUE(same_usable(rw->read_page(pg), pattern_page(pg)));
}

// Fails the first pass through g_fail[0], kills at g_kill_at.
int fail_once_then_kill(const char* name) {
  if (g_fail[0] && std::strcmp(name, g_fail[0]) == 0) {
    g_fail[0] = nullptr;
    return EIO;
  }
  return kill_at_point(name);
}

// Shows: a commit that fails after its commit point (the journal's count is
// durable and part of the new pages are in the file) leaves the transaction
// open; when the caller changes one more page and commits again, the second
// commit rewrites the journal's records and moves the checksum trailer
// before it rewrites the count. A crash in that window leaves a journal whose
// old count points at record bytes instead of its trailer: recovery refuses
// it ("journal integrity trailer mismatch") and the database can no longer
// be opened, although the journal holds every before-image it needs.
TEST(ReviewPager, CrashWhileRetryingAFailedCommitLeavesARecoverableJournal) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_state_a(path);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      auto p = Pager::open(path);
      p->begin_write();
      for (std::uint32_t pg = kFirst; pg < kLast; ++pg) p->write_page(pg, pattern_page(1000 + pg));
      g_fail[0] = "db.sync";  // the pages reach the file, the commit fails
      failpoint::set(&fail_once_then_kill);
      try {
        p->commit();
        ::_exit(4);
      } catch (const StoreError&) {
      }
      p->write_page(kLast, pattern_page(1000 + kLast));  // one more change, then retry
      g_kill_at = "journal.sync1";  // the retry dies before its new count
      p->commit();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  std::unique_ptr<Pager> p;
  try {
    p = Pager::open(path);
  } catch (const StoreError& e) {
    FAIL() << "the database cannot be opened after the crash: " << e.what();
  }
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) {
    EXPECT_TRUE(same_usable(p->read_page(pg), pattern_page(pg))) << "page " << pg;
  }
}

// Shows: the switch to write-ahead mode does not run the recovery that a
// failed rollback left to do. It copies the header page as the file holds it
// and marks the file write-ahead; every later open then runs only the log's
// recovery and never looks at the journal, so the pages of the transaction
// that failed and was rolled back stay in the database for good.
TEST(ReviewPager, SwitchToWriteAheadAfterAFailedRollbackKeepsTheCommittedState) {
  HookReset reset;
  TempDir dir;
  const std::string path = dir.file("db");
  make_state_a(path);
  {
    auto p = Pager::open(path);
    p->begin_write();
    write_state_b(*p);
    g_fail[0] = "db.sync";
    g_fail[1] = "rollback.write";
    failpoint::set(&fail_listed);
    EXPECT_THROW(p->commit(), StoreError);
    EXPECT_THROW(p->rollback(), StoreError);
    failpoint::set(nullptr);
    try {
      p->enable_wal_mode();
    } catch (const StoreError&) {
      // refusing the switch is fine
    }
  }
  auto p = Pager::open(path);
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) {
    EXPECT_TRUE(same_usable(p->read_page(pg), pattern_page(pg))) << "page " << pg << " keeps the rolled-back image";
  }
}

// Shows: a read-only pager takes the committed frames of "<path>-wal" into
// its snapshot whatever the database file is. A log left behind by an
// earlier write-ahead database at the same path (its file removed, the log
// not) is ignored by the read-write pager of the new journal-mode database,
// but a reader serves that old database's pages in place of the new one's.
// The header page says which mode the file is in; a journal-mode file has no
// log to read.
TEST(ReviewPager, ReadOnlyPagerIgnoresALogBesideAJournalModeDatabase) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto old = Pager::open(path);
    old->enable_wal_mode();
    old->begin_write();
    while (old->read_header_u32(28) < kLast) old->extend_file();
    write_state_b(*old);
    old->commit();  // stays in the log: no checkpoint before close
  }
  ASSERT_TRUE(fs::exists(path + "-wal"));
  fs::remove(path);
  make_state_a(path);  // a new journal-mode database at the same path

  auto rw = Pager::open(path);
  ASSERT_FALSE(rw->is_wal_mode());
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) ASSERT_TRUE(same_usable(rw->read_page(pg), pattern_page(pg)));
  rw.reset();
  auto ro = Pager::open_read_only(path);
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) {
    EXPECT_TRUE(same_usable(ro->read_page(pg), pattern_page(pg))) << "read-only page " << pg << " comes from the old log";
  }
}
