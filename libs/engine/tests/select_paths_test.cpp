// SELECT through every access path: tables of statements with their rows,
// each run with the table's indexes and without, and the two must agree;
// name resolution, SUM, grouping identity, NaN, the cost of the fast paths
// and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "exec/select.hpp"
#include "oxa/engine/error.hpp"
#include "select_render.hpp"

namespace {

using enginetest::EngineDb;
using enginetest::render_names;
using enginetest::render_rows;
using oxa::engine::error::EngineError;
using oxa::store::codec::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows get keys 1 to 4 in this order. The data is small but chosen: id 'a' occurs twice with
// another row between, a, b and c each hold one NULL in different rows, and c holds the text '7'
// to meet the number 7. Column b has no CREATE INDEX. Most expected strings below depend on these
// rows and their order.
void fill_t(EngineDb& db) {
  db.create("CREATE TABLE t (id TEXT, a INTEGER, b REAL, c TEXT)");
  db.create_index("CREATE INDEX t_id ON t (id)");
  db.create_index("CREATE INDEX t_a ON t (a)");
  db.create_index("CREATE INDEX t_c ON t (c)");
  db.insert("t", {Value::text("a"), Value::integer(1), Value::real(2.5), Value::text("x")});
  db.insert("t", {Value::text("b"), Value::integer(2), Value(), Value::text("y")});
  db.insert("t", {Value::text("a"), Value(), Value::real(1.0), Value::text("7")});
  db.insert("t", {Value::text("c"), Value::integer(3), Value::real(-1.5), Value()});
}

// One statement with its expected answer. Rows are written as rendered: columns joined by commas,
// rows by semicolons, texts in quotes, so an empty string means no rows while NULL means one row
// holding a NULL.
struct Case {
  const char* sql;
  std::vector<Value> params;
  const char* rows;
  // Left null, the names are not compared with a literal, but the indexed run must still give the
  // same names as the plain one.
  const char* names = nullptr;
};

// Each statement is checked against a literal, once without indexes and once for each choice of
// ordered column. A mistake shared by the scan and the index paths is therefore caught too, which
// comparing the two alone would miss.
TEST(SelectPaths, EveryPathGivesTheScansRows) {
  // Many cases fix a rule that an index path could break. IN ('a', 'a', 'b') gives 1;2;NULL: rows
  // 1, 2 and 3 in key order, each once despite the repeated item. For a = '002' the text is
  // compared as the number 2. A limit of -1 means no limit and an offset of -5 means none. LIMIT 0
  // gives no rows but still the column names, also for aggregates. ORDER BY a puts NULL first, and
  // DESC puts it last.
  const std::vector<Case> cases = {
      {"SELECT * FROM t", {}, "'a',1,2.5,'x';'b',2,NULL,'y';'a',NULL,1.0,'7';'c',3,-1.5,NULL", "id,a,b,c"},
      {"SELECT id, a FROM t WHERE id = 'a'", {}, "'a',1;'a',NULL"},
      {"SELECT id, a FROM t WHERE id = 'a' LIMIT 10", {}, "'a',1;'a',NULL"},
      {"SELECT a FROM t WHERE id = 'a' LIMIT 1 OFFSET 1", {}, "NULL"},
      {"SELECT a FROM t WHERE id = ?", {Value::text("b")}, "2"},
      {"SELECT a FROM t WHERE id IN ('a', 'a', 'b')", {}, "1;2;NULL"},
      {"SELECT a FROM t WHERE id IN ('zz')", {}, ""},
      {"SELECT a FROM t WHERE c = 7", {}, "NULL"},
      {"SELECT a FROM t WHERE c = ?", {Value::integer(7)}, "NULL"},
      {"SELECT a FROM t WHERE c IN ('7', 'y')", {}, "2;NULL"},
      {"SELECT a FROM t WHERE a = 1.0", {}, "1"},
      {"SELECT a FROM t WHERE a = '2'", {}, "2"},
      {"SELECT a FROM t WHERE a = '002'", {}, "2"},
      {"SELECT a FROM t WHERE a IN ('1', 3)", {}, "1;3"},
      {"SELECT a FROM t WHERE a IN (1.0, NULL)", {}, "1"},
      {"SELECT a FROM t WHERE a = 1 OR c = 'y'", {}, "1;2"},
      {"SELECT a FROM t WHERE a = 3 AND b < 0", {}, "3"},
      {"SELECT a FROM t WHERE a = NULL", {}, ""},
      {"SELECT b FROM t WHERE b = 1", {}, "1.0"},
      {"SELECT a FROM t ORDER BY a DESC LIMIT 2", {}, "3;2"},
      {"SELECT a FROM t ORDER BY a LIMIT 2", {}, "NULL;1"},
      {"SELECT a FROM t ORDER BY a DESC LIMIT 2 OFFSET 1", {}, "2;1"},
      {"SELECT a FROM t WHERE a > '1' ORDER BY a DESC LIMIT 5", {}, "3;2"},
      {"SELECT a FROM t WHERE a >= 2 ORDER BY a LIMIT 1", {}, "2"},
      {"SELECT a FROM t WHERE a > 1.5 ORDER BY a DESC LIMIT 1", {}, "3"},
      {"SELECT MIN(a) FROM t", {}, "1", "MIN(a)"},
      {"SELECT MAX(a) FROM t WHERE a < 3", {}, "2"},
      {"SELECT MIN(a) FROM t WHERE a > 1", {}, "2"},
      {"SELECT MIN(a) FROM t WHERE a > 10", {}, "NULL"},
      {"SELECT MAX(a) FROM t LIMIT 0", {}, "", "MAX(a)"},
      {"SELECT COUNT(*) FROM t", {}, "4", "COUNT(*)"},
      {"SELECT COUNT(*) FROM t LIMIT 0", {}, "", "COUNT(*)"},
      {"SELECT COUNT(*) AS n FROM t WHERE a > 1", {}, "2", "n"},
      {"SELECT COUNT(*) AS n FROM t WHERE a > 1 LIMIT 0", {}, "", "n"},
      {"SELECT COUNT(*) FROM t LIMIT 1 OFFSET 1", {}, "4"},
      {"SELECT COUNT(*) FROM t WHERE a > 1 ORDER BY a LIMIT 0", {}, ""},
      {"SELECT SUM(a) FROM t", {}, "6", "SUM(a)"},
      {"SELECT SUM(a) FROM t WHERE a = 3", {}, "3"},
      {"SELECT rowid, id FROM t WHERE rowid = 2", {}, "2,'b'", "rowid,id"},
      {"SELECT _rowkey FROM t WHERE _rowkey > 3", {}, "4"},
      {"SELECT COUNT(*) FROM t WHERE rowid > 1", {}, "3"},
      {"SELECT MIN(a) FROM t WHERE rowid > 1", {}, "2"},
      {"SELECT a FROM t WHERE rowid = 3 OR a = 1", {}, "1;NULL"},
      {"SELECT A FROM t WHERE ID = 'c'", {}, "3", "A"},
      {"SELECT a FROM t WHERE t.id = 'b' OR T.A = 3", {}, "2;3"},
      {"SELECT c, COUNT(*) AS n FROM t GROUP BY c ORDER BY n DESC", {}, "NULL,1;'7',1;'x',1;'y',1", "c,n"},
      {"SELECT id, COUNT(*) AS n FROM t GROUP BY id HAVING COUNT(*) > 1", {}, "'a',2"},
      {"SELECT id, COUNT(*) AS n FROM t GROUP BY id ORDER BY n DESC LIMIT 1 OFFSET 1", {}, "'b',1"},
      {"SELECT id, COUNT(*) AS n FROM t GROUP BY id ORDER BY ID DESC", {}, "'c',1;'b',1;'a',2"},
      {"SELECT id, COUNT(*) FROM t GROUP BY id LIMIT 0", {}, "", "id,COUNT(*)"},
      {"SELECT COALESCE(a, b) AS x FROM t WHERE a IS NULL OR a > 2", {}, "1.0;3", "x"},
      {"SELECT COALESCE(a, b) AS x FROM t WHERE a = 2 OR a = 3", {}, "2;3"},
      {"SELECT COALESCE(a, 0) AS x FROM t ORDER BY b DESC LIMIT 2", {}, "1;0"},
      {"SELECT COALESCE(rowid, 0) AS r FROM t WHERE c = 'y'", {}, "2"},
      {"SELECT a FROM t LIMIT ? OFFSET ?", {Value::integer(2), Value::integer(1)}, "2;NULL"},
      {"SELECT a FROM t LIMIT ? OFFSET ?", {Value::integer(-1), Value::integer(-5)}, "1;2;NULL;3"},
      {"SELECT a FROM t LIMIT 0", {}, "", "a"},
      {"SELECT a FROM t ORDER BY b DESC, a", {}, "1;NULL;3;2"},
      {"SELECT a FROM t WHERE c = 'y' LIMIT 0", {}, "", "a"},
      {"SELECT id, a FROM t WHERE c IN ('x', '7', 'y') LIMIT 1 OFFSET 1", {}, "'b',2"},
      {"SELECT id, a FROM t WHERE c IN ('x', '7', 'y') LIMIT 2 OFFSET 5", {}, ""},
      {"SELECT * FROM t WHERE a > 1", {}, "'b',2,NULL,'y';'c',3,-1.5,NULL"},
      {"SELECT rowid, c, rowid FROM t WHERE a >= 2 AND c IS NULL", {}, "4,NULL,4", "rowid,c,rowid"},
      {"SELECT _rowkey, id FROM t WHERE id IN ('c', 'b')", {}, "2,'b';4,'c'"},
      {"SELECT b, b FROM t WHERE a = 1 OR a = 3", {}, "2.5,2.5;-1.5,-1.5", "b,b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // A new database for each case keeps cached counts and built indexes of one statement from
    // helping or spoiling the next.
    EngineDb db;
    fill_t(db);
    const auto plain = db.select(c.sql, c.params);
    EXPECT_EQ(render_rows(plain), c.rows);
    if (c.names) {
      EXPECT_EQ(render_names(plain), c.names);
    }
    // Column b is tried although no index was created on it, so the ordered column need not be one
    // named by a CREATE INDEX.
    for (const char* ordered : {"a", "b", "c", "id"}) {
      SCOPED_TRACE(ordered);
      auto idx = db.indexes("t", std::string(ordered));
      const auto indexed = db.select(c.sql, c.params, &idx);
      EXPECT_EQ(render_rows(indexed), c.rows);
      EXPECT_EQ(render_names(indexed), render_names(plain));
    }
  }
}

// Names must be resolved before any row is read or any index built. Otherwise a misspelt column
// would cost a whole scan, and on an empty table or an empty match it could go unnoticed.
TEST(SelectPaths, UnknownColumnsFailBeforeReading) {
  const std::vector<const char*> sqls = {
      "SELECT nope FROM t",
      "SELECT a FROM t WHERE nope = 1",
      "SELECT a FROM t ORDER BY nope",
      "SELECT COALESCE(nope, a) AS x FROM t",
      "SELECT nope, COUNT(*) FROM t GROUP BY a",
      "SELECT a, COUNT(*) FROM t GROUP BY nope",
      "SELECT a, COUNT(*) AS n FROM t GROUP BY a ORDER BY nope",
      "SELECT SUM(nope) FROM t",
      "SELECT MIN(nope) FROM t",
      "SELECT COUNT(*) FROM t WHERE nope > 1",
      "SELECT nope FROM sqlite_master",
      "SELECT name FROM sqlite_master WHERE nope = 'x'",
  };
  for (const char* sql : sqls) {
    SCOPED_TRACE(sql);
    EngineDb db;
    fill_t(db);
    auto idx = db.indexes("t", std::string("a"));
    // Filling the table has its own cost; the counters start from zero here so that only the
    // failing statement is measured.
    db.io().reset_counts();
    try {
      db.select(sql, {}, &idx);
      ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::Operational);
      EXPECT_EQ(e.text(), "no such column: nope");
    }
    EXPECT_EQ(db.io().cells_visited, 0u);
    // The column index is built when a statement first needs it. Finding it still unbuilt shows
    // that the name check came first.
    EXPECT_FALSE(idx.col.built());
  }
}

// Covers the statements that do not read an ordinary table: the schema listing, the size query on
// dbstat, and a table name that cannot be resolved.
TEST(SelectPaths, SchemaAndDbstat) {
  EngineDb db;
  fill_t(db);
  auto r = db.select("SELECT name FROM sqlite_master WHERE type = ?", {Value::text("table")});
  EXPECT_EQ(render_rows(r), "'t'");
  // One placeholder and two values: the surplus parameter is an error, not ignored.
  EXPECT_THROW(db.select("SELECT name FROM sqlite_master WHERE type = ?", {Value::text("table"), Value::integer(1)}),
               EngineError);
  EXPECT_EQ(render_rows(db.select("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")), "1");
  EXPECT_EQ(render_rows(db.select("SELECT name AS n FROM sqlite_master WHERE type = 'table'")), "'t'");

  const std::int64_t pages = db.store().db_size();
  for (const char* sql : {"SELECT * FROM dbstat", "SELECT SUM(pgsize) FROM dbstat"}) {
    // These statements hold no placeholder, yet the extra value is accepted here, unlike in the
    // sqlite_master select above. Both spellings give one row under the name pgsize, holding the
    // page count times 4096: 3 pages would give 12288.
    auto d = db.select(sql, {Value::integer(1)});
    EXPECT_EQ(render_names(d), "pgsize");
    EXPECT_EQ(render_rows(d), std::to_string(pages * 4096));
  }
  // A page count that cannot be read fails the statement instead of
  // answering 0.
  db.io().fail_reads_after = 0;
  EXPECT_THROW(db.select("SELECT * FROM dbstat"), EngineError);
  // Lifted at once, since the checks that follow use the same store.
  db.io().fail_reads_after.reset();

  // A table the connection has no root for.
  oxa::engine::plan::SelectPlan plan;
  // The plan is filled in by hand and run directly, with an empty roots map, so that the lookup of
  // the table is what fails. The quote inside the name checks the message: it must come out
  // escaped with a backslash, between the quotes that surround the name.
  plan.table = "gone\"x";
  oxa::engine::meta::TableRoots roots;
  try {
    oxa::engine::meta::MetaTable meta;
    oxa::engine::exec::execute_select(plan, {db.store(), meta, db.catalog(), roots, {}});
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.text(), "execute: unknown table \"gone\\\"x\"");
  }
}

// With a vec_label column present, rowid reads the label and _rowkey still reads the tree key. The
// labels 30, 10, 20 sit at keys 1, 2, 3, so the two cannot be confused: rowid < 25 keeps labels 10
// and 20, and the rows come back as keys 2 and 3, in key order rather than label order.
TEST(SelectPaths, RowidIsTheLabelWhenTheTableHasOne) {
  EngineDb db;
  db.create("CREATE TABLE v (vec_label INTEGER, name TEXT)");
  db.insert("v", {Value::integer(30), Value::text("p")});
  db.insert("v", {Value::integer(10), Value::text("q")});
  db.insert("v", {Value::integer(20), Value::text("r")});
  EXPECT_EQ(render_rows(db.select("SELECT rowid, name FROM v ORDER BY rowid DESC")), "30,'p';20,'r';10,'q'");
  EXPECT_EQ(render_rows(db.select("SELECT name FROM v WHERE rowid = 10")), "'q'");
  EXPECT_EQ(render_rows(db.select("SELECT COUNT(*) FROM v WHERE rowid > 15")), "2");
  EXPECT_EQ(render_rows(db.select("SELECT _rowkey, name FROM v WHERE rowid < 25")), "2,'q';3,'r'");
  EXPECT_EQ(render_rows(db.select("SELECT COALESCE(rowid, 0) AS r FROM v WHERE name = 'r'")), "20");
}

// An id is not unique here, so a lookup may not stop at the first hit, even under a LIMIT. Where
// the id index cannot give the full answer, the statement has to fall back on reading the table.
TEST(SelectPaths, IdPathsReturnEveryRowAndScanWhenTheIndexCannotAnswer) {
  EngineDb db;
  db.create("CREATE TABLE t (id TEXT, n INTEGER)");
  db.insert("t", {Value::text("a"), Value::integer(1)});
  db.insert("t", {Value::text("a"), Value::integer(2)});
  db.insert("t", {Value::integer(5), Value::integer(3)});  // TEXT affinity: stored as '5'
  auto idx = db.indexes("t");
  EXPECT_EQ(render_rows(db.select("SELECT n FROM t WHERE id = 'a' LIMIT 10", {}, &idx)), "1;2");
  EXPECT_EQ(render_rows(db.select("SELECT n FROM t WHERE id = '5'", {}, &idx)), "3");

  // An INTEGER id: '5' equals the stored Integer 5, which the id index does
  // not hold.
  EngineDb ints;
  ints.create("CREATE TABLE t (id INTEGER, n INTEGER)");
  ints.insert("t", {Value::integer(5), Value::integer(1)});
  ints.insert("t", {Value::text("x"), Value::integer(2)});
  ints.insert("t", {Value::real(5.0), Value::integer(3)});
  auto idx2 = ints.indexes("t");
  EXPECT_EQ(render_rows(ints.select("SELECT n FROM t WHERE id = '5' LIMIT 5", {}, &idx2)), "1;3");
  // The item 'x' is a text and '5' must match stored numbers. Answering from the id index alone
  // would return row 2 and lose rows 1 and 3, so one such item decides how the whole list is
  // looked up.
  EXPECT_EQ(render_rows(ints.select("SELECT n FROM t WHERE id IN ('5', 'x')", {}, &idx2)), "1;2;3");

  // A row the index names but the tree no longer holds: the id is looked up
  // by a scan.
  EngineDb stale;
  stale.create("CREATE TABLE t (id TEXT, n INTEGER)");
  stale.insert("t", {Value::text("a"), Value::integer(1)});
  stale.insert("t", {Value::text("a"), Value::integer(2)});
  auto idx3 = stale.indexes("t");
  // The index answers once while it still agrees with the tree. The erase and the insert below go
  // around idx3, which is what makes it stale.
  EXPECT_EQ(render_rows(stale.select("SELECT n FROM t WHERE id = 'a'", {}, &idx3)), "1;2");
  stale.tree("t").erase(1);
  // The third argument is the key, so the new 'a' sits at key 7, unknown to the index. Row 1 is
  // missing when the index asks for it, and the scan that follows finds both row 2 and the new
  // row, giving 2;9.
  stale.insert("t", {Value::text("a"), Value::integer(9)}, 7);
  EXPECT_EQ(render_rows(stale.select("SELECT n FROM t WHERE id = 'a'", {}, &idx3)), "2;9");
}

// Equality crosses storage classes: the integer 1 equals the real 1.0, and 0.0 equals -0.0. An
// index that probes for only one stored form would lose rows, so each query must return with the
// index what the scan returns. No literal rows are given; the scan is the reference.
TEST(SelectPaths, ProbesCoverEveryEqualValueOfAnotherClass) {
  EngineDb db;
  db.create("CREATE TABLE w (x BLOB)");  // no affinity: values stay as given
  db.create_index("CREATE INDEX w_x ON w (x)");
  // Groups of values that look alike but differ in class or spelling, among them 1, 1.0, '1',
  // '1.0', '01' and the blob of the same character. Their position in the list is their rowid,
  // which is what a failure prints.
  const std::vector<Value> values = {Value::integer(1), Value::real(1.0),  Value::text("1"),   Value::text("1.0"),
                                     Value::text("01"), Value::real(0.0),  Value::real(-0.0), Value::integer(0),
                                     Value::text("0.0"), Value::text("-0.0"), Value::blob("1"), Value::real(kNaN),
                                     Value::text("7"),   Value::integer(7)};
  for (const Value& v : values) db.insert("w", {v});
  const std::vector<std::pair<std::string, std::vector<Value>>> queries = {
      {"SELECT rowid FROM w WHERE x = ?", {Value::integer(1)}},
      {"SELECT rowid FROM w WHERE x = ?", {Value::real(1.0)}},
      {"SELECT rowid FROM w WHERE x = ?", {Value::text("1")}},
      {"SELECT rowid FROM w WHERE x = ?", {Value::text("01")}},
      {"SELECT rowid FROM w WHERE x = ?", {Value::real(0.0)}},
      {"SELECT rowid FROM w WHERE x = ?", {Value::real(-0.0)}},
      {"SELECT rowid FROM w WHERE x = ?", {Value::integer(0)}},
      {"SELECT rowid FROM w WHERE x = ?", {Value::text("-0.0")}},
      {"SELECT rowid FROM w WHERE x = ?", {Value::real(kNaN)}},
      {"SELECT rowid FROM w WHERE x = ?", {Value::text("nan")}},
      {"SELECT rowid FROM w WHERE x = 7", {}},
      {"SELECT rowid FROM w WHERE x IN ('007', 1.0)", {}},
      {"SELECT rowid FROM w WHERE x IN (?, ?)", {Value::text("7"), Value::blob("1")}},
      {"SELECT rowid FROM w WHERE x IN (?)", {Value::integer(0)}},
      {"SELECT COALESCE(x, 0) AS y FROM w WHERE x = ? OR x = ?", {Value::integer(1), Value::text("0.0")}},
  };
  for (const auto& [sql, params] : queries) {
    SCOPED_TRACE(sql + " " + (params.empty() ? "" : enginetest::render_value(params[0])));
    // Made anew for each query, so each one also covers building the index from the table.
    auto idx = db.indexes("w", std::string("x"));
    EXPECT_EQ(render_rows(db.select(sql, params, &idx)), render_rows(db.select(sql, params)));
  }
}

// The total order used here is NULL, NaN, minus infinity, then the other numbers. NaN compares
// false with everything under the plain C++ operators, so a sort or an index built on those would
// have no consistent order. MIN passes over NULL but not over NaN, hence nan as the minimum.
TEST(SelectPaths, NaNSortsBelowEveryNumberOnEveryPath) {
  EngineDb db;
  db.create("CREATE TABLE n (x REAL)");
  for (double d : {1.0, kNaN, -kInf, 2.0, kNaN}) db.insert("n", {Value::real(d)});
  db.insert("n", {Value()});
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    auto idx = db.indexes("n", std::string("x"));
    // The index object exists in both rounds, but only the second hands it to the statements; a
    // null pointer selects the path without indexes.
    auto* p = indexed ? &idx : nullptr;
    EXPECT_EQ(render_rows(db.select("SELECT x FROM n ORDER BY x", {}, p)), "NULL;nan;nan;-inf;1.0;2.0");
    EXPECT_EQ(render_rows(db.select("SELECT x FROM n ORDER BY x LIMIT 2", {}, p)), "NULL;nan");
    EXPECT_EQ(render_rows(db.select("SELECT x FROM n ORDER BY x DESC LIMIT 3", {}, p)), "2.0;1.0;-inf");
    EXPECT_EQ(render_rows(db.select("SELECT MIN(x) FROM n", {}, p)), "nan");
    EXPECT_EQ(render_rows(db.select("SELECT MAX(x) FROM n", {}, p)), "2.0");
    // The two NaN rows form one group, though NaN is not equal to itself in C++.
    EXPECT_EQ(render_rows(db.select("SELECT x, COUNT(*) FROM n GROUP BY x", {}, p)),
              "NULL,1;nan,2;-inf,1;1.0,1;2.0,1");
  }
}

// Grouping is stricter than the equality of WHERE: integer 1 and real 1.0 are separate groups, as
// are 0.0 and -0.0. NaN is the exception, where both signs fall into one group, and NULLs share a
// group as well. Values that compare equal are listed here in the order in which they first appear
// in the table.
TEST(SelectPaths, GroupsByExactIdentity) {
  EngineDb db;
  db.create("CREATE TABLE g (x BLOB)");
  for (const Value& v : {Value::integer(1), Value::real(1.0), Value::integer(1), Value::real(0.0), Value::real(-0.0),
                         Value::real(kNaN), Value::real(-kNaN), Value(), Value::text("a"), Value()}) {
    db.insert("g", {v});
  }
  EXPECT_EQ(render_rows(db.select("SELECT x, COUNT(*) AS n FROM g GROUP BY x")),
            "NULL,2;nan,2;0.0,1;-0.0,1;1,2;1.0,1;'a',1");
  // All remaining counts are 2, so ORDER BY n has nothing to sort by, and the groups must keep the
  // order they had without it.
  EXPECT_EQ(render_rows(db.select("SELECT x, COUNT(*) AS n FROM g GROUP BY x HAVING COUNT(*) >= 2 ORDER BY n")),
            "NULL,2;nan,2;1,2");
}

// SumState is first driven directly, one value at a time, so that the order of the additions is
// known; a statement then repeats the overflow through the engine.
TEST(SelectPaths, SumAddsIntegersExactly) {
  using oxa::engine::exec::SumState;
  struct SumCase {
    std::vector<Value> values;
    const char* want;  // rendered result, or "overflow"
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The order of the values matters. max, -1, 1 ends at max because the running total never leaves
  // the range. max, 1, 0.5 overflows, as the real arrives after the integers have already passed
  // the limit, while 0.5, max, max gives a real because the sum had become one at the start. Texts
  // with no number add 0 yet still turn NULL into 0, and integer texts are added as integers:
  // '9007199254740993' plus 1 ends in 994.
  const std::vector<SumCase> cases = {
      {{}, "NULL"},
      {{Value(), Value()}, "NULL"},
      {{Value::text("a"), Value::text("")}, "0"},
      {{Value::blob("z")}, "0"},
      {{Value::integer(1), Value::integer(2)}, "3"},
      {{Value::integer(1), Value::real(2.5)}, "3.5"},
      {{Value::text("1"), Value::text("2")}, "3"},
      {{Value::text("1.5"), Value::integer(1)}, "2.5"},
      {{Value::integer(9007199254740993), Value::integer(0)}, "9007199254740993"},
      {{Value::text("9007199254740993"), Value::integer(1)}, "9007199254740994"},
      {{Value::integer(max), Value::integer(-1), Value::integer(1)}, "9223372036854775807"},
      {{Value::integer(max), Value::integer(1)}, "overflow"},
      {{Value::text("9223372036854775807"), Value::integer(1)}, "overflow"},
      {{Value::integer(max), Value::integer(1), Value::real(0.5)}, "overflow"},
      {{Value::integer(std::numeric_limits<std::int64_t>::min()), Value::integer(-1)}, "overflow"},
      {{Value::real(0.5), Value::integer(max), Value::integer(max)}, "1.8446744073709552e+19"},
  };
  for (const SumCase& c : cases) {
    SumState s;
    std::string got;
    // Both add and result are inside the try, so the overflow may be reported by either of them.
    try {
      for (const Value& v : c.values) s.add(v);
      got = enginetest::render_value(s.result());
    } catch (const EngineError& e) {
      EXPECT_EQ(e.text(), "integer overflow");
      got = "overflow";
    }
    EXPECT_EQ(got, c.want) << c.values.size();
  }
  // Adding 0.1 ten times with plain double addition gives 0.9999999999999999. The exact 1.0
  // demanded here needs a sum that carries the rounding error along.
  std::vector<Value> tenths(10, Value::real(0.1));
  SumState s;
  for (const Value& v : tenths) s.add(v);
  EXPECT_EQ(s.result().as_real(), 1.0);

  EngineDb db;
  db.create("CREATE TABLE s (x INTEGER)");
  db.insert("s", {Value::integer(max)});
  db.insert("s", {Value::integer(1)});
  EXPECT_THROW(db.select("SELECT SUM(x) FROM s"), EngineError);
}

// Measures work, not only answers. cells_visited counts the cells a scan walks over, so 0 shows
// that a statement did not scan, and page_reads then limits what fetching rows by key may cost.
TEST(SelectPaths, FastPathsReadOnlyWhatTheyNeed) {
  EngineDb db;
  db.create("CREATE TABLE t (a INTEGER, b TEXT)");
  db.create_index("CREATE INDEX t_a ON t (a)");
  // The values 0 to 99 repeat 30 times, so any single value of a has 30 rows spread over the whole
  // table.
  for (int i = 0; i < 3000; ++i) db.insert("t", {Value::integer(i % 100), Value::text(std::string(40, 'x'))});
  auto idx = db.indexes("t", std::string("a"));
  (void)db.select("SELECT COUNT(*) FROM t");  // the count is cached from here on

  db.io().reset_counts();
  EXPECT_EQ(render_rows(db.select("SELECT COUNT(*) FROM t")), "3000");
  EXPECT_EQ(db.io().cells_visited, 0u);

  db.io().reset_counts();
  // No index is passed, so this is a scan that must stop early. Offset 1 plus limit 2 needs three
  // passing rows; the first, a 98, is skipped, which leaves 99 and 98.
  EXPECT_EQ(render_rows(db.select("SELECT COALESCE(a, 0) AS x FROM t WHERE a >= 98 LIMIT 2 OFFSET 1")), "99;98");
  EXPECT_EQ(db.io().cells_visited, 199u);  // rows 98, 99, 198: the third passing row is the 199th cell

  // Build the indexes, then count what a probe and a walk read.
  (void)db.select("SELECT a FROM t WHERE a = 1", {}, &idx);
  (void)db.select("SELECT a FROM t ORDER BY a LIMIT 1", {}, &idx);
  // Reset only after the two statements above, so the scans that build the indexes are not charged
  // to the lookups.
  db.io().reset_counts();
  EXPECT_EQ(db.select("SELECT a FROM t WHERE a = 5", {}, &idx).rows.size(), 30u);
  EXPECT_EQ(db.io().cells_visited, 0u);
  // Two page reads for each of the 30 rows; going through the whole table is what the limit is
  // meant to exclude.
  EXPECT_LT(db.io().page_reads, 60u);
  db.io().reset_counts();
  EXPECT_EQ(render_rows(db.select("SELECT a FROM t ORDER BY a DESC LIMIT 1", {}, &idx)), "99");
  EXPECT_EQ(db.io().cells_visited, 0u);
  EXPECT_LT(db.io().page_reads, 40u);
  db.io().reset_counts();
  EXPECT_EQ(render_rows(db.select("SELECT MIN(a) FROM t WHERE a > 50", {}, &idx)), "51");
  EXPECT_EQ(db.io().cells_visited, 0u);
  EXPECT_LT(db.io().page_reads, 60u);  // the 30 rows of 50, then the first of 51
}

// The rows wanted are thousands of keys apart, so moving from one to the next must go down the
// tree again instead of stepping through the leaves between them.
TEST(SelectPaths, ThinlySpreadCandidatesCostAFewPageReadsEach) {
  // Ten rows of one kind among 40,000, far apart: fetching or counting them
  // reads a few pages per row, not every leaf between two of them.
  EngineDb db;
  db.create("CREATE TABLE t (kind TEXT, body TEXT)");
  db.create_index("CREATE INDEX t_kind ON t (kind)");
  // i % 4000 is 0 for i = 0, 4000 and so on up to 36000, which makes ten rare rows at keys 1,
  // 4001, ... 36001, since keys start at 1.
  for (int i = 0; i < 40000; ++i)
    db.insert("t", {Value::text(i % 4000 == 0 ? "rare" : "common"), Value::text(std::string(60, 'b'))});
  auto idx = db.indexes("t");
  (void)db.select("SELECT COUNT(*) FROM t WHERE kind = 'none'", {}, &idx);  // builds the column index
  // The descending case with LIMIT 2 and the one with a rowid condition have the same ten
  // candidates. In the last, only keys 32001 and 36001 pass rowid > 30000, hence 2.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT COUNT(*) FROM t WHERE kind = ?", "10"},
      {"SELECT rowid FROM t WHERE kind = ?", "1;4001;8001;12001;16001;20001;24001;28001;32001;36001"},
      {"SELECT rowid FROM t WHERE kind = ? ORDER BY rowid DESC LIMIT 2", "36001;32001"},
      {"SELECT COUNT(*) FROM t WHERE kind IN (?, 'none') AND rowid > 30000", "2"},
  };
  for (const auto& [sql, rows] : cases) {
    SCOPED_TRACE(sql);
    db.io().reset_counts();
    EXPECT_EQ(render_rows(db.select(sql, {Value::text("rare")}, &idx)), rows);
    EXPECT_EQ(db.io().cells_visited, 0u);
    // 10 reads of fixed cost plus 3 for each of the ten rows, so 40 at most.
    EXPECT_LE(db.io().page_reads, 10u + 3u * 10u);
  }
}

TEST(SelectPaths, RowsPostedByTheIndexAreReadAndTestedAgain) {
  // Postings the tree no longer matches: a row gone from the tree counts
  // nothing, and a row whose kind changed under the index is dropped by the
  // WHERE, on the counting and on the fetching path alike.
  EngineDb db;
  db.create("CREATE TABLE t (kind TEXT, n INTEGER)");
  db.create_index("CREATE INDEX t_kind ON t (kind)");
  for (const char* k : {"x", "y", "x", "y", "x"}) db.insert("t", {Value::text(k), Value::integer(1)});
  auto idx = db.indexes("t");
  // This run has to come before the changes below: it makes the index list keys 1, 3, 5 under 'x'
  // and 2, 4 under 'y'. Built later, the index would agree with the tree and the test would prove
  // nothing.
  EXPECT_EQ(render_rows(db.select("SELECT COUNT(*) FROM t WHERE kind = 'x'", {}, &idx)), "3");
  db.tree("t").erase(3);
  db.insert("t", {Value::text("x"), Value::integer(2)}, 4);  // was 'y'
  // With key 3 gone and key 4 now 'x', a lookup of 'x' still proposes 1, 3, 5 and counts 2; key 4
  // is not found, as the index lists it under 'y'. A lookup of 'y' proposes 2 and 4, and the WHERE
  // drops 4. The range from 'x' proposes all five keys and counts the four that exist. Candidates
  // come from the index, but the row in the tree decides.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT COUNT(*) FROM t WHERE kind = 'x'", "2"},
      {"SELECT rowid, n FROM t WHERE kind = 'x'", "1,1;5,1"},
      {"SELECT COUNT(*) FROM t WHERE kind = 'y'", "1"},
      {"SELECT rowid FROM t WHERE kind IN ('y', 'z')", "2"},
      {"SELECT COUNT(*) FROM t WHERE kind >= 'x'", "4"},
  };
  for (const auto& [sql, rows] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(render_rows(db.select(sql, {}, &idx)), rows);
  }
}

// Decoding a column that the statement does not use would make the answer depend on the path
// taken: one path would fail on the bad note and another would not. Both have to decode exactly
// the columns that the select list, the WHERE and the ORDER BY refer to.
TEST(SelectPaths, IndexPathsReadOnlyTheColumnsTheStatementReads) {
  // A row whose note is not valid UTF-8: a statement that never reads note
  // answers through an index as the scan answers it, and one that reads it
  // fails on every path.
  EngineDb db;
  // The note comes last and has no index, so building the indexes on id and kind does not call for
  // it either.
  db.create("CREATE TABLE t (id TEXT, kind TEXT, note TEXT)");
  db.create_index("CREATE INDEX t_id ON t (id)");
  db.create_index("CREATE INDEX t_kind ON t (kind)");
  db.insert("t", {Value::text("a"), Value::text("x"), Value::text("fine")});
  // id 'b', kind 'x', note the two bytes ff fe.
  db.tree("t").insert(2, std::vector<std::uint8_t>{0x04, 14, 14, 16, 'b', 'x', 0xff, 0xfe});
  db.insert("t", {Value::text("c"), Value::text("y"), Value::text("also fine")});
  // The bad row is among the matches of most of these statements, so its id or kind must come out
  // intact: 'b' appears as a plain value, as the result of a descending sort and as a maximum.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SELECT id FROM t WHERE kind = 'x'", "'a';'b'"},
      {"SELECT id, kind FROM t WHERE kind IN ('x', 'y') LIMIT 2 OFFSET 1", "'b','x';'c','y'"},
      {"SELECT id FROM t WHERE kind = 'x' ORDER BY id DESC", "'b';'a'"},
      {"SELECT id FROM t WHERE kind >= 'x' ORDER BY id LIMIT 2", "'a';'b'"},
      {"SELECT COUNT(*) FROM t WHERE kind = 'x'", "2"},
      {"SELECT kind FROM t WHERE id = 'b'", "'x'"},
      {"SELECT rowid FROM t WHERE id IN ('c', 'b')", "2;3"},
      {"SELECT COALESCE(id, kind) AS v FROM t WHERE kind = 'x'", "'a';'b'"},
      {"SELECT MAX(id) FROM t WHERE kind = 'x'", "'b'"},
      {"SELECT MIN(kind) FROM t WHERE kind > 'w'", "'x'"},
      {"SELECT MAX(kind) FROM t", "'y'"},
  };
  for (const auto& [sql, rows] : cases) {
    SCOPED_TRACE(sql);
    for (bool indexed : {false, true}) {
      auto idx = db.indexes("t", std::string("kind"));
      // The try is inside both loops, so a statement that fails on one path is reported with that
      // path's name and the others still run.
      try {
        EXPECT_EQ(render_rows(db.select(sql, {}, indexed ? &idx : nullptr)), rows) << indexed;
      } catch (const EngineError& e) {
        ADD_FAILURE() << e.text() << (indexed ? " (indexed)" : " (scan)");
      }
    }
  }
  // The three ways of reading the note: named in the select list, taken in by the star, and used
  // only in the WHERE.
  for (const char* sql : {"SELECT note FROM t WHERE kind = 'x'", "SELECT * FROM t WHERE id = 'b'",
                          "SELECT id FROM t WHERE kind = 'x' AND note <> ''"}) {
    SCOPED_TRACE(sql);
    for (bool indexed : {false, true}) {
      auto idx = db.indexes("t", std::string("kind"));
      try {
        db.select(sql, {}, indexed ? &idx : nullptr);
        ADD_FAILURE() << "no error";
      } catch (const EngineError& e) {
        // The full text is compared, so the index path must report the same error as the scan and
        // not one of its own.
        EXPECT_EQ(e.text(), "row decode: integrity violation: record: text column is not valid UTF-8");
      }
    }
  }
}

// Two ways of grouping are held against each other and against a literal. Counting straight from
// the stored form is only right if different encodings of one value end up in the same group.
TEST(SelectPaths, GroupsCountEveryStoredFormOfAValue) {
  // Records written by hand: one value in several stored forms (1 in every
  // integer width, 0 as its constant and as a byte, NaN in two bit patterns),
  // rows too short to reach the column, and values of other classes that
  // compare equal. Grouped without a WHERE (read from the stored forms) and
  // with one that keeps every row (each row decoded), the groups agree.
  EngineDb db;
  // The grouped column is the second one, so reaching x means getting past a y of varying length,
  // or finding that the record ends before it.
  db.create("CREATE TABLE g (y TEXT, x BLOB)");
  const std::vector<std::vector<std::uint8_t>> records = {
      {0x03, 0x00, 0x09},                                   // NULL, 1
      {0x03, 0x00, 0x01, 0x01},                             // NULL, 1 in one byte
      {0x03, 0x0e, 0x02, 'a', 0x00, 0x01},                  // 'a', 1 in two bytes
      {0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01},           // 1 in four bytes
      {0x03, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0x01},        // 1 in eight bytes
      {0x03, 0x00, 0x07, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0},     // 1.0
      {0x03, 0x00, 0x08},                                   // 0
      {0x03, 0x00, 0x01, 0x00},                             // 0 in one byte
      {0x03, 0x00, 0x07, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0},     // NaN
      {0x03, 0x00, 0x07, 0xff, 0xf8, 0, 0, 0, 0, 0, 0x01},  // another NaN
      {0x03, 0x00, 0x00},                                   // NULL
      {0x02, 0x0e, 'b'},                                    // 'b', no x: NULL
      {0x01},                                               // nothing: NULL
      {0x03, 0x00, 0x0e, 'a'},                              // 'a'
      {0x03, 0x10, 0x0e, 0xff, 0xfe, 'a'},                  // y not UTF-8 (never read), 'a'
      {0x03, 0x00, 0x0f, 'a'},                              // x'61'
      {0x03, 0x00, 0x09},                                   // 1 again
  };
  std::int64_t key = 1;
  for (const auto& r : records) db.tree("g").insert(key++, r);
  // The 1 is stored in five different ways, and one of them occurs twice, which makes 6. NULL
  // counts the stored one and the two records too short to hold x. The real 1.0 stays apart from
  // the integer 1, and the text 'a' from the blob x'61'.
  const char* want = "NULL,3;nan,2;0,2;1,6;1.0,1;'a',2;x'61',1";
  EXPECT_EQ(render_rows(db.select("SELECT x, COUNT(*) FROM g GROUP BY x")), want);
  // Keys start at 1, so this condition drops nothing; it is there to send the statement down the
  // path that decodes each row.
  EXPECT_EQ(render_rows(db.select("SELECT x, COUNT(*) FROM g WHERE rowid > 0 GROUP BY x")), want);
  EXPECT_EQ(render_rows(db.select("SELECT x, COUNT(*) AS n FROM g GROUP BY x ORDER BY n DESC LIMIT 2")),
            "1,6;NULL,3");

  // A record that does not decode fails the statement, whatever its x.
  db.tree("g").insert(key++, std::vector<std::uint8_t>{0x03, 0x00, 0x09, 0x00});  // a byte past the bodies: read
  // Extra bytes after the last value are tolerated, so the statement must still succeed with this
  // record in the table.
  EXPECT_NO_THROW(db.select("SELECT x, COUNT(*) FROM g GROUP BY x"));
  // Here x itself reads as 1 and the trouble comes in a later column. Grouping may not stop
  // looking once it has x, or it would count a row that the decoding path refuses.
  db.tree("g").insert(key++, std::vector<std::uint8_t>{0x04, 0x00, 0x09, 0x0a});  // 1, then a refused type
  for (const char* sql :
       {"SELECT x, COUNT(*) FROM g GROUP BY x", "SELECT x, COUNT(*) FROM g WHERE rowid > 0 GROUP BY x"}) {
    SCOPED_TRACE(sql);
    try {
      db.select(sql);
      ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
      EXPECT_NE(e.text().find("row decode"), std::string::npos) << e.text();
    }
  }
}

// Extends the cost checks to IN lists, ranges and filtered aggregates: the rows fetched must be no
// more than those the index proposes, and the answer must match both the literal and the scan.
TEST(SelectPaths, InRangeAndCountReadOnlyTheirCandidates) {
  EngineDb db;
  db.create("CREATE TABLE t (a INTEGER, b TEXT, c BLOB)");
  db.create_index("CREATE INDEX t_a ON t (a)");
  db.create_index("CREATE INDEX t_c ON t (c)");
  for (int i = 0; i < 3000; ++i) {
    // c: mostly integers, with texts that read as the same numbers.
    const Value c = i % 10 == 0 ? Value::text("0" + std::to_string(i % 100)) : Value::integer(i % 100);
    db.insert("t", {Value::integer(i % 100), Value::text(std::string(40, 'x')), c});
  }
  auto idx = db.indexes("t");
  (void)db.select("SELECT a FROM t WHERE a = 1", {}, &idx);  // builds the column index
  struct Probe {
    const char* sql;
    std::vector<Value> params;
    const char* rows;  // rendered result
    // Used for the page limit below, not compared directly. It can exceed the number of rows in
    // the answer: a > 97 AND b = 'no' counts 0 but has to fetch 60 rows to test b.
    std::size_t rows_read;  // rows fetched: at most the candidates
  };
  // Every value of a has 30 rows, which gives the counts: IN (3, 3, 97) is two distinct values, so
  // 60 and not 90. The sum over a >= 98 is 30 * 98 + 30 * 99 = 5910. A comparison with NULL, or an
  // item such as 4.5 that no integer equals, has no candidates at all, so nothing may be fetched.
  const std::vector<Probe> probes = {
      {"SELECT COUNT(*) FROM t WHERE a IN (?, ?, ?)", {Value::integer(3), Value::integer(3), Value::integer(97)}, "60",
       60},
      {"SELECT COUNT(*) FROM t WHERE a IN (?, ?)", {Value::real(4.0), Value::text("5")}, "60", 60},
      {"SELECT COUNT(*) FROM t WHERE a IN (?, NULL)", {Value::real(4.5)}, "0", 0},
      {"SELECT COUNT(*) FROM t WHERE a >= ? AND a < ?", {Value::integer(10), Value::integer(15)}, "150", 150},
      {"SELECT COUNT(*) FROM t WHERE a > ? AND a <= ?", {Value::real(9.5), Value::text("11")}, "60", 60},
      {"SELECT COUNT(*) FROM t WHERE a < ?", {Value::integer(2)}, "60", 60},
      {"SELECT COUNT(*) FROM t WHERE a > ? AND b = 'no'", {Value::integer(97)}, "0", 60},
      {"SELECT COUNT(*) FROM t WHERE a = ?", {Value::integer(42)}, "30", 30},
      {"SELECT COUNT(*) FROM t WHERE a > NULL", {}, "0", 0},
      // "=" compares the number with a stored text as text: '010' is not '10';
      // IN compares its items the same way.
      {"SELECT COUNT(*) FROM t WHERE c = ?", {Value::integer(10)}, "0", 0},
      {"SELECT COUNT(*) FROM t WHERE c IN (?)", {Value::integer(10)}, "0", 0},
      {"SELECT COUNT(*) FROM t WHERE c IN (?, ?)", {Value::text("010"), Value::integer(21)}, "60", 60},
      {"SELECT COUNT(*) FROM t WHERE c = ? OR c IN (?)", {Value::text("010"), Value::integer(7)}, "60", 60},
      {"SELECT SUM(a) FROM t WHERE a >= ? AND a < ?", {Value::integer(98), Value::integer(1000)}, "5910", 60},
      {"SELECT MAX(c) FROM t WHERE a < ?", {Value::integer(1)}, "'00'", 30},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.sql);
    db.io().reset_counts();
    EXPECT_EQ(render_rows(db.select(p.sql, p.params, &idx)), p.rows);
    EXPECT_EQ(db.io().cells_visited, 0u);
    // Each fetched row costs at most a few page reads; a scan reads them all.
    EXPECT_LE(db.io().page_reads, 10 + 3 * p.rows_read);
    // The same literal is checked without indexes, so the expected value is known to be the scan's
    // answer as well.
    EXPECT_EQ(render_rows(db.select(p.sql, p.params)), p.rows);
  }
  // Rows come back in key order, as the scan gives them; ORDER BY ties too.
  db.io().reset_counts();
  // The list names 50 before 2, but the rows must follow the keys. a = 2 is at keys 3, 103, ...
  // and a = 50 at 51, 151, ..., so the two value lists have to be merged before the LIMIT cuts
  // them at four.
  const auto in_rows = db.select("SELECT rowid, a FROM t WHERE a IN (?, ?) LIMIT 4",
                                 {Value::integer(50), Value::integer(2)}, &idx);
  EXPECT_EQ(render_rows(in_rows), "3,2;51,50;103,2;151,50");
  EXPECT_EQ(db.io().cells_visited, 0u);
  // The value 99 is at keys 100, 200, 300 and so on. Descending order applies to a only; rows with
  // equal a stay in ascending key order.
  const auto ranged = db.select("SELECT rowid, a FROM t WHERE a > ? AND a <= ? ORDER BY a DESC LIMIT 3",
                                {Value::integer(97), Value::integer(99)}, &idx);
  EXPECT_EQ(render_rows(ranged), "100,99;200,99;300,99");
  EXPECT_EQ(db.io().cells_visited, 0u);
}

// Changes made to a built index one row at a time must show in the next range or IN lookup.
// Anything the index prepared for an earlier lookup has to be kept up to date or dropped.
TEST(SelectPaths, RangeAndInCandidatesFollowIndexChanges) {
  EngineDb db;
  db.create("CREATE TABLE t (x BLOB)");
  db.create_index("CREATE INDEX t_x ON t (x)");
  // Keys 1 to 10 hold the values 0 to 9, so the range from 3 up to but not including 5 is keys 4
  // and 5.
  for (int i = 0; i < 10; ++i) db.insert("t", {Value::integer(i)});
  auto idx = db.indexes("t");
  const char* range = "SELECT rowid FROM t WHERE x >= ? AND x < ?";
  const std::vector<Value> bounds = {Value::integer(3), Value::integer(5)};
  // Builds the index first, so that the calls below change an existing index; built afterwards, it
  // would simply read the new rows from the table.
  EXPECT_EQ(render_rows(db.select(range, bounds, &idx)), "4;5");
  // A row added and one removed the way the writers keep the index current.
  oxa::engine::eval::Row added;
  added.set("x", Value::text("4"));
  added.set("_rowkey", Value::integer(11));
  // Tree and index are changed separately and both changes are needed: the index proposes the key,
  // and the tree supplies the row that is tested and returned.
  db.insert("t", {Value::text("4")}, 11);
  idx.col.insert_row(added, 11);
  oxa::engine::eval::Row gone;
  // The removal is given the old value along with the key, because the entry is filed under that
  // value.
  gone.set("x", Value::integer(3));
  db.tree("t").erase(4);
  idx.col.remove_row(gone, 4);
  EXPECT_EQ(render_rows(db.select(range, bounds, &idx)), "5;11");
  EXPECT_EQ(render_rows(db.select("SELECT rowid FROM t WHERE x IN (?, ?)", {Value::integer(4), Value::integer(3)}, &idx)),
            "5;11");
  // A copy shares the map; a change to the copy leaves this one's view alone.
  auto copy = idx.col;
  oxa::engine::eval::Row more;
  more.set("x", Value::real(3.5));
  db.insert("t", {Value::real(3.5)}, 12);
  copy.insert_row(more, 12);
  // Row 12 is already in the tree and its 3.5 is in range, but only the copy knows of it. Had the
  // insert reached the shared map, this would give 5;11;12.
  EXPECT_EQ(render_rows(db.select(range, bounds, &idx)), "5;11");
  idx.col = copy;
  EXPECT_EQ(render_rows(db.select(range, bounds, &idx)), "5;11;12");
  // After this the entries made by hand no longer count; the same answer has to come from the
  // table's present rows.
  idx.col.invalidate();
  EXPECT_EQ(render_rows(db.select(range, bounds, &idx)), "5;11;12");
}

// A row that cannot be decoded must end the statement. Skipping it would give a short answer that
// looks complete.
TEST(SelectPaths, DamagedRowsFailTheStatement) {
  EngineDb db;
  db.create("CREATE TABLE t (a INTEGER, b TEXT)");
  db.create_index("CREATE INDEX t_a ON t (a)");
  db.insert("t", {Value::integer(1), Value::text("p")});
  // Put in at key 2, between two good rows, so a statement meets it after it has already accepted
  // one row.
  db.tree("t").insert(2, std::vector<std::uint8_t>{0x09, 0xff, 0xff});
  db.insert("t", {Value::integer(3), Value::text("q")});
  // One statement for each way of consuming rows: plain fetch, filter, count, sum, expression,
  // grouping and ordered read. In the second, the only match lies behind the damaged row; in the
  // last, the index on a cannot leave that row out silently.
  for (const char* sql : {"SELECT * FROM t", "SELECT a FROM t WHERE b = 'q'", "SELECT COUNT(*) FROM t WHERE a > 0",
                          "SELECT SUM(a) FROM t", "SELECT COALESCE(a, 0) AS x FROM t",
                          "SELECT a, COUNT(*) FROM t GROUP BY a", "SELECT a FROM t ORDER BY a LIMIT 5"}) {
    SCOPED_TRACE(sql);
    auto idx = db.indexes("t", std::string("a"));
    try {
      db.select(sql, {}, &idx);
      ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
      EXPECT_NE(e.text().find("row decode"), std::string::npos) << e.text();
    }
  }
  // A page read failing mid-scan ends the statement with the store's error.
  for (int after = 0; after < 3; ++after) {
    // Trying 0, 1 and 2 moves the failure to different points of the same statement, from its
    // first page read onwards.
    db.io().fail_reads_after = after;
    EXPECT_THROW(db.select("SELECT COALESCE(a, 0) AS x FROM t"), EngineError);
  }
  db.io().fail_reads_after.reset();
}

}  // namespace
