// INSERT, UPDATE and DELETE: failure texts, value rules (defaults, affinity,
// NOT NULL), conflict actions, automatic labels, and statements failing
// inside a transaction leaving it as it was.
#include <gtest/gtest.h>

#include "oxa/engine/exec/indexes.hpp"
#include "write_env.hpp"

namespace writetest {
namespace {

using K = EngineError::Kind;

// A fresh database per test, with one table for each kind of key: t has two single-column keysets
// and a NOT NULL column with a default, v has automatic labels, p has a two-column key and a NOT
// NULL column without a default, and d has no keyset. dir must stay declared before db, because
// db's initializer uses it and members are destroyed in reverse order.
struct Fixture {
  TempDir dir;
  Db db{dir.file("w.db")};
  Fixture() {
    db.create("CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER NOT NULL DEFAULT 7, b TEXT UNIQUE, c REAL)");
    db.create("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, x TEXT)");
    db.create("CREATE TABLE p (a INTEGER, b INTEGER, n INTEGER NOT NULL, PRIMARY KEY (a, b))");
    db.create("CREATE TABLE d (s VARCHAR(10), m DECIMAL(10,2), id TEXT)");
  }
  // Renders each row as its key and typed values, such as 1=t:k1|i:12|n|r:3 for text, integer,
  // NULL and real. Comparing these strings therefore catches a changed row key or storage type as
  // well as a changed value.
  std::vector<std::string> rows(const std::string& table) {
    std::vector<std::string> out;
    for (auto& [k, v] : db.rows(table)) out.push_back(std::to_string(k) + "=" + show_row(v));
    return out;
  }
};

// Every case runs in autocommit and again inside an open transaction, each time on a new fixture,
// and must give the exact kind and text while leaving t and p as they were.
TEST(WriteMessages, FailuresWriteNothing) {
  struct Case {
    std::string sql;
    std::vector<Value> params;
    K kind;
    std::string text;
  };
  // The constraint cases depend on the rows inserted in the loop below: r1 with b 'x' and r2 with
  // b 'y' in t, and the key (1, 1) in p. For example, inserting r9 with 'y' passes its ON CONFLICT
  // (id) target but still fails, because b belongs to r2 and lies outside the target.
  const std::vector<Case> cases = {
      {"INSERT INTO nosuch (a) VALUES (1)", {}, K::Operational, "insert: unknown table \"nosuch\""},
      {"UPDATE nosuch SET a = 1", {}, K::Operational, "update: unknown table \"nosuch\""},
      {"DELETE FROM nosuch", {}, K::Operational, "delete: unknown table \"nosuch\""},
      {"INSERT INTO t (id, zz) VALUES ('a', 1)", {}, K::Operational, "no such column: zz"},
      {"INSERT INTO t (id) VALUES (q)", {}, K::Operational, "no such column: q"},
      {"INSERT INTO t (id, a) VALUES ('a')", {}, K::Operational, "1 values for 2 columns"},
      {"INSERT INTO t (id) VALUES ('a', 2)", {}, K::Operational, "2 values for 1 columns"},
      {"INSERT INTO t (id) VALUES (?)", {Value::text("a"), Value::integer(1)}, K::Programming,
       "Incorrect number of bindings supplied: 1 surplus parameter(s)"},
      {"INSERT INTO t (id) VALUES ('a') ON CONFLICT (nope) DO NOTHING", {}, K::Operational, "no such column: nope"},
      {"INSERT INTO t (id) VALUES ('a') ON CONFLICT (id) DO UPDATE SET zz = 1", {}, K::Operational,
       "no such column: zz"},
      {"INSERT INTO t (id) VALUES ('a') ON CONFLICT (id) DO UPDATE SET a = excluded.zz", {}, K::Operational,
       "no such column: zz"},
      {"INSERT INTO p (a, b) VALUES (1, 2)", {}, K::Operational, "NOT NULL constraint failed: p.n"},
      {"INSERT INTO p (a, b, n) VALUES (1, 2, NULL)", {}, K::Operational, "NOT NULL constraint failed: p.n"},
      {"UPDATE t SET zz = 1", {}, K::Operational, "no such column: zz"},
      {"UPDATE t SET a = 1 WHERE zz = 2", {}, K::Operational, "no such column: zz"},
      {"UPDATE t SET a = nope", {}, K::Operational, "no such column: nope"},
      {"UPDATE t SET a = COALESCE(rowid, 0)", {}, K::Execution,
       "rowid is only supported as a bare SET RHS, not wrapped in an expression"},
      {"UPDATE t SET a = (rowid = 5)", {}, K::Execution,
       "rowid is only supported as a bare SET RHS, not wrapped in an expression"},
      {"UPDATE t SET a = NULL", {}, K::Operational, "NOT NULL constraint failed: t.a"},
      {"UPDATE t SET b = 'x'", {}, K::Integrity, "UNIQUE constraint failed: t.b"},
      {"UPDATE t SET id = 'r1' WHERE id = 'r2'", {}, K::Integrity, "UNIQUE constraint failed: t.id"},
      {"DELETE FROM t WHERE zz = 1", {}, K::Operational, "no such column: zz"},
      {"INSERT INTO t (id, b) VALUES ('r1', 'q')", {}, K::Integrity, "UNIQUE constraint failed: t.id"},
      {"INSERT INTO t (id, b) VALUES ('zz', 'x')", {}, K::Integrity, "UNIQUE constraint failed: t.b"},
      {"INSERT INTO p (a, b, n) VALUES (1, 1, 0)", {}, K::Integrity, "UNIQUE constraint failed: p.a, p.b"},
      // DO UPDATE moving onto another row's key, REPLACE meeting a second row.
      {"INSERT INTO t (id) VALUES ('r1') ON CONFLICT (id) DO UPDATE SET b = 'y'", {}, K::Integrity,
       "UNIQUE constraint failed: t.b"},
      {"INSERT OR REPLACE INTO t (id, b) VALUES ('r1', 'y')", {}, K::Integrity, "UNIQUE constraint failed: t.b"},
      {"INSERT INTO t (id, b) VALUES ('r9', 'y') ON CONFLICT (id) DO NOTHING", {}, K::Integrity,
       "UNIQUE constraint failed: t.b"},
  };
  for (bool in_txn : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql + (in_txn ? " (in transaction)" : ""));
      Fixture f;
      f.db.exec("INSERT INTO t (id, b) VALUES ('r1', 'x')");
      f.db.exec("INSERT INTO t (id, b) VALUES ('r2', 'y')");
      f.db.exec("INSERT INTO p (a, b, n) VALUES (1, 1, 0)");
      // Taken before begin, so the same snapshot serves both modes.
      const auto before_t = f.rows("t"), before_p = f.rows("p");
      if (in_txn) f.db.begin();
      const Outcome o = f.db.run(c.sql, c.params);
      // An assertion rather than an expectation, since the following lines dereference the error.
      ASSERT_TRUE(o.error) << o.text();
      EXPECT_EQ(o.error->kind(), c.kind);
      EXPECT_EQ(o.error->text(), c.text);
      // A failing statement neither closes the caller's transaction nor leaves one of its own
      // open.
      EXPECT_EQ(f.db.in_txn(), in_txn);
      EXPECT_EQ(f.rows("t"), before_t);
      EXPECT_EQ(f.rows("p"), before_p);
      if (in_txn) f.db.commit();
    }
  }
}

TEST(WriteMessages, ValuesDefaultsAffinityAndNames) {
  Fixture f;
  Db& db = f.db;
  // Column names match in any case. The text '12' becomes integer 12 and the integer 3 becomes
  // real 3 through column affinity. The first result field is empty because t has no label column.
  EXPECT_EQ(db.exec("INSERT INTO t (ID, A, c) VALUES ('k1', '12', 3)"), (WriteResult{std::nullopt, 1}));
  db.exec("INSERT INTO t (id, a, b) VALUES ('k2', NULL, 5)");  // explicit NULL takes the DEFAULT
  // A comparison yields an integer, so (2 > 1) is stored as 1.
  db.exec("INSERT INTO t (id, a) VALUES ('k3', (2 > 1))");
  db.exec("INSERT INTO t (id, a, c) VALUES ('k4', (NULL = 1), 'x')");  // NULL into a NOT NULL with DEFAULT
  // The 'x' given to the REAL column c stays text because it does not read as a number.
  EXPECT_EQ(f.rows("t"), (std::vector<std::string>{"1=t:k1|i:12|n|r:3", "2=t:k2|i:7|t:5|n", "3=t:k3|i:1|n|n",
                                                   "4=t:k4|i:7|n|t:x"}));
  // VARCHAR(n) and DECIMAL(p,s) keep what they are given.
  db.exec("INSERT INTO d (s, m) VALUES ('abcdefghijklmnop', 12.345)");
  // '3.50' becomes the real 3.5 in the DECIMAL column, while '12' stays text in the VARCHAR one.
  db.exec("INSERT INTO d (s, m) VALUES (?, ?)", {Value::text("12"), Value::text("3.50")});
  // The WHERE finds the row only if all 16 characters were kept despite VARCHAR(10).
  db.exec("UPDATE d SET m = '7.25' WHERE s = 'abcdefghijklmnop'");
  EXPECT_EQ(f.rows("d"), (std::vector<std::string>{"1=t:abcdefghijklmnop|r:7.25|n", "2=t:12|r:3.5|n"}));
  // Keys: largest + 1, a freed largest key is used again.
  db.exec("DELETE FROM t WHERE id = 'k4'");
  db.exec("INSERT INTO t (id) VALUES ('k5')");
  // Deleting k4 leaves 3 as the largest key, so k5 is stored under 4 again.
  EXPECT_EQ(db.rows("t").back().first, 4);
}

// The mark is followed through each way of raising it: automatic labels, an explicit label, a
// batch, and an UPDATE. The automatic label after each step must be one above the highest so far.
TEST(WriteMessages, AutomaticLabelsAndTheLabelMark) {
  Fixture f;
  Db& db = f.db;
  // The result holds the automatic label first and the rows changed second. An insert that names
  // its own label leaves the first field empty.
  EXPECT_EQ(db.exec("INSERT INTO v (x) VALUES ('a')"), (WriteResult{1, 1}));
  EXPECT_EQ(db.exec("INSERT INTO v (x) VALUES ('b')"), (WriteResult{2, 1}));
  // An explicit label raises the mark: automatic labels never repeat it.
  EXPECT_EQ(db.exec("INSERT INTO v (VEC_LABEL, x) VALUES (10, 'c')"), (WriteResult{std::nullopt, 1}));
  EXPECT_EQ(db.exec("INSERT INTO v (x) VALUES ('d')"), (WriteResult{11, 1}));
  db.many("INSERT INTO v (vec_label, x) VALUES (?, ?)", {{Value::integer(20), Value::text("e")}});
  EXPECT_EQ(db.exec("INSERT INTO v (x) VALUES ('f')").last_row_id, 21);
  // Row f moves from label 21 to 30, and the next automatic label is 31, so an UPDATE of the label
  // column must raise the mark just as an insert does.
  db.exec("UPDATE v SET vec_label = 30 WHERE x = 'f'");
  EXPECT_EQ(db.exec("INSERT INTO v (x) VALUES ('g')").last_row_id, 31);
  // Explicit label colliding with a stored one.
  const Outcome o = db.run("INSERT INTO v (vec_label, x) VALUES (2, 'h')");
  // Label 2 was given to row b above.
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text(), "UNIQUE constraint failed: v.vec_label");
  // Reopening drops what is held in memory, so 32 has to follow from what the file stores. The
  // rejected insert in between used up no number.
  db.reopen();
  EXPECT_EQ(db.exec("INSERT INTO v (x) VALUES ('i')").last_row_id, 32);
}

TEST(WriteMessages, ConflictActions) {
  Fixture f;
  Db& db = f.db;
  db.exec("INSERT INTO t (id, a, b, c) VALUES ('r1', 1, 'x', 1.5)");
  // Skip: nothing written, rows changed 0.
  EXPECT_EQ(db.exec("INSERT OR IGNORE INTO t (id, b) VALUES ('r1', 'q')").rows_changed, 0);
  EXPECT_EQ(db.exec("INSERT OR IGNORE INTO t (id, b) VALUES ('r2', 'x')").rows_changed, 0);  // other keyset
  EXPECT_EQ(db.exec("INSERT INTO t (id) VALUES ('r1') ON CONFLICT (id) DO NOTHING").rows_changed, 0);
  // DO UPDATE reads the old row and EXCLUDED (the new row as it would be
  // stored), with the column's affinity.
  db.exec("INSERT INTO t (id, a, b) VALUES ('r1', '42', 'z') ON CONFLICT (ID) DO UPDATE SET c = a, a = excluded.a, "
          "b = EXCLUDED.B");
  // Assignments all read the old row: c takes the old a, 1, although a becomes 42 in the same
  // statement. The text '42' reaches a as an integer.
  EXPECT_EQ(f.rows("t"), (std::vector<std::string>{"1=t:r1|i:42|t:z|r:1"}));
  db.exec("INSERT INTO t (id) VALUES ('r1') ON CONFLICT (id) DO UPDATE SET a = '9', b = excluded.b");
  // The insert named no b, so excluded.b is NULL and clears the stored 'z'. Column c is not
  // assigned and keeps its 1.
  EXPECT_EQ(f.rows("t"), (std::vector<std::string>{"1=t:r1|i:9|n|r:1"}));
  // REPLACE: in place, defaults for the omitted columns.
  EXPECT_EQ(db.exec("INSERT OR REPLACE INTO t (id, b) VALUES ('r1', 'w')").rows_changed, 0);
  // The row keeps key 1, while a falls back to its default 7 and the omitted c turns from 1 into
  // NULL.
  EXPECT_EQ(f.rows("t"), (std::vector<std::string>{"1=t:r1|i:7|t:w|n"}));
  // A NULL target value never finds an owner; without a keyset it is a
  // plain insert.
  db.exec("INSERT OR IGNORE INTO d (s) VALUES ('a')");
  db.exec("INSERT OR IGNORE INTO d (s) VALUES ('a')");
  // Table d has no keyset, so the same row given twice is stored twice.
  EXPECT_EQ(db.rows("d").size(), 2u);
  // '5' and 5 are one key in a TEXT column.
  db.exec("INSERT INTO t (id, b) VALUES ('r2', 5)");
  // The integer 5 was stored as text '5' under r2, so r3 finds that row as the owner of its b
  // value and is skipped, even though its id is new.
  EXPECT_EQ(db.exec("INSERT OR IGNORE INTO t (id, b) VALUES ('r3', '5')").rows_changed, 0);
}

TEST(WriteMessages, UpdateAndDeleteRules) {
  Fixture f;
  Db& db = f.db;
  // The three rows get keys 1 to 3 in this order, which the key conditions below rely on.
  for (const char* id : {"a", "b", "c"}) db.exec(std::string("INSERT INTO t (id, a) VALUES ('") + id + "', 1)");
  // A bare rowid on the right of SET gives the row key, so row b gets c = 2. The names _rowkey,
  // ROWID and rowid all select by that key.
  EXPECT_EQ(db.exec("UPDATE t SET c = rowid WHERE _rowkey = 2"), (WriteResult{std::nullopt, 1}));
  // c takes the value a had before the statement, 1, and not the 5 assigned beside it. Row 2's c
  // therefore goes from 2 to 1.
  EXPECT_EQ(db.exec("UPDATE t SET a = 5, c = a WHERE ROWID >= 2").rows_changed, 2);
  EXPECT_EQ(f.rows("t"), (std::vector<std::string>{"1=t:a|i:1|n|n", "2=t:b|i:5|n|r:1", "3=t:c|i:5|n|r:1"}));
  // Swapping two unique values in one statement is no conflict.
  db.exec("UPDATE t SET b = id");
  // After b = id both columns hold the same letter in each row, so every row writes back keys it
  // already owns. Meeting its own entry must not count as a conflict, and all three rows still
  // count as changed.
  EXPECT_EQ(db.exec("UPDATE t SET id = b, b = id").rows_changed, 3);
  EXPECT_EQ(db.exec("UPDATE t SET a = 1 WHERE id = 'zz'").rows_changed, 0);
  EXPECT_EQ(db.exec("DELETE FROM t WHERE rowid = 3").rows_changed, 1);
  // Row c went with key 3 just above, which leaves two rows to delete.
  EXPECT_EQ(db.exec("DELETE FROM t").rows_changed, 2);
  EXPECT_EQ(db.exec("DELETE FROM t").rows_changed, 0);
}

// Row a has label 1 from before the transaction and row b label 2 from inside it. The mark, the
// column generations and the cell count are captured after b, so the failures must return to that
// point and not to the start of the transaction.
TEST(WriteMessages, FailedStatementInsideTransactionLeavesItAsItWas) {
  Fixture f;
  Db& db = f.db;
  db.exec("INSERT INTO v (x) VALUES ('a')");
  db.begin();
  db.exec("INSERT INTO v (x) VALUES ('b')");
  const auto hwm = db.meta.vec_label_hwm;
  const auto gens = db.meta.col_generations;
  const auto count = db.tree("v").count_cells();
  // Fails after its label was taken and its row written.
  std::vector<std::vector<Value>> batch = {{Value::text("c")}, {Value::text("d")}};
  // Label 1 belongs to row a.
  EXPECT_TRUE(db.run("INSERT INTO v (vec_label, x) VALUES (1, 'z')").error);
  // Row a already has label 1, so the conflict comes from row b being given the same one.
  EXPECT_TRUE(db.run("UPDATE v SET vec_label = 1").error);
  EXPECT_EQ(db.meta.vec_label_hwm, hwm);
  EXPECT_EQ(db.meta.col_generations, gens);
  EXPECT_EQ(db.tree("v").count_cells(), count);
  db.commit();
  // The next label is 3, so neither failed statement moved the mark past 2.
  EXPECT_EQ(db.exec("INSERT INTO v (x) VALUES ('e')").last_row_id, 3);
  db.reopen();
  // Rows a, b and e remain, which shows that b outlived the failures within its transaction.
  EXPECT_EQ(db.rows("v").size(), 3u);
}

// A failing batch is undone as a whole in autocommit, and the indexes handed to it end up unbuilt.
// The later batches show that the same table still accepts rows.
TEST(WriteMessages, BatchFailureUndoesEverythingAndDropsIndexes) {
  Fixture f;
  Db& db = f.db;
  db.exec("INSERT INTO t (id) VALUES ('a')");
  oxa::engine::exec::IdIndex id;
  oxa::engine::exec::ConflictIndex conflict;
  auto tree = db.tree("t");
  // Both indexes are built before the batch, since otherwise finding them unbuilt afterwards would
  // prove nothing.
  id.ensure_built(tree, db.names("t"));
  conflict.ensure_built(tree, {"id"}, db.names("t"));
  // The second row repeats b = 'x' from the first row of the same batch, so the failure comes when
  // a row has already been accepted.
  const Outcome o = db.attempt([&] {
    return db.many("INSERT INTO t (id, b) VALUES (?, ?)",
                   {{Value::text("b"), Value::text("x")}, {Value::text("c"), Value::text("x")}, {Value::text("d"), Value::null()}},
                   {&id, &conflict, nullptr, nullptr});
  });
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text(), "UNIQUE constraint failed: t.b");
  // Only row a is left, so the accepted row b was taken back too.
  EXPECT_EQ(db.rows("t").size(), 1u);
  EXPECT_FALSE(db.in_txn());
  // An index left built could still list rows that were undone, so callers must build it again
  // before relying on it.
  EXPECT_FALSE(id.built());
  EXPECT_TRUE(conflict.keysets().empty());
  // An empty batch is no error and gives the default result.
  EXPECT_EQ(db.many("INSERT INTO t (id) VALUES (?)", {}), (WriteResult{}));
  // b and c were part of the failed batch, and their ids are free again.
  EXPECT_EQ(db.many("INSERT INTO t (id) VALUES (?)", {{Value::text("b")}, {Value::text("c")}}).rows_changed, 2);
  // Each batch row is checked against the rows before it.
  EXPECT_EQ(db.attempt([&] { return db.many("INSERT INTO t (id) VALUES (?)", {{Value::text("e")}, {Value::text("e")}}); })
                .error->text(),
            "UNIQUE constraint failed: t.id");
  // The parameter count is checked for batch rows as well: one placeholder, two values.
  EXPECT_EQ(db.attempt([&] { return db.many("INSERT INTO t (id) VALUES (?)", {{Value::text("e"), Value::integer(1)}}); })
                .error->text(),
            "Incorrect number of bindings supplied: 1 surplus parameter(s)");
}

// Calls the row rewrite directly on the table's tree. Only the stored records are under test here,
// not a change of the table's definition.
TEST(WriteMessages, DropColumnRewriteKeepsTheOtherValues) {
  Fixture f;
  Db& db = f.db;
  db.exec("INSERT INTO d (s, m, id) VALUES ('a', 1.5, 'x')");
  db.exec("INSERT INTO d (s) VALUES ('b')");
  db.begin();
  // Column numbers start at 0, so 1 is m. The return value counts the rewritten rows, including
  // the one whose m was NULL.
  EXPECT_EQ(oxa::engine::exec::rewrite_rows_drop_column(*db.store, db.roots.at("d"), 1), 2);
  db.commit();
  std::vector<std::string> got;
  for (auto& [k, v] : db.rows("d")) got.push_back(show_row(v));
  // Later values move one place to the left: id now follows s directly, and the NULL id of row b
  // is still there as a value.
  EXPECT_EQ(got, (std::vector<std::string>{"t:a|t:x", "t:b|n"}));
}

}  // namespace
}  // namespace writetest
