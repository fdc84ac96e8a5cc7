// Times write workloads through the engine's write executor against SQLite
// on the same rows, with both files in the same directory and both at their
// durable defaults (a rollback journal, synced at every commit; SQLite's
// journal_mode=DELETE, synchronous=FULL). Each workload starts from freshly
// loaded tables whose indexes are built (SQLite: the matching CREATE INDEX)
// and only the workload itself is timed. Statements are parsed (ours) or
// prepared (SQLite) once and run with fresh parameters. Prints one JSON
// object of seconds, best of the repeats. Usage: bench_engine_write ROWS REPEATS
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/exec/indexes.hpp"
#include "oxa/engine/exec/write.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"

namespace {

using oxa::store::codec::Value;
namespace eng = oxa::engine;
namespace fs = std::filesystem;

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Three tables of the same shape: p plain, c with a column index on a
// (SQLite: CREATE INDEX), u with b UNIQUE. id is looked up by the id index
// (SQLite: CREATE INDEX on id).
const char* kTables[] = {
    "CREATE TABLE p (id TEXT, a INTEGER, b TEXT, h INTEGER)",
    "CREATE TABLE c (id TEXT, a INTEGER, b TEXT, h INTEGER)",
    "CREATE TABLE u (id TEXT, a INTEGER, b TEXT UNIQUE, h INTEGER)",
};

// Row i of n: a (about ten rows per value) from a fixed mix of i.
std::vector<Value> row(std::size_t i, std::size_t n) {
  std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return {Value::text("id" + std::to_string(i)), Value::integer(static_cast<std::int64_t>(x % (n / 10 + 1))),
          Value::text("b" + std::to_string(i)), Value::integer(static_cast<std::int64_t>(i % 2))};
}

struct Ours {
  fs::path path;
  std::unique_ptr<oxa::store::Store> store;
  eng::meta::MetaTable meta;
  eng::catalog::Catalog catalog;
  eng::meta::TableRoots roots;
  eng::exec::IdIndex id;
  eng::exec::ConflictIndex conflict;
  eng::exec::ColIndex col{std::vector<std::string>{"a"}};

  explicit Ours(fs::path p) : path(std::move(p)) {
    fs::remove(path);
    store = oxa::store::Store::open(path.string());
    meta = eng::meta::MetaTable::open(*store);
    for (const char* sql : kTables) meta.create_table_scoped(*store, catalog, roots, sql, false);
    catalog.apply_ddl(eng::parser::parse("CREATE INDEX c_a ON c (a)"), eng::catalog::DdlOrigin::New);
  }
  // The indexes a connection holds for the table.
  eng::exec::Indexes ix(const std::string& table) {
    if (table == "c") return {nullptr, &conflict, &col, nullptr};
    return {&id, &conflict, nullptr, nullptr};
  }
  void load(const std::string& table, std::size_t n) {
    store->begin_write();
    auto tree = store->tree(roots.at(table));
    for (std::size_t i = 0; i < n; ++i)
      tree.insert(static_cast<std::int64_t>(i + 1), oxa::store::codec::encode_record(row(i, n)));
    store->commit();
    std::vector<std::string> names;
    for (const auto& c : catalog.get(table)) names.push_back(c.name);
    if (table == "c") col.ensure_built(tree, names);
    if (table != "c") id.ensure_built(tree, names);
    if (table == "u") conflict.ensure_built(tree, {"b"}, names);
  }
  std::int64_t exec(const eng::ast::Stmt& st, const std::string& table, const std::vector<Value>& params) {
    namespace x = eng::exec;
    const x::Target target{*store, meta, catalog, roots, ix(table), store->pager().in_transaction()};
    if (auto* i = std::get_if<eng::ast::InsertStmt>(&st.node))
      return x::execute_insert(*i, target, params, std::nullopt).rows_changed;
    if (auto* u = std::get_if<eng::ast::UpdateStmt>(&st.node))
      return x::execute_update(*u, target, params, std::nullopt).rows_changed;
    const auto& d = std::get<eng::ast::DeleteStmt>(st.node);
    return x::execute_delete(d, target, params, std::nullopt).rows_changed;
  }
};

struct Lite {
  sqlite3* db = nullptr;
  explicit Lite(const fs::path& path) {
    fs::remove(path);
    sqlite3_open(path.string().c_str(), &db);
    for (const char* sql : kTables) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE INDEX c_a ON c (a); CREATE INDEX p_id ON p (id); CREATE INDEX u_id ON u (id)", nullptr,
                 nullptr, nullptr);
  }
  ~Lite() { sqlite3_close(db); }
  void plain(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    return st;
  }
  std::int64_t step(sqlite3_stmt* st, const std::vector<Value>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].is_text())
        sqlite3_bind_text(st, int(i + 1), params[i].as_text().c_str(), -1, SQLITE_TRANSIENT);
      else
        sqlite3_bind_int64(st, int(i + 1), params[i].as_integer());
    }
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(st);
    return sqlite3_changes(db);
  }
  void load(const std::string& table, std::size_t n) {
    plain("BEGIN");
    sqlite3_stmt* st = prepare("INSERT INTO " + table + " (rowid, id, a, b, h) VALUES (?, ?, ?, ?, ?)");
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<Value> r = row(i, n);
      r.insert(r.begin(), Value::integer(static_cast<std::int64_t>(i + 1)));
      step(st, r);
    }
    sqlite3_finalize(st);
    plain("COMMIT");
  }
};

// One workload: the table it runs on, whether that table is loaded first,
// and the statements, each run `count` times with parameters of its index;
// `txn` wraps them in one transaction.
struct Workload {
  const char* key;
  std::string table;
  bool loaded;
  std::string sql;
  std::size_t count;
  bool txn;
  bool batch;  // ours: execute_insert_many; SQLite: the same loop in a transaction
  std::function<std::vector<Value>(std::size_t)> params;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("oxa_bench_write_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::size_t probes = 2000;
  const auto amax = static_cast<std::int64_t>(n / 10 + 1);
  auto fresh = [n](std::size_t i) {
    std::vector<Value> r = row(i, n);
    return r;
  };
  const std::string ins = " (id, a, b, h) VALUES (?, ?, ?, ?)";
  std::vector<Workload> work = {
      {"insert_plain", "p", false, "INSERT INTO p" + ins, n, true, false, fresh},
      {"insert_col", "c", false, "INSERT INTO c" + ins, n, true, false, fresh},
      {"insert_unique", "u", false, "INSERT INTO u" + ins, n, true, false, fresh},
      {"batch_plain", "p", false, "INSERT INTO p" + ins, n, true, true, fresh},
      {"batch_col", "c", false, "INSERT INTO c" + ins, n, true, true, fresh},
      {"batch_unique", "u", false, "INSERT INTO u" + ins, n, true, true, fresh},
      {"update_by_id", "p", true, "UPDATE p SET b = ? WHERE id = ?", probes, true, false,
       [n](std::size_t i) {
         return std::vector<Value>{Value::text("x" + std::to_string(i)),
                                   Value::text("id" + std::to_string((i * 7919) % n))};
       }},
      {"update_by_indexed", "c", true, "UPDATE c SET b = ? WHERE a = ?", probes, true, false,
       [amax](std::size_t i) {
         return std::vector<Value>{Value::text("x" + std::to_string(i)),
                                   Value::integer(static_cast<std::int64_t>(i * 31) % amax)};
       }},
      {"update_all", "p", true, "UPDATE p SET b = 'all'", 1, false, false, [](std::size_t) { return std::vector<Value>{}; }},
      {"delete_by_indexed", "c", true, "DELETE FROM c WHERE a = ?", probes, true, false,
       [amax](std::size_t i) { return std::vector<Value>{Value::integer(static_cast<std::int64_t>(i * 31) % amax)}; }},
      {"delete_half", "p", true, "DELETE FROM p WHERE h = 0", 1, false, false,
       [](std::size_t) { return std::vector<Value>{}; }},
      {"delete_all", "p", true, "DELETE FROM p", 1, false, false, [](std::size_t) { return std::vector<Value>{}; }},
  };

  // A third argument runs only the workloads whose key contains it (for
  // profiling one).
  const std::string only = argc > 3 ? argv[3] : "";
  std::printf("{\"rows\": %zu, \"probes\": %zu", n, probes);
  for (const Workload& w : work) {
    if (std::string(w.key).find(only) == std::string::npos) continue;
    double ours = 1e300, ref = 1e300;
    std::int64_t ours_changed = 0, ref_changed = 0;
    for (int r = 0; r < repeats; ++r) {
      {
        Ours o(dir / "o.db");
        if (w.loaded) o.load(w.table, n);
        const eng::ast::Stmt st = eng::parser::parse(w.sql);
        std::int64_t changed = 0;
        const double t = seconds([&] {
          if (w.batch) {
            std::vector<std::vector<Value>> rows;
            rows.reserve(w.count);
            for (std::size_t i = 0; i < w.count; ++i) rows.push_back(w.params(i));
            changed = eng::exec::execute_insert_many(std::get<eng::ast::InsertStmt>(st.node),
                                                     {*o.store, o.meta, o.catalog, o.roots, o.ix(w.table)}, rows)
                          .rows_changed;
            return;
          }
          if (w.txn) o.store->begin_write();
          for (std::size_t i = 0; i < w.count; ++i) changed += o.exec(st, w.table, w.params(i));
          if (w.txn) o.store->commit();
        });
        ours = std::min(ours, t);
        ours_changed = changed;
      }
      {
        Lite l(dir / "s.db");
        if (w.loaded) l.load(w.table, n);
        std::int64_t changed = 0;
        const double t = seconds([&] {
          sqlite3_stmt* st = l.prepare(w.sql);
          if (w.txn) l.plain("BEGIN");
          for (std::size_t i = 0; i < w.count; ++i) changed += l.step(st, w.params(i));
          if (w.txn) l.plain("COMMIT");
          sqlite3_finalize(st);
        });
        ref = std::min(ref, t);
        ref_changed = changed;
      }
    }
    if (ours_changed != ref_changed) {
      std::fprintf(stderr, "%s: %lld rows changed here, %lld in SQLite\n", w.key, (long long)ours_changed,
                   (long long)ref_changed);
      return 1;
    }
    std::printf(", \"%s_s\": %.9f, \"%s_sqlite_s\": %.9f, \"%s_count\": %zu", w.key, ours, w.key, ref, w.key, w.count);
    std::fflush(stdout);
  }
  std::printf("}\n");
  fs::remove_all(dir);
  return 0;
}
