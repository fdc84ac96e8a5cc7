// SELECT against SQLite's C library: seeded random tables and random
// statements of the shared subset, each run by SQLite, by the engine without
// indexes and by the engine with its indexes; all three must agree row for
// row. The seed of every table is printed; OXA_SELECT_SEED=n reruns one.
//
// Intended differences, kept out of the generator:
// - GROUP BY puts Integer 1 and Real 1.0 in separate groups (columns here
//   hold one class each);
// - MIN/MAX return the first of equal values (only identical values tie here);
// - SUM over texts, and float sums (SUM runs over the INTEGER column only);
// - COUNT(*) ignores OFFSET (aggregates get no OFFSET);
// - strict numeric texts and the rule that compares a numeric literal with a
//   stored text as text, in "=" and IN alike (literals match the column's
//   class; texts are not numeric);
// - how REAL values are rendered (values are compared, not texts);
// - the truth of a bare text (predicates are comparisons);
// - LIKE on non-ASCII bytes (ASCII texts only); NaN (none stored);
// - output names (only rows are compared).
// Without ORDER BY the engine returns rows in key order, so SQLite is asked
// for ORDER BY rowid; ties of an ORDER BY are broken by rowid on both sides.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "oxa/engine/error.hpp"
#include "select_render.hpp"

namespace {

using enginetest::EngineDb;
using enginetest::render_rows;
using oxa::engine::error::EngineError;
using oxa::store::codec::Value;

struct Sqlite {
  sqlite3* db = nullptr;
  Sqlite() { sqlite3_open(":memory:", &db); }
  ~Sqlite() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(m + " in " + sql);
    }
  }
  static void bind(sqlite3_stmt* st, int i, const Value& v) {
    switch (v.tag()) {
      case Value::Tag::Null: sqlite3_bind_null(st, i); break;
      case Value::Tag::Integer: sqlite3_bind_int64(st, i, v.as_integer()); break;
      case Value::Tag::Real: sqlite3_bind_double(st, i, v.as_real()); break;
      case Value::Tag::Text: sqlite3_bind_text(st, i, v.as_text().data(), int(v.as_text().size()), SQLITE_TRANSIENT); break;
      case Value::Tag::Blob:
        // A null data pointer would bind NULL, not the empty blob.
        if (v.as_blob().empty()) {
          sqlite3_bind_zeroblob(st, i, 0);
        } else {
          sqlite3_bind_blob(st, i, v.as_blob().data(), int(v.as_blob().size()), SQLITE_TRANSIENT);
        }
        break;
    }
  }
  std::vector<std::vector<Value>> query(const std::string& sql, const std::vector<Value>& params) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " in " + sql);
    }
    for (std::size_t i = 0; i < params.size(); ++i) bind(st, int(i + 1), params[i]);
    std::vector<std::vector<Value>> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<Value> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: row.push_back(Value::integer(sqlite3_column_int64(st, c))); break;
          case SQLITE_FLOAT: row.push_back(Value::real(sqlite3_column_double(st, c))); break;
          case SQLITE_TEXT:
            row.push_back(Value::text(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                                  sqlite3_column_bytes(st, c))));
            break;
          case SQLITE_BLOB: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
            row.push_back(Value::blob(oxa::store::codec::Bytes(p, p + sqlite3_column_bytes(st, c))));
            break;
          }
          default: row.push_back(Value()); break;
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }
};

std::string render_sqlite(const std::vector<std::vector<Value>>& rows) {
  oxa::engine::exec::SelectResult r;
  r.rows = rows;
  return render_rows(r);
}

const std::vector<std::string> kCols = {"id", "a", "b", "c", "d"};

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin(int percent) { return pick(100) < percent; }

  Value value_of(const std::string& col) {
    if (coin(12)) return Value();
    if (col == "id") return Value::text("k" + std::to_string(pick(25)));
    if (col == "a") return Value::integer(pick(21) - 5);
    if (col == "b") return Value::real((pick(41) - 20) / 4.0);
    if (col == "c") {
      std::string s;
      for (int i = pick(4); i > 0; --i) s += char('a' + pick(3));
      return Value::text(s);
    }
    oxa::store::codec::Bytes b;
    static const std::uint8_t choices[] = {0, 1, 0x61};
    for (int i = pick(3); i > 0; --i) b.push_back(choices[pick(3)]);
    return Value::blob(b);
  }

  // A literal of the column's class, written inline or as `?`.
  std::string literal(const std::string& col, std::vector<Value>& params) {
    Value v = value_of(col);
    while (v.is_null()) v = value_of(col);
    if (col == "a" && coin(20)) v = Value::real(pick(21) - 5 + (coin(50) ? 0.5 : 0.0));
    if (col == "b" && coin(20)) v = Value::integer(pick(11) - 5);
    // The subset has no negative literals: those go as parameters.
    const bool negative = (v.is_integer() && v.as_integer() < 0) || (v.is_real() && std::signbit(v.as_real()));
    if (col == "d" || negative || coin(40)) {
      params.push_back(v);
      return "?";
    }
    return enginetest::render_value(v);
  }

  std::string atom(std::vector<Value>& params) {
    static const char* ops[] = {"=", "!=", "<", "<=", ">", ">=", "==", "<>"};
    const std::string col = pick(6) == 0 ? "rowid" : kCols[pick(5)];
    switch (pick(7)) {
      case 0: return col + (coin(50) ? " IS NULL" : " IS NOT NULL");
      case 1: {
        if (col == "rowid") return "rowid IN (" + std::to_string(pick(40)) + ", " + std::to_string(pick(40)) + ")";
        std::string s = col + " IN (";
        for (int i = 0, n = 1 + pick(4); i < n; ++i) s += (i ? ", " : "") + literal(col, params);
        return s + ")";
      }
      case 2:
        if (col == "c") {
          static const char* pats[] = {"'a%'", "'%b'", "'_a%'", "'%'", "'c'", "'%A%'"};
          return std::string("c ") + (coin(20) ? "NOT LIKE " : "LIKE ") + pats[pick(6)];
        }
        [[fallthrough]];
      default: {
        const std::string op = ops[pick(8)];
        if (col == "rowid") return "rowid " + op + " " + std::to_string(pick(40));
        return col + " " + op + " " + literal(col, params);
      }
    }
  }

  std::string where(std::vector<Value>& params, int depth = 0) {
    if (depth >= 2 || coin(45)) return atom(params);
    switch (pick(3)) {
      case 0: return "(" + where(params, depth + 1) + " AND " + where(params, depth + 1) + ")";
      case 1: return "(" + where(params, depth + 1) + " OR " + where(params, depth + 1) + ")";
      default: return "NOT (" + where(params, depth + 1) + ")";
    }
  }

 private:
  std::mt19937_64 rng_;
};

struct Query {
  std::string engine_sql;
  std::string sqlite_sql;
  std::vector<Value> params;
};

Query make_query(Gen& g) {
  Query q;
  std::string where;
  if (g.coin(80)) where = " WHERE " + g.where(q.params);
  auto limit_clause = [&](bool offset_ok) {
    std::string s;
    if (!g.coin(45)) return s;
    const int n = g.pick(12);
    if (g.coin(30)) {
      s = " LIMIT ?";
      q.params.push_back(Value::integer(n));
    } else {
      s = " LIMIT " + std::to_string(n);
    }
    if (offset_ok && g.coin(40)) {
      const int o = g.pick(6);
      if (g.coin(30)) {
        s += " OFFSET ?";
        q.params.push_back(Value::integer(o));
      } else {
        s += " OFFSET " + std::to_string(o);
      }
    }
    return s;
  };
  switch (g.pick(6)) {
    case 0:
    case 1: {  // plain columns
      std::string list;
      if (g.coin(25)) {
        list = "*";
      } else {
        for (int i = 0, n = 1 + g.pick(3); i < n; ++i) list += (i ? ", " : "") + (g.coin(15) ? "rowid" : kCols[g.pick(5)]);
      }
      std::string order, tie;
      if (g.coin(65)) {
        const std::string k1 = g.coin(10) ? "rowid" : kCols[g.pick(5)];
        order = " ORDER BY " + k1 + (g.coin(50) ? " DESC" : "");
        if (g.coin(35)) order += ", " + kCols[g.pick(5)] + (g.coin(50) ? " DESC" : "");
        tie = ", rowid";
      }
      const std::string lim = limit_clause(true);
      q.engine_sql = "SELECT " + list + " FROM t" + where + order + lim;
      q.sqlite_sql = "SELECT " + list + " FROM t" + where + (order.empty() ? " ORDER BY rowid" : order + tie) + lim;
      return q;
    }
    case 2: {  // computed items
      const std::string items = g.coin(50) ? "COALESCE(a, b) AS x, c" : "COALESCE(c, id) AS x, rowid AS r";
      std::string order, tie;
      if (g.coin(40)) {
        order = " ORDER BY " + kCols[g.pick(5)] + (g.coin(50) ? " DESC" : "");
        tie = ", rowid";
      }
      const std::string lim = limit_clause(true);
      q.engine_sql = "SELECT " + items + " FROM t" + where + order + lim;
      q.sqlite_sql = "SELECT " + items + " FROM t" + where + (order.empty() ? " ORDER BY rowid" : order + tie) + lim;
      return q;
    }
    case 3: {  // scalar aggregates
      std::string agg;
      switch (g.pick(4)) {
        case 0: agg = "COUNT(*)"; break;
        case 1: agg = "SUM(a)"; break;
        case 2: agg = "MIN(" + kCols[g.pick(5)] + ")"; break;
        default: agg = "MAX(" + kCols[g.pick(5)] + ")"; break;
      }
      const std::string lim = limit_clause(false);
      q.engine_sql = q.sqlite_sql = "SELECT " + agg + " FROM t" + where + lim;
      return q;
    }
    default: {  // grouped counts
      const std::string gcol = std::vector<std::string>{"id", "a", "c", "d", "b"}[g.pick(5)];
      std::string having;
      if (g.coin(35)) {
        static const char* ops[] = {"=", "!=", "<", "<=", ">", ">="};
        having = std::string(" HAVING COUNT(*) ") + ops[g.pick(6)] + " " + std::to_string(1 + g.pick(3));
      }
      std::string order = " ORDER BY " + gcol;
      std::string engine_order;
      if (g.coin(50)) {
        engine_order = g.coin(50) ? " ORDER BY n DESC" : " ORDER BY n";
        order = engine_order + ", " + gcol;
      } else if (g.coin(30)) {
        engine_order = " ORDER BY " + gcol + " DESC";
        order = engine_order;
      }
      const std::string lim = limit_clause(true);
      const std::string head = "SELECT " + gcol + ", COUNT(*) AS n FROM t" + where + " GROUP BY " + gcol + having;
      q.engine_sql = head + engine_order + lim;
      q.sqlite_sql = head + order + lim;
      return q;
    }
  }
}

std::vector<std::uint64_t> seeds() {
  if (const char* s = std::getenv("OXA_SELECT_SEED")) return {std::strtoull(s, nullptr, 10)};
  std::vector<std::uint64_t> out;
  const std::uint64_t base = std::random_device{}();
  for (int i = 0; i < 12; ++i) out.push_back(base + i);
  return out;
}

TEST(SelectSqliteDiff, RandomTablesAndStatementsAgree) {
  for (const std::uint64_t seed : seeds()) {
    std::cout << "[select diff] seed=" << seed << std::endl;
    SCOPED_TRACE("OXA_SELECT_SEED=" + std::to_string(seed));
    Gen g(seed);
    EngineDb db;
    Sqlite lite;
    db.create("CREATE TABLE t (id TEXT, a INTEGER, b REAL, c TEXT, d BLOB)");
    lite.exec("CREATE TABLE t (id TEXT, a INTEGER, b REAL, c TEXT, d BLOB)");
    for (const std::string& c : kCols) {
      if (c == "id" || g.coin(50)) {
        const std::string sql = "CREATE INDEX t_" + c + " ON t (" + c + ")";
        db.create_index(sql);
        lite.exec(sql);
      }
    }
    const int rows = 20 + g.pick(120);
    for (int r = 1; r <= rows; ++r) {
      std::vector<Value> values;
      for (const std::string& c : kCols) values.push_back(g.value_of(c));
      const std::int64_t key = r * 3 - g.pick(3);
      db.insert("t", values, key);
      std::string sql = "INSERT INTO t (rowid, id, a, b, c, d) VALUES (" + std::to_string(key) + ", ?, ?, ?, ?, ?)";
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(lite.db, sql.c_str(), -1, &st, nullptr);
      for (int i = 0; i < 5; ++i) Sqlite::bind(st, i + 1, values[i]);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    auto idx = db.indexes("t", kCols[g.pick(5)]);
    for (int i = 0; i < 250; ++i) {
      const Query q = make_query(g);
      SCOPED_TRACE(q.engine_sql);
      std::string want;
      try {
        want = render_sqlite(lite.query(q.sqlite_sql, q.params));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "sqlite: " << e.what();
        continue;
      }
      try {
        EXPECT_EQ(render_rows(db.select(q.engine_sql, q.params)), want);
        EXPECT_EQ(render_rows(db.select(q.engine_sql, q.params, &idx)), want);
      } catch (const EngineError& e) {
        ADD_FAILURE() << "engine: " << e.text();
      }
    }
  }
}

// IN lists, ranges and filtered counts on indexed columns whose stored
// values mix classes through the columns' affinities: a holds integers,
// fractional reals and texts, b reals and texts, c texts that may read as
// numbers. Kept out: numeric literals against c under IN, and text literals
// against a or b that are not integers, where the engine's strict numeric
// texts differ from SQLite's affinity rules; texts stored in a and b start
// with a letter, above every rendered number on both sides.
class MixedGen {
 public:
  explicit MixedGen(std::uint64_t seed) : rng_(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin(int percent) { return pick(100) < percent; }

  Value stored(char col) {
    if (coin(12)) return Value();
    switch (pick(4)) {
      case 0: return Value::integer(pick(15) - 4);
      case 1: return col == 'c' ? Value::text("0" + std::to_string(pick(9))) : Value::real((pick(30) - 8) / 2.0);
      case 2: return Value::text(std::to_string(pick(15) - 4));  // numeric text: a number in a and b
      default: return Value::text(std::string(1, char('a' + pick(3))) + (coin(50) ? "x" : ""));
    }
  }

  Value literal(char col, bool in_list) {
    if (coin(6)) return Value();
    if (col == 'c') {
      if (!in_list && coin(30)) return Value::integer(pick(15) - 4);
      switch (pick(3)) {
        case 0: return Value::text(std::to_string(pick(15) - 4));
        case 1: return Value::text("0" + std::to_string(pick(9)));
        default: return Value::text(std::string(1, char('a' + pick(3))));
      }
    }
    switch (pick(4)) {
      case 0: return Value::real((pick(30) - 8) / 2.0);
      case 1: return Value::text(std::to_string(pick(15) - 4));
      case 2: return Value::text(std::string(1, char('a' + pick(3))));
      default: return Value::integer(pick(15) - 4);
    }
  }

  std::string term(std::vector<Value>& params, bool range_only = false) {
    static const char* ops[] = {"<", "<=", ">", ">="};
    const char col = "abc"[pick(3)];
    const std::string name(1, col);
    if (!range_only && coin(40)) {
      std::string s = name + " IN (";
      for (int i = 0, n = 1 + pick(4); i < n; ++i) {
        params.push_back(literal(col, true));
        s += i ? ", ?" : "?";
      }
      return s + ")";
    }
    params.push_back(literal(col, false));
    const std::string op = ops[pick(4)];
    return coin(20) ? "? " + std::string(op[0] == '<' ? ">" : "<") + op.substr(1) + " " + name
                    : name + " " + op + " ?";
  }

  // One term, or a range with both bounds, or terms joined by AND.
  std::string where(std::vector<Value>& params) {
    switch (pick(4)) {
      case 0: return term(params);
      case 1: {
        static const char* cols[] = {"a", "b", "c"};
        const std::string c = cols[pick(3)];
        params.push_back(literal(c[0], false));
        params.push_back(literal(c[0], false));
        return c + (coin(50) ? " >= ?" : " > ?") + " AND " + c + (coin(50) ? " < ?" : " <= ?");
      }
      case 2: {
        // One statement per term: the parameters must follow the text.
        std::string s = term(params);
        return s + " AND " + term(params, true);
      }
      default: {
        std::string s = term(params, true);
        s += " AND " + term(params);
        return s + " AND id IS NOT NULL";
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(SelectSqliteDiff, IndexedInRangeAndCountOverMixedClassesAgree) {
  for (const std::uint64_t seed : seeds()) {
    std::cout << "[select diff mixed] seed=" << seed << std::endl;
    SCOPED_TRACE("OXA_SELECT_SEED=" + std::to_string(seed));
    MixedGen g(seed);
    EngineDb db;
    Sqlite lite;
    const std::string schema = "CREATE TABLE t (id TEXT, a INTEGER, b REAL, c TEXT)";
    db.create(schema);
    lite.exec(schema);
    for (const char* col : {"a", "b", "c"}) {
      const std::string sql = std::string("CREATE INDEX t_") + col + " ON t (" + col + ")";
      db.create_index(sql);
      lite.exec(sql);
    }
    const int rows = 30 + g.pick(150);
    for (int r = 1; r <= rows; ++r) {
      const std::vector<Value> values = {g.coin(15) ? Value() : Value::text("k" + std::to_string(g.pick(9))),
                                         g.stored('a'), g.stored('b'), g.stored('c')};
      db.insert("t", values, r);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(lite.db, ("INSERT INTO t (rowid, id, a, b, c) VALUES (" + std::to_string(r) + ", ?, ?, ?, ?)").c_str(),
                         -1, &st, nullptr);
      for (int i = 0; i < 4; ++i) Sqlite::bind(st, i + 1, values[i]);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    auto kept = db.indexes("t");
    for (int i = 0; i < 120; ++i) {
      std::vector<Value> params;
      const std::string where = " WHERE " + g.where(params);
      std::string engine_sql, sqlite_sql;
      switch (g.pick(3)) {
        case 0:
          engine_sql = sqlite_sql = "SELECT COUNT(*) FROM t" + where;
          break;
        case 1: {
          const std::string order = std::string(" ORDER BY ") + "abc"[g.pick(3)] + (g.coin(50) ? " DESC" : "");
          const std::string lim = g.coin(50) ? " LIMIT " + std::to_string(1 + g.pick(8)) : "";
          engine_sql = "SELECT rowid, id, a, b, c FROM t" + where + order + lim;
          sqlite_sql = "SELECT rowid, id, a, b, c FROM t" + where + order + ", rowid" + lim;
          break;
        }
        default:
          engine_sql = "SELECT rowid, a, b, c FROM t" + where;
          sqlite_sql = engine_sql + " ORDER BY rowid";
          break;
      }
      std::string trace = engine_sql;
      for (const Value& v : params) trace += " | " + enginetest::render_value(v);
      SCOPED_TRACE(trace);
      std::string want;
      try {
        want = render_sqlite(lite.query(sqlite_sql, params));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "sqlite: " << e.what();
        continue;
      }
      try {
        EXPECT_EQ(render_rows(db.select(engine_sql, params)), want) << "scan";
        auto fresh = db.indexes("t");
        EXPECT_EQ(render_rows(db.select(engine_sql, params, &fresh)), want) << "fresh indexes";
        EXPECT_EQ(render_rows(db.select(engine_sql, params, &kept)), want) << "kept indexes";
      } catch (const EngineError& e) {
        ADD_FAILURE() << "engine: " << e.text();
      }
    }
  }
}

}  // namespace
