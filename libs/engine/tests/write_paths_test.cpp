// UPDATE and DELETE through the column index select exactly the rows a full
// scan selects: each statement runs on two copies of one table, one with a
// built column index and one without, and both must end alike, with the
// index built, current and ascending afterwards (and the ordered index
// current after a DELETE, many rows at once included).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "oxa/engine/exec/indexes.hpp"
#include "oxa/store/check.hpp"
#include "oxa/store/pager.hpp"
#include "write_env.hpp"

namespace writetest {
namespace {

using oxa::engine::exec::ColIndex;
using oxa::engine::exec::ConflictIndex;
using oxa::engine::exec::IdIndex;
using oxa::engine::exec::OrderedColIndex;

// x has no declared type, so every value keeps its class: the probes must
// find 1, 1.0 and '1' as the comparison rules say, and not ' 1' or '01'.
const Value kRows[] = {Value::integer(1), Value::real(1.0), Value::text("1"),   Value::text(" 1"),
                       Value::text("01"), Value::integer(2), Value::real(0.0),  Value::real(-0.0),
                       Value::integer(0), Value::text("a"),  Value::null(),     Value::integer(1),
                       Value::text("a"),  Value::real(2.5)};

struct Twin {
  TempDir dir;
  Db with{dir.file("with.db")};
  Db without{dir.file("without.db")};
  ColIndex col{std::vector<std::string>{"x", "y"}};
  OrderedColIndex ordered{"y"};
  Twin() {
    for (Db* db : {&with, &without}) {
      db->create("CREATE TABLE m (k TEXT, x, y INTEGER)");
      int n = 0;
      for (const Value& v : kRows) {
        db->exec("INSERT INTO m (k, x, y) VALUES (?, ?, ?)", {Value::text("r" + std::to_string(n)), v, Value::integer(n % 3)});
        ++n;
      }
    }
    auto tree = with.tree("m");
    col.ensure_built(tree, with.names("m"));
  }
  std::vector<std::string> contents(Db& db) {
    std::vector<std::string> out;
    for (auto& [k, v] : db.rows("m")) out.push_back(std::to_string(k) + "=" + show_row(v));
    return out;
  }
  void expect_alike(const std::string& sql) {
    SCOPED_TRACE(sql);
    auto tree = with.tree("m");
    // UPDATE empties the ordered index; DELETE keeps it current.
    ordered.ensure_built(tree, with.names("m"));
    const Outcome a = with.run(sql, {}, {nullptr, nullptr, &col, &ordered});
    const Outcome b = without.run(sql);
    EXPECT_EQ(a.text(), b.text());
    EXPECT_EQ(contents(with), contents(without));
    ASSERT_TRUE(col.built());
    ColIndex fresh(col.columns());
    fresh.ensure_built(tree, with.names("m"));
    EXPECT_EQ(col.map(), fresh.map());
    if (ordered.built()) {
      OrderedColIndex fresh_ordered(ordered.column());
      fresh_ordered.ensure_built(tree, with.names("m"));
      EXPECT_EQ(ordered.map(), fresh_ordered.map());
    }
  }
};

const char* kWheres[] = {
    "x = 1",        "x = '1'",         "x = 1.0",          "x IN (1)",          "x IN ('1')",
    "x IN (1.0)",   "x = 0",           "x = -0.0",         "x IN (0)",          "x = 2 OR x = 'a'",
    "x IN (1, 'a', 2.5)", "x = 2.5",   "x = 'a' AND y = 1", "x = 1 AND _rowkey > 2", "x = 1 AND rowid < 3",
    "y = 1",        "y = '1'",         "y IN (0, 2)",      "x = 3",             "x = NULL",
    "x IS NULL",    "x = ' 1'",        "x = 1 OR y = 2",
};

TEST(WritePaths, UpdateThroughTheColumnIndexMatchesTheScan) {
  for (const char* where : kWheres) {
    Twin t;
    // Moves the matched rows between postings, under their older keys.
    t.expect_alike(std::string("UPDATE m SET x = 'moved', y = y + 10 WHERE ") + where);
    t.expect_alike(std::string("UPDATE m SET k = 'again' WHERE ") + where);
    t.expect_alike("UPDATE m SET x = 1 WHERE x = 'moved'");
    t.expect_alike(std::string("UPDATE m SET y = 7 WHERE ") + where);
  }
}

TEST(WritePaths, DeleteThroughTheColumnIndexMatchesTheScan) {
  for (const char* where : kWheres) {
    Twin t;
    t.expect_alike(std::string("DELETE FROM m WHERE ") + where);
    t.expect_alike(std::string("DELETE FROM m WHERE ") + where);  // nothing left to match
    t.expect_alike("DELETE FROM m WHERE y = 1 OR y = 11");
  }
}

TEST(WritePaths, ManyRowsMoveBetweenPostingsAtOnce) {
  Twin t;
  for (int i = 0; i < 200; ++i) {
    for (Db* db : {&t.with, &t.without})
      db->exec("INSERT INTO m (k, x, y) VALUES ('b', " + std::to_string(i % 3) + ", " + std::to_string(i % 5) + ")");
    t.col.insert_row(oxa::engine::eval::Row(), 0);  // no indexed value: nothing posted
  }
  // Fresh rows went through the executors without the index: build again.
  t.col.invalidate();
  auto tree = t.with.tree("m");
  t.col.ensure_built(tree, t.with.names("m"));
  // Takes a part of every bucket of the ordered index at once.
  t.expect_alike("DELETE FROM m WHERE x = 2");
  t.expect_alike("UPDATE m SET x = y WHERE x IN (0, 1)");
  t.expect_alike("UPDATE m SET y = 4 WHERE y = 1 OR y = 2");
  t.expect_alike("UPDATE m SET x = 9");
  t.expect_alike("DELETE FROM m WHERE y = 4");
  t.expect_alike("DELETE FROM m");
}

TEST(WritePaths, AStaleColumnIndexIsDroppedAndTheTableScanned) {
  Twin t;
  // Row 1 (x = 1) leaves the tree behind the index's back.
  t.with.tree("m").erase(1);
  t.without.tree("m").erase(1);
  const Outcome o = t.with.run("UPDATE m SET k = 'z' WHERE x = 1", {}, {nullptr, nullptr, &t.col, nullptr});
  EXPECT_EQ(o.text(), t.without.run("UPDATE m SET k = 'z' WHERE x = 1").text());
  EXPECT_EQ(t.contents(t.with), t.contents(t.without));
  EXPECT_FALSE(t.col.built());
}

// What the checker finds in the file, every tree checked in turn: a page is
// orphaned only when no tree (the metadata's included) reaches it.
std::vector<std::string> findings(Db& db) {
  std::vector<std::string> out;
  std::optional<std::set<std::string>> orphans;
  auto roots = db.roots;
  roots["(meta)"] = oxa::engine::meta::META_ROOT_PAGE;
  for (const auto& [table, root] : roots) {
    std::set<std::string> mine;
    for (const std::string& m : oxa::store::check::check_integrity(*db.store, root)) {
      if (m.find("(orphaned page)") != std::string::npos) mine.insert(m);
      else out.push_back(table + ": " + m);
    }
    if (!orphans) orphans = mine;
    else {
      std::set<std::string> both;
      std::set_intersection(orphans->begin(), orphans->end(), mine.begin(), mine.end(), std::inserter(both, both.end()));
      orphans = both;
    }
  }
  for (const std::string& m : orphans.value_or(std::set<std::string>{})) out.push_back(m);
  return out;
}

// A DELETE without a WHERE empties the table's tree at once: the statement
// changes the root, the freelist's trunks, the header and the metadata, not
// every leaf; it reports every row, leaves the other tables and the page
// accounting sound and the indexes as removing every row leaves them, and
// the freed pages take the table's rows again.
TEST(WritePaths, DeleteWithoutWhereEmptiesTheTableAtOnce) {
  TempDir dir;
  Db db(dir.file("all.db"));
  db.create("CREATE TABLE d (id TEXT, kind TEXT, score REAL, body TEXT)");
  db.create("CREATE TABLE o (id TEXT, v INTEGER)");
  auto load = [&](int from, int n) {
    db.begin();
    for (int i = from; i < from + n; ++i) {
      // Every 97th body spills into an overflow chain.
      const std::string body = "body " + std::to_string(i) + std::string(i % 97 == 0 ? 9000 : i % 40, 'x');
      db.exec("INSERT INTO d (id, kind, score, body) VALUES (?, ?, ?, ?)",
              {Value::text("doc" + std::to_string(i % 2500)), Value::text("kind" + std::to_string(i % 13)),
               Value::real(double(i % 101) / 7), Value::text(body)});
    }
    db.commit();
  };
  for (int i = 0; i < 20; ++i) db.exec("INSERT INTO o (id, v) VALUES (?, ?)", {Value::text("o"), Value::integer(i)});
  load(0, 3000);
  auto others_now = [&] {
    std::vector<std::string> out;
    for (auto& [k, v] : db.rows("o")) out.push_back(std::to_string(k) + "=" + show_row(v));
    return out;
  };
  const std::vector<std::string> others = others_now();
  ASSERT_EQ(others.size(), 20u);
  IdIndex id;
  ConflictIndex conflict;
  ColIndex col{std::vector<std::string>{"kind"}};
  OrderedColIndex ordered{"score"};
  auto tree = db.tree("d");
  const auto names = db.names("d");
  id.ensure_built(tree, names);
  col.ensure_built(tree, names);
  ordered.ensure_built(tree, names);
  conflict.ensure_built(tree, {"id"}, names);
  ASSERT_TRUE(id.lookup("doc7").has_value());
  const std::int64_t generation = db.meta.col_generation(*db.store, "d");
  const std::uint32_t size = db.store->db_size();

  db.begin();
  const WriteResult r = db.exec("DELETE FROM d", {}, {&id, &conflict, &col, &ordered});
  EXPECT_EQ(r.rows_changed, 3000);
  const std::vector<std::uint32_t> dirty = db.store->file_pager()->dirty_pages();
  EXPECT_LE(dirty.size(), 6u) << "pages changed by the statement: " << ::testing::PrintToString(dirty);
  db.commit();

  EXPECT_TRUE(db.rows("d").empty());
  EXPECT_EQ(others_now(), others);
  EXPECT_EQ(db.store->db_size(), size);
  EXPECT_EQ(findings(db), std::vector<std::string>{});
  EXPECT_GT(db.meta.col_generation(*db.store, "d"), generation);
  EXPECT_TRUE(id.built() && col.built() && ordered.built());
  EXPECT_TRUE(id.map().ids.empty());
  EXPECT_FALSE(id.lookup("doc7").has_value());
  EXPECT_TRUE(col.map().empty());
  EXPECT_TRUE(ordered.map().empty());
  EXPECT_TRUE(conflict.keysets().empty());

  // Nothing left: no transaction, so also on a store that cannot write.
  EXPECT_EQ(db.exec("DELETE FROM d", {}, {&id, &conflict, &col, &ordered}).rows_changed, 0);
  {
    auto ro = oxa::store::Store::from_pager(oxa::store::pager::Pager::open_read_only(db.path));
    auto meta = oxa::engine::meta::MetaTable::open(*ro);
    oxa::engine::catalog::Catalog catalog;
    oxa::engine::meta::TableRoots roots;
    meta.replay(*ro, catalog, roots);
    const auto st = oxa::engine::parser::parse("DELETE FROM d");
    const oxa::engine::exec::Target target{*ro, meta, catalog, roots, {}, false};
    EXPECT_EQ(oxa::engine::exec::execute_delete(std::get<oxa::engine::ast::DeleteStmt>(st.node), target, {},
                                                std::nullopt)
                  .rows_changed,
              0);
  }

  // The rows again, in the freed pages; the indexes, kept current, match
  // fresh builds.
  load(5000, 3000);
  EXPECT_EQ(db.store->db_size(), size);
  EXPECT_EQ(db.rows("d").size(), 3000u);
  db.reopen();
  EXPECT_EQ(findings(db), std::vector<std::string>{});
  EXPECT_EQ(others_now(), others);
  // Undone by a rollback, the DELETE leaves the table whole.
  db.begin();
  EXPECT_EQ(db.exec("DELETE FROM d").rows_changed, 3000);
  db.rollback();
  EXPECT_EQ(db.rows("d").size(), 3000u);
  EXPECT_EQ(findings(db), std::vector<std::string>{});
}

// DELETE's scan tests the WHERE over just the columns it reads and keeps
// just what the index upkeep reads of a deleted row; it must remove exactly
// the rows UPDATE's scan (which decodes whole rows) changes for the same
// WHERE, pseudo columns, short records and labels included, and leave the
// indexes current.
TEST(WritePaths, DeleteScanTakesTheRowsUpdateTakes) {
  const char* wheres[] = {
      "x = 1",       "x = '1'",           "y > 3",         "x IS NULL",         "y IS NULL",     "k = 'r2' OR y < 2",
      "rowid = 3",   "rowid > 4",         "_rowkey = 2",   "_rowkey >= 6 OR x = 'a'", "x = y",   "1",
      "0",           "NULL",              "x IN (1, 'a')", "k LIKE 'r1%'",      "NOT (y = 2)",    "m.x = 1",
      "vec_label = 4 AND y IS NOT NULL", "id = 'i3'", "id IN ('i1', 'i5')", "x = 1 AND rowid < 5",
  };
  const Value xs[] = {Value::integer(1), Value::text("1"), Value::real(1.0), Value::text("a"), Value::null(),
                      Value::integer(5)};
  for (const char* where : wheres) {
    SCOPED_TRACE(where);
    TempDir dir;
    Db del(dir.file("del.db")), upd(dir.file("upd.db"));
    for (Db* db : {&del, &upd}) {
      db->create("CREATE TABLE m (vec_label INTEGER PRIMARY KEY, id TEXT, k TEXT, x, y INTEGER)");
      for (int i = 0; i < 12; ++i)
        db->exec("INSERT INTO m (vec_label, id, k, x, y) VALUES (?, ?, ?, ?, ?)",
                 {Value::integer(2 * i + 1), Value::text("i" + std::to_string(i % 7)), Value::text("r" + std::to_string(i)),
                  xs[i % 6], i % 4 == 3 ? Value::null() : Value::integer(i % 6)});
      // Records written before columns were added end early: the columns
      // past them read NULL.
      db->tree("m").insert(100, oxa::store::codec::encode_record(std::vector<Value>{Value::integer(50), Value::text("i3")}));
      db->tree("m").insert(101, oxa::store::codec::encode_record(std::vector<Value>{Value::integer(51)}));
    }
    IdIndex id;
    ColIndex col{std::vector<std::string>{"x", "y"}};
    OrderedColIndex ordered{"y"};
    auto tree = del.tree("m");
    const auto names = del.names("m");
    id.ensure_built(tree, names);
    col.ensure_built(tree, names);
    ordered.ensure_built(tree, names);
    // Candidates from the scan: the indexes are not handed to the statement
    // for selection, only kept current afterwards.
    const Outcome d = del.run(std::string("DELETE FROM m WHERE ") + where, {}, {&id, nullptr, &col, &ordered});
    const Outcome u = upd.run(std::string("UPDATE m SET k = 'hit' WHERE ") + where);
    ASSERT_EQ(d.text(), u.text());
    std::vector<std::string> kept, untouched;
    for (auto& [key, v] : del.rows("m")) kept.push_back(std::to_string(key) + "=" + show_row(v));
    for (auto& [key, v] : upd.rows("m"))
      if (v.size() < 3 || !v[2].is_text() || v[2].as_text() != "hit") untouched.push_back(std::to_string(key) + "=" + show_row(v));
    EXPECT_EQ(kept, untouched);
    IdIndex fresh_id;
    fresh_id.ensure_built(tree, names);
    EXPECT_EQ(id.map(), fresh_id.map());
    ColIndex fresh_col(col.columns());
    fresh_col.ensure_built(tree, names);
    EXPECT_EQ(col.map(), fresh_col.map());
    OrderedColIndex fresh_ordered(ordered.column());
    fresh_ordered.ensure_built(tree, names);
    EXPECT_EQ(ordered.map(), fresh_ordered.map());
  }
}

// UPDATE's walk and DELETE's scan test the WHERE (and UPDATE's right sides
// read) over one row refilled from record after record, holding only the
// columns read; they must see the row the gathering path builds from the
// whole record: a declared column named like a pseudo column keeps its own
// value, rowid reads the label column however its name is spelled (NULL
// past a short record that lacks it) and the row key where there is none.
// The gathering path is taken by an UPDATE that assigns a UNIQUE column:
// three copies of one table, one declaring u UNIQUE, each row's u its key.
TEST(WritePaths, ScansThatRewriteAsTheyGoSeeTheRowsGatheringSees) {
  struct Case {
    const char* columns;  // two, after u and got
    const char* where;
    const char* rhs;
  };
  const Case cases[] = {
      {"rowid INTEGER, x", "rowid > 5", "rowid"},
      {"ROWID INTEGER, x", "rowid IS NULL OR x = 20", "ROWID"},
      {"x, _rowkey INTEGER", "_rowkey < 45 OR x IS NULL", "_rowkey"},
      {"x, Vec_Label INTEGER", "rowid >= 30", "x"},
      {"x, Vec_Label INTEGER", "rowid IS NULL", "x"},
      {"x, Vec_Label INTEGER", "x > 2", "rowid"},
      {"x, vec_label INTEGER", "rowid = 50 OR _rowkey = 2", "_rowkey"},
      {"x, y", "rowid > 3 AND _rowkey < 8", "_rowkey"},
      {"x, y", "y IS NULL", "rowid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.columns) + " WHERE " + c.where);
    TempDir dir;
    Db walk(dir.file("walk.db")), gather(dir.file("gather.db")), del(dir.file("del.db"));
    walk.create(std::string("CREATE TABLE t (u INTEGER, got, ") + c.columns + ")");
    gather.create(std::string("CREATE TABLE t (u INTEGER UNIQUE, got, ") + c.columns + ")");
    del.create(std::string("CREATE TABLE t (u INTEGER, got, ") + c.columns + ")");
    for (Db* db : {&walk, &gather, &del}) {
      for (std::int64_t k = 1; k <= 9; ++k) {
        std::vector<Value> record{Value::integer(k), Value::null(), Value::integer(10 - k), Value::integer(10 * k)};
        if (k % 4 == 0) record[3] = Value::null();
        if (k % 3 == 0) record[2] = Value::null();
        // Records written before columns were added end early.
        if (k >= 7) record.resize(k == 9 ? 1 : 3);
        db->tree("t").insert(k, oxa::store::codec::encode_record(record));
      }
    }
    const std::string update = std::string("UPDATE t SET u = NULL, got = ") + c.rhs + " WHERE " + c.where;
    const Outcome w = walk.run(update), g = gather.run(update);
    ASSERT_EQ(w.text(), g.text());
    EXPECT_TRUE(walk.tree("t").full_scan() == gather.tree("t").full_scan()) << update;
    EXPECT_NE(g.text(), "ok 0");
    EXPECT_NE(g.text(), "ok 9");
    const Outcome d = del.run(std::string("DELETE FROM t WHERE ") + c.where);
    EXPECT_EQ(d.text(), g.text());
    std::vector<std::int64_t> kept, untouched;
    for (auto& [key, v] : del.rows("t")) kept.push_back(key);
    for (auto& [key, v] : gather.rows("t"))
      if (!v[0].is_null()) untouched.push_back(key);
    EXPECT_EQ(kept, untouched);
  }
}

// The scan is the store's streaming one: it counts the cells it hands out,
// and no whole-tree copy is made.
TEST(WritePaths, DeleteScanStreamsTheTable) {
  TempDir dir;
  Db db(dir.file("s.db"));
  db.create("CREATE TABLE m (k TEXT, y INTEGER)");
  db.begin();
  for (int i = 0; i < 500; ++i) db.exec("INSERT INTO m (k, y) VALUES (?, ?)", {Value::text("r"), Value::integer(i)});
  db.commit();
  oxa::store::pager::Pager& pager = *db.store->file_pager();
  pager.reset_full_scan_count();
  pager.reset_cells_visited();
  EXPECT_EQ(db.exec("DELETE FROM m WHERE y < 167").rows_changed, 167);
  EXPECT_EQ(pager.full_scan_count(), 0u);
  EXPECT_EQ(pager.cells_visited(), 500u);
  EXPECT_EQ(db.rows("m").size(), 333u);
}

}  // namespace
}  // namespace writetest
