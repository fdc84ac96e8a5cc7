// Batch INSERT (execute_insert_many) against the same rows run one by one
// through execute_insert in one transaction: the same outcome, the same rows
// under the same row keys, and every in-memory index given to the batch
// equal to a fresh build afterwards. Conflict targets are UNIQUE keysets of
// TEXT columns, where the conflict index (the batch's) and the scan (the
// single rows') find the same owner. And the batch's cost in page reads:
// those of its tree inserts, with the table's largest key read once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "oxa/engine/exec/indexes.hpp"
#include "oxa/store/pager.hpp"
#include "write_env.hpp"

namespace writetest {
namespace {

const char* kTable = "CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER NOT NULL DEFAULT 7, b TEXT UNIQUE, c REAL)";

std::vector<std::string> keyed_rows(Db& db, const std::string& table = "t") {
  std::vector<std::string> out;
  for (auto& [k, v] : db.rows(table)) out.push_back(std::to_string(k) + "=" + show_row(v));
  return out;
}

struct Indexes : TableIndexes {
  Indexes() : TableIndexes({"a", "b", "c"}, "c") {}
  void build_some(Db& db, std::mt19937_64& rng) {
    auto tree = db.tree("t");
    const auto names = db.names("t");
    if (rng() % 2) id.ensure_built(tree, names);
    if (rng() % 2) col.ensure_built(tree, names);
    if (rng() % 2) ordered.ensure_built(tree, names);
    // c is no keyset of the table: its entry as an earlier ON CONFLICT (c)
    // would have built it.
    for (const char* k : {"id", "b", "c"})
      if (rng() % 2) conflict.ensure_built(tree, {k}, names);
  }
  // c is no keyset of the table: rows may share a key of its conflict index.
  void expect_current(Db& db) const { TableIndexes::expect_current(db, "t", {{"c"}}); }
};

TEST(WriteInsert, BatchesMatchTheirRowsRunOneByOne) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("batch insert seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto value = [&](int kind) {
    switch (kind) {
      case 0: return Value::text(std::string(1, char('a' + pick(12))));
      case 1: return pick(5) == 0 ? Value::null() : pick(2) ? Value::integer(std::int64_t(pick(4))) : Value::text("2");
      case 2: return pick(4) == 0 ? Value::null() : Value::text(std::string(1, char('p' + pick(8))));
      default: return pick(3) == 0 ? Value::null() : pick(2) ? Value::real(0.5 * double(pick(4))) : Value::integer(2);
    }
  };
  const char* statements[] = {
      "INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?)",
      "INSERT INTO t (c, id, b) VALUES (?, ?, ?)",
      "INSERT INTO t (id, a, c) VALUES (?, 3, ?)",
      "INSERT OR IGNORE INTO t (id, a, b, c) VALUES (?, ?, ?, ?)",
      "INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
      "INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET c = excluded.c, b = excluded.b",
      "INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET a = ?",
      "INSERT INTO t (id, a, b, c) VALUES (?, ?, ?, ?) ON CONFLICT (b) DO UPDATE SET a = excluded.a, c = NULL",
      "INSERT INTO t (id, b) VALUES (?, ?)",
      "INSERT INTO t (ID, B, id) VALUES (?, ?, ?)",
      "INSERT INTO t (id, a) VALUES (?, (? > 1))",
  };
  for (int round = 0; round < 30 && !::testing::Test::HasFailure(); ++round) {
    TempDir dir;
    Db batch(dir.file("batch.db"));
    Db single(dir.file("single.db"));
    Indexes ix;
    for (Db* db : {&batch, &single}) db->create(kTable);
    for (int step = 0; step < 25 && !::testing::Test::HasFailure(); ++step) {
      ix.build_some(batch, rng);
      const std::string sql = statements[pick(std::size(statements))];
      const std::size_t params = std::size_t(std::count(sql.begin(), sql.end(), '?'));
      std::vector<std::vector<Value>> rows(1 + pick(6));
      for (auto& row : rows) {
        for (std::size_t i = 0; i < params; ++i) row.push_back(value(int(i % 4)));
        if (pick(30) == 0) row.pop_back();
        if (pick(30) == 0) row.push_back(Value::integer(1));
      }
      SCOPED_TRACE(sql);
      const Outcome got =
          batch.attempt([&] { return batch.many(sql, rows, ix.all()); });
      single.begin();
      Outcome want;
      want.result = WriteResult{};
      for (const auto& row : rows) {
        const Outcome o = single.run(sql, row);
        if (o.error) {
          want = o;
          break;
        }
        want.result->last_row_id = o.result->last_row_id;
        want.result->rows_changed += o.result->rows_changed;
      }
      if (want.error) {
        single.rollback();
      } else {
        single.commit();
      }
      EXPECT_EQ(got.text(), want.text());
      EXPECT_EQ(keyed_rows(batch), keyed_rows(single));
      EXPECT_FALSE(batch.in_txn());
      if (got.error) {
        EXPECT_FALSE(ix.id.built());
        EXPECT_TRUE(ix.conflict.keysets().empty()) << got.text();
      }
      ix.expect_current(batch);
    }
  }
}

// Each row of a batch costs the page reads of its own tree insert: the
// table's largest key is read once per batch, not once per row.
TEST(WriteInsert, BatchReadsTheLargestKeyOnce) {
  TempDir dir;
  Db batch(dir.file("batch.db"));
  Db direct(dir.file("direct.db"));
  for (Db* db : {&batch, &direct}) db->create("CREATE TABLE d (k TEXT, n INTEGER, body TEXT)");
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 3000; ++i)
    rows.push_back({Value::text("k" + std::to_string(i)), Value::integer(i), Value::text(std::string(60, 'x'))});
  oxa::store::pager::Pager& batch_pager = *batch.store->file_pager();
  batch_pager.reset_read_count();
  batch.many("INSERT INTO d (k, n, body) VALUES (?, ?, ?)", rows);
  const std::uint64_t batch_reads = batch_pager.read_count();

  oxa::store::pager::Pager& direct_pager = *direct.store->file_pager();
  auto tree = direct.tree("d");
  direct_pager.reset_read_count();
  direct.begin();
  for (std::size_t i = 0; i < rows.size(); ++i)
    tree.insert(std::int64_t(i + 1), oxa::store::codec::encode_record(rows[i]));
  direct.commit();
  const std::uint64_t direct_reads = direct_pager.read_count();

  EXPECT_EQ(keyed_rows(batch, "d"), keyed_rows(direct, "d"));
  // One descent to the largest key, a few pages: far below one per row.
  EXPECT_LE(batch_reads, direct_reads + 8) << "batch " << batch_reads << ", direct " << direct_reads;
}

}  // namespace
}  // namespace writetest
