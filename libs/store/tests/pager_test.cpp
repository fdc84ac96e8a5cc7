#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "oxa/store/failpoint.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/io.hpp"
#include "oxa/store/pager.hpp"
#include "store_test_util.hpp"

using namespace store_test;
using oxa::store::error::Kind;
using oxa::store::error::StoreError;
using oxa::store::pager::Page;
using oxa::store::pager::Pager;
namespace failpoint = oxa::store::io::failpoint;
namespace io = oxa::store::io;

namespace {

// A database with pages 4..3+n holding pattern pages seeded by their number.
std::unique_ptr<Pager> make_db(const std::string& path, int n) {
  auto p = Pager::open(path);
  p->begin_write();
  for (int i = 0; i < n; ++i) {
    const std::uint32_t page = p->extend_file();
    p->write_page(page, pattern_page(page));
  }
  p->commit();
  return p;
}

bool same_usable(const Page& a, const Bytes& b) { return std::equal(a.begin(), a.begin() + kUsableSize, b.begin()); }

// Failure injection by name for the mends; the hook is a plain function.
const char* g_fail_at[4] = {};
int fail_named(const char* name) {
  for (const char* f : g_fail_at)
    if (f && std::strcmp(f, name) == 0) return EIO;
  return 0;
}
struct FailAt {
  explicit FailAt(std::initializer_list<const char*> names) {
    int i = 0;
    for (const char* n : names) g_fail_at[i++] = n;
    failpoint::set(&fail_named);
  }
  ~FailAt() {
    failpoint::set(nullptr);
    std::fill(std::begin(g_fail_at), std::end(g_fail_at), nullptr);
  }
};

}  // namespace

// The format's constants are the file's bytes: changing one makes files the
// store wrote before unreadable.
static_assert(oxa::store::format::kPageSize == 8192 && oxa::store::format::kUsableSize == 8188);
static_assert(oxa::store::format::kHeaderModeOffset == 18 && oxa::store::format::kHeaderPageCountOffset == 28 &&
              oxa::store::format::kHeaderFreelistTrunkOffset == 32 &&
              oxa::store::format::kHeaderFreeCountOffset == 36);

TEST(PagerFile, FreshFileBytesAreExact) {
  TempDir dir;
  // A missing file and an empty existing one are initialised the same way.
  const std::string missing = dir.file("new.db"), empty = dir.file("empty.db");
  write_file(empty, {});
  ::chmod(empty.c_str(), 0644);
  for (const std::string& path : {missing, empty}) {
    Pager::open(path).reset();
    const Bytes f = read_file(path);
    ASSERT_EQ(f.size(), 3 * kPageSize) << path;
    Bytes header(kPageSize, 0);
    std::memcpy(header.data(), "VESKA storage 1\0", 16);
    header[16] = 0x20;  // 8192 big-endian
    header[18] = 1;
    header[19] = 1;
    put_be32(header.data() + 28, 3);
    stamp(header.data());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), f.begin())) << path;
    for (int page = 1; page < 3; ++page) {
      Bytes zero(kPageSize, 0);
      stamp(zero.data());
      EXPECT_TRUE(std::equal(zero.begin(), zero.end(), f.begin() + page * kPageSize)) << path << " page " << page + 1;
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    EXPECT_FALSE(exists(path + ".journal"));
  }
}

TEST(PagerFile, ExclusiveLockAcrossOpensAndProcesses) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto first = Pager::open(path);
  const std::string locked = "io error: store is locked: try_lock failed because the operation would block";
  StoreError e = error_of([&] { Pager::open(path); });
  EXPECT_EQ(e.kind(), Kind::Io);
  EXPECT_EQ(e.text(), locked);

  // Another process is refused as well.
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      Pager::open(path);
      ::_exit(1);
    } catch (const StoreError& err) {
      ::_exit(err.text() == locked ? 0 : 2);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  first->unlock();
  first->unlock();  // a second unlock does nothing
  EXPECT_FALSE(first->is_open());
  EXPECT_NO_THROW(Pager::open(path));
}

TEST(PagerFile, OpenRefusals) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes contents;  // empty: no file is written
    Kind kind;
    std::string text;
  };
  Bytes zero_count(3 * kPageSize, 0);
  {
    std::memcpy(zero_count.data(), "VESKA storage 1", 15);
    zero_count[18] = zero_count[19] = 1;
    for (int p = 0; p < 3; ++p) stamp(zero_count.data() + p * kPageSize);
  }
  Bytes bad_crc = zero_count;
  put_be32(bad_crc.data() + 28, 3);  // trailer now stale
  const std::uint32_t stored = be32(bad_crc.data() + kUsableSize), actual = zlib_crc(bad_crc.data());
  char crc_text[128];
  std::snprintf(crc_text, sizeof crc_text, "checksum mismatch on page 1 (expected 0x%08x, got 0x%08x)", stored, actual);

  const Case cases[] = {
      {"ten_bytes", Bytes(10, 7), Kind::Io, "io error: failed to fill whole buffer"},
      {"db_size_zero", zero_count, Kind::PageOutOfBounds, "page 1 out of bounds (db_size=0)"},
      {"bad_crc", bad_crc, Kind::CrcMismatch, crc_text},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    write_file(path, c.contents);
    ::chmod(path.c_str(), 0644);
    // Through a symbolic link as well: the file it names is left alone too.
    const std::string link = path + "-link";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    for (const std::string& opened : {path, link}) {
      StoreError e = error_of([&] { Pager::open(opened); });
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(e.text(), c.text) << c.name;
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name << ": a refused file keeps its mode";
    EXPECT_EQ(read_file(path), c.contents) << c.name << ": a refused file is left as it was";
    EXPECT_FALSE(exists(path + ".journal")) << c.name;
    EXPECT_NO_THROW(Pager::open(dir.file("ok_" + std::string(c.name))).reset()) << "the lock was released";
  }
  StoreError e = error_of([&] { Pager::open(dir.file("no/such/dir/db")); });
  EXPECT_EQ(e.text(), "io error: No such file or directory (os error 2): " + dir.file("no/such/dir/db"));
  EXPECT_EQ(e.os_errno(), ENOENT);
  EXPECT_EQ(e.path(), dir.file("no/such/dir/db"));
}

// A NUL byte would cut the path short, and the derived log and journal names
// with it: "db\0x" + ".journal" reaches the system as "db", and recovery or
// a commit would then remove or overwrite the database itself.
TEST(PagerFile, PathWithNulIsRefusedBeforeAnythingIsTouched) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_db(path, 2).reset();
  const Bytes committed = read_file(path);
  const std::string nul_path = path + std::string("\0x", 2);
  for (auto open : {+[](const std::string& s) { Pager::open(s); }, +[](const std::string& s) { Pager::open_read_only(s); }}) {
    StoreError e = error_of([&] { open(nul_path); });
    EXPECT_EQ(e.kind(), Kind::Io);
    EXPECT_EQ(e.text(), "io error: file name contained an unexpected NUL byte");
  }
  EXPECT_EQ(read_file(path), committed);
  EXPECT_FALSE(exists(path + ".journal"));
  EXPECT_FALSE(exists(path + "-wal"));
  EXPECT_EQ(error_of([&] { io::File::open(nul_path, O_RDONLY); }).text(),
            "io error: file name contained an unexpected NUL byte");
}

// A child of a fork shares the descriptor and the lock but not the cache or
// the transaction: its writes would interleave with the parent's.
TEST(PagerFile, ChildOfAForkIsRefused) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto p = make_db(path, 2);
  const Bytes before = read_file(path);
  const pid_t child = ::fork();
  if (child == 0) {
    int failures = 0;
    const std::string want =
        "io error: pager opened in another process: a database cannot be used across fork(); open it again in this "
        "process";
    for (auto op : {+[](Pager& q) { (void)q.read_page(4); }, +[](Pager& q) { q.begin_write(); },
                    +[](Pager& q) { q.commit(); }, +[](Pager& q) { q.rollback(); }}) {
      try {
        op(*p);
        ++failures;
      } catch (const StoreError& e) {
        if (e.text() != want) ++failures;
      }
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path), before);
  p->begin_write();  // the parent goes on
  p->write_page(4, pattern_page(40));
  p->commit();
  EXPECT_TRUE(same_usable(p->read_page(4), pattern_page(40)));
}

TEST(PagerFile, CreatedAndAcceptedFilesAreOwnerOnly) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);
  const std::string fresh = dir.file("fresh"), existing = dir.file("existing");
  Pager::open(fresh).reset();
  Pager::open(existing).reset();
  ::chmod(existing.c_str(), 0666);
  Pager::open(existing).reset();
  ::umask(old_mask);
  for (const std::string& path : {fresh, existing}) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
}

TEST(PagerFile, HeaderFieldsAndPhysicalCount) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto p = Pager::open(path);
  EXPECT_EQ(p->read_header_u32(28), 3u);
  EXPECT_EQ(p->extend_file(), 4u);  // outside a transaction: changes reach the file at the next commit
  EXPECT_EQ(p->read_header_u32(28), 4u);
  p->begin_write();
  p->update_header_u32(32, 77);
  p->update_header_u32(36, 5);
  p->commit();
  EXPECT_EQ(p->read_header_u32(32), 77u);
  p.reset();
  p = Pager::open(path);
  EXPECT_EQ(p->read_header_u32(28), 4u);
  EXPECT_EQ(p->read_header_u32(32), 77u);
  EXPECT_EQ(p->read_header_u32(36), 5u);
  EXPECT_EQ(p->physical_page_count(), 4u);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, Bytes(100, 1).data(), 100), 100);
    ::close(fd);
  }
  EXPECT_EQ(p->physical_page_count(), 4u);
}

TEST(PagerFile, ClosedPagerServesCacheOnly) {
  TempDir dir;
  auto p = make_db(dir.file("db"), 3);
  p->set_cache_pages(0);  // keep only page 1
  p->unlock();
  EXPECT_EQ(p->read_header_u32(28), 6u);
  const std::string closed = "io error: pager file already closed";
  EXPECT_EQ(error_of([&] { p->read_page(5); }).text(), closed);
  EXPECT_EQ(error_of([&] { p->begin_write(); }).text(), closed);
  EXPECT_EQ(error_of([&] { p->physical_page_count(); }).text(), closed);
  EXPECT_FALSE(p->in_transaction());
}

TEST(PageAccess, ChecksumMismatchIsReportedAndNeverCached) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_db(path, 2).reset();
  Bytes f = read_file(path);
  f[4 * kPageSize + 100] ^= 0x40;  // page 5
  write_file(path, f);
  const std::uint8_t* page5 = f.data() + 4 * kPageSize;
  char text[128];
  std::snprintf(text, sizeof text, "checksum mismatch on page 5 (expected 0x%08x, got 0x%08x)", be32(page5 + kUsableSize),
                zlib_crc(page5));
  auto p = Pager::open(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    StoreError e = error_of([&] { p->read_page(5); });
    EXPECT_EQ(e.kind(), Kind::CrcMismatch);
    EXPECT_EQ(e.text(), text);
    EXPECT_EQ(e.page_no(), 5u);
    EXPECT_EQ(error_of([&] { p->read_page_scan(5); }).text(), text);
    EXPECT_EQ(error_of([&] { p->count_leaf_cells(5, 3, 8); }).text(), text);
  }
  EXPECT_EQ(p->cached_pages(), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(same_usable(p->read_page(4), pattern_page(4)));
}

TEST(PageAccess, BoundsAndLengthErrors) {
  TempDir dir;
  auto p = make_db(dir.file("db"), 1);  // 4 pages
  p->reset_read_count();
  for (std::uint32_t page : {0u, 5u, 4294967295u}) {
    StoreError e = error_of([&] { p->read_page(page); });
    EXPECT_EQ(e.text(), "page " + std::to_string(page) + " out of bounds (db_size=4)");
    EXPECT_EQ(error_of([&] { p->read_page_scan(page); }).kind(), Kind::PageOutOfBounds);
    EXPECT_EQ(error_of([&] { p->write_page(page, Bytes(kPageSize)); }).kind(), Kind::PageOutOfBounds);
  }
  EXPECT_EQ(p->read_count(), 3u) << "failed reads count, scans do not";
  EXPECT_EQ(error_of([&] { p->write_page(4, Bytes(100)); }).text(),
            "integrity violation: write_page: data length 100 != page_size 8192");
  EXPECT_TRUE(p->dirty_pages().empty());
  EXPECT_EQ(p->count_leaf_cells(0, 3, 8), 0u);
}

TEST(PageCache, BudgetEvictsLeastRecentlyUsedCleanPagesOnly) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_db(path, 6).reset();  // pages 1..9
  {
    auto p = Pager::open(path);
    p->set_cache_pages(0);
    p->read_page(5);
    EXPECT_EQ(p->cached_pages(), (std::vector<std::uint32_t>{1, 5})) << "the page just read survives its own fill";
  }
  {
    auto p = Pager::open(path);
    for (std::uint32_t page : {4, 6, 7, 8}) p->read_page(page);
    p->read_page(4);  // 4 becomes the most recently used
    p->read_page_scan(6);  // scans do not change the order
    p->set_cache_pages(2);
    EXPECT_EQ(p->cached_pages(), (std::vector<std::uint32_t>{1, 4}));
    p->read_page_scan(9);
    EXPECT_EQ(p->cached_pages(), (std::vector<std::uint32_t>{1, 4})) << "scans never fill the cache";
  }
  {
    auto p = Pager::open(path);
    p->set_cache_pages(0);
    p->begin_write();
    for (std::uint32_t page = 4; page <= 9; ++page) p->write_page(page, pattern_page(100 + page));
    p->read_page(2);
    EXPECT_EQ(p->cached_pages(), (std::vector<std::uint32_t>{1, 2, 4, 5, 6, 7, 8, 9}));
    p->read_page(3);  // evicts 2, the only clean unprotected page
    EXPECT_EQ(p->cached_pages(), (std::vector<std::uint32_t>{1, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(same_usable(p->read_page_scan(7), pattern_page(107))) << "scans see changed pages";
    p->commit();
    p->read_page(2);  // committed pages are clean now and go at the next fill
    EXPECT_EQ(p->cached_pages(), (std::vector<std::uint32_t>{1, 2}));
    for (std::uint32_t page = 4; page <= 9; ++page) EXPECT_TRUE(same_usable(p->read_page(page), pattern_page(100 + page)));
  }
}

// Pages are handed out as the cache's own images, not copies: an image a
// caller holds must never change under it (later writes, header updates,
// the commit stamping trailers), and an image written to two pages must
// reach the file correctly stamped at both.
TEST(PageAccess, HeldImagesNeverChange) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_db(path, 3).reset();  // pages 1..6
  auto p = Pager::open(path);
  p->begin_write();
  p->write_page(5, pattern_page(50));
  const oxa::store::PageRef dirty = p->read_page(5);  // changed, trailer not yet stamped
  const Bytes dirty_bytes = dirty.to_vector();
  const oxa::store::PageRef header = p->read_page(1);
  const Bytes header_bytes = header.to_vector();
  p->update_header_u32(36, 7);
  p->update_header_u32(36, 8);  // a second change of the header in the same transaction
  const std::uint32_t grown = p->extend_file();
  p->write_page(6, dirty);  // one image, two pages
  const oxa::store::PageRef clean = p->read_page(4);
  p->write_page(4, pattern_page(40));
  p->commit();

  EXPECT_EQ(dirty.to_vector(), dirty_bytes) << "the commit stamped a held image";
  EXPECT_EQ(header.to_vector(), header_bytes) << "a header update changed a held header image";
  EXPECT_TRUE(same_usable(clean.to_vector(), pattern_page(4)));
  EXPECT_TRUE(trailer_valid(clean.data()));
  EXPECT_EQ(p->read_header_u32(36), 8u);
  EXPECT_EQ(p->read_header_u32(28), grown);

  const Bytes file = read_file(path);
  ASSERT_EQ(file.size(), grown * kPageSize);
  for (std::uint32_t page = 1; page <= grown; ++page)
    EXPECT_TRUE(trailer_valid(file.data() + (page - 1) * kPageSize)) << "page " << page;
  EXPECT_TRUE(std::equal(file.begin() + 4 * kPageSize, file.begin() + 4 * kPageSize + kUsableSize, pattern_page(50).begin()));
  EXPECT_TRUE(std::equal(file.begin() + 5 * kPageSize, file.begin() + 5 * kPageSize + kUsableSize, pattern_page(50).begin()));
  EXPECT_TRUE(std::equal(file.begin() + 3 * kPageSize, file.begin() + 3 * kPageSize + kUsableSize, pattern_page(40).begin()));
  EXPECT_EQ(be32(file.data() + 36), 8u);
}

TEST(PageAccess, CountLeafCellsWalksChainsAndStopsOnCycles) {
  TempDir dir;
  auto p = Pager::open(dir.file("db"));
  p->begin_write();
  // Leaves 4 -> 6 -> 5 with 10, 20 and 30 cells.
  std::map<std::uint32_t, std::pair<std::uint16_t, std::uint32_t>> chain = {{4, {10, 6}}, {5, {30, 0}}, {6, {20, 5}}};
  for (int i = 0; i < 3; ++i) p->extend_file();
  auto write_leaf = [&](std::uint32_t page, std::uint16_t cells, std::uint32_t next) {
    Page b(kPageSize, 0);
    b[3] = static_cast<std::uint8_t>(cells >> 8);
    b[4] = static_cast<std::uint8_t>(cells);
    put_be32(b.data() + 8, next);
    p->write_page(page, b);
  };
  for (auto [page, v] : chain) write_leaf(page, v.first, v.second);
  p->commit();
  p->set_cache_pages(0);
  EXPECT_EQ(p->count_leaf_cells(4, 3, 8), 60u);
  EXPECT_EQ(p->cached_pages(), (std::vector<std::uint32_t>{1}));

  p->begin_write();
  write_leaf(5, 30, 9);  // past the page count
  EXPECT_EQ(error_of([&] { p->count_leaf_cells(4, 3, 8); }).text(), "page 9 out of bounds (db_size=6)");
  write_leaf(5, 30, 4);  // back to the first leaf
  StoreError e = error_of([&] { p->count_leaf_cells(4, 3, 8); });
  EXPECT_EQ(e.kind(), Kind::Integrity);
  EXPECT_EQ(e.text(), "integrity violation: leaf chain from page 4 is longer than the 6 pages of the database (a cycle)");
  p->rollback();
}

TEST(Transactions, JournalLifecycleAndMisuse) {
  TempDir dir;
  const std::string path = dir.file("db"), jpath = path + ".journal";
  auto p = make_db(path, 3);  // pages 1..6
  EXPECT_EQ(error_of([&] { p->commit(); }).text(), "integrity violation: commit: no transaction is open");
  EXPECT_NO_THROW(p->rollback());
  const Bytes before = read_file(path);

  p->begin_write();
  EXPECT_EQ(error_of([&] { p->begin_write(); }).text(), "integrity violation: begin_write: a transaction is already open");
  Bytes header(16, 0);
  std::memcpy(header.data(), "VESKA-JRN2", 10);
  EXPECT_EQ(read_file(jpath), header);
  struct stat st;
  ASSERT_EQ(::stat(jpath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  p->write_page(5, pattern_page(55));
  p->write_page(6, pattern_page(66));
  EXPECT_EQ(read_file(path), before) << "nothing reaches the database before commit";
  p->commit();
  EXPECT_FALSE(exists(jpath));
  const Bytes after = read_file(path);
  ASSERT_EQ(after.size(), 6 * kPageSize);
  for (std::size_t page = 0; page < 6; ++page) EXPECT_TRUE(trailer_valid(after.data() + page * kPageSize)) << page + 1;
  EXPECT_TRUE(std::equal(after.begin() + 4 * kPageSize, after.begin() + 4 * kPageSize + kUsableSize, pattern_page(55).begin()));

  // Rollback restores the page and the file length.
  p->begin_write();
  p->write_page(5, pattern_page(500));
  EXPECT_EQ(p->extend_file(), 7u);
  EXPECT_EQ(p->extend_file(), 8u);
  p->rollback();
  EXPECT_FALSE(exists(jpath));
  EXPECT_TRUE(same_usable(p->read_page(5), pattern_page(55)));
  EXPECT_EQ(p->read_header_u32(28), 6u);
  EXPECT_EQ(error_of([&] { p->read_page(7); }).kind(), Kind::PageOutOfBounds);
  EXPECT_EQ(read_file(path), after);
  EXPECT_TRUE(p->dirty_pages().empty());

  // A commit that changed nothing still goes through its journal and removes it.
  p->begin_write();
  p->commit();
  EXPECT_FALSE(exists(jpath));
  EXPECT_EQ(read_file(path), after);
  p->checkpoint();  // nothing to do in journal mode
}

TEST(Transactions, RollbackOfGrownFileTruncates) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto p = Pager::open(path);
  p->begin_write();
  p->extend_file();
  p->extend_file();
  // Make the commit fail after its pages reached the file, so that the
  // rollback has to cut the file back.
  {
    FailAt fail({"db.sync"});
    EXPECT_EQ(error_of([&] { p->commit(); }).kind(), Kind::Io);
  }
  EXPECT_EQ(read_file(path).size(), 5 * kPageSize);
  p->rollback();
  EXPECT_EQ(read_file(path).size(), 3 * kPageSize);
  EXPECT_EQ(p->read_header_u32(28), 3u);
  p.reset();
  EXPECT_EQ(Pager::open(path)->read_header_u32(28), 3u);
}

// Journals as they stand at the moment the database is about to be synced.
Bytes g_journal_seen;
std::string g_journal_path;
int snapshot_journal(const char* name) {
  if (std::strcmp(name, "db.sync") == 0) g_journal_seen = read_file(g_journal_path);
  return 0;
}

TEST(Transactions, JournalHoldsOneBeforeImagePerPage) {
  TempDir dir;
  const std::string path = dir.file("db");
  g_journal_path = path + ".journal";
  auto p = make_db(path, 2);  // pages 4, 5
  const Bytes old5 = read_file(path);
  p->begin_write();
  p->write_page(5, pattern_page(1));
  p->write_page(5, pattern_page(2));
  p->extend_file();  // page 1 changes; page 6 is new and has no before-image
  failpoint::set(&snapshot_journal);
  p->commit();
  failpoint::set(nullptr);
  const Bytes& j = g_journal_seen;
  ASSERT_EQ(j.size(), 16u + 2 * 8196 + 8);
  EXPECT_EQ(be32(j.data() + 12), 2u);
  EXPECT_EQ(be32(j.data() + 16), 5u);
  EXPECT_TRUE(std::equal(j.begin() + 20, j.begin() + 20 + kPageSize, old5.begin() + 4 * kPageSize));
  EXPECT_EQ(be32(j.data() + 16 + 8196), 1u);
  EXPECT_TRUE(std::equal(j.begin() + 16 + 8196 + 4, j.begin() + 16 + 2 * 8196, old5.begin()));
  EXPECT_TRUE(same_usable(p->read_page(5), pattern_page(2)));
}

// The before-images a commit journals are the database file's bytes as they
// were when the transaction began, in the order the pages were first
// changed, whichever way the pager came by them (cached clean images,
// images a rollback put back, evicted pages read again, pages changed
// outside any transaction). Checked byte for byte against the journal file
// the format describes, built here from a copy of the file taken at
// begin_write, at every commit of a random series with evictions, reopens,
// rollbacks and failed commits.
namespace journal_bytes {

// The format's trailer, computed here from its description.
std::array<std::uint8_t, 8> trailer_of(const Bytes& records, std::uint32_t count) {
  std::uint32_t s0 = count, s1 = count;
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::uint8_t* rec = records.data() + std::size_t{8196} * r;
    s0 += s1 + be32(rec);
    s1 += s0;
    for (std::size_t off = 0; off < kPageSize; off += 8) {
      s0 += s1 + be32(rec + 4 + off);
      s1 += be32(rec + 4 + off + 4) + s0;
    }
  }
  std::array<std::uint8_t, 8> out;
  put_be32(out.data(), s0);
  put_be32(out.data() + 4, s1);
  return out;
}

std::string g_path;
Bytes g_expected;     // the journal file the commit must have written
int g_checked = 0;    // commits whose journal was compared
int g_mismatches = 0;
const char* g_fail = nullptr;  // a point to fail once in this commit
int hook(const char* name) {
  if (std::strcmp(name, "db.write") == 0 && !g_expected.empty()) {
    // The journal is complete and synced, its count written, and no page of
    // the database has been written yet.
    if (read_file(g_path + ".journal") != g_expected) ++g_mismatches;
    ++g_checked;
    g_expected.clear();
  }
  if (g_fail && std::strcmp(name, g_fail) == 0) {
    g_fail = nullptr;
    return EIO;
  }
  return 0;
}

}  // namespace journal_bytes

TEST(Transactions, JournalRecordsAreTheFileImagesAtBegin) {
  namespace jb = journal_bytes;
  TempDir dir;
  const std::string path = dir.file("db");
  jb::g_path = path;
  const std::uint64_t seed = store_test::printed_seed("PAGER_JOURNAL_SEED", "JournalRecordsAreTheFileImagesAtBegin");
  std::mt19937_64 rng(seed);
  struct Reset {
    ~Reset() { failpoint::set(nullptr); }
  } reset;
  failpoint::set(&jb::hook);

  auto p = Pager::open(path);
  std::map<std::uint32_t, std::uint64_t> committed, pending;  // page -> pattern seed (absent or 0: zero page)
  std::uint32_t committed_size = 3, size = 3;
  bool in_tx = false;
  Bytes at_begin;                      // the file when the transaction began
  std::uint32_t size_at_begin = 0;
  std::vector<std::uint32_t> order;    // pages to journal, in first-change order
  // Pages changed outside a transaction reach the file unjournaled, so a
  // commit that fails after writing them cannot take them back: commits
  // fail on purpose only in transactions that began without such changes.
  bool outside_changes = false, outside_at_begin = false;
  std::uint64_t next_seed = 1;
  auto touched = [&](std::uint32_t page) {
    if (in_tx && page <= size_at_begin && std::find(order.begin(), order.end(), page) == order.end())
      order.push_back(page);
  };
  auto expected_journal = [&] {
    Bytes records;
    for (std::uint32_t page : order) {
      std::uint8_t num[4];
      put_be32(num, page);
      records.insert(records.end(), num, num + 4);
      records.insert(records.end(), at_begin.begin() + std::ptrdiff_t{kPageSize} * (page - 1),
                     at_begin.begin() + std::ptrdiff_t{kPageSize} * page);
    }
    Bytes j(16, 0);
    std::memcpy(j.data(), "VESKA-JRN2", 10);
    put_be32(j.data() + 12, static_cast<std::uint32_t>(order.size()));
    if (order.empty()) return j;
    j.insert(j.end(), records.begin(), records.end());
    const auto t = jb::trailer_of(records, static_cast<std::uint32_t>(order.size()));
    j.insert(j.end(), t.begin(), t.end());
    return j;
  };
  auto rollback = [&] {
    p->rollback();
    // Without a transaction there is nothing to roll back: changes made
    // outside one stay.
    if (in_tx) pending = committed, size = committed_size, in_tx = false, outside_changes = false;
  };
  const char* const commit_failures[] = {"journal.write", "journal.sync1", "db.write", "db.sync"};
  int failed_commits = 0;
  for (int step = 0; step < 2500; ++step) {
    const int op = static_cast<int>(rng() % 100);
    if (!in_tx && op < 4) {
      p.reset();
      p = Pager::open(path);
      pending = committed;
      size = committed_size;
      outside_changes = false;
      if (rng() % 2) p->set_cache_pages(rng() % 6);
    } else if (op < 16) {
      if (!in_tx) {
        p->begin_write();
        in_tx = true;
        at_begin = read_file(path);
        size_at_begin = committed_size;
        order.clear();
        outside_at_begin = outside_changes;
      }
    } else if (op < 28) {
      if (in_tx) {
        const bool fail = !outside_at_begin && rng() % 4 == 0;
        jb::g_expected = expected_journal();
        jb::g_fail = fail ? commit_failures[rng() % std::size(commit_failures)] : nullptr;
        try {
          p->commit();
          committed = pending, committed_size = size, in_tx = false, outside_changes = false;
        } catch (const StoreError&) {
          ++failed_commits;
          // Rolled back now, or later after more changes (a retried commit
          // journals the same first images).
          if (rng() % 2) rollback();
        }
        jb::g_expected.clear();
        jb::g_fail = nullptr;
      }
    } else if (op < 33) {
      rollback();
    } else if (op < 42) {
      // Inside a transaction only: a page added outside one is not in the
      // file yet when the next transaction would journal it.
      if (in_tx && size < 40) {
        touched(1);
        pending[p->extend_file()] = 0;
        ++size;
      }
    } else if (op < 80) {
      if (size > 3) {
        // Outside a transaction too: such a change is not journaled until
        // the page changes again inside one.
        const std::uint32_t page = 4 + static_cast<std::uint32_t>(rng() % (size - 3));
        touched(page);
        if (!in_tx) outside_changes = true;
        p->write_page(page, pattern_page(next_seed));
        pending[page] = next_seed++;
      }
    } else if (op < 86) {
      p->set_cache_pages(rng() % 3 ? std::optional<std::size_t>(rng() % 8) : std::nullopt);
    } else if (size > 3) {
      const std::uint32_t page = 4 + static_cast<std::uint32_t>(rng() % (size - 3));
      const auto it = pending.find(page);
      const Page got = p->read_page(page);
      if (it == pending.end() || it->second == 0)
        ASSERT_TRUE(std::all_of(got.begin(), got.begin() + kUsableSize, [](std::uint8_t b) { return b == 0; }));
      else
        ASSERT_TRUE(same_usable(got, pattern_page(it->second))) << "page " << page << " step " << step;
    }
    ASSERT_EQ(jb::g_mismatches, 0) << "step " << step;
  }
  if (in_tx) rollback();
  std::printf("journals compared: %d, failed commits: %d\n", jb::g_checked, failed_commits);
  EXPECT_GT(jb::g_checked, 30);
  // What the file holds after the series is exactly what was committed.
  p.reset();
  p = Pager::open(path);
  ASSERT_EQ(p->read_header_u32(28), committed_size);
  for (std::uint32_t page = 4; page <= committed_size; ++page) {
    const auto it = committed.find(page);
    const Page got = p->read_page(page);
    if (it == committed.end() || it->second == 0)
      EXPECT_TRUE(std::all_of(got.begin(), got.begin() + kUsableSize, [](std::uint8_t b) { return b == 0; }));
    else
      EXPECT_TRUE(same_usable(got, pattern_page(it->second))) << page;
  }
}

// The mends around the end of a commit: once the pages are durable, a
// journal that cannot be removed is invalidated in place; only when that
// fails too does the commit fail, and then rollback and the next open agree.
TEST(Transactions, JournalRemovalFailures) {
  struct Case {
    std::initializer_list<const char*> fail;
    bool commit_ok;
  };
  const Case cases[] = {
      {{"journal.unlink"}, true},
      {{"journal.dirsync"}, true},
      {{"journal.unlink", "journal.invalidate"}, false},
      {{"journal.dirsync", "journal.invalidate"}, false},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(*c.fail.begin()) + (c.commit_ok ? "" : "+invalidate");
    for (bool reopen_instead_of_rollback : {false, true}) {
      TempDir dir;
      const std::string path = dir.file("db");
      auto p = make_db(path, 2);
      p->begin_write();
      p->write_page(4, pattern_page(44));
      p->extend_file();
      {
        FailAt fail(c.fail);
        if (c.commit_ok) {
          EXPECT_NO_THROW(p->commit()) << label;
        } else {
          EXPECT_EQ(error_of([&] { p->commit(); }).kind(), Kind::Io) << label;
        }
      }
      const Bytes expect = c.commit_ok ? pattern_page(44) : pattern_page(4);
      if (!c.commit_ok && std::strcmp(*c.fail.begin(), "journal.dirsync") == 0) {
        // Its journal is gone: committing again could not be undone by a crash.
        EXPECT_EQ(error_of([&] { p->commit(); }).kind(), Kind::Integrity);
      }
      if (!c.commit_ok && !reopen_instead_of_rollback) {
        p->rollback();
        EXPECT_TRUE(same_usable(p->read_page(4), expect)) << label;
        EXPECT_EQ(p->read_header_u32(28), 5u) << label;
      }
      p.reset();
      p = Pager::open(path);
      EXPECT_TRUE(same_usable(p->read_page(4), expect)) << label << " after reopen";
      EXPECT_EQ(p->read_header_u32(28), c.commit_ok ? 6u : 5u) << label;
      EXPECT_FALSE(exists(path + ".journal")) << label;
    }
  }
}

TEST(Transactions, FailedCommitAfterCommitPointRollsBackFile) {
  for (const char* point : {"db.write", "db.sync"}) {
    TempDir dir;
    const std::string path = dir.file("db");
    auto p = make_db(path, 3);
    const Bytes before = read_file(path);
    p->begin_write();
    for (std::uint32_t page = 4; page <= 6; ++page) p->write_page(page, pattern_page(1000 + page));
    {
      FailAt fail({point});
      EXPECT_EQ(error_of([&] { p->commit(); }).kind(), Kind::Io) << point;
    }
    EXPECT_TRUE(p->in_transaction());
    p->rollback();
    EXPECT_EQ(read_file(path), before) << point;
    EXPECT_FALSE(exists(path + ".journal"));
    for (std::uint32_t page = 4; page <= 6; ++page) EXPECT_TRUE(same_usable(p->read_page(page), pattern_page(page)));
  }
}

// A rollback that cannot write the before-images back leaves the journal as
// the truth; the next transaction recovers from it before starting its own.
TEST(Transactions, FailedRollbackIsRecoveredBeforeTheNextTransaction) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto p = make_db(path, 3);
  const Bytes before = read_file(path);
  p->begin_write();
  p->write_page(5, pattern_page(555));
  {
    FailAt fail({"db.sync", "rollback.write"});
    EXPECT_ANY_THROW(p->commit());
    EXPECT_ANY_THROW(p->rollback());
  }
  EXPECT_TRUE(exists(path + ".journal"));
  EXPECT_FALSE(p->in_transaction());
  p->begin_write();
  EXPECT_TRUE(same_usable(p->read_page(5), pattern_page(5)));
  p->write_page(6, pattern_page(666));
  p->commit();
  Bytes expect = before;
  const Bytes six = read_file(path);
  std::copy(six.begin() + 5 * kPageSize, six.begin() + 6 * kPageSize, expect.begin() + 5 * kPageSize);
  EXPECT_EQ(six, expect);
  EXPECT_TRUE(same_usable(Page(six.begin() + 5 * kPageSize, six.end()), pattern_page(666)));
}

// A commit that fails past its commit point may be retried, with the same
// pages or after journaling more; either way the retry commits everything,
// and a retry that fails again still rolls back to the state before.
TEST(Transactions, RetryOfACommitThatFailedPastItsCommitPoint) {
  for (bool more_pages : {false, true}) {
    for (bool retry_fails : {false, true}) {
      const std::string label = std::string(more_pages ? "more pages" : "same pages") + (retry_fails ? ", fails" : "");
      TempDir dir;
      const std::string path = dir.file("db");
      auto p = make_db(path, 4);  // pages 4..7
      const Bytes before = read_file(path);
      p->begin_write();
      for (std::uint32_t page = 4; page <= 6; ++page) p->write_page(page, pattern_page(1000 + page));
      {
        FailAt fail({"db.sync"});
        EXPECT_EQ(error_of([&] { p->commit(); }).kind(), Kind::Io) << label;
      }
      if (more_pages) {
        p->write_page(7, pattern_page(1007));
        p->extend_file();
      }
      if (retry_fails) {
        {
          FailAt fail({"db.write"});
          EXPECT_EQ(error_of([&] { p->commit(); }).kind(), Kind::Io) << label;
        }
        p->rollback();
        EXPECT_EQ(read_file(path), before) << label;
      } else {
        p->commit();
      }
      EXPECT_FALSE(exists(path + ".journal")) << label;
      p.reset();
      p = Pager::open(path);
      const bool committed = !retry_fails;
      for (std::uint32_t page = 4; page <= 7; ++page) {
        const bool changed = committed && (page <= 6 || more_pages);
        EXPECT_TRUE(same_usable(p->read_page(page), pattern_page(changed ? 1000 + page : page))) << label << " page " << page;
      }
      EXPECT_EQ(p->read_header_u32(28), committed && more_pages ? 8u : 7u) << label;
    }
  }
}

// Pages an operation added and its savepoint gave back (the count put back,
// the pages still changed) are no part of the database: the commit leaves
// them out of the file, and the next page added starts zeroed.
TEST(Transactions, ChangedPagesPastTheCountAreNotWritten) {
  for (bool wal : {false, true}) {
    TempDir dir;
    const std::string path = dir.file("db");
    auto p = make_db(path, 2);  // 5 pages
    if (wal) p->enable_wal_mode();
    p->begin_write();
    p->write_page(4, pattern_page(44));
    for (int i = 0; i < 2; ++i) p->write_page(p->extend_file(), pattern_page(60 + i));
    p->update_header_u32(28, 5);
    p->commit();
    p->checkpoint();
    EXPECT_EQ(p->physical_page_count(), 5u) << (wal ? "wal" : "journal");
    p->begin_write();
    EXPECT_EQ(p->extend_file(), 6u);
    const Page fresh = p->read_page(6);
    EXPECT_TRUE(std::all_of(fresh.begin(), fresh.begin() + kUsableSize, [](std::uint8_t b) { return b == 0; }));
    p->commit();
    p->checkpoint();
    EXPECT_EQ(p->physical_page_count(), 6u);
    p.reset();
    p = Pager::open(path);
    EXPECT_TRUE(same_usable(p->read_page(4), pattern_page(44)));
    EXPECT_EQ(p->read_header_u32(28), 6u);
  }
}

// Random transactions, rollbacks, budgets and reopenings against a model of
// the committed and the pending state.
TEST(Transactions, RandomisedAgainstModel) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::mt19937_64 rng(20261216);
  auto p = Pager::open(path);
  std::map<std::uint32_t, std::uint64_t> committed, pending;  // page -> pattern seed (0 = zero page)
  std::uint32_t committed_size = 3, size = 3;
  bool in_tx = false;
  std::uint64_t next_seed = 1;
  auto expect_page = [&](std::uint32_t page) {
    const auto it = pending.find(page);
    const std::uint64_t seed = it == pending.end() ? 0 : it->second;
    const Page got = p->read_page(page);
    if (seed == 0) {
      EXPECT_TRUE(std::all_of(got.begin(), got.begin() + kUsableSize, [](std::uint8_t b) { return b == 0; })) << page;
    } else {
      EXPECT_TRUE(same_usable(got, pattern_page(seed))) << page;
    }
  };
  for (int step = 0; step < 600; ++step) {
    const int op = static_cast<int>(rng() % 100);
    if (!in_tx && op < 8) {
      p.reset();
      p = Pager::open(path);
      if (rng() % 2) p->set_cache_pages(rng() % 4);
    } else if (op < 20) {
      if (!in_tx) p->begin_write(), in_tx = true;
    } else if (op < 30) {
      if (in_tx) p->commit(), committed = pending, committed_size = size, in_tx = false;
    } else if (op < 36) {
      p->rollback(), pending = committed, size = committed_size, in_tx = false;
    } else if (op < 45) {
      if (in_tx && size < 40) pending[p->extend_file()] = 0, ++size;
    } else if (op < 75) {
      if (in_tx && size > 3) {
        const std::uint32_t page = 4 + static_cast<std::uint32_t>(rng() % (size - 3));
        p->write_page(page, pattern_page(next_seed));
        pending[page] = next_seed++;
      }
    } else if (op < 80) {
      p->set_cache_pages(rng() % 3 ? std::optional<std::size_t>(rng() % 6) : std::nullopt);
    } else if (size > 3) {
      expect_page(4 + static_cast<std::uint32_t>(rng() % (size - 3)));
    }
    ASSERT_EQ(p->read_header_u32(28), size) << step;
  }
  if (in_tx) p->rollback();
  pending = committed;
  p.reset();
  p = Pager::open(path);
  for (std::uint32_t page = 4; page <= committed_size; ++page) expect_page(page);
  EXPECT_EQ(p->read_header_u32(28), committed_size);
}

// ---- Failure and crash paths ------------------------------------------------
//
// Each test below reproduces one fault once found in the pager's failure and
// crash paths and checks that the sound behaviour holds.

namespace failure_paths {
namespace {

constexpr std::uint32_t kFirst = 4, kLast = 12;  // the pages the tests change

bool same_usable(const Page& got, const Bytes& want) { return std::equal(got.begin(), got.begin() + kUsableSize, want.begin()); }

// A database whose pages kFirst..kLast hold pattern_page(page) (state A).
void make_state_a(const std::string& path) {
  auto p = Pager::open(path);
  p->begin_write();
  while (p->read_header_u32(28) < kLast) p->extend_file();
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) p->write_page(pg, pattern_page(pg));
  p->commit();
}

// Writes state B (pattern_page(1000 + page)) into every changed page.
void write_state_b(Pager& p) {
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) p.write_page(pg, pattern_page(1000 + pg));
}

// Failpoint hook: fails (EIO) every pass through the points listed in g_fail.
const char* g_fail[4] = {};
int fail_listed(const char* name) {
  for (const char* f : g_fail)
    if (f && std::strcmp(f, name) == 0) return EIO;
  return 0;
}

const char* g_kill_at = nullptr;
int kill_at_point(const char* name) {
  if (g_kill_at && std::strcmp(name, g_kill_at) == 0) ::raise(SIGKILL);
  return 0;
}

struct HookReset {
  ~HookReset() {
    failpoint::set(nullptr);
    for (auto& f : g_fail) f = nullptr;
  }
};

}  // namespace

// Guards against: after a commit fails past its commit point (the new pages are in the
// file) and the rollback cannot write the before-images back, the pager keeps
// serving reads. The before-images sit in the cache as ordinary clean pages,
// so as soon as they are evicted a read goes to the file and returns the
// page of the transaction that failed and was rolled back. Only the next
// begin_write runs the recovery; reads in between see uncommitted data.
TEST(PagerFailurePaths, ReadsAfterAFailedRollbackNeverSeeTheRolledBackPages) {
  HookReset reset;
  TempDir dir;
  const std::string path = dir.file("db");
  make_state_a(path);
  auto p = Pager::open(path);
  p->begin_write();
  write_state_b(*p);
  g_fail[0] = "db.sync";  // the pages of B reach the file, the sync fails
  g_fail[1] = "rollback.write";
  failpoint::set(&fail_listed);
  EXPECT_THROW(p->commit(), StoreError);
  EXPECT_THROW(p->rollback(), StoreError);
  failpoint::set(nullptr);
  EXPECT_FALSE(p->in_transaction());

  p->set_cache_pages(0);  // any memory pressure does the same
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) {
    EXPECT_TRUE(same_usable(p->read_page(pg), pattern_page(pg)))
        << "page " << pg << " reads the rolled-back transaction's image";
  }
  // The file itself comes back right once a writer recovers it.
  p.reset();
  auto again = Pager::open(path);
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) EXPECT_TRUE(same_usable(again->read_page(pg), pattern_page(pg)));
}

// Guards against: a read-only pager opened while a rollback journal is hot (its writer
// was killed after writing part or all of a commit into the database file)
// reads the database file as it lies, so it returns pages of a transaction
// that never committed; the next read-write open rolls them back. The
// journal's before-images are the committed state of those pages and should
// be what the reader sees (or the open should fail clearly).
TEST(PagerFailurePaths, ReadOnlyOpenOverAHotJournalSeesOnlyCommittedPages) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_state_a(path);

  const int status = status_of_forked([&] {
    auto p = Pager::open(path);
    p->begin_write();
    write_state_b(*p);
    oxa::store::testing::kill_at_failpoint("db.sync");  // every page of B is in the file, not yet durable
    p->commit();
  });
  ASSERT_TRUE(oxa::store::testing::killed_by_sigkill(status)) << "status " << status;
  ASSERT_TRUE(fs::exists(path + ".journal"));

  {
    auto ro = Pager::open_read_only(path);
    for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) {
      Page got;
      try {
        got = ro->read_page(pg);
      } catch (const StoreError&) {
        continue;  // refusing to read is acceptable; wrong data is not
      }
      EXPECT_TRUE(same_usable(got, pattern_page(pg))) << "read-only page " << pg << " shows the uncommitted commit";
    }
  }
  auto rw = Pager::open(path);  // recovery: the commit never happened
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) EXPECT_TRUE(same_usable(rw->read_page(pg), pattern_page(pg)));
}

// Fails the first pass through g_fail[0], kills at g_kill_at.
int fail_once_then_kill(const char* name) {
  if (g_fail[0] && std::strcmp(name, g_fail[0]) == 0) {
    g_fail[0] = nullptr;
    return EIO;
  }
  return kill_at_point(name);
}

// Guards against: a commit that fails after its commit point (the journal's count is
// durable and part of the new pages are in the file) leaves the transaction
// open; when the caller changes one more page and commits again, the second
// commit rewrites the journal's records and moves the checksum trailer
// before it rewrites the count. A crash in that window leaves a journal whose
// old count points at record bytes instead of its trailer: recovery refuses
// it ("journal integrity trailer mismatch") and the database can no longer
// be opened, although the journal holds every before-image it needs.
TEST(PagerFailurePaths, CrashWhileRetryingAFailedCommitLeavesARecoverableJournal) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_state_a(path);

  const int status = status_of_forked([&] {
    auto p = Pager::open(path);
    p->begin_write();
    for (std::uint32_t pg = kFirst; pg < kLast; ++pg) p->write_page(pg, pattern_page(1000 + pg));
    g_fail[0] = "db.sync";  // the pages reach the file, the commit fails
    failpoint::set(&fail_once_then_kill);
    try {
      p->commit();
      ::_exit(4);
    } catch (const StoreError&) {
    }
    p->write_page(kLast, pattern_page(1000 + kLast));  // one more change, then retry
    g_kill_at = "journal.sync1";  // the retry dies before its new count
    p->commit();
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  std::unique_ptr<Pager> p;
  try {
    p = Pager::open(path);
  } catch (const StoreError& e) {
    FAIL() << "the database cannot be opened after the crash: " << e.what();
  }
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) {
    EXPECT_TRUE(same_usable(p->read_page(pg), pattern_page(pg))) << "page " << pg;
  }
}

// Guards against: the switch to write-ahead mode does not run the recovery that a
// failed rollback left to do. It copies the header page as the file holds it
// and marks the file write-ahead; every later open then runs only the log's
// recovery and never looks at the journal, so the pages of the transaction
// that failed and was rolled back stay in the database for good.
TEST(PagerFailurePaths, SwitchToWriteAheadAfterAFailedRollbackKeepsTheCommittedState) {
  HookReset reset;
  TempDir dir;
  const std::string path = dir.file("db");
  make_state_a(path);
  {
    auto p = Pager::open(path);
    p->begin_write();
    write_state_b(*p);
    g_fail[0] = "db.sync";
    g_fail[1] = "rollback.write";
    failpoint::set(&fail_listed);
    EXPECT_THROW(p->commit(), StoreError);
    EXPECT_THROW(p->rollback(), StoreError);
    failpoint::set(nullptr);
    try {
      p->enable_wal_mode();
    } catch (const StoreError&) {
      // refusing the switch is fine
    }
  }
  auto p = Pager::open(path);
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) {
    EXPECT_TRUE(same_usable(p->read_page(pg), pattern_page(pg))) << "page " << pg << " keeps the rolled-back image";
  }
}

// Guards against: a read-only pager takes the committed frames of "<path>-wal" into
// its snapshot whatever the database file is. A log left behind by an
// earlier write-ahead database at the same path (its file removed, the log
// not) is ignored by the read-write pager of the new journal-mode database,
// but a reader serves that old database's pages in place of the new one's.
// The header page says which mode the file is in; a journal-mode file has no
// log to read.
TEST(PagerFailurePaths, ReadOnlyPagerIgnoresALogBesideAJournalModeDatabase) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto old = Pager::open(path);
    old->enable_wal_mode();
    old->begin_write();
    while (old->read_header_u32(28) < kLast) old->extend_file();
    write_state_b(*old);
    old->commit();  // stays in the log: no checkpoint before close
  }
  ASSERT_TRUE(fs::exists(path + "-wal"));
  fs::remove(path);
  make_state_a(path);  // a new journal-mode database at the same path

  auto rw = Pager::open(path);
  ASSERT_FALSE(rw->is_wal_mode());
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) ASSERT_TRUE(same_usable(rw->read_page(pg), pattern_page(pg)));
  rw.reset();
  auto ro = Pager::open_read_only(path);
  for (std::uint32_t pg = kFirst; pg <= kLast; ++pg) {
    EXPECT_TRUE(same_usable(ro->read_page(pg), pattern_page(pg))) << "read-only page " << pg << " comes from the old log";
  }
}

}  // namespace failure_paths
