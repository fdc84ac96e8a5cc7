// Allocation failure inside a statement, as the most trusted databases test
// it: for N = 0, 1, 2, ... the Nth allocation of the statement fails, until
// the statement runs through without meeting a failure. After each failure
// the statement has thrown std::bad_alloc and nothing else; the file's trees
// are sound with no page lost; the connection shows all of the statement or
// nothing of it, its cached indexes answer as a new connection's do, and the
// same statement run again gives its untroubled answer; a reopen agrees. In
// the persistent runs every allocation from the Nth on fails, and the
// connection is then dropped, as the binding drops one that ran out of
// memory: what the file holds must stand on its own. Each case runs in a
// forked child with a time limit, so a crash or a hang is reported with the
// N that caused it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <sstream>

#include "alloc_fault.hpp"
#include "conn_env.hpp"
#include "oxa/engine/conn/sidecar.hpp"
#include "oxa/engine/eval/sort_key.hpp"
#include "oxa/store/page_cache.hpp"
#include "oxa/store/page_ref.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/testing.hpp"
#include "oxa/store/wal.hpp"

namespace {

using namespace conn_env;
namespace conn = oxa::engine::conn;
namespace fs = std::filesystem;
using oxa::store::testing::ForkedChild;
using oxa::store::testing::say;

// ------------------------------------------------------------------ what a connection shows

std::string show(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null:
      return "NULL";
    case Value::Tag::Integer:
      return std::to_string(v.as_integer());
    case Value::Tag::Real:
      return std::to_string(v.as_real()) + "r";
    case Value::Tag::Text:
      return v.as_text().size() <= 40 ? "'" + v.as_text() + "'"
                                      : "text(" + std::to_string(v.as_text().size()) + "," +
                                            std::to_string(std::hash<std::string>{}(v.as_text())) + ")";
    case Value::Tag::Blob:
      return "blob(" + std::to_string(v.as_blob().size()) + ")";
  }
  return "?";
}

std::string show(const CursorState& s) {
  std::string out = "rowcount " + std::to_string(s.rowcount);
  if (s.lastrowid) out += " lastrowid " + std::to_string(*s.lastrowid);
  for (const std::string& k : names_of(s)) out += " " + k;
  for (const auto& r : s.rows) {
    out += "\n ";
    for (const Value& v : r.values) out += " " + show(v);
  }
  return out;
}

// The trees' faults, and the pages that no tree reaches and the freelist
// does not hold. The checker walks one tree and reports the pages of the
// others as orphans, so a page is unreached only when every tree's walk
// reports it. A dropped table's tree stays, unreached.
struct FileCheck {
  std::vector<std::string> faults;
  std::set<std::string> unreached;
};

FileCheck check_file(Connection& c) {
  auto roots = inside(c).table_roots;
  roots["(meta)"] = oxa::engine::meta::META_ROOT_PAGE;
  FileCheck out;
  bool first = true;
  for (const auto& [table, root] : roots) {
    std::set<std::string> orphans;
    for (const std::string& m : oxa::store::check::check_integrity(*inside(c).store, root)) {
      if (m.find("(orphaned page)") == std::string::npos) {
        out.faults.push_back(table + ": " + m);
      } else {
        orphans.insert(m);
      }
    }
    if (first) {
      out.unreached = std::move(orphans);
      first = false;
    } else {
      std::erase_if(out.unreached, [&](const std::string& m) { return !orphans.contains(m); });
    }
  }
  return out;
}

// The schema, every table's rows as the connection answers for them
// (through its cached indexes where it keeps them), and the unreached pages.
std::string dump(Connection& c) {
  std::string out;
  for (const auto& row : inside(c).catalog.sqlite_master_rows())
    out += row.type + " " + row.name + " " + show(row.sql) + "\n";
  std::vector<std::string> tables;
  for (const auto& [name, columns] : inside(c).catalog.tables) tables.push_back(name);
  for (const std::string& t : tables) out += t + ": " + show(run(c, "SELECT * FROM " + t)) + "\n";
  for (const std::string& m : check_file(c).unreached) out += m + "\n";
  return out;
}

bool has_t(Connection& c) {
  for (const auto& [name, columns] : inside(c).catalog.tables)
    if (name == "t") return true;
  return false;
}

// Statements whose answers come from the connection's cached indexes once
// they are built: the column and ordered indexes on n, the id index, the
// row counts, and the conflict index of the UNIQUE column u (INSERTs in a
// transaction rolled back again). Run outside a transaction; nothing when
// t is gone.
std::string probes(Connection& c) {
  if (!has_t(c)) return "";
  std::string out;
  for (const char* sql : {"SELECT id FROM t WHERE n = 5", "SELECT id, n FROM t WHERE id IN ('k3', 'new', 'm1', 'k45')",
                          "SELECT id FROM t ORDER BY n DESC LIMIT 4", "SELECT COUNT(*) FROM t",
                          "SELECT COUNT(*) FROM t WHERE n > 30"})
    out += show(run(c, sql)) + "\n";
  run(c, "BEGIN");
  for (const char* u : {"unew", "um1", "u3", "u59"}) {
    try {
      run(c, "INSERT INTO t (id, u) VALUES ('probe', ?)", {T(u)});
      out += std::string(u) + " free\n";
    } catch (const EngineError& e) {
      out += std::string(u) + " " + e.text() + "\n";
    }
  }
  run(c, "ROLLBACK");
  return out;
}

// Builds the indexes the probes read, and keeps them: the conflict index
// by an INSERT that its UNIQUE column turns away.
void warm_up(Connection& c) {
  if (!has_t(c)) return;
  run(c, "INSERT OR IGNORE INTO t (id, u) VALUES ('warm', 'u3')");
  for (const char* sql : {"SELECT id FROM t WHERE n = 5", "SELECT id FROM t WHERE id = 'k3'",
                          "SELECT id FROM t ORDER BY n DESC LIMIT 4", "SELECT COUNT(*) FROM t"})
    run(c, sql);
}

// ------------------------------------------------------------------ cases

struct Case {
  Case() = default;
  Case(std::string n, std::function<void(Connection&)> m, std::function<CursorState(Connection&)> s)
      : name(std::move(n)), make(std::move(m)), statement(std::move(s)) {}

  std::string name;
  // Makes the database (nothing fails here).
  std::function<void(Connection&)> make;
  // The statement under failure.
  std::function<CursorState(Connection&)> statement;
  bool in_txn = false;
  // The statement is opening the database itself.
  bool opens = false;
  // The connection's indexes are built (warm_up) before the statement.
  bool warm = true;
  // A failed statement has changed nothing, not even in a log.
  bool failure_undoes = false;
  // Run on the connection before the statement (nothing fails here).
  std::function<void(Connection&)> prepare;
  // Also run with every allocation failing from the Nth on.
  bool persistent_too = true;
};

std::string big(char c, std::size_t n) { return std::string(n, c); }

// t: 60 rows with a column index on n, a UNIQUE column u, the id index and
// a few large texts that spill to overflow pages.
void make_t(Connection& c, bool wal) {
  if (wal) run(c, "PRAGMA journal_mode=WAL");
  run(c, "CREATE TABLE t (id TEXT, n INTEGER, g TEXT, u TEXT UNIQUE, b TEXT)");
  run(c, "CREATE INDEX tn ON t(n)");
  run(c, "BEGIN");
  for (int i = 0; i < 60; ++i) {
    const std::string body = i % 15 == 0 ? big(char('a' + i % 26), 20000) : "b" + std::to_string(i);
    run(c, "INSERT INTO t (id, n, g, u, b) VALUES (?, ?, ?, ?, ?)",
        {T("k" + std::to_string(i)), I(i * 7 % 60), T(std::string(1, char('p' + i % 4))), T("u" + std::to_string(i)),
         T(body)});
  }
  run(c, "COMMIT");
}

std::vector<Case> write_cases(bool wal, bool in_txn) {
  const std::string mode = std::string(wal ? "wal" : "journal") + (in_txn ? "_in_txn" : "_autocommit");
  auto make = [wal](Connection& c) { make_t(c, wal); };
  std::vector<Case> out = {
      {"insert_one_large_" + mode, make,
       [](Connection& c) {
         return run(c, "INSERT INTO t (id, n, g, u, b) VALUES (?, ?, ?, ?, ?)",
                    {T("new"), I(99), T("q"), T("unew"), T(big('z', 60000))});
       }},
      {"update_" + mode, make,
       [](Connection& c) { return run(c, "UPDATE t SET b = ?, g = 'z' WHERE n < 12", {T(big('y', 9000))}); }},
      {"delete_" + mode, make, [](Connection& c) { return run(c, "DELETE FROM t WHERE n >= 40 OR id = 'k3'"); }},
  };
  if (!in_txn) {
    // A batch outside a transaction runs in one of its own.
    out.push_back({"insert_batch_large_" + mode, make, [](Connection& c) {
                     std::vector<std::vector<Value>> rows;
                     for (int i = 0; i < 6; ++i)
                       rows.push_back({T("m" + std::to_string(i)), I(200 + i), T("r"), T("um" + std::to_string(i)),
                                       T(big(char('A' + i), i % 2 ? 30000 : 50))});
                     return c.executemany("INSERT INTO t (id, n, g, u, b) VALUES (?, ?, ?, ?, ?)", rows);
                   }});
  }
  // DDL, each statement a case: in autocommit each one commits alone.
  const std::vector<std::pair<std::string, std::string>> ddl = {
      {"create_table", "CREATE TABLE w (a INTEGER, b TEXT UNIQUE)"},
      {"create_index", "CREATE INDEX tg ON t(g)"},
      {"add_column", "ALTER TABLE t ADD COLUMN extra INTEGER"},
      {"drop_column", "ALTER TABLE t DROP COLUMN g"},
      {"drop_table", "DROP TABLE t"},
  };
  for (const auto& [name, sql] : ddl)
    out.push_back({name + "_" + mode, make, [sql = sql](Connection& c) { return run(c, sql); }});
  for (Case& c : out) c.in_txn = in_txn;
  return out;
}

std::vector<Case> read_cases() {
  auto make = [](Connection& c) { make_t(c, false); };
  std::vector<Case> out = {
      {"select_many_rows", make, [](Connection& c) { return run(c, "SELECT id, n, b FROM t WHERE g <> 'q'"); }},
      {"select_by_index", make, [](Connection& c) { return run(c, "SELECT id, b FROM t WHERE n IN (5, 7, 12)"); }},
      {"order_by_limit", make, [](Connection& c) { return run(c, "SELECT id, b FROM t ORDER BY n DESC LIMIT 7"); }},
      {"order_by_text_limit", make,
       [](Connection& c) { return run(c, "SELECT id, n FROM t ORDER BY b, id LIMIT 5 OFFSET 2"); }},
      {"group_by", make,
       [](Connection& c) { return run(c, "SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) > 1"); }},
      {"aggregate", make, [](Connection& c) { return run(c, "SELECT MAX(b) FROM t WHERE n > 3"); }},
      {"count", make, [](Connection& c) { return run(c, "SELECT COUNT(*) FROM t WHERE n = 5"); }},
  };
  // Each also with no index built yet: the statement builds what it uses.
  const std::size_t warm = out.size();
  for (std::size_t i = 0; i < warm; ++i) {
    Case cold = out[i];
    cold.name += "_cold";
    cold.warm = false;
    out.push_back(std::move(cold));
  }
  return out;
}

// A commit that fills the write-ahead log to its checkpoint mark: the
// checkpoint after it is no part of the statement, which has committed by
// then, so the statement may not fail because the checkpoint could not
// allocate. (An open empties the log, so each run fills it first.)
Case checkpoint_after_commit() {
  Case k;
  k.name = "commit_reaching_checkpoint_wal";
  k.warm = false;
  k.failure_undoes = true;
  k.make = [](Connection& c) {
    run(c, "PRAGMA journal_mode=WAL");
    run(c, "CREATE TABLE c (x INTEGER, pad TEXT)");
    run(c, "CREATE TABLE fill (pad TEXT)");
  };
  k.prepare = [](Connection& c) {
    // Overflow pages hold 8184 bytes each, and the row's pages go to the
    // log even though it is gone again at the commit: the log ends 30
    // frames short, with little left to read back. Another table, so that
    // the statement is the first write to c (which counts it).
    const std::uint64_t pages = oxa::store::wal::kAutoCheckpointFrames - 30;
    run(c, "BEGIN");
    run(c, "INSERT INTO fill (pad) VALUES (?)", {T(big('c', pages * 8184))});
    run(c, "DELETE FROM fill");
    run(c, "COMMIT");
  };
  k.statement = [](Connection& c) {
    return run(c, "INSERT INTO c (x, pad) VALUES (?, ?)", {I(-1), T(big('d', 40 * 8184))});
  };
  k.persistent_too = false;
  return k;
}

// The sidecar holds t's built indexes; opening adopts them.
Case open_with_sidecar() {
  Case k;
  k.name = "open_with_sidecar";
  k.make = [](Connection& c) {
    make_t(c, false);
    run(c, "SELECT id FROM t WHERE n = 5");
    conn::persist_col_indexes(c);
  };
  k.opens = true;
  k.warm = false;
  return k;
}

// ------------------------------------------------------------------ the run

// Copies every file of `from` into `to`, emptied first.
void copy_files(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) fs::copy_file(e.path(), to / e.path().filename());
}

// The statement's whole run: in the open transaction of a BEGIN, and
// committed, when the case says so.
CursorState run_case(const Case& k, Connection& c) {
  const CursorState s = k.statement(c);
  if (k.in_txn) run(c, "COMMIT");
  return s;
}

class Runner {
 public:
  Runner(const Case& k, bool persistent, int fd)
      : k_(k), persistent_(persistent), fd_(fd) {
    base_ = dir_.file("base");
    work_ = dir_.file("work");
    fs::create_directories(base_);
    {
      Connection c = Connection::open(base_ / "t.db");
      k.make(c);
      c.close();
    }
    conn::clear_sidecar_caches_for_tests();
    copy_files(base_, work_);
    Connection c = Connection::open(work_ / "t.db");
    if (k_.prepare) k_.prepare(c);
    before_ = dump(c);
    probes_before_ = probes(c);
    if (!k_.opens) {
      if (k_.in_txn) run(c, "BEGIN");
      expected_ = show(run_case(k_, c));
      after_ = dump(c);
    } else {
      after_ = before_;
    }
    c.close();
    Connection fresh = Connection::open(work_ / "t.db");
    probes_after_ = probes(fresh);
    fresh.close();
  }

  // One N; false once the statement ran through without a failure.
  bool step(std::uint64_t n) {
    conn::clear_sidecar_caches_for_tests();
    copy_files(base_, work_);
    const std::string path = work_ / "t.db";
    const std::string at = " at N=" + std::to_string(n) + (persistent_ ? " (persistent)" : "") + ": ";
    say(fd_, "N " + std::to_string(n));
    if (k_.opens) return step_open(path, n, at);

    std::optional<Connection> c(Connection::open(path));
    if (k_.prepare) k_.prepare(*c);
    if (k_.warm) warm_up(*c);
    if (k_.in_txn) run(*c, "BEGIN");
    std::optional<std::string> result;
    std::string thrown;
    allocfault::arm(n, persistent_);
    try {
      result = show(run_case(k_, *c));
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = "an exception of another type";
    }
    const bool failed = allocfault::disarm();
    if (!thrown.empty()) fail(at + "threw \"" + thrown + "\" instead of std::bad_alloc");
    if (result) {
      if (*result != expected_) fail(at + "answered\n" + *result + "\ninstead of\n" + expected_);
      if (dump(*c) != after_) fail(at + "the statement answered but its changes are not all there");
      if (probes(*c) != probes_after_) fail(at + "the statement answered but its indexes answer otherwise");
      c->close();
      check_reopened(path, at, true);
      return failed;
    }
    if (persistent_) {
      // The binding refuses a connection for good after such a failure and
      // drops it: what is in the file must stand on its own.
      c.reset();
      check_reopened(path, at, std::nullopt);
      return true;
    }
    for (const std::string& m : check_file(*c).faults) fail(at + "file: " + m);
    // Inside BEGIN a failure leaves the transaction open (the statement
    // undone, or the COMMIT not made) or rolled back whole: a COMMIT that
    // failed has committed nothing.
    const bool ended = k_.in_txn && !c->is_in_transaction();
    if (c->is_in_transaction()) run(*c, "COMMIT");
    const std::string seen = dump(*c);
    bool applied = seen == after_;
    if (applied && (k_.failure_undoes || ended)) fail(at + "the statement failed, but took effect");
    if (!applied && seen != before_) fail(at + "the connection shows part of the statement:\n" + seen);
    if (const std::string p = probes(*c), want = applied ? probes_after_ : probes_before_; p != want)
      fail(at + "its indexes answer\n" + p + "instead of\n" + want);
    if (!applied) {
      // The next statement works: the same one again gives its answer.
      if (k_.in_txn) run(*c, "BEGIN");
      try {
        const std::string again = show(run_case(k_, *c));
        if (again != expected_) fail(at + "run again, it answered\n" + again + "\ninstead of\n" + expected_);
        applied = true;
      } catch (const std::exception& e) {
        fail(at + "run again, it failed: " + e.what());
      }
      if (dump(*c) != after_) fail(at + "run again, its changes are not all there");
      if (probes(*c) != probes_after_) fail(at + "run again, its indexes answer otherwise");
    }
    c->close();
    check_reopened(path, at, applied);
    return true;
  }

 private:
  bool step_open(const std::string& path, std::uint64_t n, const std::string& at) {
    std::optional<Connection> c;
    std::string thrown;
    allocfault::arm(n, persistent_);
    try {
      c.emplace(Connection::open(path));
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    const bool failed = allocfault::disarm();
    if (!thrown.empty()) fail(at + "threw \"" + thrown + "\" instead of std::bad_alloc");
    if (c) {
      if (dump(*c) != before_) fail(at + "the opened connection answers otherwise");
      if (probes(*c) != probes_before_) fail(at + "the indexes the opened connection adopted answer otherwise");
      for (const std::string& m : check_file(*c).faults) fail(at + "file: " + m);
      c->close();
    }
    check_reopened(path, at, false);
    return failed;
  }

  // A new connection sees the statement whole (applied), not at all, or
  // either (none); its file is sound.
  void check_reopened(const std::string& path, const std::string& at, std::optional<bool> applied) {
    // The process-wide sidecar cache stays as the failure left it.
    Connection r = Connection::open(path);
    for (const std::string& m : check_file(r).faults) fail(at + "reopened file: " + m);
    const std::string seen = dump(r);
    if (k_.opens && probes(r) != probes_before_) fail(at + "reopened, the adopted indexes answer otherwise");
    if (applied == std::optional<bool>(true) && seen != after_) fail(at + "reopened, the statement is missing");
    if (applied == std::optional<bool>(false) && seen != before_) fail(at + "reopened, the statement is there");
    if (!applied && seen != before_ && seen != after_) fail(at + "reopened, part of the statement is there");
    r.close();
  }

  void fail(std::string what) {
    std::replace(what.begin(), what.end(), '\n', '|');
    say(fd_, "F " + what);
  }

  const Case& k_;
  bool persistent_;
  int fd_;
  enginetest::ScratchDir dir_{"oxa_alloc_"};
  fs::path base_, work_;
  std::string before_, after_, expected_, probes_before_, probes_after_;
};

// Runs `loop(fd)` in a forked child with a time limit. The loop reports
// "N <n>" as it begins each N, "F <text>" for each failure and "DONE <n>"
// when it ran through; each failure, and a crash with the last N begun,
// becomes a test failure here.
void run_in_child(const std::string& name, const std::function<void(int fd)>& loop) {
  ForkedChild child([&](int fd) {
    ::alarm(120);
    loop(fd);
  });
  const int status = child.wait();
  std::istringstream lines(child.output());
  std::string line, last_n, done;
  int reported = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("N ")) last_n = line.substr(2);
    if (line.starts_with("DONE ")) done = line.substr(5);
    if (line.starts_with("F ") && ++reported <= 20) ADD_FAILURE() << name << line.substr(1);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << name << ": the child ended with status " << status
      << (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : "") << " at N=" << last_n;
  EXPECT_FALSE(done.empty()) << name << ": never ran through";
}

void run_all(const Case& k, bool persistent) {
  run_in_child(k.name + (persistent ? " (persistent)" : ""), [&](int fd) {
    Runner r(k, persistent, fd);
    std::uint64_t n = 0;
    while (r.step(n)) ++n;
    say(fd, "DONE " + std::to_string(n));
  });
}

void PrintTo(const Case& k, std::ostream* os) { *os << k.name; }

class AllocFail : public ::testing::TestWithParam<Case> {};

TEST_P(AllocFail, OneFailure) { run_all(GetParam(), false); }
TEST_P(AllocFail, EveryAllocationFromTheNth) {
  if (!GetParam().persistent_too) GTEST_SKIP() << "one failure at a time is what this case is about";
  run_all(GetParam(), true);
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (bool wal : {false, true})
    for (bool in_txn : {false, true})
      for (Case& k : write_cases(wal, in_txn)) out.push_back(std::move(k));
  for (Case& k : read_cases()) out.push_back(std::move(k));
  out.push_back(open_with_sidecar());
  out.push_back(checkpoint_after_commit());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Statements, AllocFail, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// A copy of a text or blob that cannot allocate throws and leaves nothing
// torn behind: GCC 12's variant destroyed the half-made copy by an index it
// never set, a jump through its table at 0xff.
TEST(AllocFailure, AFailedCopyOfAValueOrAKeyLeavesNothingTorn) {
  run_in_child("copies", [](int fd) {
    using oxa::engine::eval::SortKey;
    const std::string text(100, 't');
    const Value values[] = {Value::text(text), Value::blob(std::string_view(text))};
    const SortKey keys[] = {SortKey::of_text(text), SortKey::of_blob(oxa::store::codec::Bytes(text.begin(), text.end()))};
    const auto expect_throw = [fd](const char* what, auto&& copy) {
      for (std::uint64_t n = 0;; ++n) {
        say(fd, std::string("N ") + what + " " + std::to_string(n));
        bool threw = false;
        allocfault::arm(n);
        try {
          copy();
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        if (!allocfault::disarm()) return;
        if (!threw) say(fd, std::string("F ") + what + ": a failed allocation did not reach the caller");
      }
    };
    for (const Value& v : values) {
      expect_throw("value", [&] { Value copy(v); });
      expect_throw("assigned value", [&] {
        Value target = Value::integer(1);
        target = v;
      });
      expect_throw("row", [&] { std::vector<Value> row(3, v); });
    }
    for (const SortKey& k : keys) {
      expect_throw("key", [&] { SortKey copy(k); });
      expect_throw("keys", [&] { std::vector<SortKey> row(3, k); });
    }
    say(fd, "DONE all");
  });
}

// The page cache when it cannot grow: a change it could not take fails
// before anything changed, so every changed page stays listed for the
// commit and the rollback; and dropping the clean pages (the file changed
// under them) never fails.
TEST(AllocFailure, ThePageCacheTakesAChangeWholeOrNotAtAll) {
  using oxa::store::pager::PageCache;
  using Op = std::function<void(PageCache&, PageCache::Lock&)>;
  const auto page = [](std::uint8_t fill) {
    auto b = oxa::store::detail::new_page_buf();
    std::memset(b->bytes, fill, sizeof b->bytes);
    return PageCache::Buffer(std::move(b));
  };
  const std::vector<std::pair<std::string, Op>> ops = {
      {"a new changed page", [&](PageCache& c, PageCache::Lock& l) { c.store_dirty(l, 300, page(9)); }},
      {"a clean page changed", [&](PageCache& c, PageCache::Lock& l) { c.store_dirty(l, 3, page(9)); }},
      {"a new clean page", [&](PageCache& c, PageCache::Lock& l) { c.insert_clean(l, 301, page(9)); }},
      {"a budget", [&](PageCache& c, PageCache::Lock& l) { c.set_budget(l, 20); }},
      {"the clean pages dropped", [&](PageCache& c, PageCache::Lock& l) { c.drop_clean(l); }},
  };
  for (const bool budget : {false, true}) {
    for (const auto& [name, op] : ops) {
      run_in_child(name + (budget ? " with a budget" : ""), [&, name = name, op = op](int fd) {
        const auto fail = [fd](const std::string& what) { say(fd, "F " + what); };
        for (std::uint64_t n = 0;; ++n) {
          say(fd, "N " + std::to_string(n));
          PageCache cache;
          PageCache::Lock lock(cache);
          if (budget) cache.set_budget(lock, 1000);
          for (std::uint32_t p = 1; p <= 60; ++p) cache.insert_clean(lock, p, page(std::uint8_t(p)));
          // Eight changed pages: the list of them is full.
          for (std::uint32_t p = 40; p < 48; ++p) cache.store_dirty(lock, p, page(0));
          const auto pages = cache.pages(lock);
          const auto dirty = cache.dirty_pages(lock);
          const auto budget_before = cache.budget(lock);
          bool threw = false;
          allocfault::arm(n);
          try {
            op(cache, lock);
          } catch (const std::bad_alloc&) {
            threw = true;
          }
          const bool failed = allocfault::disarm();
          const std::string at = " at N=" + std::to_string(n) + ": ";
          if (threw && (cache.pages(lock) != pages || cache.dirty_pages(lock) != dirty ||
                        cache.budget(lock) != budget_before))
            fail(at + "the cache changed, though the change failed");
          if (threw && name == "the clean pages dropped") fail(at + "dropping clean pages failed");
          for (std::uint32_t p : cache.pages(lock)) {
            if (cache.peek(lock, p) == nullptr) fail(at + "page " + std::to_string(p) + " is listed but not held");
            const auto d = cache.dirty_pages(lock);
            if (cache.is_dirty(lock, p) != std::binary_search(d.begin(), d.end(), p))
              fail(at + "page " + std::to_string(p) + " is changed but not listed as changed, or the reverse");
          }
          // What the pager does next: evict to a budget, roll back, drop.
          cache.set_budget(lock, 5);
          cache.drop_dirty(lock);
          if (!cache.dirty_pages(lock).empty()) fail(at + "a rollback left changed pages");
          cache.drop_clean(lock);
          if (!cache.pages(lock).empty()) fail(at + "pages are left after every page was dropped");
          if (!failed) break;
        }
        say(fd, "DONE all");
      });
    }
  }
}

// The allocator itself: the Nth allocation fails once, or from then on.
TEST(AllocFault, FailsTheNthAllocationOfThisThread) {
  int* made[3] = {};
  bool threw = false;
  allocfault::arm(2);
  try {
    for (int*& p : made) p = new int(1);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  EXPECT_TRUE(allocfault::disarm());
  EXPECT_TRUE(threw);
  EXPECT_NE(made[1], nullptr);
  EXPECT_EQ(made[2], nullptr);
  for (int* p : made) delete p;

  allocfault::arm(0, true);
  int* a = new (std::nothrow) int(4);
  int* b = new (std::nothrow) int(5);
  EXPECT_TRUE(allocfault::disarm());
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);

  static int* volatile kept;  // kept from being elided
  allocfault::arm(1000);
  kept = new int(6);
  delete kept;
  EXPECT_FALSE(allocfault::disarm());
  EXPECT_EQ(allocfault::counted(), 1u);
}

}  // namespace
