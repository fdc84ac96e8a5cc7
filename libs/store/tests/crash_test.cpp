// Crash safety, for real: writers in child processes are killed with SIGKILL
// at chosen points of a commit and at random moments of long commit series;
// the parent reopens the database each time and checks that it holds exactly
// the state after some commit: every commit the child reported, and nothing
// of a commit it did not finish.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oxa/base/mix.hpp"
#include "oxa/store/failpoint.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/io.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/testing.hpp"
#include "store_test_util.hpp"

using namespace store_test;
using namespace oxa::store::testing;
using oxa::store::error::StoreError;
using oxa::store::pager::Page;
using oxa::store::pager::Pager;
namespace failpoint = oxa::store::io::failpoint;

namespace {

constexpr std::uint32_t kMaxPages = 40;

// One step of SplitMix64 from `x`.
std::uint64_t mix(std::uint64_t x) { return oxa::base::splitmix64(x); }

// What commit number i changes, given the page count before it. Page 2
// always records i; page 3 is never touched.
struct Plan {
  std::vector<std::uint32_t> rewrite;
  int extend = 0;
};

Plan plan_for(std::uint64_t i, std::uint32_t db_size) {
  Plan p;
  std::uint64_t r = mix(i);
  if (db_size > 3) {
    const int n = 1 + static_cast<int>(r % 4);
    for (int k = 0; k < n; ++k) {
      r = mix(r);
      p.rewrite.push_back(4 + static_cast<std::uint32_t>(r % (db_size - 3)));
    }
  }
  r = mix(r);
  if (db_size < kMaxPages && (db_size < 8 || r % 3 == 0)) p.extend = 1 + static_cast<int>((r >> 8) % 3);
  return p;
}

std::uint64_t content_seed(std::uint64_t commit, std::uint32_t page) { return (commit << 20) | page; }

// The database after commit k: page count and, per page, the commit that
// last wrote it (absent: a zero page).
struct Model {
  std::uint32_t db_size = 3;
  std::map<std::uint32_t, std::uint64_t> writer;
};

Model model_after(std::uint64_t k) {
  Model m;
  for (std::uint64_t i = 1; i <= k; ++i) {
    const Plan p = plan_for(i, m.db_size);
    for (std::uint32_t page : p.rewrite) m.writer[page] = i;
    for (int e = 0; e < p.extend; ++e) m.writer[++m.db_size] = i;
  }
  return m;
}

Page marker_page(std::uint64_t i) {
  Page p(kPageSize, 0);
  std::memcpy(p.data(), &i, sizeof i);
  return p;
}

std::uint64_t marker_of(const Page& p) {
  std::uint64_t i;
  std::memcpy(&i, p.data(), sizeof i);
  return i;
}

// Runs commit i (after, every fifth time, a transaction that is rolled back).
void run_commit(Pager& p, std::uint64_t i) {
  if (i % 5 == 0) {
    p.begin_write();
    p.write_page(2, marker_page(~i));
    p.write_page(p.extend_file(), pattern_page(~i));
    if (p.read_header_u32(28) > 4) p.write_page(4, pattern_page(~i + 1));
    p.rollback();
  }
  p.begin_write();
  const Plan plan = plan_for(i, p.read_header_u32(28));
  p.write_page(2, marker_page(i));
  for (std::uint32_t page : plan.rewrite) p.write_page(page, pattern_page(content_seed(i, page)));
  for (int e = 0; e < plan.extend; ++e) {
    const std::uint32_t page = p.extend_file();
    p.write_page(page, pattern_page(content_seed(i, page)));
  }
  p.commit();
}

// Opens the database and checks it against the model of its own marker;
// returns the marker.
std::uint64_t verify(const std::string& path) {
  auto p = Pager::open(path);
  const std::uint64_t k = marker_of(p->read_page(2));
  const Model m = model_after(k);
  EXPECT_EQ(p->read_header_u32(28), m.db_size) << "after commit " << k;
  for (std::uint32_t page = 3; page <= m.db_size; ++page) {
    const Page got = p->read_page(page);  // verifies the trailer
    const auto it = m.writer.find(page);
    const Bytes want = it == m.writer.end() ? Bytes(kPageSize, 0) : pattern_page(content_seed(it->second, page));
    if (!std::equal(got.begin(), got.begin() + kUsableSize, want.begin())) {
      ADD_FAILURE() << "page " << page << " differs from the state after commit " << k;
      break;
    }
  }
  EXPECT_FALSE(exists(path + ".journal")) << "recovery removes the journal";
  // A commit that grew the file and died leaves pages past the old count;
  // recovery cuts them off, so the file is exactly as long as its count.
  EXPECT_EQ(p->physical_page_count(), p->read_header_u32(28)) << "after commit " << k;
  return k;
}

}  // namespace

TEST(CrashSafety, KillAtEveryStepOfACommit) {
  struct Case {
    const char* point;
    int skip;
    bool new_state;
  } cases[] = {
      {"journal.create", 0, false}, {"journal.write", 0, false}, {"journal.sync1", 0, false},
      {"journal.count", 0, false},  {"journal.sync2", 0, false}, {"db.write", 0, false},
      {"db.write", 1, false},       {"db.sync", 0, false},       {"journal.unlink", 0, false},
      {"journal.dirsync", 0, true},
  };
  // Cold: the commit's before-images come from the file. Warm: every page
  // was read first, so they are the cache's clean images.
  for (const bool warm : {false, true}) {
    for (const Case& c : cases) {
      TempDir dir;
      const std::string path = dir.file("db");
      {
        auto p = Pager::open(path);
        for (std::uint64_t i = 1; i <= 6; ++i) run_commit(*p, i);
      }
      // Commit 7 rewrites existing pages and grows the file: two runs of writes.
      ASSERT_FALSE(plan_for(7, model_after(6).db_size).rewrite.empty());
      run_killed_at(c.point, c.skip, [&] {
        auto p = Pager::open(path);
        if (warm)
          for (std::uint32_t page = 1; page <= p->read_header_u32(28); ++page) (void)p->read_page(page);
        run_commit(*p, 7);
      });
      EXPECT_EQ(verify(path), c.new_state ? 7u : 6u) << c.point << " #" << c.skip << (warm ? " warm" : " cold");
    }
  }
}

TEST(CrashSafety, KillDuringRecoveryAndTornPages) {
  // A hot journal: the commit died after writing its pages, before syncing.
  auto hot = [](const std::string& path) {
    {
      auto p = Pager::open(path);
      for (std::uint64_t i = 1; i <= 6; ++i) run_commit(*p, i);
    }
    run_killed_at("db.sync", 0, [&] {
      auto p = Pager::open(path);
      run_commit(*p, 7);
    });
    ASSERT_TRUE(exists(path + ".journal"));
  };
  for (const char* point : {"recover.write", "recover.sync", "recover.unlink"}) {
    TempDir dir;
    const std::string path = dir.file("db");
    hot(path);
    run_killed_at(point, 0, [&] { Pager::open(path); });
    EXPECT_EQ(verify(path), 6u) << point;
  }
  {
    // A page torn half old, half new by the crash is restored whole.
    TempDir dir;
    const std::string path = dir.file("db");
    hot(path);
    const Model before = model_after(6);
    const std::uint32_t page = plan_for(7, before.db_size).rewrite.front();
    const auto it = before.writer.find(page);
    const Bytes old_page = it == before.writer.end() ? Bytes(kPageSize, 0) : pattern_page(content_seed(it->second, page));
    Bytes f = read_file(path);
    std::copy(old_page.begin() + kPageSize / 2, old_page.end(), f.begin() + (page - 1) * kPageSize + kPageSize / 2);
    write_file(path, f);
    EXPECT_EQ(verify(path), 6u);
  }
  {
    // Without a journal to repair it, a torn page is reported, never served.
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto p = Pager::open(path);
      for (std::uint64_t i = 1; i <= 6; ++i) run_commit(*p, i);
    }
    Bytes f = read_file(path);
    std::fill(f.begin() + 3 * kPageSize + kPageSize / 2, f.begin() + 4 * kPageSize, 0xee);
    write_file(path, f);
    auto p = Pager::open(path);
    try {
      p->read_page(4);
      ADD_FAILURE() << "a torn page was served";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.kind(), oxa::store::error::Kind::CrcMismatch);
    }
  }
}

// A commit that grows the file, killed once its pages are in the file: the
// reopened file is as long as the count the restored header holds, also when
// the recovery itself is killed after cutting the file and run again.
TEST(CrashSafety, RecoveryCutsOffPagesAGrowingCommitAdded) {
  struct Case {
    const char* kill_at;     // in the commit
    const char* recover_at;  // in the first recovery; nullptr: it runs through
  } cases[] = {{"db.sync", nullptr},        {"journal.unlink", nullptr}, {"db.sync", "recover.sync"},
               {"db.sync", "recover.unlink"}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto p = Pager::open(path);
      for (std::uint64_t i = 1; i <= 6; ++i) run_commit(*p, i);
    }
    const std::uint32_t before = model_after(6).db_size;
    ASSERT_GT(plan_for(7, before).extend, 0) << "commit 7 must grow the file";
    run_killed_at(c.kill_at, 0, [&] {
      auto p = Pager::open(path);
      run_commit(*p, 7);
    });
    ASSERT_GT(read_file(path).size(), std::size_t{before} * kPageSize) << c.kill_at << ": the file grew";
    ASSERT_TRUE(exists(path + ".journal"));
    if (c.recover_at) run_killed_at(c.recover_at, 0, [&] { Pager::open(path); });
    EXPECT_EQ(verify(path), 6u) << c.kill_at << " / " << (c.recover_at ? c.recover_at : "-");
    EXPECT_EQ(read_file(path).size(), std::size_t{before} * kPageSize)
        << c.kill_at << " / " << (c.recover_at ? c.recover_at : "-");
  }
}

TEST(CrashSafety, KillDuringCreation) {
  struct Case {
    const char* point;
    int skip;
  } cases[] = {{"create.reserved", 0}, {"journal.create", 0}, {"journal.sync2", 0},
               {"db.write", 0},        {"db.sync", 0},        {"journal.dirsync", 0}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("db");
    run_killed_at(c.point, c.skip, [&] { Pager::open(path); });
    EXPECT_EQ(verify(path), 0u) << c.point;
    const Bytes f = read_file(path);
    ASSERT_EQ(f.size(), 3 * kPageSize) << c.point;
    EXPECT_EQ(std::memcmp(f.data(), "VESKA storage 1", 16), 0) << c.point;
  }
}

// Hundreds of kills at random moments of a long series of commits.
TEST(CrashSafety, RandomKillsDuringCommitSeries) {
  TempDir dir;
  const std::string path = dir.file("db");
  Pager::open(path).reset();
  std::mt19937_64 rng(0xC0FFEE);
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::seconds(25);
  int kills = 0, hot_journals = 0;
  std::uint64_t last = 0;
  while (kills < 300 && std::chrono::steady_clock::now() - start < budget) {
    const std::uint64_t cache_choice = rng() % 4;
    ForkedChild child([&](int fd) {
      auto p = Pager::open(path);
      if (cache_choice < 2) p->set_cache_pages(cache_choice * 3);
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
    const Bytes j = read_file(path + ".journal");
    if (j.size() >= 16 && be32(j.data() + 12) != 0) ++hot_journals;

    const std::uint64_t k = verify(path);
    ASSERT_TRUE(k == reported || k == reported + 1)
        << "kill " << kills << ": reopened at commit " << k << ", the writer had reported " << reported;
    if (HasFailure()) break;
    last = k;
  }
  std::printf("kills: %d, hot journals rolled back: %d, commits: %llu\n", kills, hot_journals,
              static_cast<unsigned long long>(last));
  EXPECT_GE(kills, 50);
  EXPECT_GT(last, 0u);
}

// ---- Through a symbolic link -------------------------------------------------
//
// A writer reaches the database through a link and is killed mid-commit; the
// next open goes by the file's own name (or the other way round). The journal
// lies beside the file's resolved name whatever name the writer took, so the
// open finds it and rolls the commit back: never half of one, nor a stale
// journal played back later over newer commits.

namespace {

struct Linked {
  TempDir dir;
  std::string real = dir.file("real/db");
  std::string link = dir.file("l.db");
  Linked() {
    fs::create_directories(dir.file("real"));
    fs::create_symlink("real/db", link);
  }
  // Neither name has a journal beside it that the file's does not.
  void expect_no_journal_beside_the_link(const std::string& where) const {
    EXPECT_FALSE(exists(link + ".journal")) << where;
  }
};

}  // namespace

TEST(CrashSafety, KillThroughALinkThenOpenByTheOtherName) {
  const struct {
    const char* point;
    int skip;
  } cases[] = {{"journal.sync2", 0}, {"db.write", 0}, {"db.write", 1}, {"db.sync", 0}, {"journal.unlink", 0}};
  for (const bool writer_through_link : {true, false}) {
    for (const auto& c : cases) {
      Linked n;
      const std::string& writer = writer_through_link ? n.link : n.real;
      const std::string& opener = writer_through_link ? n.real : n.link;
      const std::string where = std::string(c.point) + " #" + std::to_string(c.skip) + " writer " + writer;
      {
        auto p = Pager::open(n.real);
        for (std::uint64_t i = 1; i <= 6; ++i) run_commit(*p, i);
      }
      run_killed_at(c.point, c.skip, [&] {
        auto p = Pager::open(writer);
        run_commit(*p, 7);
      });
      EXPECT_EQ(verify(opener), 6u) << where;
      n.expect_no_journal_beside_the_link(where);
      // Opened by the writer's name afterwards: no journal is played back
      // over what the other name committed since.
      {
        auto p = Pager::open(opener);
        run_commit(*p, 7);
      }
      EXPECT_EQ(verify(writer), 7u) << where;
    }
  }
}

// Kills at random moments of commit series through a link, each followed by
// an open by the file's own name, and the next series through that.
TEST(CrashSafety, RandomKillsThroughALink) {
  Linked n;
  Pager::open(n.real).reset();
  std::mt19937_64 rng(printed_seed("OXA_LINK_KILL_SEED", "kills through a link"));
  std::uint64_t last = 0;
  int hot_journals = 0;
  for (int kill = 0; kill < 40; ++kill) {
    const std::string& writer = kill % 2 == 0 ? n.link : n.real;
    const std::string& opener = kill % 2 == 0 ? n.real : n.link;
    ForkedChild child([&](int fd) {
      auto p = Pager::open(writer);
      for (std::uint64_t i = marker_of(p->read_page(2)) + 1;; ++i) {
        run_commit(*p, i);
        report_number(fd, i);
      }
    });
    ASSERT_TRUE(child.started());
    ::usleep(static_cast<useconds_t>(2000 + rng() % 20000));
    ASSERT_TRUE(WIFSIGNALED(child.kill_and_wait())) << "the writer stopped on its own";
    const std::uint64_t reported = last_number(child.output(), last);
    const Bytes j = read_file(n.real + ".journal");
    if (j.size() >= 16 && be32(j.data() + 12) != 0) ++hot_journals;
    n.expect_no_journal_beside_the_link("kill " + std::to_string(kill));
    const std::uint64_t k = verify(opener);
    ASSERT_TRUE(k == reported || k == reported + 1)
        << "kill " << kill << ": reopened at commit " << k << ", the writer had reported " << reported;
    if (HasFailure()) break;
    last = k;
  }
  std::printf("hot journals rolled back: %d, commits: %llu\n", hot_journals, static_cast<unsigned long long>(last));
  EXPECT_GT(last, 0u);
}

// ---- Every failpoint --------------------------------------------------------
//
// One tour of the pager passes every failpoint of the store at least once:
// creation, journal-mode commits, a commit failing after its commit point and
// the rollback that restores the file, a rollback failing as well (the next
// transaction then recovers from the journal), a journal that cannot be
// removed, the switch to write-ahead mode, log commits (one failing after its
// frames were written), a checkpoint, a log removed under its writer and
// saved, and a reopen that recovers the log. The
// tour makes the failures that steer it there itself; a test kills it, or
// fails it once, at each point of the list in turn.

namespace {

namespace fp = oxa::store::io::failpoint;

struct Tour {
  const char* kill_at = nullptr;  // SIGKILL at the first pass
  const char* fail_at = nullptr;  // EIO at the first pass
  std::vector<const char*> steer;  // EIO at the next pass of each: the tour's own failures
  std::set<std::string> seen;
  int report_fd = -1;  // committed markers go here
  std::uint64_t committed = 0;
};
Tour g_tour;

int tour_hook(const char* name) {
  g_tour.seen.insert(name);
  if (g_tour.kill_at && std::strcmp(name, g_tour.kill_at) == 0) ::raise(SIGKILL);
  for (auto it = g_tour.steer.begin(); it != g_tour.steer.end(); ++it) {
    if (std::strcmp(*it, name) == 0) {
      g_tour.steer.erase(it);
      return EIO;
    }
  }
  if (g_tour.fail_at && std::strcmp(name, g_tour.fail_at) == 0) {
    g_tour.fail_at = nullptr;
    return EIO;
  }
  return 0;
}

// Runs `op`, trying again when a failure the test injected stops it: first
// after a rollback, then on a reopened pager. A reopened pager holds what
// reached the disk: the last commit the tour counted or, when a failed commit
// had passed its point of no return, that one too.
template <class Op>
void retrying(std::unique_ptr<Pager>& p, const std::string& path, Op&& op) {
  for (int attempt = 0;; ++attempt) {
    try {
      if (!p) {
        p = Pager::open(path);
        const std::uint64_t k = marker_of(p->read_page(2));
        EXPECT_TRUE(k == g_tour.committed || k == g_tour.committed + 1)
            << "reopened at commit " << k << " after commit " << g_tour.committed;
        g_tour.committed = k;
      }
      op(*p);
      return;
    } catch (const StoreError&) {
      if (attempt == 3) throw;
      try {
        if (p) p->rollback();
      } catch (const StoreError&) {
      }
      if (attempt > 0) p.reset();
    }
  }
}

// The tour expects `op` to fail (the failure it steered to); whatever the
// failure, the pager is left as `op` left it.
template <class Op>
void failing(std::unique_ptr<Pager>& p, std::vector<const char*> steer, Op&& op) {
  g_tour.steer = std::move(steer);
  try {
    op(*p);
  } catch (const StoreError&) {
  }
  g_tour.steer.clear();
}

void tour(const std::string& path) {
  std::unique_ptr<Pager> p;
  auto commit = [&] {
    retrying(p, path, [](Pager& pager) {
      run_commit(pager, g_tour.committed + 1);
      ++g_tour.committed;
    });
    if (g_tour.report_fd >= 0) report_number(g_tour.report_fd, g_tour.committed);
  };
  retrying(p, path, [](Pager&) {});
  for (int i = 0; i < 3; ++i) commit();
  // Failing after the commit point: the rollback writes the before-images back.
  failing(p, {"db.sync"}, [](Pager& pager) { run_commit(pager, g_tour.committed + 1); });
  failing(p, {}, [](Pager& pager) { pager.rollback(); });
  // The rollback fails too: the next transaction recovers from the journal.
  failing(p, {"db.sync"}, [](Pager& pager) { run_commit(pager, g_tour.committed + 1); });
  failing(p, {"rollback.sync"}, [](Pager& pager) { pager.rollback(); });
  commit();
  // A journal that cannot be removed is made harmless in place (and replaced
  // by the next transaction's).
  g_tour.steer = {"journal.unlink"};
  commit();
  g_tour.steer.clear();
  commit();
  retrying(p, path, [](Pager& pager) { pager.enable_wal_mode(); });
  for (int i = 0; i < 2; ++i) commit();
  // A log commit failing after its frames were written cuts them off again.
  failing(p, {"wal.sync"}, [](Pager& pager) { run_commit(pager, g_tour.committed + 1); });
  failing(p, {}, [](Pager& pager) { pager.rollback(); });
  commit();
  // Frames that cannot be cut off are made invalid in place; the writer then
  // refuses to commit until it is opened again.
  failing(p, {"wal.sync", "wal.cutback"}, [](Pager& pager) { run_commit(pager, g_tour.committed + 1); });
  failing(p, {}, [](Pager& pager) { pager.rollback(); });
  p.reset();
  commit();
  retrying(p, path, [](Pager& pager) { pager.checkpoint(); });
  // A log removed under its writer with one commit in it, not reported yet
  // (a kill before it is saved loses it with the log): the writer's refusal
  // saves it as a new log at the name, and the next refusal tries again
  // when that failed; the next open recovers it.
  retrying(p, path, [](Pager& pager) {
    run_commit(pager, g_tour.committed + 1);
    ++g_tour.committed;
  });
  if (::unlink((path + "-wal").c_str()) != 0) ADD_FAILURE() << "no log to remove";
  for (int i = 0; i < 2; ++i) failing(p, {}, [](Pager& pager) { run_commit(pager, g_tour.committed + 1); });
  p.reset();
  commit();
  for (int i = 0; i < 2; ++i) commit();
  // Closed with frames in the log: the next open folds them into the file.
  p.reset();
  commit();
}

std::set<std::string> all_failpoints() { return std::set<std::string>(std::begin(fp::kNames), std::end(fp::kNames)); }

}  // namespace

TEST(CrashSafety, TourPassesEveryFailpoint) {
  static_assert(fp::kCount == std::size(fp::kNames));
  TempDir dir;
  const std::string path = dir.file("db");
  g_tour = Tour{};
  fp::set(&tour_hook);
  tour(path);
  fp::set(nullptr);
  std::vector<std::string> missed;
  for (const std::string& name : all_failpoints())
    if (!g_tour.seen.count(name)) missed.push_back(name);
  EXPECT_TRUE(missed.empty()) << "the tour never passes " << ::testing::PrintToString(missed);
  for (const std::string& name : g_tour.seen) EXPECT_TRUE(all_failpoints().count(name)) << name << " is not listed";
  EXPECT_EQ(verify(path), g_tour.committed);
}

TEST(CrashSafety, KillAtEveryFailpoint) {
  for (const char* point : fp::kNames) {
    TempDir dir;
    const std::string path = dir.file("db");
    // Exit status 0: the point was never reached.
    ForkedChild child([&](int fd) {
      g_tour = Tour{};
      g_tour.kill_at = point;
      g_tour.report_fd = fd;
      fp::set(&tour_hook);
      tour(path);
    });
    const int status = child.wait();
    const std::uint64_t reported = last_number(child.output(), 0);
    ASSERT_TRUE(killed_by_sigkill(status)) << point << ": status " << status;
    const std::uint64_t k = verify(path);
    EXPECT_TRUE(k == reported || k == reported + 1)
        << point << ": reopened at commit " << k << ", the writer had reported " << reported;
  }
}

TEST(CrashSafety, FailOnceAtEveryFailpoint) {
  for (const char* point : fp::kNames) {
    TempDir dir;
    const std::string path = dir.file("db");
    g_tour = Tour{};
    g_tour.fail_at = point;
    fp::set(&tour_hook);
    try {
      tour(path);
    } catch (const StoreError& e) {
      ADD_FAILURE() << point << ": the tour could not go on: " << e.what();
    }
    fp::set(nullptr);
    EXPECT_EQ(g_tour.fail_at, nullptr) << point << " was never failed";
    EXPECT_EQ(verify(path), g_tour.committed) << point;
  }
}
