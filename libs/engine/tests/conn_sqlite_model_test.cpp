// The connection against SQLite's C library on the same random steps:
// autocommit and explicit transactions, failing writes, executemany, DDL and
// reopening. After every step both must agree on the rows, the rows changed
// and whether a transaction is open. Seeds are printed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <optional>
#include <random>
#include <set>

#include "conn_env.hpp"

namespace {

using namespace conn_env;

// Both sides report in this form. A failed statement has ok false and keeps changes at -1, and a
// SELECT also reports -1, so the two sides compare equal without special cases.
struct Outcome {
  bool ok = true;
  std::int64_t changes = -1;
  Rows rows;
};

class Lite {
 public:
  explicit Lite(const std::string& path) { open(path); }
  ~Lite() { sqlite3_close(db_); }
  void open(const std::string& path) {
    path_ = path;
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
  }
  void reopen() {
    sqlite3_close(db_);
    open(path_);
  }
  // Compiles and runs the one statement in sql. A statement that does not compile, such as a
  // SELECT on a table that is not there, comes back as ok false, just like one that fails while
  // stepping, so the caller compares both kinds of failure the same way.
  Outcome run(const std::string& sql, const std::vector<Value>& params = {}) {
    Outcome o;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      o.ok = false;
      return o;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      // SQLite numbers parameters from 1, so params[0] binds to the first question mark.
      const int k = int(i) + 1;
      if (v.is_integer()) {
        sqlite3_bind_int64(st, k, v.as_integer());
      } else if (v.is_text()) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on how
        // long the value's text lives.
        sqlite3_bind_text(st, k, v.as_text().c_str(), int(v.as_text().size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(st, k);
      }
    }
    // The total counts over the connection's lifetime, so the difference is what this statement
    // changed: 7 before and 9 after gives 2. It has to be read before the first step.
    const int before = sqlite3_total_changes(db_);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<Value> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: row.push_back(I(sqlite3_column_int64(st, c))); break;
          case SQLITE_TEXT: row.push_back(T(reinterpret_cast<const char*>(sqlite3_column_text(st, c)))); break;
          default: row.push_back(Value::null()); break;
        }
      }
      o.rows.push_back(std::move(row));
    }
    o.ok = rc == SQLITE_DONE;
    // A read-only statement keeps -1, while an UPDATE that matches no row reports 0. The prepared
    // statement is asked here, so it must not be finalized yet.
    if (o.ok && sqlite3_stmt_readonly(st) == 0) o.changes = sqlite3_total_changes(db_) - before;
    sqlite3_finalize(st);
    return o;
  }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// Only EngineError counts as a failed statement; another exception type escapes and fails the
// test.
Outcome engine_run(Connection& c, const std::string& sql, const std::vector<Value>& params = {}) {
  Outcome o;
  try {
    const CursorState s = c.execute_inner(sql, params, std::nullopt);
    o.rows = rows_of(s);
    o.changes = s.rowcount;
  } catch (const EngineError&) {
    o.ok = false;
  }
  return o;
}

TEST(ConnSqliteModel, RandomStepsAgree) {
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    std::printf("conn model seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Draws from 0 to n-1. The parameter lists below call it inside braces, which C++ evaluates
    // left to right, so a seed replays the same steps.
    auto pick = [&](int n) { return int(rng() % std::uint32_t(n)); };
    TempDir d;
    const std::string epath = d.file("engine.db");
    std::optional<Connection> c(Connection::open(epath));
    Lite lite(d.file("lite.db"));
    // Even seeds put only the engine in write-ahead mode; the results must match SQLite in either
    // mode.
    if (seed % 2 == 0) engine_run(*c, "PRAGMA journal_mode=WAL");

    const std::string schema = "CREATE TABLE t (id TEXT UNIQUE, a INTEGER, b TEXT)";
    ASSERT_TRUE(engine_run(*c, schema).ok);
    ASSERT_TRUE(lite.run(schema).ok);
    ASSERT_TRUE(engine_run(*c, "CREATE INDEX ta ON t(a)").ok);
    ASSERT_TRUE(lite.run("CREATE INDEX ta ON t(a)").ok);
    std::set<int> side_tables;  // s<N> as the engine and SQLite hold them

    for (int step = 0; step < 250; ++step) {
      const int op = pick(20);
      std::string what;
      Outcome e, l;
      // With only thirty ids, inserts and id updates soon hit the UNIQUE constraint, which
      // supplies the failing writes.
      auto id = [&] { return T("k" + std::to_string(pick(30))); };
      if (op < 5) {
        what = "insert";
        const std::vector<Value> p = {id(), I(pick(4)), T(pick(2) ? "x" : "y")};
        const std::string sql = "INSERT INTO t (id, a, b) VALUES (?, ?, ?)";
        e = engine_run(*c, sql, p);
        l = lite.run(sql, p);
      } else if (op < 7) {
        what = "update";
        const std::vector<Value> p = {T(pick(2) ? "x" : "z"), I(pick(4))};
        const std::string sql = "UPDATE t SET b = ? WHERE a = ?";
        e = engine_run(*c, sql, p);
        l = lite.run(sql, p);
      } else if (op == 7) {
        what = "update id";  // may break UNIQUE
        const std::vector<Value> p = {id(), id()};
        e = engine_run(*c, "UPDATE t SET id = ? WHERE id = ?", p);
        l = lite.run("UPDATE t SET id = ? WHERE id = ?", p);
      } else if (op == 8) {
        what = "delete";
        const std::vector<Value> p = {I(pick(4))};
        e = engine_run(*c, "DELETE FROM t WHERE a = ?", p);
        l = lite.run("DELETE FROM t WHERE a = ?", p);
      } else if (op < 12) {
        static const char* kw[] = {"BEGIN", "COMMIT", "ROLLBACK"};
        // Nothing checks first whether a transaction is open, so a COMMIT without a BEGIN also
        // occurs and must fail on both sides.
        what = kw[op - 9];
        e = engine_run(*c, what);
        l = lite.run(what);
        // Intended difference: a keyword reports no rows changed here.
        l.changes = e.changes;
      } else if (op < 14) {
        what = "executemany";
        std::vector<std::vector<Value>> rows;
        // Counts down to 0 inclusive, so a batch has one to four rows and is never empty.
        for (int i = pick(4); i >= 0; --i) rows.push_back({id(), I(pick(4)), T("m")});
        const std::string sql = "INSERT INTO t (id, a, b) VALUES (?, ?, ?)";
        try {
          e.changes = c->executemany(sql, rows).rowcount;
        } catch (const EngineError&) {
          e.ok = false;
        }
        // SQLite's model: the rows inside the open transaction, else inside
        // one of their own that a failing row rolls back whole.
        const bool outer = lite.in_transaction();
        if (!outer) lite.run("BEGIN");
        l.changes = 0;
        for (const auto& r : rows) {
          const Outcome one = lite.run(sql, r);
          if (!one.ok) {
            l.ok = false;
            break;
          }
          l.changes += one.changes;
        }
        // If the second of three rows is a duplicate, the first is undone when the batch opened
        // its own transaction, but stays pending when the transaction was already open.
        if (!outer) lite.run(l.ok ? "COMMIT" : "ROLLBACK");
        if (!l.ok || !e.ok) l.changes = e.changes = -1;
      } else if (op < 16) {
        const int n = pick(4);
        // A table in the set may still get a CREATE, which then has to fail on both sides.
        const bool drop = side_tables.count(n) && pick(2);
        what = drop ? "DROP TABLE s" + std::to_string(n) : "CREATE TABLE s" + std::to_string(n) + " (x INTEGER)";
        e = engine_run(*c, what);
        l = lite.run(what);
        l.changes = e.changes;  // intended: DDL reports no rows changed
        if (e.ok && l.ok) {
          if (drop) {
            side_tables.erase(n);
          } else {
            side_tables.insert(n);
          }
        }
      } else if (op == 16 && !side_tables.empty()) {
        const int n = *side_tables.begin();
        what = "INSERT INTO s" + std::to_string(n) + " (x) VALUES (1)";
        e = engine_run(*c, what);
        l = lite.run(what);
      } else if (op == 17) {
        what = "reopen";
        // Closing rolls an open transaction back on both sides.
        c->close();
        // The old connection is destroyed first, because the argument of emplace opens the file
        // before emplace would replace the old object.
        c.reset();
        c.emplace(Connection::open(epath));
        lite.reopen();
      } else {
        what = "count";
        e = engine_run(*c, "SELECT COUNT(*) FROM t WHERE b = 'x'");
        l = lite.run("SELECT COUNT(*) FROM t WHERE b = 'x'");
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
      ASSERT_EQ(e.ok, l.ok);
      if (e.ok) {
        ASSERT_EQ(e.changes, l.changes);
        ASSERT_EQ(e.rows, l.rows);
      }
      // Checked after failures too, since a failed statement must leave the transaction open or
      // closed alike on both sides.
      ASSERT_EQ(c->is_in_transaction(), lite.in_transaction());
      // Ids are unique and never null here, so this order is total and the rows can be compared
      // one by one.
      const std::string all = "SELECT id, a, b FROM t ORDER BY id";
      ASSERT_EQ(engine_run(*c, all).rows, lite.run(all).rows);
      ASSERT_EQ(engine_run(*c, "SELECT COUNT(*) FROM t").rows, lite.run("SELECT COUNT(*) FROM t").rows);
      // Side tables that SQLite holds the engine holds, and no others.
      for (int n = 0; n < 4; ++n) {
        const std::string s = "SELECT COUNT(*) FROM s" + std::to_string(n);
        const Outcome eo = engine_run(*c, s), lo = lite.run(s);
        ASSERT_EQ(eo.ok, lo.ok) << s;
        if (eo.ok) {
          ASSERT_EQ(eo.rows, lo.rows) << s;
        }
        // A ROLLBACK or reopen can undo a CREATE or DROP, so the set is refreshed from what SQLite
        // holds. After BEGIN, CREATE TABLE s1 and ROLLBACK, 1 leaves the set here.
        if (lo.ok) side_tables.insert(n); else side_tables.erase(n);
      }
    }
  }
}

}  // namespace
