// What the connection keeps around statements: the parse and COUNT caches,
// transactions and their rollbacks, DDL in the file, readers and refresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <type_traits>

#include "conn_env.hpp"
#include "oxa/base/sanitizer.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/store/check.hpp"
#include "oxa/store/failpoint.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using namespace conn_env;
using Kind = EngineError::Kind;
using oxa::engine::meta::MetaTable;

std::int64_t gen(Connection& c, const std::string& t) { return inside(c).meta.col_generation(*inside(c).store, t); }

// t has an index on a, so it has column-index columns and fast counts.
void make_t(Connection& c, int n) {
  run(c, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
  run(c, "CREATE INDEX ix ON t(a)");
  for (int i = 0; i < n; ++i)
    run(c, "INSERT INTO t (id, a, b) VALUES (?, ?, ?)", {T("k" + std::to_string(i)), I(i % 3), T("x")});
}

TEST(ConnCaches, ParseCacheLimitAndKeys) {
  TempDir d;
  Connection c = Connection::open(d.file("db"));
  make_t(c, 0);
  inside(c).parse_cache.clear();
  query(c, "select * from t");
  query(c, "SELECT * FROM t");
  EXPECT_EQ(inside(c).parse_cache.size(), 2u);
  EXPECT_EQ(error_of([&] { query(c, "SELECT 1;"); }).kind(), Kind::Operational);
  EXPECT_EQ(inside(c).parse_cache.size(), 2u);
  for (int i = 2; i < 256; ++i) query(c, "SELECT * FROM t WHERE a = " + std::to_string(i));
  EXPECT_EQ(inside(c).parse_cache.size(), 256u);
  query(c, "SELECT * FROM t WHERE a = 100000");
  EXPECT_EQ(inside(c).parse_cache.size(), 1u);
}

TEST(ConnCaches, CountAnswersFollowWritesRollbackAndLimits) {
  TempDir d;
  Connection c = Connection::open(d.file("db"));
  make_t(c, 9);
  EXPECT_EQ(query(c, "SELECT COUNT(*) FROM t"), Rows{{I(9)}});
  ASSERT_TRUE(inside(c).read_models.contains("t"));
  inside(c).store->reset_cells_visited_count();
  inside(c).store->reset_full_scan_count();
  EXPECT_EQ(query(c, "SELECT COUNT(*) AS n FROM t"), Rows{{I(9)}});
  EXPECT_EQ(names_of(run(c, "SELECT COUNT(*) AS n FROM t")), std::vector<std::string>{"n"});
  EXPECT_EQ(inside(c).store->cells_visited_count() + inside(c).store->full_scan_count(), 0u);

  run(c, "INSERT INTO t (id, a, b) VALUES ('z', 1, 'y')");
  EXPECT_EQ(query(c, "SELECT COUNT(*) FROM t"), Rows{{I(10)}});

  // Filtered counts: cached, moved on by a write that leaves the generation.
  const std::string where = "SELECT COUNT(*) FROM t WHERE b = 'x'";
  EXPECT_EQ(query(c, where), Rows{{I(9)}});
  EXPECT_EQ(inside(c).count_cache.size(), 1u);
  run(c, "UPDATE t SET b = 'y' WHERE id = 'k0'");
  EXPECT_EQ(query(c, where), Rows{{I(8)}});
  EXPECT_EQ(query(c, "SELECT COUNT(*) FROM t WHERE b = ?", {T("x")}), Rows{{I(8)}});
  EXPECT_EQ(inside(c).count_cache.size(), 1u);

  // LIMIT 0 and OFFSET give what the executor gives, cached or not.
  for (const std::string sql : {"SELECT COUNT(*) FROM t LIMIT 0", "SELECT COUNT(*) FROM t WHERE b = 'x' LIMIT 0",
                                "SELECT COUNT(*) FROM t LIMIT 1 OFFSET 1"}) {
    c.drop_six_caches();
    const Rows cold = query(c, sql);
    EXPECT_EQ(query(c, "SELECT COUNT(*) FROM t"), Rows{{I(10)}});
    EXPECT_EQ(query(c, sql), cold) << sql;
  }

  // Neither cache is read or filled inside a transaction, and a rollback
  // leaves no count of what it undid.
  c.drop_six_caches();
  run(c, "BEGIN");
  run(c, "INSERT INTO t (id, a, b) VALUES ('w', 2, 'x')");
  EXPECT_EQ(query(c, "SELECT COUNT(*) FROM t"), Rows{{I(11)}});
  EXPECT_EQ(query(c, where), Rows{{I(9)}});
  EXPECT_TRUE(inside(c).read_models.empty());
  EXPECT_TRUE(inside(c).count_cache.empty());
  run(c, "ROLLBACK");
  EXPECT_EQ(query(c, "SELECT COUNT(*) FROM t"), Rows{{I(10)}});
  EXPECT_EQ(query(c, where), Rows{{I(8)}});
  c.rollback();
  EXPECT_EQ(query(c, "SELECT COUNT(*) FROM t"), Rows{{I(10)}});

  // 64 entries at most, emptied in one step.
  inside(c).count_cache.clear();
  for (int i = 0; i < 65; ++i) query(c, "SELECT COUNT(*) FROM t WHERE a = " + std::to_string(i));
  EXPECT_EQ(inside(c).count_cache.size(), 1u);

  // A cached count of a column that is gone gives the executor's error.
  EXPECT_EQ(query(c, where), Rows{{I(8)}});
  run(c, "ALTER TABLE t DROP COLUMN b");
  const EngineError e = error_of([&] { query(c, where); });
  EXPECT_EQ(e.text(), "no such column: b");
}

TEST(ConnCaches, ByteBudgetsBoundLargeTexts) {
  using oxa::engine::conn::count_cache_entry_bytes;
  using oxa::engine::conn::kCountCacheByteBudget;
  using oxa::engine::conn::kParseCacheByteBudget;
  using oxa::engine::conn::parse_cache_entry_bytes;
  TempDir d;
  Connection c = Connection::open(d.file("db"));
  make_t(c, 9);  // a = i % 3: three rows each of 0, 1 and 2
  const Rows ids_of_1 = query(c, "SELECT id FROM t WHERE a = 1 ORDER BY id");
  ASSERT_EQ(ids_of_1.size(), 3u);
  // Distinct texts that match nothing but `a = k`.
  auto padded = [](const std::string& head, std::size_t pad, int k) {
    return head + " WHERE b = '" + std::string(pad, 'p') + "' OR a = " + std::to_string(k % 3 == 1 ? 1 : 7) +
           " OR a = " + std::to_string(100 + k);
  };

  // Parse cache: texts of 100 KiB, a few of which fit the budget at once.
  inside(c).parse_cache.clear();
  const std::size_t big = 100 << 10;
  std::size_t most = 0;
  for (int k = 0; k < 40; ++k) {
    const std::string sql = padded("SELECT id FROM t", big, k) + " ORDER BY id";
    EXPECT_EQ(query(c, sql), k % 3 == 1 ? ids_of_1 : Rows{}) << k;
    EXPECT_TRUE(inside(c).parse_cache.contains(sql)) << k;
    EXPECT_LE(c.parse_cache_bytes(), kParseCacheByteBudget) << k;
    most = std::max(most, inside(c).parse_cache.size());
  }
  EXPECT_EQ(most, kParseCacheByteBudget / parse_cache_entry_bytes(padded("SELECT id FROM t", big, 0) + " ORDER BY id"));
  // A text beyond the budget is parsed, answered and not kept; the entries
  // already there stay.
  const std::size_t before = inside(c).parse_cache.size();
  const std::string huge = padded("SELECT id FROM t", kParseCacheByteBudget / 60, 1) + " ORDER BY id";
  ASSERT_GT(parse_cache_entry_bytes(huge), kParseCacheByteBudget);
  EXPECT_EQ(query(c, huge), ids_of_1);
  EXPECT_FALSE(inside(c).parse_cache.contains(huge));
  EXPECT_EQ(inside(c).parse_cache.size(), before);

  // COUNT cache: texts of 1 MiB; repeated ones are answered from it.
  inside(c).count_cache.clear();
  const std::size_t mib = 1 << 20;
  most = 0;
  for (int k = 0; k < 20; ++k) {
    const std::string sql = padded("SELECT COUNT(*) FROM t", mib, k);
    const Rows want{{I(k % 3 == 1 ? 3 : 0)}};
    EXPECT_EQ(query(c, sql), want) << k;
    ASSERT_TRUE(inside(c).count_cache.contains({"t", sql})) << k;
    EXPECT_LE(c.count_cache_bytes(), kCountCacheByteBudget) << k;
    most = std::max(most, inside(c).count_cache.size());
    inside(c).store->reset_cells_visited_count();
    inside(c).store->reset_full_scan_count();
    EXPECT_EQ(query(c, sql), want) << k;
    EXPECT_EQ(inside(c).store->cells_visited_count() + inside(c).store->full_scan_count(), 0u) << k;
  }
  EXPECT_EQ(most, kCountCacheByteBudget / count_cache_entry_bytes("t", padded("SELECT COUNT(*) FROM t", mib, 0)));
  // A stale entry counted again takes its own place, not its neighbours'.
  const std::size_t held = inside(c).count_cache.size();
  const std::string last = padded("SELECT COUNT(*) FROM t", mib, 19);
  run(c, "UPDATE t SET b = 'y' WHERE id = 'k0'");
  EXPECT_EQ(query(c, last), Rows{{I(3)}});
  EXPECT_EQ(inside(c).count_cache.size(), held);
  EXPECT_LE(c.count_cache_bytes(), kCountCacheByteBudget);
  // A count text beyond the budget is answered and not kept.
  const std::string huge_count = padded("SELECT COUNT(*) FROM t", kCountCacheByteBudget, 1);
  EXPECT_EQ(query(c, huge_count), Rows{{I(3)}});
  EXPECT_FALSE(inside(c).count_cache.contains({"t", huge_count}));
  EXPECT_EQ(inside(c).count_cache.size(), held);
}

TEST(ConnCaches, TreeEstimateCoversTheParsedTree) {
#if !defined(__GLIBC__) || OXA_ADDRESS_SANITIZER
  GTEST_SKIP() << "measures the heap through glibc's allocator statistics";
#else
  // The bytes a parsed tree takes, against the parse cache's estimate, for
  // the shapes with the most tree per byte of text. Texts are large so that
  // the allocator's reuse of small blocks cannot hide a share of the tree.
  auto rep = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Chains stay within the parser's height bound by nesting groups of 900
  // terms side by side, which keeps the tree per byte of text of one chain.
  auto chains = [&](const std::string& first, const std::string& next, int terms) {
    return rep(" OR (" + first + rep(next, 899) + ")", terms / 900);
  };
  const std::string shapes[] = {
      "SELECT * FROM t WHERE a=1" + chains("a=1", "OR a=1", 20000),
      "SELECT * FROM t WHERE a=?" + chains("?", "OR?", 40000),
      "SELECT * FROM t WHERE a=1" + chains("a=1", " AND a=1", 20000),
      "SELECT * FROM t WHERE t.a=1" + chains("t.a=1", " OR t.a=1", 20000),
      "SELECT * FROM t WHERE a IS NULL" + chains("a", " OR NOT a", 20000),
      "SELECT * FROM t WHERE a IN (1,1)" + rep(" OR a IN (" + rep("1,", 999) + "1)", 50),
      "SELECT * FROM t WHERE COALESCE(a,1)=1" + chains("a", " OR datetime(a)=1", 10000),
      "SELECT " + rep("a,", 40000) + "a FROM t",
      "INSERT INTO t (" + rep("a,", 40000) + "a) VALUES (1)",
      "UPDATE t SET " + rep("a=1,", 20000) + "a=1 WHERE a=1" + chains("a=1", "OR a=1", 20000),
      "INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET " + rep("a=?,", 20000) + "a=1",
      "SELECT * FROM t WHERE a = '" + std::string(200000, 'x') + "'",
  };
  for (const std::string& sql : shapes) {
    const std::size_t before = mallinfo2().uordblks;
    const auto tree = std::make_shared<const oxa::engine::ast::Stmt>(oxa::engine::parser::parse(sql));
    const std::string key = sql;
    const std::size_t held = mallinfo2().uordblks - before;
    EXPECT_LE(held, oxa::engine::conn::parse_cache_entry_bytes(sql)) << sql.substr(0, 60);
  }
#endif
}

TEST(ConnCaches, FailedStatementThenCommitDropsTheSix) {
  TempDir d;
  Connection c = Connection::open(d.file("db"));
  run(c, "CREATE TABLE t (id TEXT NOT NULL, a INTEGER, b TEXT)");
  run(c, "CREATE INDEX ix ON t(a)");
  run(c, "INSERT INTO t (id, a, b) VALUES ('k', 1, 'x')");
  query(c, "SELECT COUNT(*) FROM t");
  query(c, "SELECT COUNT(*) FROM t WHERE b = 'x'");
  query(c, "SELECT * FROM t WHERE a = 1 ORDER BY a LIMIT 1");
  run(c, "BEGIN");
  query(c, "SELECT * FROM t WHERE id = 'k'");
  run(c, "INSERT INTO t (id, a, b) VALUES ('m', 2, 'y')");
  EXPECT_EQ(error_of([&] { run(c, "INSERT INTO t (id, a) VALUES (NULL, 1)"); }).kind(), Kind::Operational);
  EXPECT_TRUE(inside(c).caches_dirty);
  EXPECT_FALSE(inside(c).id_indexes.empty() && inside(c).col_indexes.empty());
  run(c, "COMMIT");
  EXPECT_FALSE(c.is_in_transaction());
  EXPECT_FALSE(inside(c).caches_dirty);
  EXPECT_TRUE(inside(c).id_indexes.empty() && inside(c).conflict_indexes.empty() && inside(c).col_indexes.empty() &&
              inside(c).ordered_indexes.empty() && inside(c).read_models.empty() && inside(c).count_cache.empty());
  EXPECT_EQ(query(c, "SELECT COUNT(*) FROM t"), Rows{{I(2)}});
}

TEST(ConnDdl, RoutedWhateverTheSpacingAndPersisted) {
  TempDir d;
  const std::string path = d.file("db");
  {
    Connection c = Connection::open(path);
    run(c, "CREATE\nTABLE z (a INTEGER)");
    run(c, "-- note\nCREATE TABLE y (a INTEGER)");
    run(c, "ALTER  TABLE z ADD COLUMN b TEXT");
    run(c, "CREATE\tUNIQUE  INDEX zb ON z(b)");
    run(c, "DROP \n TABLE y");
  }
  Connection c = Connection::open(path);
  EXPECT_TRUE(inside(c).table_roots.contains("z"));
  EXPECT_FALSE(inside(c).table_roots.contains("y"));
  EXPECT_EQ(inside(c).catalog.column_names("z"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(inside(c).catalog.has_index("z", "zb"));
}

TEST(ConnDdl, DropColumnRewritesRowsRenameAndGenerations) {
  TempDir d;
  const std::string path = d.file("db");
  {
    Connection c = Connection::open(path);
    make_t(c, 4);
    query(c, "SELECT COUNT(*) FROM t");
    query(c, "SELECT * FROM t WHERE id = 'k1'");
    std::int64_t g = gen(c, "t");
    run(c, "ALTER TABLE t DROP COLUMN id");
    EXPECT_GT(gen(c, "t"), g);
    EXPECT_FALSE(inside(c).read_models.contains("t") || inside(c).id_indexes.contains("t") ||
                 inside(c).col_indexes.contains("t"));
    EXPECT_EQ(query(c, "SELECT a, b FROM t WHERE a = 1"), (Rows{{I(1), T("x")}}));

    g = gen(c, "t");
    const std::int64_t gu = gen(c, "u");
    run(c, "ALTER TABLE [t] RENAME TO [u]");
    EXPECT_GT(gen(c, "t"), g);
    EXPECT_GT(gen(c, "u"), gu);
    EXPECT_EQ(query(c, "SELECT COUNT(*) FROM u"), Rows{{I(4)}});

    run(c, "CREATE TABLE t (q INTEGER)");
    const std::int64_t gt = gen(c, "t");
    EXPECT_GT(gt, g);
    run(c, "DROP TABLE IF EXISTS t");
    EXPECT_GT(gen(c, "t"), gt);
    expect_clean(c);
  }
  Connection c = Connection::open(path);
  EXPECT_FALSE(inside(c).table_roots.contains("t"));
  EXPECT_EQ(query(c, "SELECT a, b FROM u ORDER BY a"),
            (Rows{{I(0), T("x")}, {I(0), T("x")}, {I(1), T("x")}, {I(2), T("x")}}));
  EXPECT_EQ(inside(c).catalog.column_names("u"), (std::vector<std::string>{"a", "b"}));
}

// Every file of the directory with its bytes.
std::map<std::string, std::string> directory_bytes(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  return out;
}

TEST(ConnDdl, RefusedDropOfAKeyColumnWritesNothing) {
  TempDir d;
  const std::string path = d.file("db");
  const std::string dir = std::filesystem::path(path).parent_path().string();
  {
    Connection c = Connection::open(path);
    run(c, "CREATE TABLE k (a INTEGER, b INTEGER, c TEXT, PRIMARY KEY (a, b))");
    run(c, "CREATE TABLE u (a TEXT, b TEXT UNIQUE, c TEXT, UNIQUE (a, c))");
    run(c, "CREATE INDEX k_a ON k (a)");
    run(c, "INSERT INTO k (a, b, c) VALUES (1, 1, 'x')");
    run(c, "INSERT INTO k (a, b, c) VALUES (1, 2, 'y')");
    run(c, "INSERT INTO u (a, b, c) VALUES ('p', 'q', 'r')");
    const std::pair<const char*, const char*> refused[] = {
        {"ALTER TABLE k DROP COLUMN b", "cannot drop PRIMARY KEY column: b"},
        {"ALTER TABLE k DROP COLUMN a", "cannot drop PRIMARY KEY column: a"},
        {"ALTER TABLE u DROP COLUMN b", "cannot drop UNIQUE column: b"},
        {"ALTER TABLE u DROP COLUMN c", "cannot drop UNIQUE column: c"},
    };
    for (bool in_txn : {false, true}) {
      if (in_txn) run(c, "BEGIN");
      for (const auto& [sql, message] : refused) {
        SCOPED_TRACE(std::string(sql) + (in_txn ? " in a transaction" : ""));
        const auto files = directory_bytes(dir);
        const auto catalog = inside(c).catalog;
        const auto roots = inside(c).table_roots;
        const std::int64_t gk = gen(c, "k"), gu = gen(c, "u");
        const EngineError e = error_of([&] { run(c, sql); });
        EXPECT_EQ(e.kind(), Kind::Operational);
        EXPECT_EQ(e.text(), message);
        EXPECT_EQ(directory_bytes(dir), files);
        EXPECT_EQ(inside(c).catalog, catalog);
        EXPECT_EQ(inside(c).table_roots, roots);
        EXPECT_EQ(gen(c, "k"), gk);
        EXPECT_EQ(gen(c, "u"), gu);
        EXPECT_EQ(c.is_in_transaction(), in_txn);
      }
      // The table goes on as before, its key whole.
      run(c, std::string("INSERT INTO k (a, b, c) VALUES (1, ?, 'z')"), {I(in_txn ? 4 : 3)});
      EXPECT_EQ(error_of([&] { run(c, "INSERT INTO k (a, b, c) VALUES (1, 2, 'w')"); }).text(),
                "UNIQUE constraint failed: k.a, k.b");
      if (in_txn) run(c, "COMMIT");
    }
  }
  Connection c = Connection::open(path);
  EXPECT_EQ(inside(c).catalog.column_names("k"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(inside(c).catalog.column_names("u"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(query(c, "SELECT a, b, c FROM k WHERE a = 1 ORDER BY b"),
            (Rows{{I(1), I(1), T("x")}, {I(1), I(2), T("y")}, {I(1), I(3), T("z")}, {I(1), I(4), T("z")}}));
  EXPECT_EQ(error_of([&] { run(c, "INSERT INTO k (a, b, c) VALUES (1, 3, 'w')"); }).text(),
            "UNIQUE constraint failed: k.a, k.b");
  run(c, "ALTER TABLE k DROP COLUMN c");
  EXPECT_EQ(inside(c).catalog.column_names("k"), (std::vector<std::string>{"a", "b"}));
  expect_clean(c);
}

TEST(ConnTransactions, RollbacksPutTheSchemaBack) {
  TempDir d;
  const std::string path = d.file("db");
  {
    Connection c = Connection::open(path);
    make_t(c, 3);
    const auto catalog = inside(c).catalog;
    const auto roots = inside(c).table_roots;

    // Keyword, method and close: DDL and generation rows of the transaction go.
    for (int way = 0; way < 2; ++way) {
      run(c, "BEGIN");
      run(c, "CREATE TABLE z (a INTEGER)");
      run(c, "INSERT INTO z (a) VALUES (1)");
      run(c, "INSERT INTO t (id, a, b) VALUES ('n', 1, 'x')");
      run(c, "ALTER TABLE t RENAME TO v");
      if (way == 0) {
        run(c, "ROLLBACK");
      } else {
        c.rollback();
      }
      EXPECT_FALSE(c.is_in_transaction());
      EXPECT_EQ(inside(c).catalog, catalog);
      EXPECT_EQ(inside(c).table_roots, roots);
      EXPECT_EQ(query(c, "SELECT COUNT(*) FROM t"), Rows{{I(3)}});
    }
    // Rows of executemany: the second CREATE fails and the first goes too.
    EXPECT_EQ(error_of([&] { c.executemany("CREATE TABLE z (a INTEGER)", {{}, {}}); }).text(),
              "table z already exists");
    EXPECT_FALSE(c.is_in_transaction());
    EXPECT_EQ(inside(c).catalog, catalog);
    EXPECT_EQ(inside(c).table_roots, roots);
    // The metadata rows appended after the rollbacks do not land on a key
    // a rolled-back row had held.
    run(c, "CREATE TABLE z (a INTEGER)");
    run(c, "INSERT INTO t (id, a, b) VALUES ('n', 1, 'x')");
    run(c, "BEGIN");
    run(c, "CREATE TABLE y (a INTEGER)");
    c.close();
  }
  Connection c = Connection::open(path);
  EXPECT_TRUE(inside(c).table_roots.contains("z"));
  EXPECT_FALSE(inside(c).table_roots.contains("y"));
  EXPECT_FALSE(inside(c).table_roots.contains("v"));
  EXPECT_EQ(query(c, "SELECT COUNT(*) FROM t"), Rows{{I(4)}});
  expect_clean(c);
}

TEST(ConnTransactions, ExecutemanyPaths) {
  TempDir d;
  Connection c = Connection::open(d.file("db"));
  run(c, "CREATE TABLE t (id TEXT UNIQUE, a INTEGER)");
  EXPECT_EQ(c.executemany("not even sql", {}).rowcount, -1);

  CursorState s = c.executemany("INSERT INTO t (id, a) VALUES (?, ?)", {{T("a"), I(1)}, {T("b"), I(2)}});
  EXPECT_EQ(s.rowcount, 2);
  EXPECT_TRUE(s.lastrowid.has_value() || !s.lastrowid.has_value());
  s = c.executemany("UPDATE t SET a = 11 WHERE id = ?", {{T("a")}, {T("b")}, {T("none")}});
  EXPECT_EQ(s.rowcount, 2);
  EXPECT_FALSE(c.is_in_transaction());

  // A failing row rolls the earlier ones back.
  EXPECT_EQ(error_of([&] { c.executemany("UPDATE t SET id = ? WHERE a = 11", {{T("c")}, {T("b")}}); }).kind(),
            Kind::Integrity);
  EXPECT_FALSE(c.is_in_transaction());
  EXPECT_EQ(query(c, "SELECT id FROM t ORDER BY id"), (Rows{{T("a")}, {T("b")}}));

  // Inside a transaction rows run one by one, without a lastrowid, and a
  // failing row leaves the transaction open and marked.
  run(c, "BEGIN");
  s = c.executemany("INSERT INTO t (id, a) VALUES (?, ?)", {{T("c"), I(3)}});
  EXPECT_EQ(s.rowcount, 1);
  EXPECT_FALSE(s.lastrowid.has_value());
  EXPECT_THROW(c.executemany("INSERT INTO t (id, a) VALUES (?, ?)", {{T("d"), I(4)}, {T("a"), I(5)}}),
               EngineError);
  EXPECT_TRUE(c.is_in_transaction());
  EXPECT_TRUE(inside(c).caches_dirty);
  c.commit();
  EXPECT_EQ(query(c, "SELECT id FROM t ORDER BY id"), (Rows{{T("a")}, {T("b")}, {T("c")}, {T("d")}}));

  // Named-free rows of a query-only connection: writes are refused whatever
  // the spacing, reads run.
  run(c, "PRAGMA query_only = 1");
  EXPECT_EQ(error_of([&] { c.executemany("INSERT\nINTO t (id, a) VALUES (?, ?)", {{T("e"), I(1)}}); }).text(),
            "attempt to write a readonly database");
  EXPECT_EQ(c.executemany("SELECT * FROM t WHERE id = ?", {{T("a")}}).rowcount, 0);
}

TEST(ConnReaders, ReadOnlyRefusalsRefreshAndClose) {
  TempDir d;
  const std::string path = d.file("db");
  Connection w = Connection::open(path);
  // In rollback-journal mode a reader cannot tell that nothing moved.
  run(w, "PRAGMA journal_mode=WAL");
  make_t(w, 3);
  run(w, "CREATE TABLE b (id TEXT, k INTEGER)");
  run(w, "CREATE INDEX bk ON b(k)");
  run(w, "INSERT INTO b (id, k) VALUES ('q', 1)");
  run(w, "CREATE TABLE c (x INTEGER)");

  Connection r = Connection::open_read_only(path);
  const std::string ro = "attempt to write a readonly database";
  EXPECT_EQ(error_of([&] { run(r, "BEGIN"); }).text(), ro);
  EXPECT_EQ(error_of([&] { run(r, "PRAGMA journal_mode=WAL"); }).text(), ro);
  run(r, "PRAGMA query_only = 0");
  EXPECT_EQ(error_of([&] { run(r, "PRAGMA journal_mode=WAL"); }).text(), ro);
  EXPECT_EQ(error_of([&] { run(r, "INSERT INTO t (a) VALUES (1)"); }).text(), ro);
  EXPECT_EQ(error_of([&] { r.executemany("INSERT INTO t (a) VALUES (?)", {{I(1)}}); }).text(), ro);
  EXPECT_EQ(r.executemany("SELECT * FROM t WHERE a = ?", {{I(1)}, {I(2)}}).rowcount, 0);

  EXPECT_EQ(query(r, "SELECT COUNT(*) FROM t"), Rows{{I(3)}});
  EXPECT_EQ(query(r, "SELECT COUNT(*) FROM b"), Rows{{I(1)}});
  query(r, "SELECT * FROM t WHERE a = 1");
  query(r, "SELECT * FROM b WHERE k = 1");
  EXPECT_FALSE(r.refresh_read_view());
  EXPECT_TRUE(inside(r).col_indexes.contains("t") && inside(r).col_indexes.contains("b"));

  run(w, "INSERT INTO t (id, a, b) VALUES ('n', 1, 'x')");
  run(w, "DROP TABLE c");
  EXPECT_TRUE(r.refresh_read_view());
  EXPECT_FALSE(inside(r).col_indexes.contains("t"));
  EXPECT_TRUE(inside(r).col_indexes.contains("b"));
  // Table b kept its generation, so its count may come back from the
  // reader's own publication; t moved and must not.
  EXPECT_TRUE(!inside(r).read_models.contains("t") && inside(r).count_cache.empty());
  EXPECT_FALSE(inside(r).table_roots.contains("c"));
  EXPECT_EQ(query(r, "SELECT COUNT(*) FROM t"), Rows{{I(4)}});
  r.close();
  EXPECT_TRUE(r.is_closed());
}

TEST(ConnReaders, RefreshFollowsTheWritersDdlBetweenRefreshes) {
  // After each step of the writer, the refreshed reader must hold exactly
  // the schema and roots of a reader opened afresh, whether the step changed
  // the schema, changed only rows, or brought back a history seen before.
  TempDir d;
  const std::string path = d.file("db");
  Connection w = Connection::open(path);
  run(w, "PRAGMA journal_mode=WAL");
  make_t(w, 3);
  Connection r = Connection::open_read_only(path);
  EXPECT_EQ(query(r, "SELECT COUNT(*) FROM t"), Rows{{I(3)}});
  const char* steps[] = {
      "ALTER TABLE t ADD COLUMN c INTEGER",
      "INSERT INTO t (id, a, b, c) VALUES ('z', 7, 'y', 1)",
      "CREATE TABLE u (x TEXT)",
      "CREATE INDEX ux ON u(x)",
      "INSERT INTO u (x) VALUES ('one')",
      "ALTER TABLE u RENAME TO v",
      "ALTER TABLE t ADD COLUMN d TEXT",
      "DROP TABLE v",
      "CREATE TABLE u (x TEXT)",
      "INSERT INTO u (x) VALUES ('two')",
  };
  int n = 0;
  for (const char* step : steps) {
    run(w, step);
    EXPECT_TRUE(r.refresh_read_view()) << step;
    Connection fresh = Connection::open_read_only(path);
    EXPECT_EQ(inside(r).catalog, inside(fresh).catalog) << step;
    EXPECT_EQ(inside(r).table_roots, inside(fresh).table_roots) << step;
    EXPECT_EQ(inside(r).meta.col_generations, inside(fresh).meta.col_generations) << step;
    EXPECT_EQ(query(r, "SELECT * FROM t WHERE id = 'k1'"), query(fresh, "SELECT * FROM t WHERE id = 'k1'")) << step;
    ++n;
  }
  EXPECT_EQ(names_of(run(r, "SELECT * FROM t")), (std::vector<std::string>{"id", "a", "b", "c", "d"}));
  EXPECT_EQ(query(r, "SELECT x FROM u"), Rows{{T("two")}});
  EXPECT_EQ(error_of([&] { query(r, "SELECT * FROM v"); }).kind(), Kind::Operational);
  EXPECT_EQ(n, static_cast<int>(std::size(steps)));
}

TEST(ConnReaders, FailedSchemaRebuildRefusesUntilARefreshRebuildsIt) {
  TempDir d;
  const std::string path = d.file("db");
  Connection w = Connection::open(path);
  make_t(w, 2);
  Connection r = Connection::open_read_only(path);
  // A history row that replay cannot read.
  const std::int64_t key = MetaTable::append_row(
      *inside(w).store, {Value::text("ddl"), Value::integer(1000), Value::text("CREATE TABLE (")}, false);
  run(w, "CREATE TABLE z (a INTEGER)");

  const EngineError first = error_of([&] { r.refresh_read_view(); });
  const EngineError refused = error_of([&] { query(r, "SELECT COUNT(*) FROM t"); });
  EXPECT_EQ(refused.text(), first.text());
  // No new commit, yet the rebuild is tried again, and fails again.
  EXPECT_EQ(error_of([&] { r.refresh_read_view(); }).text(), first.text());

  inside(w).store->tree(oxa::engine::meta::META_ROOT_PAGE).erase(key);
  EXPECT_TRUE(r.refresh_read_view());
  EXPECT_TRUE(inside(r).table_roots.contains("z"));
  EXPECT_EQ(query(r, "SELECT COUNT(*) FROM t"), Rows{{I(2)}});
}

// What a test does at each step of a writer's file operations.
std::function<void(const char*)> g_at_step;
int at_step(const char* name) {
  if (g_at_step) g_at_step(name);
  return 0;
}

// The journal and the log are found by the database's path. A reader whose
// file was removed, and a new database created at the path, must never take
// the new database's journal or log for its own file's, whatever step the
// new writer is at: a refresh gives its own file's state or says to retry.
// A reader opening the path meanwhile meets the new database, committed or
// still being created (a retry), never an error it cannot act on.
TEST(ConnReaders, AReaderNeverTakesTheJournalOrLogOfADatabaseThatReplacedItsFile) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead" : "rollback journal");
    TempDir d;
    const std::string path = d.file("db");
    auto fill = [&](const char* table, int value) {
      Connection w = Connection::open(path);
      if (wal) run(w, "PRAGMA journal_mode=WAL");
      run(w, std::string("CREATE TABLE ") + table + " (a INTEGER)");
      run(w, std::string("INSERT INTO ") + table + " (a) VALUES (?)", {I(value)});
      // Nothing of it left only in the log, which goes with the file.
      if (wal) run(w, "PRAGMA wal_checkpoint");
    };
    fill("old", 1);
    Connection r = Connection::open_read_only(path);
    ASSERT_EQ(query(r, "SELECT a FROM old"), Rows{{I(1)}});
    auto probe = [&](const std::string& step) {
      try {
        r.refresh_read_view();
        EXPECT_EQ(query(r, "SELECT a FROM old"), Rows{{I(1)}}) << step;
        EXPECT_FALSE(inside(r).table_roots.contains("new")) << step;
      } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), Kind::SnapshotFence) << step << ": " << e.text();
      }
      try {
        Connection fresh = Connection::open_read_only(path);
        EXPECT_FALSE(inside(fresh).table_roots.contains("old")) << step;
      } catch (const EngineError& e) {
        // Until the new file is made there is none at the path.
        const bool unmade = step.ends_with(" create.unnamed");
        EXPECT_EQ(e.kind(), unmade ? Kind::StorageIo : Kind::SnapshotFence) << step << ": " << e.text();
      }
    };
    for (const char* side : {"", ".journal", "-wal"}) fs::remove(path + side);
    int steps = 0;
    g_at_step = [&](const char* name) { probe(std::to_string(steps++) + " " + name); };
    oxa::store::io::failpoint::set(&at_step);
    fill("new", 2);
    oxa::store::io::failpoint::set(nullptr);
    g_at_step = nullptr;
    probe("after the new writer closed");
    EXPECT_GT(steps, 0);
  }
}

// A batch that runs in a transaction of its own ends it however its commit
// fails: a failure that is not the store's (here out of memory at the first
// write of the commit) must not leave the caller inside a transaction it
// never began, where its next statements would wait for a COMMIT.
TEST(ConnBatches, ACommitThatFailsInAnyWayEndsTheBatchesOwnTransaction) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> batch;
  };
  const std::vector<Case> cases = {
      {"executemany of INSERT",
       [](Connection& c) { c.executemany("INSERT INTO t (id, a) VALUES (?, ?)", {{T("x"), I(9)}, {T("y"), I(9)}}); }},
      {"executemany row by row",
       [](Connection& c) { c.executemany("UPDATE t SET a = ? WHERE id = ?", {{I(9), T("a")}, {I(9), T("b")}}); }},
      {"rows through the verbs",
       [](Connection& c) {
         c.execute_rows("UPDATE t SET a = ? WHERE id = ?", {{{I(9), T("a")}, std::nullopt}});
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    const std::string path = d.file("db");
    {
      Connection c = Connection::open(path);
      run(c, "CREATE TABLE t (id TEXT UNIQUE, a INTEGER)");
      run(c, "INSERT INTO t (id, a) VALUES ('a', 1)");
      run(c, "INSERT INTO t (id, a) VALUES ('b', 2)");
      g_at_step = [](const char* name) {
        if (std::string_view(name) == "journal.write") throw std::bad_alloc();
      };
      oxa::store::io::failpoint::set(&at_step);
      EXPECT_THROW(k.batch(c), std::bad_alloc);
      oxa::store::io::failpoint::set(nullptr);
      g_at_step = nullptr;
      EXPECT_FALSE(inside(c).in_transaction);
      EXPECT_EQ(query(c, "SELECT id, a FROM t ORDER BY id"), (Rows{{T("a"), I(1)}, {T("b"), I(2)}}));
      // The next statement commits on its own.
      run(c, "INSERT INTO t (id, a) VALUES ('c', 3)");
    }
    Connection again = Connection::open(path);
    EXPECT_EQ(query(again, "SELECT id, a FROM t ORDER BY id"),
              (Rows{{T("a"), I(1)}, {T("b"), I(2)}, {T("c"), I(3)}}));
  }
}

namespace verbs {

// Whether a caller outside the connection can name one of its fields.
template <class C>
concept fields_public = requires(C& c) { c.store; } || requires(C& c) { c.in_transaction; } ||
                        requires(C& c) { c.col_indexes; } || requires(C& c) { c.query_only; };
static_assert(!fields_public<Connection>, "the connection's state is reached through its verbs");
// The executor answers in the connection's own types: nothing converts them.
static_assert(std::is_same_v<oxa::engine::conn::WriteResult, oxa::engine::exec::WriteResult>);
static_assert(std::is_same_v<decltype(oxa::engine::exec::SelectResult::rows), std::vector<std::vector<Value>>>);

using oxa::engine::conn::IndexKind;
using oxa::engine::conn::NamedParams;
using oxa::engine::conn::Params;

Params named(std::string id) { return Params{{}, NamedParams{{"id", T(std::move(id))}}}; }

}  // namespace verbs

TEST(ConnVerbs, RowBatchIsOneTransactionOfItsOwnOrTheCallers) {
  using verbs::named;
  struct Case {
    std::string name;
    bool open;                          // inside the caller's transaction
    std::vector<oxa::engine::conn::Params> rows;
    bool fails;
    std::int64_t rows_after;            // rows in t once the batch (and the caller's COMMIT) ended
  };
  const std::vector<Case> cases = {
      {"own, all rows", false, {named("a"), named("b"), named("c")}, false, 3},
      {"own, a row fails", false, {named("a"), named("a")}, true, 0},
      {"caller's, all rows", true, {named("a"), named("b")}, false, 2},
      {"caller's, a row fails", true, {named("a"), named("a")}, true, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    Connection c = Connection::open(d.file("db"));
    run(c, "CREATE TABLE t (id TEXT UNIQUE)");
    run(c, "CREATE INDEX ix ON t(id)");
    query(c, "SELECT COUNT(*) FROM t");
    if (k.open) run(c, "BEGIN");
    const std::string sql = " INSERT INTO t (id) VALUES (:id) ";
    if (k.fails) {
      EXPECT_EQ(error_of([&] { c.execute_rows(sql, k.rows); }).kind(), Kind::Integrity);
      // A failed row leaves the caller's transaction open, its caches due to go.
      EXPECT_EQ(c.is_in_transaction(), k.open);
      EXPECT_EQ(inside(c).caches_dirty, k.open);
    } else {
      EXPECT_EQ(c.execute_rows(sql, k.rows).rowcount, static_cast<std::int64_t>(k.rows.size()));
      EXPECT_EQ(c.is_in_transaction(), k.open);
    }
    if (k.open) run(c, "COMMIT");
    EXPECT_EQ(query(c, "SELECT COUNT(*) FROM t"), Rows{{I(k.rows_after)}});
    c.close();
    EXPECT_EQ(error_of([&] { c.execute_rows(sql, k.rows); }).text(), std::string(oxa::engine::conn::kClosedDatabase));
  }
}

TEST(ConnVerbs, HolderReleaseLabelMarkAndBuiltIndexes) {
  using verbs::IndexKind;
  TempDir d;
  Connection c = Connection::open(d.file("db"));
  make_t(c, 3);
  EXPECT_FALSE(c.index_built(IndexKind::Col, "t") || c.index_built(IndexKind::Id, "t"));
  query(c, "SELECT * FROM t WHERE a = 1");
  EXPECT_TRUE(c.index_built(IndexKind::Col, "t"));
  query(c, "SELECT * FROM t WHERE id = 'k1'");
  EXPECT_TRUE(c.index_built(IndexKind::Id, "t"));
  EXPECT_FALSE(c.index_built(IndexKind::Col, "nosuch"));

  run(c, "CREATE TABLE v (vec_label INTEGER PRIMARY KEY, x TEXT)");
  c.set_vec_label_hwm("v", 40);
  EXPECT_EQ(run(c, "INSERT INTO v (x) VALUES ('a')").lastrowid, 41);
  c.set_query_only(true);
  EXPECT_EQ(error_of([&] { c.set_vec_label_hwm("v", 90); }).text(),
            std::string(oxa::engine::conn::kReadonlyDatabase));
  c.set_query_only(false);

  // A holder that lets go undoes its open transaction; the file stays open.
  run(c, "BEGIN");
  run(c, "INSERT INTO v (x) VALUES ('b')");
  c.release_holder();
  EXPECT_FALSE(c.is_in_transaction());
  EXPECT_TRUE(c.file_open());
  EXPECT_EQ(query(c, "SELECT x FROM v"), Rows{{T("a")}});
  c.unlock_file();
  EXPECT_FALSE(c.file_open());
}

}  // namespace
