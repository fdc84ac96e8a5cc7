// Random write mixes run against this engine and SQLite's C library side by
// side: after every step the outcome (rows changed or error text) and every
// table's contents must agree. The same runs check the in-memory indexes:
// whenever one is built it must equal a fresh build from the tree.
//
// Intended differences, kept out of the generated statements:
// - NOT NULL failures are Operational errors here (same text);
// - an explicit NULL for a column with a DEFAULT stores the DEFAULT, so no
//   explicit NULL is generated for such columns;
// - OR IGNORE does not skip NOT NULL failures: OR IGNORE rows always fill
//   the NOT NULL columns;
// - the last row id is not compared (SQLite's rowid is not our row key);
// - DO UPDATE and REPLACE report 0 rows changed and keep the row's key, so
//   their counts are not compared and contents are compared unordered;
// - an ON CONFLICT target that is not a UNIQUE keyset is refused by SQLite;
// - OR REPLACE meeting a second row's UNIQUE value fails here instead of
//   deleting that row: it runs only on a table with one keyset;
// - UPDATE checks UNIQUE against the table as the statement leaves it,
//   SQLite row by row: UNIQUE columns are set only on one row at a time;
// - when several keysets of a row are taken, the primary key is named first
//   (SQLite checks the last declared first): only the table is compared.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "oxa/engine/exec/indexes.hpp"
#include "write_env.hpp"

namespace writetest {
namespace {

const char* kTables[] = {
    "CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER NOT NULL DEFAULT 7, b TEXT UNIQUE, c REAL)",
    "CREATE TABLE u (k INTEGER NOT NULL, v TEXT DEFAULT 'dv', w INTEGER UNIQUE)",
    "CREATE TABLE r (id TEXT PRIMARY KEY, x TEXT)",
};

struct Lite {
  sqlite3* db = nullptr;
  Lite() {
    sqlite3_open(":memory:", &db);
    for (const char* sql : kTables) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  }
  ~Lite() { sqlite3_close(db); }
  void plain(const std::string& sql) { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
  // "ok N" or the error text.
  std::string run(const std::string& sql, const std::vector<Value>& params) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      const int n = int(i + 1);
      if (v.is_null()) sqlite3_bind_null(st, n);
      else if (v.is_integer()) sqlite3_bind_int64(st, n, v.as_integer());
      else if (v.is_real()) sqlite3_bind_double(st, n, v.as_real());
      else sqlite3_bind_text(st, n, v.as_text().c_str(), -1, SQLITE_TRANSIENT);
    }
    const int rc = sqlite3_step(st);
    std::string out = rc == SQLITE_DONE ? "ok " + std::to_string(sqlite3_changes(db)) : sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return out;
  }
  std::vector<std::string> contents(const std::string& table) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, ("SELECT * FROM " + table).c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<Value> vals;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: vals.push_back(Value::integer(sqlite3_column_int64(st, i))); break;
          case SQLITE_FLOAT: vals.push_back(Value::real(sqlite3_column_double(st, i))); break;
          case SQLITE_TEXT:
            vals.push_back(Value::text(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
            break;
          default: vals.push_back(Value::null());
        }
      }
      out.push_back(show_row(vals));
    }
    sqlite3_finalize(st);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// "UNIQUE constraint failed: t." without the columns; other texts whole.
std::string unique_table(const std::string& text) {
  const std::string head = "UNIQUE constraint failed: ";
  if (text.rfind(head, 0) != 0) return text;
  return text.substr(0, text.find('.', head.size()) + 1);
}

std::vector<std::string> ours(Db& db, const std::string& table) {
  std::vector<std::string> out;
  for (auto& [k, v] : db.rows(table)) out.push_back(show_row(v));
  std::sort(out.begin(), out.end());
  return out;
}

std::string lit(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_real()) return show(v).substr(2);
  return "'" + v.as_text() + "'";
}

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  std::size_t pick(std::size_t n) { return std::size_t(rng() % n); }
  bool coin(int pct = 50) { return int(rng() % 100) < pct; }
  Value id() { return Value::text(std::string(1, char('a' + pick(6)))); }
  Value a() { return coin(80) ? Value::integer(std::int64_t(pick(4))) : Value::text("2"); }
  Value b() {
    switch (pick(5)) {
      case 0: return Value::text("x");
      case 1: return Value::text("y");
      case 2: return Value::text("z");
      case 3: return Value::integer(5);
      default: return Value::null();
    }
  }
  Value c() { return pick(3) == 0 ? Value::real(1.5) : pick(2) ? Value::integer(2) : Value::null(); }
  Value k(bool allow_null) { return allow_null && coin(15) ? Value::null() : Value::integer(1 + std::int64_t(pick(2))); }
  Value w() { return coin(25) ? Value::null() : Value::integer(1 + std::int64_t(pick(4))); }

  // A statement with its values either inline or as parameters.
  struct Stmt {
    std::string sql;
    std::vector<Value> params;
    bool conflict_clause = false;
  };
  void add(Stmt& s, std::string& vals, const Value& v) {
    if (!vals.empty()) vals += ", ";
    if (coin()) {
      vals += "?";
      s.params.push_back(v);
    } else {
      vals += lit(v);
    }
  }
  // a, b and c are column-index columns of t: most of these shapes take
  // the column-index candidates, probing across value classes (a = '2'
  // finds Integer 2, c = 2 finds Real 2.0, b = 5 finds Text '5').
  std::string t_where() {
    switch (pick(16)) {
      case 0: return " WHERE a = " + std::to_string(pick(4));
      case 1: return " WHERE c IS NULL";
      case 2: return " WHERE b IN ('x', 'y')";
      case 3: return " WHERE id = " + lit(id());
      case 4: return " WHERE a > 1 AND c IS NOT NULL";
      case 5: return " WHERE a = '" + std::to_string(pick(4)) + "'";
      case 6: return " WHERE a IN (1, 2.0, 3)";
      case 7: return " WHERE b = 5";
      case 8: return " WHERE c = 2";
      case 9: return " WHERE c IN (1.5, 2)";
      case 10: return " WHERE a = 1 OR b = 'x'";
      case 11: return " WHERE (a = 2 OR a = 0) AND c IS NULL";
      case 12: return " WHERE b = 'z' AND a = " + std::to_string(pick(4));
      case 13: return " WHERE id IN (" + lit(id()) + ", " + lit(id()) + ")";
      case 14: return " WHERE a = 2.5";
      default: return "";
    }
  }
  Stmt next() {
    Stmt s;
    std::string vals;
    switch (pick(11)) {
      case 0:
      case 1: {  // INSERT INTO t, any clause
        std::string cols = "id";
        add(s, vals, id());
        if (coin(70)) { cols += ", a"; add(s, vals, a()); }
        if (coin(70)) { cols += ", b"; add(s, vals, b()); }
        if (coin(50)) { cols += ", c"; add(s, vals, c()); }
        const std::size_t kind = pick(5);
        const std::string head = kind == 1 ? "INSERT OR IGNORE INTO t (" : "INSERT INTO t (";
        s.sql = head + cols + ") VALUES (" + vals + ")";
        s.conflict_clause = kind != 0;
        if (kind == 2) s.sql += " ON CONFLICT (id) DO NOTHING";
        if (kind == 3) s.sql += " ON CONFLICT (b) DO NOTHING";
        if (kind == 4) {
          const char* sets[] = {"a = excluded.a", "b = excluded.b", "c = a", "a = 3, c = excluded.c",
                                "c = (a = 1)"};
          s.sql += std::string(" ON CONFLICT (id) DO UPDATE SET ") + sets[pick(5)];
        }
        return s;
      }
      case 2:
      case 3: {  // INSERT INTO u
        std::string cols = "k";
        add(s, vals, k(true));
        if (coin(40)) { cols += ", v"; add(s, vals, Value::text(coin() ? "p" : "q")); }
        if (coin(80)) { cols += ", w"; add(s, vals, w()); }
        if (coin(20)) {
          s.params.clear();
          s.sql = "INSERT OR IGNORE INTO u (k, w) VALUES (" + lit(k(false)) + ", " + lit(w()) + ")";
          s.conflict_clause = true;
          return s;
        }
        s.sql = "INSERT INTO u (" + cols + ") VALUES (" + vals + ")";
        return s;
      }
      case 4: {  // OR REPLACE on the one-keyset table
        add(s, vals, id());
        add(s, vals, Value::text(coin() ? "m" : "n"));
        s.sql = std::string(coin() ? "INSERT OR REPLACE" : "INSERT") + " INTO r (id, x) VALUES (" + vals + ")";
        s.conflict_clause = true;
        return s;
      }
      case 5: {
        const char* sets[] = {"a = 2", "c = a", "a = (c IS NULL)", "c = 1.5, a = 0", "a = NULL", "c = ?"};
        const std::size_t i = pick(6);
        s.sql = std::string("UPDATE t SET ") + sets[i] + t_where();
        if (i == 5) s.params.push_back(c());
        return s;
      }
      case 6: {  // UNIQUE columns: one row at a time
        if (coin())
          s.sql = "UPDATE t SET b = " + lit(b()) + " WHERE id = " + lit(id());
        else
          s.sql = "UPDATE t SET id = " + lit(id()) + " WHERE id = " + lit(id());
        return s;
      }
      case 7: {
        if (coin())
          s.sql = "UPDATE u SET w = " + lit(w()) + " WHERE k = " + lit(k(false));
        else
          s.sql = "UPDATE u SET k = " + lit(k(true)) + ", v = 'p' WHERE w = " + lit(w());
        return s;
      }
      case 8:
        s.sql = "DELETE FROM t" + t_where();
        return s;
      case 9:
        s.sql = coin() ? "DELETE FROM u WHERE k = " + lit(k(false)) : "DELETE FROM r WHERE id = " + lit(id());
        return s;
      default:
        s.sql = "UPDATE u SET v = 'q' WHERE w IS NULL";
        return s;
    }
  }
};

// The indexes a connection would hold for table t.
struct Indexes : TableIndexes {
  Indexes() : TableIndexes({"a", "b", "c"}, "c") {}
  void drop() {
    id.invalidate();
    conflict.clear();
    col.invalidate();
    ordered.clear();
  }
  void build_some(Db& db, Gen& g) {
    auto tree = db.tree("t");
    const auto names = db.names("t");
    if (g.coin(30)) id.ensure_built(tree, names);
    if (g.coin(30)) col.ensure_built(tree, names);
    if (g.coin(30)) ordered.ensure_built(tree, names);
    if (g.coin(30)) conflict.ensure_built(tree, {"id"}, names);
    if (g.coin(30)) conflict.ensure_built(tree, {"b"}, names);
  }
  void expect_current(Db& db) const { TableIndexes::expect_current(db, "t", {}); }
};

TEST(WriteSqliteDiff, RandomWriteMixes) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    std::printf("write diff seed %llu\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    Db db(dir.file("d.db"));
    for (const char* sql : kTables) db.create(sql);
    Lite lite;
    Gen g(seed);
    Indexes ix;
    for (int step = 0; step < 250 && !::testing::Test::HasFailure(); ++step) {
      ix.build_some(db, g);
      // Only a rollback drops the column index: every write, failed or not,
      // keeps a built one current (a WHERE it can serve may build it).
      const bool col_was_built = ix.col.built();
      const std::size_t what = g.pick(20);
      std::string trace;
      if (what == 0 && !db.in_txn()) {
        trace = "BEGIN";
        db.begin();
        lite.plain("BEGIN");
      } else if (what == 1 && db.in_txn()) {
        trace = "COMMIT";
        db.commit();
        lite.plain("COMMIT");
      } else if (what == 2 && db.in_txn()) {
        trace = "ROLLBACK";
        db.rollback();
        ix.drop();  // what the connection does after a rollback
        lite.plain("ROLLBACK");
      } else if (what == 3 && !db.in_txn()) {
        // A batch: all rows or none.
        std::vector<std::vector<Value>> rows;
        for (std::size_t i = 0, n = 1 + g.pick(3); i < n; ++i) rows.push_back({g.k(true), g.w()});
        trace = "BATCH INSERT INTO u (k, w)";
        const Outcome o = db.attempt([&] { return db.many("INSERT INTO u (k, w) VALUES (?, ?)", rows); });
        lite.plain("BEGIN");
        std::string err;
        std::int64_t changed = 0;
        for (const auto& r : rows) {
          const std::string out = lite.run("INSERT INTO u (k, w) VALUES (?, ?)", r);
          if (out.rfind("ok ", 0) != 0) {
            err = out;
            break;
          }
          changed += std::stoll(out.substr(3));
        }
        lite.plain(err.empty() ? "COMMIT" : "ROLLBACK");
        EXPECT_EQ(o.text(), err.empty() ? "ok " + std::to_string(changed) : err) << trace;
      } else {
        const Gen::Stmt s = g.next();
        trace = s.sql;
        const bool for_t = (s.sql + " ").find(" t ") != std::string::npos;
        const Outcome o = db.run(s.sql, s.params, for_t ? ix.all() : WriteIndexes{});
        const std::string theirs = lite.run(s.sql, s.params);
        if (s.conflict_clause && o.result && o.result->rows_changed == 0) {
          EXPECT_TRUE(theirs == "ok 0" || theirs == "ok 1") << trace << " -> " << theirs;
        } else {
          EXPECT_EQ(unique_table(o.text()), unique_table(theirs)) << trace;
        }
      }
      for (const char* table : {"t", "u", "r"}) EXPECT_EQ(ours(db, table), lite.contents(table)) << trace;
      SCOPED_TRACE("after " + trace);
      if (col_was_built && trace != "ROLLBACK") {
        EXPECT_TRUE(ix.col.built()) << trace;
      }
      ix.expect_current(db);
    }
    if (db.in_txn()) db.commit();
  }
}

}  // namespace
}  // namespace writetest
