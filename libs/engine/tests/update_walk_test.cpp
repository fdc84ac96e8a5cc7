// A full-scan UPDATE rewrites each row as the scan reaches it. Against the
// path that gathers every row first (the one an UPDATE of a UNIQUE column
// still takes): the same statements on two copies of one table, the second
// declaring its column u UNIQUE and every statement assigning u = rowid (a
// value no two rows share), must give the same outcomes, the same rows, the
// same label mark and the same table pages byte for byte: values of every
// class growing, shrinking, spilling to overflow chains and back, WHERE and
// right sides reading other columns, rowid and _rowkey, NOT NULL failures
// halfway through, inside transactions kept or undone. And the walk reads
// each page about once instead of descending from the root for every row.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "oxa/store/format.hpp"
#include "oxa/store/pager.hpp"
#include "write_env.hpp"

namespace writetest {
namespace {

const char* kColumns = "a TEXT, b INTEGER, c REAL, d, n INTEGER NOT NULL DEFAULT 0, vec_label INTEGER";

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  std::size_t pick(std::size_t n) { return std::size_t(rng() % n); }
  std::string text() {
    const std::size_t r = pick(10);
    const std::size_t len = r < 6 ? pick(40) : r < 9 ? 100 + pick(900) : 8000 + pick(9000);
    std::string s(len, 'a');
    for (char& ch : s) ch = char('a' + pick(26));
    return s;
  }
  Value value() {
    switch (pick(6)) {
      case 0: return Value::null();
      case 1: return Value::integer(std::int64_t(rng() % 2000) - 1000);
      case 2: return Value::real(double(pick(100000)) / 97.0);
      case 3: return Value::blob(text());
      default: return Value::text(text());
    }
  }
  // A right side: a parameter (its value appended), a literal, a column,
  // the row key, or a small expression over the old row.
  std::string rhs(std::vector<Value>& params) {
    static const char* kFixed[] = {"NULL", "7", "2.5", "'short'", "''", "a", "b", "c", "d", "n",
                                   "rowid", "_rowkey", "COALESCE(b, 7)", "(c > 5.0)", "vec_label"};
    if (pick(3) == 0) {
      params.push_back(value());
      return "?";
    }
    return kFixed[pick(std::size(kFixed))];
  }
  std::string where(std::vector<Value>& params) {
    switch (pick(9)) {
      case 0: params.push_back(Value::integer(std::int64_t(rng() % 2000) - 1000)); return " WHERE b > ?";
      case 1: return " WHERE a LIKE 'a%'";
      case 2: return " WHERE c IS NULL";
      case 3: params.push_back(Value::integer(std::int64_t(pick(400)))); return " WHERE rowid > ?";
      case 4: params.push_back(Value::integer(std::int64_t(pick(400)))); return " WHERE _rowkey < ?";
      case 5: return " WHERE n = 0 OR d IS NULL";
      case 6: return " WHERE b IN (1, 2, 3) OR c > 500.0";
      default: return "";
    }
  }
  std::string update(std::vector<Value>& params) {
    static const char* kTargets[] = {"a", "b", "c", "d", "n", "vec_label"};
    std::string sql = "UPDATE t SET u = rowid";
    for (std::size_t k = 1 + pick(3); k-- > 0;) sql += std::string(", ") + kTargets[pick(std::size(kTargets))] + " = " + rhs(params);
    return sql + where(params);
  }
};

std::uint64_t header(Db& db, std::size_t offset) { return db.store->pager().read_header_u32(offset); }

// The table's pages and the file's page accounting alike (page 3, the
// metadata tree, holds the two tables' texts, which differ).
void expect_same_pages(Db& walk, Db& gather, const std::string& where) {
  namespace format = oxa::store::format;
  for (std::size_t off : {format::kHeaderPageCountOffset, format::kHeaderFreelistTrunkOffset,
                          format::kHeaderFreeCountOffset})
    ASSERT_EQ(header(walk, off), header(gather, off)) << where << ", header offset " << off;
  for (std::uint32_t p = 4; p <= walk.store->db_size(); ++p) {
    const auto a = walk.store->pager().read_page(p), b = gather.store->pager().read_page(p);
    ASSERT_EQ(0, std::memcmp(a.data(), b.data(), oxa::store::format::kUsableSize)) << where << ", page " << p;
  }
}

// The stored records as they are (a damaged one too).
std::vector<oxa::store::Pair> contents(Db& db) { return db.tree("t").full_scan(); }

// The two copies of the table.
struct Twin {
  TempDir dir;
  Db walk{dir.file("walk.db")};
  Db gather{dir.file("gather.db")};
  Twin() {
    walk.create(std::string("CREATE TABLE t (u INTEGER, ") + kColumns + ")");
    gather.create(std::string("CREATE TABLE t (u INTEGER UNIQUE, ") + kColumns + ")");
  }
  std::vector<Db*> both() { return {&walk, &gather}; }
  // A record stored as it is, as a file written elsewhere may hold it.
  void put(std::int64_t key, const std::vector<Value>& values) {
    for (Db* db : both()) db->tree("t").insert(key, oxa::store::codec::encode_record(values));
  }
  // With `indexed`, each copy keeps a column index built over a and n (the
  // rows it posts follow the statement) and an ordered index over b (which
  // any UPDATE empties).
  bool indexed = false;
  oxa::engine::exec::ColIndex col[2] = {oxa::engine::exec::ColIndex{std::vector<std::string>{"a", "n"}},
                                        oxa::engine::exec::ColIndex{std::vector<std::string>{"a", "n"}}};
  std::optional<oxa::engine::exec::OrderedColIndex> ordered[2];
  Outcome run_on(int i, const std::string& sql, const std::vector<Value>& params) {
    Db& db = i == 0 ? walk : gather;
    if (!indexed) return db.run(sql, params);
    auto tree = db.tree("t");
    col[i].ensure_built(tree, db.names("t"));
    ordered[i].emplace("b");
    ordered[i]->ensure_built(tree, db.names("t"));
    const Outcome o = db.run(sql, params, {nullptr, nullptr, &col[i], &*ordered[i]});
    // Changed only by a statement that changed rows.
    EXPECT_EQ(ordered[i]->built(), o.error || o.result->rows_changed == 0);
    EXPECT_TRUE(col[i].built());
    oxa::engine::exec::ColIndex fresh(col[i].columns());
    fresh.ensure_built(tree, db.names("t"));
    EXPECT_TRUE(col[i].map() == fresh.map()) << "the column index does not post the rows as stored";
    return o;
  }
  // The statement on both copies; the outcome.
  Outcome run(const std::string& sql, const std::vector<Value>& params = {}) {
    SCOPED_TRACE(sql);
    const Outcome a = run_on(0, sql, params), b = run_on(1, sql, params);
    EXPECT_EQ(a.text(), b.text());
    expect_same_pages(walk, gather, "after the statement");
    EXPECT_TRUE(contents(walk) == contents(gather));
    EXPECT_EQ(walk.meta.vec_label_hwm, gather.meta.vec_label_hwm);
    EXPECT_EQ(walk.meta.col_generations, gather.meta.col_generations);
    return a;
  }
};

TEST(UpdateWalk, MatchesTheGatheringPathRowsPagesAndFailures) {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("UPDATE_WALK_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("update walk seed %llu (rerun with UPDATE_WALK_SEED=%llu)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(std::string(indexed ? "with" : "without") + " indexes, seed " + std::to_string(seed));
    Gen g(seed);
    Twin t;
    t.indexed = indexed;
    for (Db* db : t.both()) db->begin();
    for (int i = 0; i < 400; ++i) {
      std::vector<Value> row{g.value(), g.value(), g.value(), g.value(), Value::integer(std::int64_t(g.pick(5))),
                             g.pick(2) ? Value::integer(std::int64_t(g.pick(1000))) : Value::null()};
      for (Db* db : t.both())
        db->exec("INSERT INTO t (a, b, c, d, n, vec_label) VALUES (?, ?, ?, ?, ?, ?)", row);
    }
    // Rows written before columns were added (shorter records), and records
    // with values past the declared columns.
    for (int i = 0; i < 40; ++i) {
      std::vector<Value> values;
      for (std::size_t k = g.pick(9); k-- > 0;) values.push_back(g.value());
      if (!values.empty()) values[0] = Value::null();  // u: no stray UNIQUE value
      t.put(std::int64_t(1 + g.pick(400)), values);
    }
    for (Db* db : t.both()) db->commit();
    int failures = 0, changes = 0;
    for (int step = 0; step < 120; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const bool txn = g.pick(5) == 0;
      if (txn)
        for (Db* db : t.both()) db->begin();
      for (int k = txn ? 1 + int(g.pick(4)) : 1; k-- > 0;) {
        std::vector<Value> params;
        const std::string sql = g.update(params);
        (t.run(sql, params).error ? failures : changes) += 1;
        if (::testing::Test::HasFailure()) return;
      }
      if (txn) {
        const bool undo = g.pick(3) == 0;
        for (Db* db : t.both()) undo ? db->rollback() : db->commit();
        // As a connection drops its built indexes at a rollback.
        if (undo)
          for (auto& c : t.col) c.invalidate();
        expect_same_pages(t.walk, t.gather, "after the transaction");
      }
    }
    std::printf("%s indexes: %d statements changed rows, %d failed\n", indexed ? "with" : "without", changes,
                failures);
    EXPECT_GT(failures, 0);
    EXPECT_GT(changes, failures);
    EXPECT_TRUE(t.walk.store->check_integrity(t.walk.roots.at("t")).empty());
  }
}

// A damaged value fails the statement on both paths alike, also one past
// the declared columns, which is never stored again.
TEST(UpdateWalk, DamagedRecordsFailAlike) {
  const Value bad_text = Value::text(std::string("ok\xff\xfe", 4));  // not UTF-8
  const std::vector<std::vector<Value>> records = {
      {Value::null(), bad_text},                                                      // a column read back
      {Value::null(), Value::text("a"), Value::integer(1), Value::real(1), Value::null(), Value::integer(1),
       Value::null(), Value::integer(7), bad_text},                                   // past the columns
  };
  for (const auto& record : records) {
    Twin t;
    for (int i = 1; i <= 300; ++i)
      t.put(i, {Value::null(), Value::text("row"), Value::integer(i), Value::real(1), Value::null(), Value::integer(1)});
    t.put(200, record);
    const Outcome o = t.run("UPDATE t SET u = rowid, b = 5");
    ASSERT_TRUE(o.error.has_value());
    EXPECT_NE(o.text().find("row decode: "), std::string::npos) << o.text();
  }
}

std::vector<std::vector<std::uint8_t>> all_pages(Db& db) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint32_t p = 1; p <= db.store->db_size(); ++p) {
    const auto page = db.store->pager().read_page(p);
    out.emplace_back(page.data(), page.data() + oxa::store::format::kUsableSize);
  }
  return out;
}

// n becomes NULL first at row 251, many leaves into the walk: rows before it
// were rewritten (in their leaves, or split out of them), and the statement
// must still leave every page as it found them.
TEST(UpdateWalk, AFailureManyRowsInLeavesNothingWritten) {
  std::string listed = "NULL";
  for (int k = 1; k <= 250; ++k) listed += ", " + std::to_string(k);
  const std::string n_rhs = "(_rowkey IN (" + listed + "))";
  const std::string statements[] = {
      "UPDATE t SET c = 1.5, n = " + n_rhs + " WHERE _rowkey < 300",  // same lengths
      "UPDATE t SET a = ?, n = " + n_rhs + " WHERE _rowkey < 300",    // longer: splits
      "UPDATE t SET d = ?, n = " + n_rhs,                              // overflow chains
  };
  for (const bool in_txn : {false, true}) {
    for (const std::string& sql : statements) {
      SCOPED_TRACE(std::string(in_txn ? "in a transaction: " : "") + sql.substr(0, 40));
      TempDir dir;
      Db db(dir.file("fail.db"));
      db.create(std::string("CREATE TABLE t (u INTEGER, ") + kColumns + ")");
      db.begin();
      for (int i = 0; i < 400; ++i)
        db.exec("INSERT INTO t (a, b, c, d, n) VALUES (?, ?, 2.5, ?, 1)",
                {Value::text(std::string(20, 'a')), Value::integer(i), Value::blob(std::string(30, 'd'))});
      db.commit();
      if (in_txn) {
        db.begin();
        db.exec("UPDATE t SET b = 5 WHERE _rowkey > 390");
      }
      const auto before = all_pages(db);
      const std::vector<Value> params{Value::text(std::string(sql.find("d = ?") != std::string::npos ? 9000 : 600, 'g'))};
      const Outcome o = db.run(sql, sql.find('?') != std::string::npos ? params : std::vector<Value>{});
      EXPECT_EQ(o.text(), "NOT NULL constraint failed: t.n");
      EXPECT_TRUE(all_pages(db) == before);
      if (in_txn) {
        EXPECT_TRUE(db.in_txn()) << "the transaction ended with the statement";
        db.commit();
      }
      for (auto& [k, v] : db.rows("t")) {
        ASSERT_EQ(show(v[4]), "b:" + std::string(30, 'd')) << "row " << k;
        ASSERT_EQ(show(v[2]), "i:" + std::to_string(in_txn && k > 390 ? 5 : k - 1)) << "row " << k;
      }
    }
  }
}

TEST(UpdateWalk, ReadsEachPageAboutOnce) {
  TempDir dir;
  Db db(dir.file("reads.db"));
  db.create("CREATE TABLE t (id TEXT, score REAL, body TEXT)");
  db.begin();
  for (int i = 0; i < 3000; ++i)
    db.exec("INSERT INTO t (id, score, body) VALUES (?, ?, ?)",
            {Value::text("doc" + std::to_string(i)), Value::real(i / 7.0), Value::text(std::string(60, 'x'))});
  db.commit();
  oxa::store::pager::Pager& pager = *db.store->file_pager();
  pager.reset_read_count();
  EXPECT_EQ(db.run("UPDATE t SET score = ?", {Value::real(0.5)}).text(), "ok 3000");
  // A descent from the root for each of the 3000 rows would read some
  // thousands of pages; the walk reads each leaf and the pages above the
  // first one.
  EXPECT_LE(pager.read_count(), std::uint64_t(db.store->db_size()) + 8);
  for (auto& [k, v] : db.rows("t")) ASSERT_EQ(show(v[1]), "r:0.5") << "row " << k;
}

}  // namespace
}  // namespace writetest
