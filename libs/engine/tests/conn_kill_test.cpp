// A writer killed at random moments: a forked child runs autocommit writes,
// BEGIN ... COMMIT and ROLLBACK groups, executemany batches and DDL, and
// reports each group through a pipe before its commit and after the commit
// returned. After reopening, every group reported committed is there whole,
// no rolled-back group is, a group whose commit was under way is all or
// nothing, and the trees are sound. Both journal modes; seeds printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "conn_env.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/store/check.hpp"
#include "oxa/store/failpoint.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/testing.hpp"

namespace {

using namespace conn_env;

using oxa::store::testing::say;

std::vector<Value> row_of(int group, int i) { return {T(std::to_string(group) + "/" + std::to_string(i)), I(group)}; }

// Rows of group g have ids "g/i" and a = g. Tables are "s<g>".
[[noreturn]] void child(const std::string& path, bool wal, std::uint32_t seed, int fd) {
  try {
    Connection c = Connection::open(path);
    if (wal) run(c, "PRAGMA journal_mode=WAL");
    run(c, "CREATE TABLE IF NOT EXISTS t (id TEXT, a INTEGER)");
    run(c, "CREATE INDEX IF NOT EXISTS ta ON t(a)");
    std::mt19937 rng(seed);
    std::vector<int> tables;
    for (int g = 1;; ++g) {
      const int op = int(rng() % 5);
      const int n = 1 + int(rng() % 4);
      if (op == 0) {
        say(fd, "P " + std::to_string(g) + " 1");
        run(c, "INSERT INTO t (id, a) VALUES (?, ?)", row_of(g, 0));
        say(fd, "C " + std::to_string(g));
      } else if (op == 1 || op == 2) {
        run(c, "BEGIN");
        for (int i = 0; i < n; ++i) run(c, "INSERT INTO t (id, a) VALUES (?, ?)", row_of(g, i));
        if (op == 1) {
          say(fd, "P " + std::to_string(g) + " " + std::to_string(n));
          run(c, "COMMIT");
          say(fd, "C " + std::to_string(g));
        } else {
          run(c, "ROLLBACK");
          say(fd, "R " + std::to_string(g));
        }
      } else if (op == 3) {
        std::vector<std::vector<Value>> rows;
        for (int i = 0; i < n; ++i) rows.push_back(row_of(g, i));
        say(fd, "P " + std::to_string(g) + " " + std::to_string(n));
        c.executemany("INSERT INTO t (id, a) VALUES (?, ?)", rows);
        say(fd, "C " + std::to_string(g));
      } else {
        // DDL: a table per group, the oldest dropped beyond a few.
        if (tables.size() >= 4) {
          const int old = tables.front();
          say(fd, "PD " + std::to_string(old));
          run(c, "DROP TABLE s" + std::to_string(old));
          say(fd, "CD " + std::to_string(old));
          tables.erase(tables.begin());
        }
        say(fd, "PT " + std::to_string(g));
        run(c, "CREATE TABLE s" + std::to_string(g) + " (x INTEGER)");
        say(fd, "CT " + std::to_string(g));
        tables.push_back(g);
      }
    }
  } catch (const std::exception& e) {
    say(fd, std::string("E ") + e.what());
    _exit(2);
  }
}

TEST(ConnKill, CommittedWorkSurvivesSigkill) {
  int runs = 0;
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    const bool wal = seed % 2 == 0;
    std::printf("conn kill seed %u (%s)\n", seed, wal ? "wal" : "rollback journal");
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir d;
    const std::string path = d.file("db");
    std::mt19937 rng(seed * 7919u);
    // Several kills of the same file, each reopening what the last left.
    std::map<int, int> pending;  // group -> rows, commit under way
    std::set<int> committed, rolled_back, tables_committed, tables_pending, drops_committed, drops_pending;
    std::map<int, int> sizes;
    {
      // The table exists before the first child, however early it dies.
      Connection w = Connection::open(path);
      if (wal) run(w, "PRAGMA journal_mode=WAL");
      run(w, "CREATE TABLE t (id TEXT, a INTEGER)");
      run(w, "CREATE INDEX ta ON t(a)");
      w.close();
    }
    for (int round = 0; round < 3; ++round) {
      const std::string buffer = oxa::store::testing::run_and_kill(
          [&](int fd) { child(path, wal, seed * 100 + std::uint32_t(round), fd); }, 2 + int(rng() % 60));
      ASSERT_NE(buffer.rfind("E pipe", 0), 0u);
      ASSERT_NE(buffer.rfind("E fork", 0), 0u);
      ++runs;

      // Groups are numbered per child; keep them apart by round.
      const auto failed = oxa::store::testing::read_reports(
          buffer, [&](const std::string& tag, std::int64_t group, std::istream& in) {
            const int g = int(group) + round * 100000;
            if (tag == "P") {
              int n = 0;
              in >> n;
              pending[g] = n;
            } else if (tag == "C") {
              committed.insert(g);
              sizes[g] = pending[g];
              pending.erase(g);
            } else if (tag == "R") {
              rolled_back.insert(g);
            } else if (tag == "PT") {
              tables_pending.insert(g);
            } else if (tag == "CT") {
              tables_committed.insert(g);
              tables_pending.erase(g);
            } else if (tag == "PD") {
              drops_pending.insert(g);
            } else if (tag == "CD") {
              drops_committed.insert(g);
              drops_pending.erase(g);
            }
          });
      if (failed) FAIL() << "writer failed:" << *failed;

      Connection c = Connection::open(path);
      std::printf("  round %d: %zu groups committed, %zu rolled back\n", round, committed.size(),
                  rolled_back.size());
      auto count_of = [&](int g) {
        return query(c, "SELECT COUNT(*) FROM t WHERE a = ?", {I(g % 100000)})[0][0].as_integer();
      };
      // Group numbers restart with every child, so only this round's groups
      // are checked against the file as it is now.
      for (int g : committed)
        if (g / 100000 == round) {
          EXPECT_GE(count_of(g), sizes[g]) << "committed group " << g;
        }
      for (int g : rolled_back) EXPECT_EQ(count_of(g), 0) << "rolled-back group " << g;
      for (const auto& [g, n] : pending) {
        if (g / 100000 != round) continue;
        const std::int64_t have = count_of(g);
        EXPECT_TRUE(have == 0 || have == n) << "group " << g << " half there: " << have << " of " << n;
      }
      for (int g : tables_committed) {
        if (g / 100000 != round) continue;
        const bool dropped = drops_committed.count(g) > 0;
        const bool dropping = drops_pending.count(g) > 0;
        if (!dropped && !dropping) {
          EXPECT_TRUE(inside(c).table_roots.contains("s" + std::to_string(g % 100000))) << "table s" << g;
        }
        if (dropped) {
          EXPECT_FALSE(inside(c).table_roots.contains("s" + std::to_string(g % 100000)));
        }
      }
      auto roots = inside(c).table_roots;
      roots["(meta)"] = oxa::engine::meta::META_ROOT_PAGE;
      for (const auto& [table, root] : roots)
        for (const std::string& m : oxa::store::check::check_integrity(*inside(c).store, root))
          if (m.find("(orphaned page)") == std::string::npos) ADD_FAILURE() << table << ": " << m;
      c.close();
      // The next child reuses group numbers: start its bookkeeping afresh,
      // after clearing this round's table rows so counts stay per round.
      {
        Connection w = Connection::open(path);
        run(w, "DELETE FROM t");
        for (const auto& [name, root] : std::map(inside(w).table_roots))
          if (name != "t") run(w, "DROP TABLE " + name);
        w.close();
      }
      pending.clear();
      committed.clear();
      rolled_back.clear();
      tables_committed.clear();
      tables_pending.clear();
      drops_committed.clear();
      drops_pending.clear();
    }
  }
  EXPECT_GT(runs, 0);
}

// A creator's failpoint hook (in a forked child): dies at the pass numbered
// g_die_at through any point; with g_named, first refuses unnamed files, as
// a file system without them does.
int g_die_at = 0;
bool g_named = false;
int die_at_pass(const char* name) {
  if (g_named && std::strcmp(name, "create.unnamed") == 0) return EOPNOTSUPP;
  if (g_die_at-- == 0) ::raise(SIGKILL);
  return 0;
}

// Every file of `dir` with what it holds.
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// A creator killed at each step of Connection::open, its new file made
// unnamed or under a temporary name: a reader then finds no file, the
// database, or one being created, never damage, and changes nothing; the
// next read-write open finishes the creation, and readers open it after.
TEST(ConnKill, ACreatorKilledAtAnyStepLeavesReadersNoDamage) {
  for (const bool named : {false, true}) {
    int kills = 0;
    for (int pass = 0;; ++pass) {
      SCOPED_TRACE(std::string(named ? "named" : "unnamed") + " file, killed at failpoint pass " +
                   std::to_string(pass));
      TempDir d;
      const std::string path = d.file("db");
      const std::string dir = fs::path(path).parent_path().string();
      const int status = oxa::store::testing::status_of_forked([&] {
        g_die_at = pass;
        g_named = named;
        oxa::store::io::failpoint::set(&die_at_pass);
        Connection::open(path).close();
      });
      if (!oxa::store::testing::killed_by_sigkill(status)) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        break;
      }
      ++kills;
      const auto left = files_in(dir);
      try {
        Connection::open_read_only(path).close();
      } catch (const EngineError& e) {
        const bool missing = !left.contains("db") && e.kind() == EngineError::Kind::StorageIo;
        EXPECT_TRUE(missing || (e.kind() == EngineError::Kind::SnapshotFence &&
                                e.text() == oxa::store::pager::kBeingCreated))
            << e.text();
      }
      EXPECT_EQ(files_in(dir), left) << "the reader changed the files";
      Connection w = Connection::open(path);
      run(w, "CREATE TABLE t (a INTEGER)");
      run(w, "INSERT INTO t (a) VALUES (1)");
      w.close();
      Connection r = Connection::open_read_only(path);
      EXPECT_EQ(query(r, "SELECT a FROM t"), Rows{{I(1)}});
    }
    EXPECT_GT(kills, 8) << (named ? "named" : "unnamed");
  }
}

}  // namespace
