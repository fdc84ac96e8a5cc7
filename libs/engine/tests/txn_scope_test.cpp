// Every write path with a failure at each step of its write transaction:
// whatever fails (an engine error, out of memory, an I/O error) and wherever
// (as the write begins, at its first page change, at its last page change
// and every one after it, its undo's among them, at the commit before and
// after its commit point), outside a transaction and inside the caller's,
// the connection is left in no transaction it did not begin, and in the one
// the caller began unless the statement could not be undone; nothing
// partial is ever seen, by the connection or after reopening the file; and
// the next statement works.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>
#include <sstream>

#include "conn_env.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/store/failpoint.hpp"
#include "oxa/store/testing.hpp"

namespace {

using namespace conn_env;
using oxa::store::error::StoreError;

enum class Failure { Engine, OutOfMemory, Io };

// The steps of a write, as a test sees them: the store's failpoints and the
// page operations of the double below, each named, numbered from the moment
// the test arms the injection. The failure is thrown at step `fail_at` (an
// I/O error at a failpoint is that point's errno), and with `writes_fail`
// at every page change after it too, the undo's among them.
struct Injection {
  bool armed = false;
  std::vector<std::string> trace;
  std::optional<std::size_t> fail_at;
  bool writes_fail = false;
  Failure kind = Failure::Io;
  int fired = 0;
};
Injection g_injection;

int step(const char* name, bool failpoint) {
  Injection& g = g_injection;
  if (!g.armed) return 0;
  const std::size_t i = g.trace.size();
  g.trace.emplace_back(name);
  const bool hit = i == g.fail_at || (g.writes_fail && g.fired > 0 && std::string_view(name) == "write");
  if (!hit) return 0;
  ++g.fired;
  switch (g.kind) {
    case Failure::Engine: throw EngineError::operational("injected engine failure");
    case Failure::OutOfMemory: throw std::bad_alloc();
    case Failure::Io:
      if (failpoint) return EIO;
      throw StoreError::io_message("injected I/O failure");
  }
  return 0;
}
int at_failpoint(const char* name) { return step(name, true); }

// The pager's page operations as steps: "begin" once a transaction is open
// (a failure there leaves it open for the caller to end), "write" before
// each page change, "header" before each header read (a savepoint begins
// with one).
class StepIo final : public oxa::store::testing::ForwardingIo {
 public:
  using ForwardingIo::ForwardingIo;
  using PageRef = oxa::store::PageRef;
  void begin_write() override {
    ForwardingIo::begin_write();
    step("begin", false);
  }
  void write_page(std::uint32_t p, PageRef b) override {
    step("write", false);
    ForwardingIo::write_page(p, std::move(b));
  }
  void write_page(std::uint32_t p, ByteView b) override {
    step("write", false);
    ForwardingIo::write_page(p, b);
  }
  std::uint32_t extend_file() override {
    step("write", false);
    return ForwardingIo::extend_file();
  }
  void update_header_u32(std::size_t o, std::uint32_t v) override {
    step("write", false);
    ForwardingIo::update_header_u32(o, v);
  }
  std::uint32_t read_header_u32(std::size_t o) override {
    step("header", false);
    return ForwardingIo::read_header_u32(o);
  }
};

Connection open_stepped(const std::string& path) {
  auto io = std::make_unique<StepIo>(oxa::store::pager::Pager::open(path));
  return Connection::from_store(std::make_unique<oxa::store::Store>(std::move(io)), false);
}

const std::string kPad(300, 'p');

void make_template(const std::string& path) {
  Connection c = Connection::open(path);
  run(c, "CREATE TABLE t (id TEXT UNIQUE, a INTEGER, b TEXT)");
  run(c, "CREATE INDEX t_a ON t (a)");
  run(c, "CREATE TABLE v (vec_label INTEGER PRIMARY KEY, x TEXT)");
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 40; ++i) rows.push_back({T("k" + std::to_string(i)), I(i % 4), T(kPad)});
  c.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", rows);
  c.executemany("INSERT INTO v (x) VALUES (?)", {{T("v1")}, {T("v2")}});
  c.close();
}

// What the connection answers: each table's columns and rows, and the
// answers its caches and indexes give.
std::string dump(Connection& c) {
  std::ostringstream out;
  for (const auto& [table, root] : inside(c).table_roots) {
    out << table << "(";
    for (const auto& r : query(c, "PRAGMA table_info(" + table + ")")) out << r[1].as_text() << " ";
    out << ")\n";
    std::vector<std::string> rows;
    for (const auto& r : query(c, "SELECT * FROM " + table)) {
      std::string s;
      for (const Value& v : r)
        s += (v.is_null() ? "NULL" : v.is_text() ? v.as_text() : std::to_string(v.as_integer())) + "|";
      rows.push_back(s);
    }
    std::sort(rows.begin(), rows.end());
    for (const std::string& r : rows) out << "  " << r << "\n";
  }
  out << "count " << query(c, "SELECT COUNT(*) FROM t")[0][0].as_integer() << "\n";
  for (const auto& r : query(c, "SELECT id FROM t WHERE a = 1 ORDER BY id")) out << r[0].as_text() << " ";
  return out.str();
}

// The raw adapter of a writer: its gate passes the statement on.
std::string through_gate(const std::string& sql) {
  bool read_only = false;
  oxa::engine::conn::WriteGate g = oxa::engine::conn::raw_conn_gate(read_only, sql);
  EXPECT_EQ(g.kind, oxa::engine::conn::WriteGate::Kind::Delegate);
  return g.sql;
}

oxa::engine::conn::Params named_row(const std::string& id) {
  return {{}, oxa::engine::conn::NamedParams{{"id", T(id)}, {"b", T("named")}}};
}

const char* kCallersRow = "INSERT INTO t (id, a, b) VALUES ('caller', 1, 'c')";
const char* kNextStatement = "INSERT INTO t (id, a, b) VALUES ('next', 1, 'n')";

// Where the failure is put, found in the steps of a run without failures.
enum class Point { Begin, Mid, Undo, Commit, Late };
const char* name(Point p) {
  switch (p) {
    case Point::Begin: return "begin";
    case Point::Mid: return "mid-statement";
    case Point::Undo: return "the last page change and its undo";
    case Point::Commit: return "commit";
    case Point::Late: return "commit after its commit point";
  }
  return "?";
}
const char* name(Failure f) {
  switch (f) {
    case Failure::Engine: return "engine error";
    case Failure::OutOfMemory: return "out of memory";
    case Failure::Io: return "I/O error";
  }
  return "?";
}

// The step to fail at for `point`, from the trace of a clean run; none when
// the run has no such step.
std::optional<std::size_t> step_for(const std::vector<std::string>& trace, Point point, bool in_txn) {
  auto first = [&](const std::string& what, std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < trace.size(); ++i)
      if (trace[i] == what) return i;
    return std::nullopt;
  };
  auto last = [&](const std::string& what) -> std::optional<std::size_t> {
    for (std::size_t i = trace.size(); i-- > 0;)
      if (trace[i] == what) return i;
    return std::nullopt;
  };
  // A transaction of its own begins at "begin"; in the caller's, the
  // statement begins with its first step (its savepoint's header read, or
  // the reads that find its rows).
  const std::optional<std::size_t> begin = in_txn ? std::optional<std::size_t>(0) : first("begin", 0);
  switch (point) {
    case Point::Begin: return begin;
    case Point::Mid: return begin ? first("write", *begin) : std::nullopt;
    case Point::Undo: {
      // The statement's last page change, when the ones before it are
      // there to undo.
      const std::optional<std::size_t> commit = last("journal.write");
      std::optional<std::size_t> at;
      for (std::size_t i = begin.value_or(trace.size()); i < commit.value_or(0); ++i)
        if (trace[i] == "write") at = i;
      return at;
    }
    case Point::Commit: return last("journal.write");
    case Point::Late: return last("db.write");
  }
  return std::nullopt;
}

TEST(TxnScopes, EveryWritePathLeavesNoTransactionItDidNotBeginAndNothingPartial) {
  struct Path {
    const char* name;
    std::function<void(Connection&)> call;
    bool nests = true;  // also run inside the caller's transaction
  };
  const std::string big(2000, 'z');
  const std::vector<Path> paths = {
      {"INSERT", [](Connection& c) { run(c, "INSERT INTO t (id, a, b) VALUES ('new', 1, 'x')"); }},
      {"INSERT with an automatic label", [](Connection& c) { run(c, "INSERT INTO v (x) VALUES ('new')"); }},
      {"INSERT OR REPLACE",
       [](Connection& c) { run(c, "INSERT OR REPLACE INTO t (id, a, b) VALUES ('k3', 1, 'r')"); }},
      {"batch INSERT",
       [&](Connection& c) {
         c.executemany("INSERT INTO t (id, a, b) VALUES (?, ?, ?)",
                       {{T("n1"), I(1), T(big)}, {T("n2"), I(2), T(big)}});
       }},
      {"UPDATE through the column index", [](Connection& c) { run(c, "UPDATE t SET a = 11, b = 'u' WHERE a = 1"); }},
      {"UPDATE of every row in one walk", [](Connection& c) { run(c, "UPDATE t SET b = 'w'"); }},
      {"UPDATE of a UNIQUE column",
       [](Connection& c) { run(c, "UPDATE t SET id = 'moved', b = 'm' WHERE id = 'k2'"); }},
      {"DELETE", [](Connection& c) { run(c, "DELETE FROM t WHERE a = 2"); }},
      {"DELETE without WHERE", [](Connection& c) { run(c, "DELETE FROM t"); }},
      {"CREATE TABLE", [](Connection& c) { run(c, "CREATE TABLE n (k INTEGER, s TEXT)"); }},
      {"ALTER TABLE DROP COLUMN", [](Connection& c) { run(c, "ALTER TABLE t DROP COLUMN b"); }},
      {"executemany row by row",
       [](Connection& c) { c.executemany("UPDATE t SET b = ? WHERE id = ?", {{T("m"), T("k1")}, {T("m"), T("k5")}}); }},
      {"executemany of named rows",
       [](Connection& c) { c.execute_rows("UPDATE t SET b = :b WHERE id = :id", {named_row("k1"), named_row("k5")}); }},
      {"raw adapter execute",
       [](Connection& c) { run(c, through_gate("  INSERT INTO t (id, a, b) VALUES ('raw', 1, 'r')  ")); }},
      {"raw adapter executemany",
       [&](Connection& c) {
         c.executemany(through_gate("INSERT INTO t (id, a, b) VALUES (?, ?, ?)"),
                       {{T("r1"), I(1), T(big)}, {T("r2"), I(3), T(big)}});
       }},
      // The caller's own transaction, ended by the caller whatever fails.
      {"BEGIN, INSERT, COMMIT",
       [](Connection& c) {
         try {
           run(c, "BEGIN");
           run(c, "INSERT INTO t (id, a, b) VALUES ('own', 1, 'o')");
           run(c, "COMMIT");
         } catch (...) {
           if (c.is_in_transaction()) run(c, "ROLLBACK");
           throw;
         }
       },
       false},
  };

  TempDir d;
  const std::string base = d.file("template.db");
  make_template(base);
  const std::string path = d.file("case.db");
  auto fresh = [&] {
    for (const char* side : {"", ".journal", "-wal"}) fs::remove(path + std::string(side));
    fs::copy_file(base, path);
  };
  // The state after the next statement, with and without the caller's row.
  auto expected = [&](bool callers_row) {
    fresh();
    Connection c = Connection::open(path);
    if (callers_row) run(c, kCallersRow);
    run(c, kNextStatement);
    c.close();
    Connection again = Connection::open(path);
    return dump(again);
  };
  const std::string without_callers = expected(false), with_callers = expected(true);

  // A fresh copy over the stepped pages, inside the caller's transaction
  // (its row written) when `in_txn`, with `injection` armed.
  auto open_armed = [&](bool in_txn, Injection injection) {
    fresh();
    Connection c = open_stepped(path);
    if (in_txn) {
      run(c, "BEGIN");
      run(c, kCallersRow);
    }
    g_injection = std::move(injection);
    g_injection.armed = true;
    return c;
  };

  int runs = 0, lost = 0;
  // One run with the failure injected at step `at`, and every check after.
  auto fail_once = [&](const Path& p, bool in_txn, Point point, Failure kind, std::size_t at) {
    std::string want;
    {
      Injection injection;
      injection.fail_at = at;
      injection.writes_fail = point == Point::Undo;
      injection.kind = kind;
      Connection c = open_armed(in_txn, injection);
      const bool at_commit = point == Point::Commit || point == Point::Late;
      try {
        p.call(c);
        if (in_txn && at_commit) run(c, "COMMIT");
        ADD_FAILURE() << "nothing failed";
      } catch (const std::bad_alloc&) {
        EXPECT_EQ(kind, Failure::OutOfMemory);
      } catch (const EngineError& e) {
        EXPECT_NE(kind, Failure::OutOfMemory) << e.text();
      }
      g_injection = Injection{};

      // In a transaction only when the caller began it, and then kept
      // unless the statement's undo failed (the whole of it goes then);
      // the caller ends it.
      const bool kept = in_txn && (point != Point::Undo || c.is_in_transaction());
      if (in_txn && !kept) ++lost;
      EXPECT_EQ(c.is_in_transaction(), kept);
      EXPECT_EQ(inside(c).store->pager().in_transaction(), kept);
      bool callers_row = false;
      if (kept && at_commit) {
        run(c, "ROLLBACK");
      } else if (kept) {
        run(c, "COMMIT");
        callers_row = true;
      }
      run(c, kNextStatement);
      EXPECT_FALSE(c.is_in_transaction());
      want = callers_row ? with_callers : without_callers;
      EXPECT_EQ(dump(c), want);
    }
    Connection again = Connection::open(path);
    EXPECT_EQ(dump(again), want);
    expect_clean(again);
  };

  oxa::store::io::failpoint::set(&at_failpoint);
  for (const Path& p : paths) {
    for (const bool in_txn : {false, true}) {
      if (in_txn && !p.nests) continue;
      // A clean run gives the steps.
      std::vector<std::string> trace;
      {
        Connection c = open_armed(in_txn, {});
        p.call(c);
        if (in_txn) run(c, "COMMIT");
        trace = g_injection.trace;
        g_injection = Injection{};
      }
      for (const Point point : {Point::Begin, Point::Mid, Point::Undo, Point::Commit, Point::Late}) {
        for (const Failure kind : {Failure::Engine, Failure::OutOfMemory, Failure::Io}) {
          SCOPED_TRACE(std::string(p.name) + (in_txn ? ", inside the caller's transaction" : ", autocommit") +
                       ", " + name(kind) + " at " + name(point));
          const std::optional<std::size_t> at = step_for(trace, point, in_txn);
          ASSERT_TRUE(at.has_value()) << "no such step";
          ++runs;
          try {
            fail_once(p, in_txn, point, kind, *at);
          } catch (const std::exception& e) {
            ADD_FAILURE() << "thrown: " << e.what();
          }
          g_injection = Injection{};
        }
      }
    }
  }
  oxa::store::io::failpoint::set(nullptr);
  int cases = 0;
  for (const Path& p : paths) cases += p.nests ? 2 : 1;
  EXPECT_EQ(runs, cases * 5 * 3);
  // Statements whose undo failed took the caller's transaction with them.
  EXPECT_GT(lost, 0);
}

}  // namespace
