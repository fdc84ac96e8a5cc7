// UPDATE and DELETE through the column index select exactly the rows a full
// scan selects: each statement runs on two copies of one table, one with a
// built column index and one without, and both must end alike, with the
// index built, current and ascending afterwards (and the ordered index
// current after a DELETE, many rows at once included).
#include <gtest/gtest.h>

#include <algorithm>

#include "oxa/engine/exec/indexes.hpp"
#include "write_env.hpp"

namespace writetest {
namespace {

using oxa::engine::exec::ColIndex;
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

}  // namespace
}  // namespace writetest
