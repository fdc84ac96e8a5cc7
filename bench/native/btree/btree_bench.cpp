// Store trees against SQLite's table B-tree (INTEGER PRIMARY KEY rows) on
// the same keys and values, both on files in rollback-journal mode with full
// syncs. Prints one JSON object of seconds: "<op>_ours" and "<op>_sqlite",
// and for the random insert and the delete "<op>_layout_io": the I/O alone of
// the pages our commit wrote (see layout_io).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "oxa/store/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void must(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

struct Lite {
  sqlite3* db = nullptr;
  explicit Lite(const std::string& path) {
    must(sqlite3_open(path.c_str(), &db), db, "open");
    exec(("PRAGMA page_size=" + std::to_string(oxa::store::format::kPageSize)).c_str());
    exec("PRAGMA journal_mode=DELETE");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA cache_size=-400000");
    exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
  }
  ~Lite() { sqlite3_close(db); }
  void exec(const char* sql) { must(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
  sqlite3_stmt* prep(const char* sql) {
    sqlite3_stmt* s;
    must(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql);
    return s;
  }
};

// The least a rollback-journal commit of `changed` pages costs on this
// machine, without any tree work: the pages held in fresh memory until the
// commit (the cache holds every changed page), the before-images of the
// `journaled` ones that existed written to a journal and synced, then every
// changed page written and synced, all sequentially and in large writes
// (ours go where the pages are), so the figure flatters neither side.
double layout_io(const std::filesystem::path& dir, std::size_t journaled, std::size_t changed) {
  constexpr std::size_t P = oxa::store::format::kPageSize;
  constexpr std::size_t kRun = 128;  // pages per write
  const auto t0 = Clock::now();
  const std::size_t bytes = changed * P;
  auto* mem = static_cast<std::uint8_t*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mem == MAP_FAILED) std::exit(1);
  for (std::size_t i = 0; i < changed; ++i) std::memset(mem + i * P, int(i), P);
  auto write_all = [&](const std::filesystem::path& path, std::size_t pages) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::exit(1);
    for (std::size_t at = 0; at < pages; at += kRun) {
      const std::size_t n = std::min(kRun, pages - at) * P;
      if (::pwrite(fd, mem + at * P, n, off_t(at * P)) != ssize_t(n)) std::exit(1);
    }
    if (::fsync(fd) != 0) std::exit(1);
    ::close(fd);
  };
  if (journaled > 0) write_all(dir / "layout_io.journal", journaled);
  write_all(dir / "layout_io.db", changed);
  std::filesystem::remove(dir / "layout_io.journal");
  const double s = since(t0);
  ::munmap(mem, bytes);
  std::filesystem::remove(dir / "layout_io.db");
  return s;
}

// Pages the open transaction changed, and how many of them existed when it
// began (those need a before-image in the journal).
std::pair<std::size_t, std::size_t> changed_pages(oxa::store::Store& st, std::uint32_t size_at_begin) {
  const auto pages = st.file_pager()->dirty_pages();
  const auto existed = std::count_if(pages.begin(), pages.end(), [&](std::uint32_t p) { return p <= size_at_begin; });
  return {pages.size(), std::size_t(existed)};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::size_t vlen = argc > 2 ? std::size_t(std::atoi(argv[2])) : 100;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("oxa_btree_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<std::int64_t> asc(n), shuffled(n);
  for (int i = 0; i < n; ++i) asc[i] = shuffled[i] = i + 1;
  std::mt19937_64 rng(42);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<std::uint8_t> value(vlen, 0x5A);
  std::map<std::string, double> out;

  // ---- ours
  {
    auto st = oxa::store::Store::open((dir / "ours.db").string());
    const std::uint32_t root = st->create_tree();
    auto t = st->tree(root);
    auto t0 = Clock::now();
    st->begin_write();
    for (std::int64_t k : asc) t.insert(k, value);
    st->commit();
    out["append_ours"] = since(t0);

    t0 = Clock::now();
    std::size_t sink = 0;
    for (std::int64_t k : shuffled) sink += t.get(k)->size();
    out["get_ours"] = since(t0);

    t0 = Clock::now();
    std::size_t cells = 0;
    t.scan_cells_with<oxa::store::error::StoreError>(
        [&](std::int64_t, oxa::store::btree::ByteView v) -> std::optional<oxa::store::error::StoreError> {
          cells += v.size();
          return std::nullopt;
        });
    out["scan_ours"] = since(t0);

    t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      const std::int64_t lo = shuffled[i];
      sink += t.range_scan(lo, lo + 99).size();
    }
    out["range_ours"] = since(t0);

    const std::uint32_t root2 = st->create_tree();
    auto r = st->tree(root2);
    // The changed pages are counted between the loop and the commit, off
    // the clock.
    std::uint32_t size_at_begin = st->db_size();
    t0 = Clock::now();
    st->begin_write();
    for (std::int64_t k : shuffled) r.insert(k, value);
    double loop = since(t0);
    const auto [inserted, inserted_existed] = changed_pages(*st, size_at_begin);
    t0 = Clock::now();
    st->commit();
    out["random_insert_ours"] = loop + since(t0);

    size_at_begin = st->db_size();
    t0 = Clock::now();
    st->begin_write();
    for (int i = 0; i < n; i += 2) r.erase(shuffled[i]);
    loop = since(t0);
    const auto [deleted, deleted_existed] = changed_pages(*st, size_at_begin);
    t0 = Clock::now();
    st->commit();
    out["delete_ours"] = loop + since(t0);
    out["random_insert_layout_io"] = layout_io(dir, inserted_existed, inserted);
    out["delete_layout_io"] = layout_io(dir, deleted_existed, deleted);
    out["random_insert_pages"] = double(inserted);
    out["delete_pages"] = double(deleted);
    if (sink == 0 || cells == 0) std::fprintf(stderr, "unexpected\n");
  }

  // ---- SQLite
  {
    Lite lite((dir / "lite.db").string());
    auto t0 = Clock::now();
    lite.exec("BEGIN");
    sqlite3_stmt* ins = lite.prep("INSERT OR REPLACE INTO t(k, v) VALUES(?, ?)");
    for (std::int64_t k : asc) {
      sqlite3_bind_int64(ins, 1, k);
      sqlite3_bind_blob(ins, 2, value.data(), int(value.size()), SQLITE_STATIC);
      must(sqlite3_step(ins), lite.db, "insert");
      sqlite3_reset(ins);
    }
    lite.exec("COMMIT");
    out["append_sqlite"] = since(t0);

    sqlite3_stmt* get = lite.prep("SELECT v FROM t WHERE k = ?");
    t0 = Clock::now();
    std::size_t sink = 0;
    for (std::int64_t k : shuffled) {
      sqlite3_bind_int64(get, 1, k);
      must(sqlite3_step(get), lite.db, "get");
      sink += std::size_t(sqlite3_column_bytes(get, 0));
      sqlite3_reset(get);
    }
    out["get_sqlite"] = since(t0);

    sqlite3_stmt* scan = lite.prep("SELECT k, v FROM t ORDER BY k");
    t0 = Clock::now();
    while (sqlite3_step(scan) == SQLITE_ROW) {
      sqlite3_column_blob(scan, 1);
      sink += std::size_t(sqlite3_column_bytes(scan, 1));
    }
    sqlite3_finalize(scan);
    out["scan_sqlite"] = since(t0);

    sqlite3_stmt* range = lite.prep("SELECT k, v FROM t WHERE k BETWEEN ? AND ? ORDER BY k");
    t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      sqlite3_bind_int64(range, 1, shuffled[i]);
      sqlite3_bind_int64(range, 2, shuffled[i] + 99);
      while (sqlite3_step(range) == SQLITE_ROW) {
        sqlite3_column_blob(range, 1);
        ++sink;
      }
      sqlite3_reset(range);
    }
    out["range_sqlite"] = since(t0);

    lite.exec("CREATE TABLE r(k INTEGER PRIMARY KEY, v BLOB)");
    sqlite3_stmt* ins2 = lite.prep("INSERT OR REPLACE INTO r(k, v) VALUES(?, ?)");
    t0 = Clock::now();
    lite.exec("BEGIN");
    for (std::int64_t k : shuffled) {
      sqlite3_bind_int64(ins2, 1, k);
      sqlite3_bind_blob(ins2, 2, value.data(), int(value.size()), SQLITE_STATIC);
      must(sqlite3_step(ins2), lite.db, "insert");
      sqlite3_reset(ins2);
    }
    lite.exec("COMMIT");
    out["random_insert_sqlite"] = since(t0);

    sqlite3_stmt* del = lite.prep("DELETE FROM r WHERE k = ?");
    t0 = Clock::now();
    lite.exec("BEGIN");
    for (int i = 0; i < n; i += 2) {
      sqlite3_bind_int64(del, 1, shuffled[i]);
      must(sqlite3_step(del), lite.db, "delete");
      sqlite3_reset(del);
    }
    lite.exec("COMMIT");
    out["delete_sqlite"] = since(t0);
    for (auto* s : {ins, get, range, ins2, del}) sqlite3_finalize(s);
    if (sink == 0) std::fprintf(stderr, "unexpected\n");
  }
  fs::remove_all(dir);

  std::printf("{");
  bool first = true;
  for (auto& [k, v] : out) {
    std::printf("%s\"%s\": %.6f", first ? "" : ", ", k.c_str(), v);
    first = false;
  }
  std::printf("}\n");
  return 0;
}
