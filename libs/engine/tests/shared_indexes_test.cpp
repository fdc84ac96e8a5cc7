// Sharing built indexes between connections of one process: settings,
// throttle and deferral, registry caps, the replacement rule, export and
// adoption. Time is a fixed clock set by the tests, never waited on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "conn_env.hpp"
#include "oxa/engine/conn/shared_indexes.hpp"
#include "oxa/engine/conn/sidecar.hpp"

namespace {

using namespace conn_env;
namespace conn = oxa::engine::conn;
namespace sharing = oxa::engine::conn::testing;
constexpr std::int64_t kSec = 1'000'000'000;

// Settings and the clock are process-wide; every test starts clean.
class Sharing : public ::testing::Test {
 protected:
  void SetUp() override {
    sharing::clear_registries();
    conn::clear_sidecar_caches_for_tests();
    sharing::set_settings(900, 250);
    sharing::set_now(1000 * kSec);
  }
  void TearDown() override {
    sharing::set_settings(std::nullopt, std::nullopt);
    sharing::set_now(std::nullopt);
    sharing::clear_registries();
  }
  std::string make(const std::string& name, int rows = 3) {
    const std::string path = dir.file(name);
    Connection w = Connection::open(path);
    run(w, "CREATE TABLE t (id TEXT, a INTEGER)");
    run(w, "CREATE INDEX ta ON t(a)");
    run(w, "CREATE TABLE u (x INTEGER)");  // takes no part
    for (int i = 0; i < rows; ++i) run(w, "INSERT INTO t (id, a) VALUES (?, ?)", {T("k" + std::to_string(i)), I(i)});
    w.close();
    return path;
  }
  static void advance(std::int64_t ns) {
    static std::int64_t now = 1000 * kSec;
    now += ns;
    sharing::set_now(now);
  }
  TempDir dir;
};

TEST(SharingSettings, ParseTable) {
  struct Case {
    const char* value;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {nullptr, 900}, {"", 900}, {"+", 900}, {"300", 300}, {"+300", 300}, {"0300", 300}, {"0", 0},
      {"300s", 900},  {"-1", 900}, {" 300", 900}, {"300 ", 900}, {"1.5", 900}, {"++3", 900},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 900}, {"\xd9\xa3", 900},
  };
  for (const Case& c : cases) EXPECT_EQ(conn::parse_setting(c.value, 900), c.want) << (c.value ? c.value : "unset");
}

TEST(SharingSettings, SameColumnSet) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(conn::same_column_set(V{"b", "a"}, V{"a", "b"}));
  EXPECT_FALSE(conn::same_column_set(V{"a", "a"}, V{"a"}));
  EXPECT_FALSE(conn::same_column_set(V{"a", "a", "b"}, V{"a", "b", "b"}));
  EXPECT_FALSE(conn::same_column_set(V{"A"}, V{"a"}));
  EXPECT_TRUE(conn::same_column_set(V{}, V{}));
}

TEST_F(Sharing, CommitPublishesDemandedTablesThrottledAndDeferred) {
  const std::string path = make("p.db");
  Connection w = Connection::open(path);
  const conn::DbKey db = *conn::db_key_of(w);
  auto gen = [&] { return inside(w).meta.col_generation(*inside(w).store, "t"); };

  // No reader asked: a commit publishes nothing.
  run(w, "BEGIN");
  run(w, "INSERT INTO t (id, a) VALUES ('x', 9)");
  run(w, "COMMIT");
  EXPECT_FALSE(sharing::published(db, "t", gen()));

  Connection r = Connection::open_read_only(path);  // records the demand
  EXPECT_TRUE(conn::ro_index_demand_active(db, "t"));
  EXPECT_FALSE(conn::ro_index_demand_active(db, "u"));
  w.commit();  // a commit call with no transaction open publishes too
  auto p = sharing::published(db, "t", gen());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->col.built() && p->id.built());
  EXPECT_EQ(p->row_count, 4);

  // Within the interval: deferred to the pending set.
  advance(100'000'000);
  run(w, "BEGIN");
  run(w, "INSERT INTO t (id, a) VALUES ('y', 9)");
  run(w, "COMMIT");
  EXPECT_FALSE(sharing::published(db, "t", gen()));
  EXPECT_TRUE(sharing::is_pending(db, "t"));
  // The next statement outside a transaction publishes it.
  query(w, "SELECT COUNT(*) FROM u");
  EXPECT_TRUE(sharing::published(db, "t", gen()));
  EXPECT_FALSE(sharing::is_pending(db, "t"));

  // Deferred again; the drain is throttled by its own interval.
  advance(100'000'000);
  run(w, "BEGIN");
  run(w, "INSERT INTO t (id, a) VALUES ('z', 9)");
  run(w, "COMMIT");
  EXPECT_TRUE(sharing::is_pending(db, "t"));
  query(w, "SELECT COUNT(*) FROM u");
  EXPECT_TRUE(sharing::is_pending(db, "t"));
  EXPECT_FALSE(sharing::published(db, "t", gen()));
  advance(250'000'000);
  query(w, "SELECT COUNT(*) FROM u");
  EXPECT_FALSE(sharing::is_pending(db, "t"));
  EXPECT_TRUE(sharing::published(db, "t", gen()));

  // Demand lapsed: the drain drops the table, commits publish nothing.
  for (const char* id : {"q", "r"}) {  // the second within the interval
    run(w, "BEGIN");
    run(w, "INSERT INTO t (id, a) VALUES (?, 9)", {T(id)});
    run(w, "COMMIT");
  }
  EXPECT_TRUE(sharing::is_pending(db, "t"));
  advance(901 * kSec);
  EXPECT_FALSE(conn::ro_index_demand_active(db, "t"));
  query(w, "SELECT COUNT(*) FROM u");
  EXPECT_FALSE(sharing::is_pending(db, "t"));
  r.close();
  w.close();
}

TEST_F(Sharing, ReadersAdoptTheCurrentGenerationOnly) {
  const std::string path = make("g.db");
  Connection w = Connection::open(path);
  conn::publish_read_models(w);
  const conn::DbKey db = *conn::db_key_of(w);
  const std::int64_t g = inside(w).meta.col_generation(*inside(w).store, "t");
  ASSERT_TRUE(sharing::published(db, "t", g));

  Connection r = Connection::open_read_only(path);
  ASSERT_TRUE(inside(r).col_indexes.contains("t"));
  EXPECT_EQ(inside(r).col_indexes.at("t").shared_map(), sharing::published(db, "t", g)->col.shared_map());
  EXPECT_EQ(inside(r).read_models.at("t").row_count, 3);
  r.close();

  // An UPDATE of the id column alone moves the generation: the old
  // publication no longer matches, and a new reader builds its own.
  run(w, "UPDATE t SET id = 'renamed' WHERE id = 'k0'");
  EXPECT_NE(inside(w).meta.col_generation(*inside(w).store, "t"), g);
  Connection r2 = Connection::open_read_only(path);
  EXPECT_FALSE(inside(r2).col_indexes.contains("t"));
  EXPECT_EQ(query(r2, "SELECT COUNT(*) FROM t WHERE id = 'renamed'"), Rows{{I(1)}});
  EXPECT_EQ(query(r2, "SELECT COUNT(*) FROM t WHERE id = 'k0'"), Rows{{I(0)}});
  r2.close();

  // Misuse messages.
  EXPECT_EQ(error_of([&] { conn::publish_read_models(r2); }).text(),
            "publish_read_models: connection is not read-write");
  run(w, "BEGIN");
  EXPECT_EQ(error_of([&] { conn::publish_read_models(w); }).text(),
            "publish_read_models: cannot run inside an open transaction");
  EXPECT_TRUE(conn::export_built_indexes(w).empty());
  run(w, "ROLLBACK");
  w.close();
}

TEST_F(Sharing, ReplacementRuleAndRegistryCaps) {
  const std::string path = make("c.db");
  Connection w = Connection::open(path);
  const conn::DbKey db = *conn::db_key_of(w);
  const std::int64_t g = inside(w).meta.col_generation(*inside(w).store, "t");
  Connection r = Connection::open_read_only(path);
  // A reader's publication: no id index built, no row count yet.
  inside(r).id_indexes.erase("t");
  inside(r).read_models.erase("t");
  query(r, "SELECT * FROM t WHERE a = 1");
  inside(r).id_indexes.erase("t");
  inside(r).read_models.erase("t");
  conn::maybe_publish_built_indexes(r, "t");
  auto p = sharing::published(db, "t", g);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->id.built());
  EXPECT_FALSE(p->row_count);
  const auto first = p->col.shared_map();
  // The writer's has both: it replaces the reader's.
  conn::publish_read_models(w);
  p = sharing::published(db, "t", g);
  EXPECT_TRUE(p->id.built());
  EXPECT_EQ(p->row_count, 3);
  EXPECT_NE(p->col.shared_map(), first);
  // Any later publication of the same generation leaves it in place.
  const auto second = p->col.shared_map();
  conn::maybe_publish_built_indexes(r, "t");
  EXPECT_EQ(sharing::published(db, "t", g)->col.shared_map(), second);
  r.close();

  // 33 databases' demands: the 33rd empties the demand registry first.
  sharing::clear_registries();
  std::vector<std::string> paths;
  for (int i = 0; i < 33; ++i) paths.push_back(make("d" + std::to_string(i) + ".db", 1));
  for (int i = 0; i < 33; ++i) {
    Connection ri = Connection::open_read_only(paths[std::size_t(i)]);
    EXPECT_EQ(sharing::registry_sizes().demand, i < 32 ? std::size_t(i + 1) : 1u) << i;
    ri.close();
  }
  // 33 publications: the 33rd new key empties the published registry.
  for (int i = 0; i < 33; ++i) {
    Connection wi = Connection::open(paths[std::size_t(i)]);
    conn::publish_read_models(wi);
    EXPECT_EQ(sharing::registry_sizes().published, i < 32 ? std::size_t(i + 1) : 1u) << i;
    wi.close();
  }
  EXPECT_LE(sharing::registry_sizes().last_publish, conn::kRegistryLimit);
  w.close();
}

TEST_F(Sharing, ExportedSnapshotsNeverChangeAndAdoptOnlyWhereTheyMatch) {
  const std::string path = make("e.db", 5);
  const std::string other = make("other.db", 5);
  Connection w = Connection::open(path);
  query(w, "SELECT * FROM t WHERE a = 1");
  query(w, "SELECT a FROM t ORDER BY a LIMIT 1");
  const auto snap = conn::export_built_indexes(w);
  ASSERT_EQ(snap.size(), 1u);
  const oxa::engine::exec::ColMap before = snap[0].col.map();
  run(w, "INSERT INTO t (id, a) VALUES ('n', 1)");
  run(w, "DELETE FROM t WHERE a = 2");
  EXPECT_EQ(snap[0].col.map(), before);

  // The generation moved: a reader of the new state refuses the snapshot.
  Connection r = Connection::open_read_only(path);
  inside(r).col_indexes.clear();
  conn::adopt_built_indexes(r, snap);
  EXPECT_FALSE(inside(r).col_indexes.contains("t"));
  r.close();
  // A fresh export matches; another database of the same shape does not.
  const auto fresh = conn::export_built_indexes(w);
  Connection r2 = Connection::open_read_only(path);
  inside(r2).col_indexes.clear();
  inside(r2).ordered_indexes.clear();
  conn::adopt_built_indexes(r2, fresh);
  ASSERT_TRUE(inside(r2).col_indexes.contains("t"));
  EXPECT_EQ(inside(r2).col_indexes.at("t").shared_map(), fresh[0].col.shared_map());
  r2.close();
  Connection ro = Connection::open_read_only(other);
  inside(ro).col_indexes.clear();
  conn::adopt_built_indexes(ro, fresh);
  EXPECT_FALSE(inside(ro).col_indexes.contains("t"));
  ro.close();

  // A busy connection: the non-blocking export returns nothing.
  std::mutex mu;
  std::atomic<bool> held{false}, done{false};
  std::thread busy([&] {
    std::lock_guard lock(mu);
    held = true;
    while (!done) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(conn::try_export_built_indexes(mu, w));
  done = true;
  busy.join();
  EXPECT_TRUE(conn::try_export_built_indexes(mu, w));
  w.close();
}

}  // namespace
