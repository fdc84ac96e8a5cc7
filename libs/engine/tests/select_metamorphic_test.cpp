// The same rows with every index and without any: statements of the shapes
// the index paths serve, over wild values (integers, integral and fractional
// reals, signed zeros, infinities, NaN, odd numeric texts, dates, blobs,
// NULL), must give the same rows in the same order. Seeds are printed;
// OXA_SELECT_SEED=n reruns one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "oxa/engine/error.hpp"
#include "select_render.hpp"

namespace {

using enginetest::EngineDb;
using enginetest::render_rows;
using oxa::store::codec::Value;

// One list feeds both the stored cells and the statement parameters, so equal values of different
// classes meet often: 7 occurs as an integer, a real, a blob and several texts. 9007199254740993
// is 2^53 + 1, which a double cannot hold; beside the real 9007199254740992.0 it shows up any
// comparison that rounds the integer to a double first. The last blob passes its length because
// its first byte is zero, where a plain C string would end.
std::vector<Value> wild_values() {
  const double inf = std::numeric_limits<double>::infinity();
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  return {Value(),
          Value::integer(0),
          Value::integer(1),
          Value::integer(7),
          Value::integer(-3),
          Value::integer(big),
          Value::integer(9007199254740993),
          Value::real(0.0),
          Value::real(-0.0),
          Value::real(1.0),
          Value::real(7.0),
          Value::real(2.5),
          Value::real(-3.0),
          Value::real(inf),
          Value::real(-inf),
          Value::real(std::numeric_limits<double>::quiet_NaN()),
          Value::real(9007199254740992.0),
          Value::text("1"),
          Value::text("7"),
          Value::text("007"),
          Value::text("+7"),
          Value::text("7.0"),
          Value::text("1e0"),
          Value::text("-0.0"),
          Value::text("0.0"),
          Value::text("inf"),
          Value::text("nan"),
          Value::text("9007199254740993"),
          Value::text(" 7"),
          Value::text("abc"),
          Value::text(""),
          Value::text("2024-01-02"),
          Value::text("2024-01-01 23:59:59"),
          Value::blob("7"),
          Value::blob(""),
          Value::blob(std::string("\x00\x01", 2))};
}

// A set variable gives a one-seed run; otherwise six consecutive seeds follow one random base.
// strtoull returns 0 for text that is no number, so such a setting runs seed 0.
std::vector<std::uint64_t> seeds() {
  if (const char* s = std::getenv("OXA_SELECT_SEED")) return {std::strtoull(s, nullptr, 10)};
  const std::uint64_t base = std::random_device{}();
  return {base, base + 1, base + 2, base + 3, base + 4, base + 5};
}

// The select without indexes is the reference: its rendered rows become want, and each run with
// indexes must render to the same string. As strings are compared, a changed row order or a 1 in
// place of 1.0 counts as a difference.
TEST(SelectMetamorphic, IndexedAndPlainTablesAgree) {
  const std::vector<Value> wild = wild_values();
  for (const std::uint64_t seed : seeds()) {
    std::cout << "[select metamorphic] seed=" << seed << std::endl;
    SCOPED_TRACE("OXA_SELECT_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Both bounds are inclusive, so n must be at least 1: n - 1 would wrap for 0. Each call
    // advances rng, so adding, dropping or moving a draw changes what a printed seed reproduces.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    EngineDb db;
    // No affinity on x and y: every class is stored as given. id is TEXT.
    db.create("CREATE TABLE t (id TEXT, x BLOB, y BLOB)");
    db.create_index("CREATE INDEX t_x ON t (x)");
    db.create_index("CREATE INDEX t_y ON t (y)");
    db.create_index("CREATE INDEX t_id ON t (id)");
    // 30 to 119 rows over a short list of values, so duplicates and ties are common.
    const int rows = 30 + static_cast<int>(pick(90));
    for (int r = 0; r < rows; ++r) {
      // About one id in five is NULL; the others run from k0 to k11.
      Value id = pick(5) == 0 ? Value() : Value::text("k" + std::to_string(pick(12)));
      db.insert("t", {std::move(id), wild[pick(wild.size())], wild[pick(wild.size())]});
    }
    // Placeholders are found by looking for the question mark, so a shape must not hold one inside
    // a literal. A new shape needs nothing else unless a parameter must be of a particular kind.
    const std::vector<std::string> shapes = {
        "SELECT rowid, x FROM t WHERE x = ?",
        "SELECT rowid, x FROM t WHERE x == ?",
        "SELECT rowid FROM t WHERE x IN (?, ?)",
        "SELECT rowid FROM t WHERE x = ? OR y = ?",
        "SELECT rowid FROM t WHERE x = ? AND y > ?",
        "SELECT rowid, x FROM t WHERE x > ? ORDER BY x LIMIT ?",
        "SELECT rowid, x FROM t WHERE x >= ? ORDER BY x DESC LIMIT ?",
        "SELECT rowid, x FROM t ORDER BY x DESC LIMIT ?",
        "SELECT rowid, x FROM t ORDER BY x LIMIT ? OFFSET ?",
        "SELECT rowid, x FROM t WHERE x > ? AND x >= ? ORDER BY x DESC LIMIT ?",
        "SELECT rowid, x FROM t ORDER BY DATETIME(x) DESC LIMIT ?",
        "SELECT MIN(x) FROM t WHERE x > ?",
        "SELECT MAX(x) FROM t WHERE x >= ?",
        "SELECT MIN(x) FROM t",
        "SELECT MAX(x) FROM t WHERE y = ?",
        "SELECT COUNT(*) FROM t WHERE x = ?",
        "SELECT rowid FROM t WHERE id = ?",
        "SELECT rowid FROM t WHERE id IN (?, ?)",
        "SELECT COALESCE(y, x) AS v FROM t WHERE x = ?",
        "SELECT x, COUNT(*) AS n FROM t GROUP BY x",
        // IN over any classes, ranges on one or two indexed columns, and
        // filtered counts.
        "SELECT rowid, x FROM t WHERE x IN (?, ?, ?)",
        "SELECT rowid FROM t WHERE x IN (?, ?, ?, ?) AND y IS NOT NULL",
        "SELECT rowid, x FROM t WHERE x > ?",
        "SELECT rowid, x FROM t WHERE x <= ?",
        "SELECT rowid, x FROM t WHERE x >= ? AND x < ?",
        "SELECT rowid, x FROM t WHERE ? < x AND x <= ? ORDER BY x DESC",
        "SELECT rowid, y FROM t WHERE x > ? AND y < ? ORDER BY y LIMIT ?",
        "SELECT rowid FROM t WHERE x >= ? AND x <= ? AND x > ?",
        "SELECT COALESCE(y, x) AS v FROM t WHERE x < ? LIMIT ?",
        "SELECT COUNT(*) FROM t WHERE x IN (?, ?, ?)",
        "SELECT COUNT(*) FROM t WHERE x >= ? AND x < ?",
        "SELECT COUNT(*) FROM t WHERE y > ? AND id IS NOT NULL",
        "SELECT MIN(y) FROM t WHERE x < ?",
        "SELECT MAX(x) FROM t WHERE y IN (?, ?)",
    };
    // Made once per seed and handed to all 400 statements, so whatever an earlier statement left
    // in it is in play for the later ones.
    auto kept = db.indexes("t");
    for (int i = 0; i < 400; ++i) {
      const std::string& sql = shapes[pick(shapes.size())];
      std::vector<Value> params;
      for (char ch : sql)
        if (ch == '?') params.push_back(wild[pick(wild.size())]);
      // LIMIT and OFFSET take small integers; ids take texts.
      std::size_t n = 0;
      // n counts placeholders in step with p, which keeps params[n] the value of the placeholder
      // at p.
      for (std::size_t p = sql.find('?'); p != std::string::npos; p = sql.find('?', p + 1), ++n) {
        const std::string before = sql.substr(0, p);
        if (before.ends_with("LIMIT ") || before.ends_with("OFFSET ")) params[n] = Value::integer(pick(6));
        // The second item of an IN list follows a comma, hence the search through the whole prefix
        // rather than its end. Ids go up to k13 while rows stop at k11, so some lookups find
        // nothing.
        if (before.ends_with("id = ") || before.find("id IN") != std::string::npos) {
          params[n] = Value::text("k" + std::to_string(pick(14)));
        }
      }
      std::string trace = sql;
      for (const Value& v : params) trace += " | " + enginetest::render_value(v);
      SCOPED_TRACE(trace);
      std::string want;
      try {
        want = render_rows(db.select(sql, params));
      } catch (const oxa::engine::error::EngineError& e) {
        // Without a reference there is nothing to compare, so the statement is recorded as a
        // failure and the loop moves on.
        ADD_FAILURE() << e.text();
        continue;
      }
      // A fresh set of indexes each time, and one kept across statements.
      for (const char* ordered : {"x", "y"}) {
        // Created inside the loop so that no state carries over from another statement. Taking x
        // and y in turn covers statements that filter or sort on the ordered column and those that
        // use the other one.
        auto idx = db.indexes("t", std::string(ordered));
        EXPECT_EQ(render_rows(db.select(sql, params, &idx)), want) << "ordered on " << ordered;
      }
      EXPECT_EQ(render_rows(db.select(sql, params, &kept)), want) << "kept indexes";
    }
  }
}

}  // namespace
