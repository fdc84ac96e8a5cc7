// Builds the column index and the ordered index of one column from a scan of
// a table in a store file, against SQLite's CREATE INDEX over the same rows
// in a database file, and prints one JSON object: {"rows": n, "col_build_s",
// "ordered_build_s", "sqlite_create_index_s"} (best of the repeats).
//
// Usage: bench_engine_index ROWS REPEATS DIR
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "oxa/engine/exec/indexes.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"

namespace {

using oxa::store::codec::Value;

// Runs f the given number of times and keeps the shortest time, which is the one least disturbed
// by other load. With no repeats the start value 1e300 is returned.
template <class F>
double best(int repeats, F&& f) {
  double best_s = 1e300;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best_s) best_s = s;
  }
  return best_s;
}

// Lets through the success codes of exec and prepare as well as those of step, and ends the
// process on others.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Row i: (id text, a integer with about ten rows per value, b text, score real).
struct Rows {
  // Parallel columns: index i in all four vectors makes up row i, so they must stay equally long.
  std::vector<std::string> ids, bs;
  std::vector<std::int64_t> as;
  std::vector<double> scores;
};

Rows make_rows(std::size_t n) {
  // The seed is fixed and each row draws for a, b and score in that order. Adding or moving a draw
  // changes all the data after it.
  std::mt19937_64 rng(42);
  Rows r;
  for (std::size_t i = 0; i < n; ++i) {
    r.ids.push_back("item-" + std::to_string(i));
    // With n = 100000 the modulus is 10001, so values run from 0 to 10000. The added 1 also keeps
    // the modulus from being zero when n is below 10.
    r.as.push_back(std::int64_t(rng() % (n / 10 + 1)));
    r.bs.push_back("category-" + std::to_string(rng() % 50));
    r.scores.push_back(double(rng() % 100000) / 7.0);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::filesystem::path dir = argc > 3 ? argv[3] : std::filesystem::temp_directory_path();
  const Rows rows = make_rows(n);
  const std::string store_path = (dir / "bench_engine_index.db").string();
  const std::string sqlite_path = (dir / "bench_engine_index.sqlite").string();
  // The file names are fixed, so leftovers of an interrupted run are cleared first; otherwise
  // CREATE TABLE would fail on the old database. Removing a file that does not exist is no error.
  std::filesystem::remove(store_path);
  std::filesystem::remove(sqlite_path);

  auto store = oxa::store::Store::open(store_path);
  store->begin_write();
  const std::uint32_t root = store->create_tree();
  auto tree = store->tree(root);
  for (std::size_t i = 0; i < n; ++i) {
    const Value values[] = {Value::text(rows.ids[i]), Value::integer(rows.as[i]), Value::text(rows.bs[i]),
                            Value::real(rows.scores[i])};
    // Keys start at 1, matching the rowids SQLite hands out for the same rows in an empty table.
    tree.insert(std::int64_t(i + 1), oxa::store::codec::encode_record(values));
  }
  store->commit();
  // Must list the columns in the order in which the values were encoded above.
  const std::vector<std::string> names = {"id", "a", "b", "score"};

  std::size_t sink = 0;
  // Each pass makes a new index object, so that ensure_built has the whole build to do again. The
  // same holds for the ordered index below.
  const double col_s = best(repeats, [&] {
    oxa::engine::exec::ColIndex idx({"a"});
    idx.ensure_built(tree, names);
    sink += idx.map().size();
  });
  const double ordered_s = best(repeats, [&] {
    oxa::engine::exec::OrderedColIndex idx("a");
    idx.ensure_built(tree, names);
    sink += idx.map().size();
  });

  sqlite3* db = nullptr;
  check(sqlite3_open(sqlite_path.c_str(), &db), db, "open");
  // With syncs and journal off, the CREATE INDEX time is mostly scanning, sorting and page
  // writing, without the cost of durable commits.
  check(sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;"
                         "CREATE TABLE t(id TEXT, a INTEGER, b TEXT, score REAL)",
                     nullptr, nullptr, nullptr),
        db, "create");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr), db, "prepare");
  for (std::size_t i = 0; i < n; ++i) {
    // The strings are bound without a copy; rows is const and outlives the statement, so the
    // pointers stay valid.
    sqlite3_bind_text(ins, 1, rows.ids[i].c_str(), int(rows.ids[i].size()), SQLITE_STATIC);
    sqlite3_bind_int64(ins, 2, rows.as[i]);
    sqlite3_bind_text(ins, 3, rows.bs[i].c_str(), int(rows.bs[i].size()), SQLITE_STATIC);
    sqlite3_bind_double(ins, 4, rows.scores[i]);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  double sqlite_s = 1e300;
  for (int r = 0; r < repeats; ++r) {
    // Times one CREATE INDEX per call, so that the DROP INDEX below stays off the clock. The drop
    // is needed because the next round creates an index of the same name.
    const double s = best(1, [&] {
      check(sqlite3_exec(db, "CREATE INDEX ia ON t(a)", nullptr, nullptr, nullptr), db, "create index");
    });
    if (s < sqlite_s) sqlite_s = s;
    check(sqlite3_exec(db, "DROP INDEX ia", nullptr, nullptr, nullptr), db, "drop index");
  }
  sqlite3_close(db);
  // Gives up the store before its file is deleted.
  store.reset();
  std::filesystem::remove(store_path);
  std::filesystem::remove(sqlite_path);

  std::printf("{\"rows\": %zu, \"col_build_s\": %.6f, \"ordered_build_s\": %.6f, \"sqlite_create_index_s\": %.6f, "
              "\"sink\": %zu}\n",
              n, col_s, ordered_s, sqlite_s, sink);
  return 0;
}
