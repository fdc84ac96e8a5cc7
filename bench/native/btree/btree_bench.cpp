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
// The steady clock never runs backwards, so a change of the system time during a run cannot
// distort a measured span.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Accepts all three success codes because it checks opens, execs and prepares, which return
// SQLITE_OK, as well as steps, which return SQLITE_ROW or SQLITE_DONE. On anything else the
// process ends at once, before the JSON is printed, so a failed run yields no figures.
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
    // A negative cache_size counts KiB rather than pages, so this allows about 400 MB and lets
    // changed pages stay in memory until the commit.
    exec("PRAGMA cache_size=-400000");
    exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
  }
  // sqlite3_close refuses to close a connection that still has open statements, so each statement
  // from prep must be finalized before this runs.
  ~Lite() { sqlite3_close(db); }
  void exec(const char* sql) { must(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
  // The caller owns the returned statement and must finalize it.
  sqlite3_stmt* prep(const char* sql) {
    sqlite3_stmt* s;
    must(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql);
    return s;
  }
};

// The least a rollback-journal commit of the pages our commit wrote costs on
// this machine, without any tree work: the pages held in fresh memory until
// the commit (the cache holds every changed page), the before-images of the
// ones that existed written to a journal and synced, then every page written
// where it lives in a file as long as ours, in one write per run of
// consecutive pages, and synced.
double layout_io(const std::filesystem::path& dir, const std::vector<std::uint32_t>& pages,
                 std::uint32_t size_at_begin) {
  constexpr std::size_t P = oxa::store::format::kPageSize;
  constexpr std::size_t kRun = 128;  // at most this many pages per write
  const std::filesystem::path db = dir / "layout_io.db", journal = dir / "layout_io.journal";
  auto open_file = [](const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0600);
    if (fd < 0) std::exit(1);
    return fd;
  };
  auto put = [](int fd, const std::uint8_t* data, std::size_t n, std::size_t at) {
    if (::pwrite(fd, data, n, off_t(at)) != ssize_t(n)) std::exit(1);
  };
  // Off the clock: the pages that existed, on disk as ours are.
  {
    // Writes whole runs and then the remainder: with size_at_begin 300 the writes are 128, 128 and
    // 44 pages.
    const int fd = open_file(db, O_TRUNC);
    const std::vector<std::uint8_t> zeros(kRun * P, 0);
    for (std::size_t at = 0; at < size_at_begin; at += kRun)
      put(fd, zeros.data(), std::min<std::size_t>(kRun, size_at_begin - at) * P, at * P);
    // Synced before the clock starts, so that the timed fsync calls do not also pay for flushing
    // these zeros.
    if (::fsync(fd) != 0) std::exit(1);
    ::close(fd);
  }

  const auto t0 = Clock::now();
  const std::size_t bytes = pages.size() * P;
  // Anonymous memory gets its physical pages on first write, so the cost of faulting them in falls
  // inside the timed span. The page list must not be empty: mmap rejects a length of zero, and the
  // process then exits.
  auto* mem = static_cast<std::uint8_t*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mem == MAP_FAILED) std::exit(1);
  // Touches every page. The fill byte is the low byte of the index, so page 256 of the list is
  // filled with 0 again; the content has no meaning beyond that.
  for (std::size_t i = 0; i < pages.size(); ++i) std::memset(mem + i * P, int(i), P);
  // Page numbers start at 1, so a page existed when its number is at most the old size. With
  // size_at_begin 10, the pages 3, 10 and 11 give 2.
  const auto existed = std::size_t(std::count_if(pages.begin(), pages.end(), [&](std::uint32_t p) { return p <= size_at_begin; }));
  if (existed > 0) {
    const int fd = open_file(journal, O_TRUNC);
    // Only the volume matters here: the journal receives the first pages of mem, not the real old
    // contents, packed from offset 0.
    for (std::size_t at = 0; at < existed; at += kRun) put(fd, mem + at * P, std::min(kRun, existed - at) * P, at * P);
    if (::fsync(fd) != 0) std::exit(1);
    ::close(fd);
  }
  // Opened without O_TRUNC, so the existing pages are overwritten in place instead of the file
  // being allocated anew.
  const int fd = open_file(db, 0);
  for (std::size_t i = 0; i < pages.size();) {
    // Extends the run while the next page number follows directly. Pages 4, 5, 6, 9 give one write
    // of three pages at offset 3 * P and one of a single page at 8 * P. Runs are found only
    // between neighbours in the list, so ascending order gives the fewest writes. Since mem is
    // laid out in list order, a run is contiguous there too.
    std::size_t j = i + 1;
    while (j < pages.size() && j - i < kRun && pages[j] == pages[j - 1] + 1) ++j;
    put(fd, mem + i * P, (j - i) * P, std::size_t(pages[i] - 1) * P);
    i = j;
  }
  if (::fsync(fd) != 0) std::exit(1);
  ::close(fd);
  // Deleting the journal is the step that completes a commit in DELETE mode, so it is timed. When
  // no page existed there is no journal, and remove does nothing.
  std::filesystem::remove(journal);
  const double s = since(t0);
  ::munmap(mem, bytes);
  std::filesystem::remove(db);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::size_t vlen = argc > 2 ? std::size_t(std::atoi(argv[2])) : 100;
  namespace fs = std::filesystem;
  // The process id keeps runs that overlap in time from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("oxa_btree_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<std::int64_t> asc(n), shuffled(n);
  for (int i = 0; i < n; ++i) asc[i] = shuffled[i] = i + 1;
  // The fixed seed repeats the same order on each run with the same library, and both sides go
  // through this one shuffled vector.
  std::mt19937_64 rng(42);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<std::uint8_t> value(vlen, 0x5A);
  // A std::map iterates in key order, so the JSON fields come out sorted by name, not in the order
  // they were measured.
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
    // Collects sizes so that the reads have a visible use and cannot be optimised away; it is
    // tested at the end of the block.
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
    // Takes its 1000 start keys from the front of the shuffled list, so n must be at least 1000. A
    // start close to n finds fewer rows: with n = 100000 and lo = 99950, only the keys up to
    // 100000 exist.
    for (int i = 0; i < 1000; ++i) {
      const std::int64_t lo = shuffled[i];
      sink += t.range_scan(lo, lo + 99).size();
    }
    out["range_ours"] = since(t0);

    const std::uint32_t root2 = st->create_tree();
    auto r = st->tree(root2);
    // The changed pages are listed between the loop and the commit, off the
    // clock.
    const std::uint32_t size_before_insert = st->db_size();
    t0 = Clock::now();
    st->begin_write();
    for (std::int64_t k : shuffled) r.insert(k, value);
    double loop = since(t0);
    const std::vector<std::uint32_t> inserted = st->file_pager()->dirty_pages();
    t0 = Clock::now();
    st->commit();
    out["random_insert_ours"] = loop + since(t0);

    const std::uint32_t size_before_delete = st->db_size();
    t0 = Clock::now();
    st->begin_write();
    // Every second position of the shuffled order, so about half the keys, scattered over the
    // tree. With n = 5 the positions are 0, 2 and 4.
    for (int i = 0; i < n; i += 2) r.erase(shuffled[i]);
    loop = since(t0);
    const std::vector<std::uint32_t> deleted = st->file_pager()->dirty_pages();
    t0 = Clock::now();
    st->commit();
    out["delete_ours"] = loop + since(t0);
    // Both replays wait until the insert and the delete are measured, so their writes and syncs do
    // not disturb those timings.
    out["random_insert_layout_io"] = layout_io(dir, inserted, size_before_insert);
    out["delete_layout_io"] = layout_io(dir, deleted, size_before_delete);
    // Page counts share the map with the seconds, so they are printed with six decimals too.
    out["random_insert_pages"] = double(inserted.size());
    out["delete_pages"] = double(deleted.size());
    if (sink == 0 || cells == 0) std::fprintf(stderr, "unexpected\n");
  }

  // ---- SQLite
  {
    Lite lite((dir / "lite.db").string());
    auto t0 = Clock::now();
    // One explicit transaction around the loop gives a single commit; without it each insert would
    // commit and sync by itself.
    lite.exec("BEGIN");
    sqlite3_stmt* ins = lite.prep("INSERT OR REPLACE INTO t(k, v) VALUES(?, ?)");
    for (std::int64_t k : asc) {
      sqlite3_bind_int64(ins, 1, k);
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying, which is valid because
      // value outlives the statement and does not change.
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
      // A statement must be reset before its parameters can be bound again.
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
      // BETWEEN includes both ends, so a start of 1 covers the keys 1 to 100.
      sqlite3_bind_int64(range, 2, shuffled[i] + 99);
      while (sqlite3_step(range) == SQLITE_ROW) {
        sqlite3_column_blob(range, 1);
        ++sink;
      }
      sqlite3_reset(range);
    }
    out["range_sqlite"] = since(t0);

    // A second table makes the random insert start from an empty tree, as root2 does above.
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
    // The scan statement was finalized earlier; these five must go before lite is destroyed at the
    // end of the block.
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
