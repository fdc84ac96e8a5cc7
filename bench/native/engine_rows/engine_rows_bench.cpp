// Times full row decoding of one table (integer, real, two texts, a blob)
// against SQLite stepping SELECT * over the same rows and reading every
// column, and prints one JSON object (best of the repeats, per pass):
//   decode_s       decode_row of every stored row (a fresh vector per row)
//   decode_into_s  decode_row_into, one vector reused across rows
//   scan_decode_s  a streaming scan of the table's tree with decode_row_into
//   sqlite_s       sqlite3_step over SELECT * with every column read
// Both databases are files with their pages warm in memory.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oxa/engine/rowcodec.hpp"
#include "oxa/store/codec.hpp"
#include "oxa/store/store.hpp"

namespace {

using oxa::store::codec::Bytes;
using oxa::store::codec::Value;

struct Row {
  std::int64_t id;
  double score;
  std::string name, tag;
  Bytes payload;
};

std::vector<Row> make_rows(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<Row> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    Row& r = rows[i];
    r.id = static_cast<std::int64_t>(i) * 7 + static_cast<std::int64_t>(rng() % 7);
    r.score = static_cast<double>(rng() % 1000000) / 1000.0;
    r.name = "user_" + std::to_string(rng() % 1000000);
    r.tag = "category-" + std::to_string(rng() % 100) + "-" + std::string(8 + rng() % 8, 'x');
    r.payload.resize(16 + rng() % 32);
    for (auto& b : r.payload) b = static_cast<std::uint8_t>(rng());
  }
  return rows;
}

template <class F>
double best(int repeats, F&& f) {
  double best_s = 1e300;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best_s = std::min(best_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best_s;
}

// What a consumer of a row reads: every value's size, so nothing is skipped.
std::size_t touch(const std::vector<Value>& row) {
  std::size_t s = 0;
  for (const Value& v : row) {
    switch (v.tag()) {
      case Value::Tag::Integer: s += static_cast<std::size_t>(v.as_integer()); break;
      case Value::Tag::Real: s += static_cast<std::size_t>(v.as_real()); break;
      case Value::Tag::Text: s += v.as_text().size(); break;
      case Value::Tag::Blob: s += v.as_blob().size(); break;
      default: break;
    }
  }
  return s;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::vector<Row> rows = make_rows(n);
  const auto dir = std::filesystem::temp_directory_path() / ("oxa_bench_rows_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  // Ours: one tree keyed by id, each value the row's record.
  auto store = oxa::store::Store::open((dir / "ours.db").string());
  std::vector<Bytes> records;
  records.reserve(n);
  for (const Row& r : rows)
    records.push_back(oxa::store::codec::encode_record(std::vector<Value>{
        Value::integer(r.id), Value::real(r.score), Value::text(r.name), Value::text(r.tag), Value::blob(r.payload)}));
  store->begin_write();
  const std::uint32_t root = store->create_tree();
  auto tree = store->tree(root);
  for (std::size_t i = 0; i < n; ++i) tree.insert(rows[i].id, records[i]);
  store->commit();

  // SQLite: the same five values per row under the same keys.
  sqlite3* db = nullptr;
  check(sqlite3_open((dir / "ref.db").string().c_str(), &db), db);
  check(sqlite3_exec(db, "PRAGMA cache_size=-1000000; CREATE TABLE t (a INTEGER, b REAL, c TEXT, d TEXT, e BLOB);"
                         "BEGIN",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t (rowid, a, b, c, d, e) VALUES (?, ?, ?, ?, ?, ?)", -1, &ins, nullptr),
        db);
  for (const Row& r : rows) {
    sqlite3_bind_int64(ins, 1, r.id);
    sqlite3_bind_int64(ins, 2, r.id);
    sqlite3_bind_double(ins, 3, r.score);
    sqlite3_bind_text(ins, 4, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 5, r.tag.data(), static_cast<int>(r.tag.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 6, r.payload.data(), static_cast<int>(r.payload.size()), SQLITE_STATIC);
    check(sqlite3_step(ins), db);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);

  std::size_t sink = 0;
  const double decode_s = best(repeats, [&] {
    for (const Bytes& b : records) sink += touch(oxa::engine::rowcodec::decode_row(b));
  });
  std::vector<Value> row;
  const double decode_into_s = best(repeats, [&] {
    for (const Bytes& b : records) {
      oxa::engine::rowcodec::decode_row_into(b, row);
      sink += touch(row);
    }
  });
  const double scan_decode_s = best(repeats, [&] {
    auto err = tree.scan_cells_with<oxa::store::error::StoreError>(
        [&](std::int64_t, oxa::store::ByteView v) -> std::optional<oxa::store::error::StoreError> {
          oxa::engine::rowcodec::decode_row_into(v, row);
          sink += touch(row);
          return std::nullopt;
        });
    if (err) std::exit(1);
  });
  sqlite3_stmt* sel = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT * FROM t", -1, &sel, nullptr), db);
  const double sqlite_s = best(repeats, [&] {
    while (sqlite3_step(sel) == SQLITE_ROW) {
      sink += static_cast<std::size_t>(sqlite3_column_int64(sel, 0));
      sink += static_cast<std::size_t>(sqlite3_column_double(sel, 1));
      sqlite3_column_text(sel, 2);
      sink += static_cast<std::size_t>(sqlite3_column_bytes(sel, 2));
      sqlite3_column_text(sel, 3);
      sink += static_cast<std::size_t>(sqlite3_column_bytes(sel, 3));
      sqlite3_column_blob(sel, 4);
      sink += static_cast<std::size_t>(sqlite3_column_bytes(sel, 4));
    }
    sqlite3_reset(sel);
  });
  sqlite3_finalize(sel);
  sqlite3_close(db);
  store.reset();
  std::filesystem::remove_all(dir);
  std::printf(
      "{\"rows\": %zu, \"decode_s\": %.9f, \"decode_into_s\": %.9f, \"scan_decode_s\": %.9f, \"sqlite_s\": %.9f, "
      "\"sink\": %zu}\n",
      n, decode_s, decode_into_s, scan_decode_s, sqlite_s, sink);
  return 0;
}
