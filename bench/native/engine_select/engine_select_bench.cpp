// Times SELECT shapes through the engine's access paths against SQLite (with
// the matching CREATE INDEX) on the same rows, and prints one JSON object of
// seconds per batch of statements (best of the repeats, warm: indexes
// built), plus the cold first statement of the id and ordered paths (index
// build included). Usage: bench_engine_select ROWS REPEATS
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/exec/select.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/engine/plan.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"

namespace {

using oxa::store::codec::Value;
namespace eng = oxa::engine;

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Shortest time over the repeats. Each call of f is a whole batch, so the result is seconds per
// batch, not per statement.
double best(int repeats, const std::function<void()>& f) {
  double b = 1e300;
  for (int i = 0; i < repeats; ++i) b = std::min(b, seconds(f));
  return b;
}

// Volatile, so the compiler has to carry out each update and cannot drop the queries that feed it.
// Updates are spelled sink = sink + x because C++20 deprecates compound assignment on volatile
// variables.
volatile std::size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto dir = std::filesystem::temp_directory_path() / ("oxa_bench_select_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // Ours.
  auto store = oxa::store::Store::open((dir / "o.db").string());
  auto meta = eng::meta::MetaTable::open(*store);
  eng::catalog::Catalog catalog;
  eng::meta::TableRoots roots;
  // The same text creates the table on both sides, so the columns cannot drift apart.
  const std::string ddl = "CREATE TABLE t (id TEXT, a INTEGER, g100 INTEGER, g10k INTEGER, name TEXT)";
  meta.create_table_scoped(*store, catalog, roots, ddl, false);
  // Only the catalog is told about this index here. The entries live in the index objects declared
  // further down, which are handed to each execution.
  catalog.apply_ddl(eng::parser::parse("CREATE INDEX t_a ON t (a)"), eng::catalog::DdlOrigin::New);
  std::mt19937_64 rng(7);
  std::vector<std::vector<Value>> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Column a is random in 0 to n / 10, about ten rows per value, while the two group columns
    // cycle: row 12345 gets g100 = 45 and g10k = 2345. GROUP BY on them thus yields 100 and 10000
    // groups once n is at least 10000.
    rows[i] = {Value::text("id" + std::to_string(i)), Value::integer(static_cast<std::int64_t>(rng() % (n / 10 + 1))),
               Value::integer(static_cast<std::int64_t>(i % 100)), Value::integer(static_cast<std::int64_t>(i % 10000)),
               Value::text("name-" + std::to_string(rng() % 1000000))};
  }
  store->begin_write();
  {
    auto tree = store->tree(roots.at("t"));
    // Row i is stored under key i + 1, the same number that is bound as the rowid on the SQLite
    // side.
    for (std::size_t i = 0; i < n; ++i) tree.insert(static_cast<std::int64_t>(i + 1), oxa::store::codec::encode_record(rows[i]));
  }
  store->commit();
  // These objects live outside run, so an index built by one statement is still there for the
  // next. That is what separates the cold figures from the warm ones.
  eng::exec::IdIndex id_index;
  eng::exec::ColIndex col_index({"a"});
  eng::exec::OrderedColIndex ordered("a");
  // Takes one statement through parse, plan and execution, and adds the number of result rows to
  // sink. The parameters are taken by value because they are moved into the plan.
  auto run = [&](const std::string& sql, std::vector<Value> params) {
    auto stmt = eng::parser::parse(sql);
    auto plan = eng::plan::plan_select(stmt.as<eng::ast::SelectStmt>(), catalog, std::move(params), {});
    sink = sink + eng::exec::execute_select(plan, {*store, meta, catalog, roots, {&id_index, nullptr, &col_index, &ordered}})
                      .rows.size();
  };

  // SQLite.
  sqlite3* db = nullptr;
  sqlite3_open((dir / "s.db").string().c_str(), &db);
  // The indexes exist before the rows are inserted, so SQLite fills them during the load. The
  // BEGIN at the end leaves a transaction open for the insert loop, and the COMMIT after the loop
  // closes it.
  sqlite3_exec(db, (ddl + "; CREATE INDEX t_id ON t (id); CREATE INDEX t_a ON t (a); BEGIN").c_str(), nullptr,
               nullptr, nullptr);
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (rowid, id, a, g100, g10k, name) VALUES (?, ?, ?, ?, ?, ?)", -1, &st, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i + 1));
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text at the bind.
      sqlite3_bind_text(st, 2, rows[i][0].as_text().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, rows[i][1].as_integer());
      sqlite3_bind_int64(st, 4, rows[i][2].as_integer());
      sqlite3_bind_int64(st, 5, rows[i][3].as_integer());
      sqlite3_bind_text(st, 6, rows[i][4].as_text().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // Each SQLite statement is prepared per call, as ours is parsed per call.
  auto lite = [&](const std::string& sql, const std::vector<Value>& params) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].is_text()) {
        sqlite3_bind_text(st, int(i + 1), params[i].as_text().c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(st, int(i + 1), params[i].as_integer());
      }
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Asking for the size of every column makes SQLite produce each value; for an integer it is
      // the length of its text form.
      for (int c = 0; c < sqlite3_column_count(st); ++c) sink = sink + static_cast<std::size_t>(sqlite3_column_bytes(st, c));
    }
    sqlite3_finalize(st);
  };

  // One query with its parameters. params maps the position in the batch to the bound values, so
  // both sides get the same sequence of lookups on each repeat.
  struct Shape {
    const char* key;
    std::string sql;
    int batch;
    std::function<std::vector<Value>(int)> params;
  };
  // The largest value column a can hold, so lookups modulo amax + 1 stay inside its range.
  const std::int64_t amax = static_cast<std::int64_t>(n / 10);
  // The cold timings below pick entries 0, 1 and 3 by position, so the order matters. Multiplying
  // i by a constant spreads the lookups: with n = 100000, point_id asks for id0, id7919, id15838
  // and so on, and the 2000 statements of a batch hit 2000 different ids.
  std::vector<Shape> shapes = {
      {"point_id", "SELECT * FROM t WHERE id = ?", 2000,
       [&](int i) { return std::vector<Value>{Value::text("id" + std::to_string((i * 7919) % n))}; }},
      {"eq_indexed", "SELECT * FROM t WHERE a = ?", 2000,
       [&](int i) { return std::vector<Value>{Value::integer((i * 31) % (amax + 1))}; }},
      {"range_indexed", "SELECT * FROM t WHERE a >= ? ORDER BY a LIMIT 100", 500,
       [&](int i) { return std::vector<Value>{Value::integer((i * 97) % (amax + 1))}; }},
      {"order_desc_limit", "SELECT * FROM t ORDER BY a DESC LIMIT 10", 500, [](int) { return std::vector<Value>{}; }},
      {"count_all", "SELECT COUNT(*) FROM t", 2000, [](int) { return std::vector<Value>{}; }},
      {"count_where", "SELECT COUNT(*) FROM t WHERE g100 = ?", 5,
       [](int i) { return std::vector<Value>{Value::integer(i % 100)}; }},
      {"group_100", "SELECT g100, COUNT(*) FROM t GROUP BY g100", 3, [](int) { return std::vector<Value>{}; }},
      {"group_10k", "SELECT g10k, COUNT(*) FROM t GROUP BY g10k", 3, [](int) { return std::vector<Value>{}; }},
  };

  // Opens the object without closing it; each later field brings its own leading comma. The cold
  // fields have to be measured before the loop over the shapes, which would otherwise have built
  // the indexes already.
  std::printf("{\"rows\": %zu", n);
  // Cold: the first statement of a path builds its index.
  std::printf(", \"cold_point_id_s\": %.9f", seconds([&] { run(shapes[0].sql, shapes[0].params(1)); }));
  std::printf(", \"cold_eq_indexed_s\": %.9f", seconds([&] { run(shapes[1].sql, shapes[1].params(1)); }));
  std::printf(", \"cold_order_desc_limit_s\": %.9f", seconds([&] { run(shapes[3].sql, {}); }));
  // Looks up the same id as the cold point query above, but no index build is included, since
  // SQLite's index was filled during the load.
  std::printf(", \"cold_sqlite_point_id_s\": %.9f", seconds([&] { lite(shapes[0].sql, shapes[0].params(1)); }));
  for (const Shape& s : shapes) {
    // The parameters are made inside the timed batch on both sides, so that cost weighs equally on
    // both.
    const double ours = best(repeats, [&] {
      for (int i = 0; i < s.batch; ++i) run(s.sql, s.params(i));
    });
    const double ref = best(repeats, [&] {
      for (int i = 0; i < s.batch; ++i) lite(s.sql, s.params(i));
    });
    // The batch size is printed so that a reader can work out the time per statement: 0.02 s for a
    // batch of 2000 is 10 microseconds each.
    std::printf(", \"%s_s\": %.9f, \"%s_sqlite_s\": %.9f, \"%s_batch\": %d", s.key, ours, s.key, ref, s.key, s.batch);
  }
  std::printf("}\n");
  // Both databases are let go before the directory that holds their files is deleted.
  sqlite3_close(db);
  store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
