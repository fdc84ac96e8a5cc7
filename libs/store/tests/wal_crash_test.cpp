// Crash safety in write-ahead mode, for real: writers in child processes are
// killed with SIGKILL at chosen points of commits, checkpoints and recovery,
// and at random moments of long series of commits with checkpoints; every
// reopen must hold exactly the state after some commit, every commit the
// child reported and nothing of one it did not finish.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>

#include "oxa/base/mix.hpp"
#include "oxa/store/failpoint.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/io.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/testing.hpp"
#include "store_test_util.hpp"

using namespace store_test;
using namespace oxa::store::testing;
using oxa::store::pager::Page;
using oxa::store::pager::Pager;
namespace failpoint = oxa::store::io::failpoint;

namespace {

constexpr std::uint32_t kMaxPages = 60;

// One step of SplitMix64 from `x`.
std::uint64_t mix(std::uint64_t x) { return oxa::base::splitmix64(x); }

// Commit i: page 2 records i; some existing pages are rewritten; the file
// sometimes grows. Derived from i and the page count alone.
struct Plan {
  std::vector<std::uint32_t> rewrite;
  int extend = 0;
};

Plan plan_for(std::uint64_t i, std::uint32_t db_size) {
  Plan p;
  std::uint64_t r = mix(i * 7 + 1);
  if (db_size > 3) {
    const int n = 1 + static_cast<int>(r % 6);
    for (int k = 0; k < n; ++k) {
      r = mix(r);
      p.rewrite.push_back(4 + static_cast<std::uint32_t>(r % (db_size - 3)));
    }
  }
  r = mix(r);
  if (db_size < kMaxPages && (db_size < 8 || r % 3 == 0)) p.extend = 1 + static_cast<int>((r >> 8) % 3);
  return p;
}

Page content(std::uint64_t commit, std::uint32_t page) {
  Page p = pattern_page((commit << 20) | page);
  stamp(p.data());
  return p;
}

Page marker_page(std::uint64_t i) {
  Page p(kPageSize, 0);
  std::memcpy(p.data(), &i, sizeof i);
  stamp(p.data());
  return p;
}

std::uint64_t marker_of(const Page& p) {
  std::uint64_t i;
  std::memcpy(&i, p.data(), sizeof i);
  return i;
}

void run_commit(Pager& p, std::uint64_t i) {
  if (i % 4 == 0) {  // a transaction that is rolled back first
    p.begin_write();
    p.write_page(2, marker_page(~i));
    p.write_page(p.extend_file(), content(~i, 0));
    p.rollback();
  }
  p.begin_write();
  const Plan plan = plan_for(i, p.read_header_u32(28));
  p.write_page(2, marker_page(i));
  for (std::uint32_t page : plan.rewrite) p.write_page(page, content(i, page));
  for (int e = 0; e < plan.extend; ++e) {
    const std::uint32_t page = p.extend_file();
    p.write_page(page, content(i, page));
  }
  p.commit();
  if (i % 3 == 0) p.checkpoint();
}

// Opens the database (running recovery) and checks it against the model of
// its own marker; returns the marker.
std::uint64_t verify(const std::string& path) {
  auto p = Pager::open(path);
  EXPECT_TRUE(p->is_wal_mode());
  const std::uint64_t k = marker_of(p->read_page(2));
  std::uint32_t db_size = 3;
  std::map<std::uint32_t, std::uint64_t> writer;
  for (std::uint64_t i = 1; i <= k; ++i) {
    const Plan plan = plan_for(i, db_size);
    for (std::uint32_t page : plan.rewrite) writer[page] = i;
    for (int e = 0; e < plan.extend; ++e) writer[++db_size] = i;
  }
  EXPECT_EQ(p->read_header_u32(28), db_size) << "after commit " << k;
  for (std::uint32_t page = 4; page <= db_size; ++page) {
    const Page got = p->read_page(page);
    const Page want = writer.count(page) ? content(writer[page], page) : Page(kPageSize, 0);
    if (!std::equal(got.begin(), got.begin() + kUsableSize, want.begin())) {
      ADD_FAILURE() << "page " << page << " differs from the state after commit " << k;
      break;
    }
  }
  return k;
}

std::string fresh_wal_db(const TempDir& dir, std::uint64_t commits) {
  const std::string path = dir.file("db");
  auto p = Pager::open(path);
  p->enable_wal_mode();
  for (std::uint64_t i = 1; i <= commits; ++i) run_commit(*p, i);
  return path;
}

}  // namespace

TEST(WalCrashSafety, KillAtEveryStepOfCommitCheckpointAndRecovery) {
  struct Case {
    const char* point;
    int skip;
    std::uint64_t run_to;  // the child runs commits 7.. up to this one
    bool done;             // the last commit counts (it was durable)
    bool either = false;   // written but not yet synced: a killed process may leave either state
  } cases[] = {
      {"wal.write", 0, 7, false},      {"wal.sync", 0, 7, false, true},
      {"ckpt.logsync", 0, 9, true},    {"ckpt.copy", 0, 9, true},
      {"ckpt.copy", 1, 9, true},       {"ckpt.dbsync", 0, 9, true},
      {"wal.header", 1, 9, true},      {"ckpt.truncate", 0, 9, true},  // header #0 is the open's new log
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = fresh_wal_db(dir, 6);
    run_killed_at(c.point, c.skip, [&] {
      auto p = Pager::open(path);
      for (std::uint64_t i = 7; i <= c.run_to; ++i) run_commit(*p, i);
    });
    const std::uint64_t k = verify(path);
    if (c.either) {
      EXPECT_TRUE(k == c.run_to || k == c.run_to - 1) << c.point << " #" << c.skip << ": " << k;
    } else {
      EXPECT_EQ(k, c.done ? c.run_to : c.run_to - 1) << c.point << " #" << c.skip;
    }
  }
  // Killed while recovery folds a log into the file: the next open finishes it.
  for (const char* point : {"walrecover.write", "walrecover.sync", "walrecover.unlink"}) {
    TempDir dir;
    const std::string path = fresh_wal_db(dir, 8);  // commit 7 and 8 stay in the log
    run_killed_at(point, 0, [&] { Pager::open(path); });
    EXPECT_EQ(verify(path), 8u) << point;
  }
}

TEST(WalCrashSafety, KillDuringTheSwitchToWriteAheadMode) {
  for (const char* point : {"wal.create", "wal.header", "walmode.write", "walmode.sync"}) {
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto p = Pager::open(path);
      for (std::uint64_t i = 1; i <= 5; ++i) {
        p->begin_write();
        p->write_page(2, marker_page(i));
        p->commit();
      }
    }
    run_killed_at(point, 0, [&] { Pager::open(path)->enable_wal_mode(); });
    auto p = Pager::open(path);
    EXPECT_EQ(marker_of(p->read_page(2)), 5u) << point;
  }
}

TEST(WalCrashSafety, RandomKillsDuringCommitsAndCheckpoints) {
  TempDir dir;
  const std::string path = fresh_wal_db(dir, 0);
  std::mt19937_64 rng(0xBADC0DE);
  const auto start = std::chrono::steady_clock::now();
  int kills = 0;
  std::uint64_t last = 0;
  while (kills < 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    const bool small_cache = rng() % 2;
    ForkedChild child([&](int fd) {
      auto p = Pager::open(path);
      if (small_cache) p->set_cache_pages(2);
      for (std::uint64_t i = marker_of(p->read_page(2)) + 1;; ++i) {
        run_commit(*p, i);
        report_number(fd, i);
      }
    });
    ASSERT_TRUE(child.started());
    ::usleep(static_cast<useconds_t>(rng() % 30000));
    const int status = child.kill_and_wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: status " << status;
    const std::uint64_t reported = last_number(child.output(), last);
    ++kills;
    const std::uint64_t k = verify(path);
    ASSERT_TRUE(k == reported || k == reported + 1)
        << "kill " << kills << ": reopened at commit " << k << ", the writer had reported " << reported;
    if (HasFailure()) break;
    last = k;
  }
  std::printf("kills: %d, commits: %llu\n", kills, static_cast<unsigned long long>(last));
  EXPECT_GE(kills, 50);
  EXPECT_GT(last, 0u);
}
