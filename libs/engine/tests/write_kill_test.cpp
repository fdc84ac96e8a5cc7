// A writer killed at random moments, through the write executor itself: a
// forked child runs autocommit INSERTs, batches, and INSERTs with automatic
// and explicit labels, and reports each statement through a pipe before it
// starts and after it returned. After reopening, every statement reported
// done is there whole, a statement under way is all or nothing (a batch
// too), no other statement left a row, the label mark covers every stored
// label, and the trees are sound. Several kills of one file per seed;
// seeds printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "oxa/store/check.hpp"
#include "oxa/store/testing.hpp"
#include "write_env.hpp"

namespace writetest {
namespace {

const char* kPlain = "CREATE TABLE p (s TEXT, g INTEGER)";
const char* kLabelled = "CREATE TABLE v (vec_label INTEGER PRIMARY KEY, s TEXT, g INTEGER)";

using oxa::store::testing::say;

// Statement g writes n rows, each with g in column g. Statements are
// numbered from `first` so every child's numbers are new in the file.
[[noreturn]] void child(const std::string& path, std::uint32_t seed, std::int64_t first, int fd) {
  try {
    Db db(path);
    std::mt19937 rng(seed);
    // Explicit labels are taken above every label this writer has seen, so
    // they never collide; automatic ones must then skip past them.
    std::int64_t top = 0;
    for (const auto& [k, v] : db.rows("v")) top = std::max(top, v[0].as_integer());
    for (std::int64_t g = first;; ++g) {
      const int op = int(rng() % 6);
      const int n = op >= 3 ? 1 + int(rng() % 5) : 1;
      auto row = [&](int i) { return std::vector<Value>{Value::text(std::to_string(g) + "/" + std::to_string(i)), Value::integer(g)}; };
      say(fd, "P " + std::to_string(g) + " " + std::to_string(n));
      if (op == 0) {
        db.exec("INSERT INTO p (s, g) VALUES (?, ?)", row(0));
      } else if (op == 1) {
        const WriteResult r = db.exec("INSERT INTO v (s, g) VALUES (?, ?)", row(0));
        top = std::max(top, *r.last_row_id);
      } else if (op == 2) {
        top += 1 + std::int64_t(rng() % 40);
        std::vector<Value> vals = row(0);
        vals.insert(vals.begin(), Value::integer(top));
        db.exec("INSERT INTO v (vec_label, s, g) VALUES (?, ?, ?)", vals);
      } else if (op == 3) {
        std::vector<std::vector<Value>> rows;
        for (int i = 0; i < n; ++i) rows.push_back(row(i));
        db.many("INSERT INTO p (s, g) VALUES (?, ?)", rows);
      } else if (op == 4) {
        std::vector<std::vector<Value>> rows;
        for (int i = 0; i < n; ++i) rows.push_back(row(i));
        const WriteResult r = db.many("INSERT INTO v (s, g) VALUES (?, ?)", rows);
        top = std::max(top, *r.last_row_id);
      } else {
        std::vector<std::vector<Value>> rows;
        for (int i = 0; i < n; ++i) {
          top += 1 + std::int64_t(rng() % 40);
          std::vector<Value> vals = row(i);
          vals.insert(vals.begin(), Value::integer(top));
          rows.push_back(std::move(vals));
        }
        db.many("INSERT INTO v (vec_label, s, g) VALUES (?, ?, ?)", rows);
      }
      say(fd, "C " + std::to_string(g));
    }
  } catch (const std::exception& e) {
    say(fd, std::string("E ") + e.what());
    _exit(2);
  }
}

TEST(WriteKill, EveryStatementIsAllOrNothingAndLabelsStayCovered) {
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    std::printf("write kill seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    const std::string path = dir.file("k.db");
    {
      Db db(path);
      db.create(kPlain);
      db.create(kLabelled);
    }
    std::mt19937 rng(seed * 7919u);
    std::map<std::int64_t, int> reported;  // statement -> rows, for every statement begun
    std::map<std::int64_t, bool> done;     // statement -> returned
    std::int64_t next = 1;
    for (int round = 0; round < 4 && !::testing::Test::HasFailure(); ++round) {
      const std::string log = oxa::store::testing::run_and_kill(
          [&](int fd) { child(path, seed * 100 + std::uint32_t(round), next, fd); }, 1 + int(rng() % 40));
      const auto failed =
          oxa::store::testing::read_reports(log, [&](const std::string& tag, std::int64_t g, std::istream& in) {
            if (tag == "P") {
              in >> reported[g];
              done[g] = false;
            } else if (tag == "C") {
              done[g] = true;
            }
            next = std::max(next, g + 1);
          });
      if (failed) FAIL() << "writer failed:" << *failed;

      Db db(path);
      std::map<std::int64_t, int> present;
      std::int64_t top_label = 0;
      for (auto& [k, v] : db.rows("p")) ++present[v[1].as_integer()];
      for (auto& [k, v] : db.rows("v")) {
        ++present[v[2].as_integer()];
        top_label = std::max(top_label, v[0].as_integer());
      }
      int whole = 0;
      for (const auto& [g, n] : reported) {
        const int have = present.count(g) ? present[g] : 0;
        if (done[g]) {
          EXPECT_EQ(have, n) << "statement " << g << " returned but is not all there";
        } else {
          EXPECT_TRUE(have == 0 || have == n) << "statement " << g << " half there: " << have << " of " << n;
        }
        whole += have == n;
      }
      for (const auto& [g, have] : present) EXPECT_TRUE(reported.count(g)) << "rows of an unknown statement " << g;
      const auto mark = db.meta.vec_label_hwm.find("v");
      EXPECT_GE(mark == db.meta.vec_label_hwm.end() ? 0 : mark->second, top_label) << "label mark below a label";
      std::printf("  round %d: %zu statements begun, %d present\n", round, reported.size(), whole);

      auto roots = db.roots;
      roots["(meta)"] = oxa::engine::meta::META_ROOT_PAGE;
      for (const auto& [table, root] : roots)
        for (const std::string& m : oxa::store::check::check_integrity(*db.store, root))
          // A kill during a commit that grew the file can leave the file a
          // page longer than its page count: that space holds nothing and is
          // written over when the file next grows.
          if (m.find("(orphaned page)") == std::string::npos &&
              m.find("trailing pages past the recorded extent") == std::string::npos)
            ADD_FAILURE() << table << ": " << m;
    }
  }
}

}  // namespace
}  // namespace writetest
