// Read-only pagers: snapshot capture, the fence, refresh; and readers in
// other processes against a writer that never stops committing and
// checkpointing (write-ahead mode) or rewriting pages in place (journal
// mode), where no reader may ever see two committed states mixed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "oxa/store/failpoint.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/wal.hpp"
#include "store_test_util.hpp"

using namespace store_test;
using oxa::store::error::Kind;
using oxa::store::error::StoreError;
using oxa::store::pager::Page;
using oxa::store::pager::Pager;

namespace {

Page stamped_pattern(std::uint64_t seed) {
  Page p = pattern_page(seed);
  stamp(p.data());
  return p;
}

bool same_page(const Page& a, const Page& b) { return std::equal(a.begin(), a.begin() + kUsableSize, b.begin()); }

void commit_pages(Pager& p, std::initializer_list<std::pair<std::uint32_t, std::uint64_t>> pages) {
  p.begin_write();
  for (auto [page, seed] : pages) p.write_page(page, stamped_pattern(seed));
  p.commit();
}

const std::string kFence = "read-only snapshot invalidated: ";

// While it lives, new database files are made as on a file system without
// unnamed files.
int refuse_unnamed(const char* name) { return std::strcmp(name, "create.unnamed") == 0 ? EOPNOTSUPP : 0; }
struct NoUnnamedFiles {
  NoUnnamedFiles() { oxa::store::io::failpoint::set(&refuse_unnamed); }
  ~NoUnnamedFiles() { oxa::store::io::failpoint::set(nullptr); }
};

std::set<std::string> names_in(const TempDir& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir.path())) out.insert(entry.path().filename().string());
  return out;
}

// Runs once, at the next flock of any file: the moment between a writer's
// open of a database and its lock.
std::function<void()> g_before_flock;

}  // namespace

// Every flock of this program passes here.
extern "C" int flock(int fd, int operation) {
  static const auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
  if (std::function<void()> hook = std::exchange(g_before_flock, nullptr)) hook();
  return real(fd, operation);
}

// Run once, with the name linked from, after the next link(2) that succeeds;
// and once before the next opendir(3).
std::function<void(const char*)> g_after_link;
std::function<void()> g_before_opendir;

extern "C" int link(const char* from, const char* to) {
  static const auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "link"));
  const int r = real(from, to);
  if (r == 0) {
    if (std::function<void(const char*)> hook = std::exchange(g_after_link, nullptr)) hook(from);
  }
  return r;
}

extern "C" DIR* opendir(const char* name) {
  static const auto real = reinterpret_cast<DIR* (*)(const char*)>(::dlsym(RTLD_NEXT, "opendir"));
  if (std::function<void()> hook = std::exchange(g_before_opendir, nullptr)) hook();
  return real(name);
}

TEST(Snapshot, OpenRefusals) {
  TempDir dir;
  write_file(dir.file("empty"), {});
  EXPECT_EQ(error_of([&] { Pager::open_read_only(dir.file("empty")); }).text(),
            "integrity violation: open_read_only: store file is empty");
  EXPECT_EQ(error_of([&] { Pager::open_read_only(dir.file("missing")); }).text(),
            "io error: No such file or directory (os error 2): " + dir.file("missing"));
  EXPECT_FALSE(exists(dir.file("missing")));
  Pager::open(dir.file("db")).reset();
  auto ro = Pager::open_read_only(dir.file("db"));
  EXPECT_TRUE(ro->is_read_only());
  EXPECT_EQ(error_of([&] { ro->begin_write(); }).text(), "integrity violation: begin_write: pager is read-only");
  auto rw = Pager::open(dir.file("db"));
  EXPECT_EQ(error_of([&] { rw->refresh_ro_snapshot(); }).text(),
            "integrity violation: refresh_ro_snapshot: pager is not read-only");
}

// A file without its page 1 yet, met while a writer holds it: the database
// is being created, and the reader gets the fence error to retry on. With no
// writer, a file as a killed creator leaves it is still being created (the
// next read-write open finishes it); an empty or short file, or a blank page
// 1 in a file longer than creation makes it, keeps its own error. A damaged
// page 1 is damage either way.
TEST(Snapshot, ADatabaseBeingCreatedIsAFenceNotDamage) {
  TempDir dir;
  const std::string path = dir.file("db");
  Page blank(kPageSize, 0), reserved(kPageSize, 0), damaged = stamped_pattern(7);
  stamp(reserved.data());
  damaged[100] ^= 1;
  struct Case {
    std::string name;
    Bytes file;
    std::string alone;  // the error with no writer
  };
  auto cat = [](std::initializer_list<const Page*> pages) {
    Bytes out;
    for (const Page* p : pages) out.insert(out.end(), p->begin(), p->end());
    return out;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "integrity violation: open_read_only: store file is empty"},
      {"short", Bytes(100, 0), "io error: failed to fill whole buffer"},
      {"page 1 not written", cat({&blank, &reserved, &reserved}), oxa::store::pager::kBeingCreated},
      {"page 3 cut short", cat({&blank, &reserved}), oxa::store::pager::kBeingCreated},
      {"page 1 blank in a longer file", cat({&blank, &reserved, &reserved, &reserved}),
       "checksum mismatch on page 1 (expected 0x00000000"},
  };
  for (const Case& c : cases) {
    auto w = Pager::open(path);
    write_file(path, c.file);
    const StoreError held = error_of([&] { Pager::open_read_only(path); });
    EXPECT_EQ(held.kind(), Kind::SnapshotFence) << c.name << ": " << held.text();
    EXPECT_EQ(held.text(), oxa::store::pager::kBeingCreated) << c.name;
    w.reset();
    write_file(path, c.file);
    const StoreError alone = error_of([&] { Pager::open_read_only(path); });
    EXPECT_EQ(alone.text().rfind(c.alone, 0), 0u) << c.name << ": " << alone.text();
    ::unlink(path.c_str());
  }
  // Damage is damage, writer or not.
  auto w = Pager::open(path);
  Bytes file = read_file(path);
  std::copy(damaged.begin(), damaged.end(), file.begin());
  write_file(path, file);
  EXPECT_EQ(error_of([&] { Pager::open_read_only(path); }).kind(), Kind::CrcMismatch);
  // The writer's mark is seen from a reader, in this process too, and goes
  // with the writer: a reader then calls an empty page early, not damage.
  w.reset();
  Pager::open(dir.file("other")).reset();
  auto r = Pager::open_read_only(dir.file("other"));
  EXPECT_FALSE(r->being_created());
  auto w2 = Pager::open(dir.file("other"));
  EXPECT_TRUE(r->being_created());
  w2->unlock();
  EXPECT_FALSE(r->being_created());
}

// A reader opening the path just before the writer creating a database
// there has locked it finds no file yet, or one being created: never an
// empty file without a writer's mark, which it must call damaged once it
// has waited a moment for one. So too where no unnamed file can be made and
// the new file is made under a temporary name.
TEST(Snapshot, ANewFileIsNamedOnlyOnceItsWriterHasMarkedIt) {
  for (const bool unnamed : {true, false}) {
    TempDir dir;
    const std::string path = dir.file("db");
    std::optional<NoUnnamedFiles> named_way;
    if (!unnamed) named_way.emplace();
    std::optional<StoreError> met;
    g_before_flock = [&] {
      try {
        Pager::open_read_only(path);
      } catch (const StoreError& e) {
        met = e;
      }
    };
    auto w = Pager::open(path);
    g_before_flock = nullptr;
    ASSERT_TRUE(met) << unnamed << ": the reader opened a database not created yet";
    const bool missing =
        met->kind() == Kind::Io && met->text() == "io error: No such file or directory (os error 2): " + path;
    EXPECT_TRUE(missing || met->kind() == Kind::SnapshotFence) << unnamed << ": " << met->text();
    w.reset();
    EXPECT_NO_THROW(Pager::open_read_only(path));
    EXPECT_EQ(names_in(dir), std::set<std::string>{"db"}) << unnamed;
  }
}

// A reader that meets a new file while it still has its temporary name,
// which goes between the reader's count of the file's names and its look
// for them: not a second name, but a database being created.
TEST(Snapshot, AReaderCountingTheNamesOfANewFileAsItsTemporaryNameGoesIsToldToRetry) {
  NoUnnamedFiles named_way;
  TempDir dir;
  const std::string path = dir.file("db");
  std::optional<StoreError> met;
  g_after_link = [&](const char* from) {
    const std::string temp = from;
    g_before_opendir = [temp] { ::unlink(temp.c_str()); };
    met = error_of([&] { Pager::open_read_only(path); });
  };
  auto w = Pager::open(path);
  g_after_link = nullptr;
  g_before_opendir = nullptr;
  ASSERT_TRUE(met) << "the creator made no temporary name";
  EXPECT_EQ(met->text(), oxa::store::pager::kBeingCreated);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"db"});
}

// The temporary name of a new file goes whatever happens: another creator
// may take the path between the temporary file and its link, and then the
// path is opened as it stands (here still held by that creator).
TEST(Snapshot, ANewFileLeavesNoTemporaryNameBehind) {
  NoUnnamedFiles named_way;
  TempDir dir;
  const std::string path = dir.file("db");
  std::unique_ptr<Pager> first;
  g_before_flock = [&] { first = Pager::open(path); };
  const StoreError e = error_of([&] { Pager::open(path); });
  g_before_flock = nullptr;
  ASSERT_TRUE(first);
  EXPECT_EQ(e.text(), "io error: store is locked: try_lock failed because the operation would block");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"db"});
  first->begin_write();
  first->write_page(first->extend_file(), stamped_pattern(7));
  first->commit();
  first.reset();
  auto again = Pager::open(path);
  EXPECT_EQ(again->read_header_u32(28), 4u) << "the first creator's database";
  EXPECT_EQ(names_in(dir), std::set<std::string>{"db"});
}

TEST(Snapshot, WalReaderKeepsItsStateUntilRefreshed) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto w = Pager::open(path);
  w->enable_wal_mode();
  w->begin_write();
  for (int i = 0; i < 6; ++i) w->write_page(w->extend_file(), stamped_pattern(i));
  w->commit();  // pages 4..9 hold seeds 0..5
  w->checkpoint();

  auto r = Pager::open_read_only(path);
  for (std::uint32_t page = 4; page <= 9; ++page) EXPECT_TRUE(same_page(r->read_page(page), stamped_pattern(page - 4)));
  commit_pages(*w, {{4, 100}, {5, 101}});
  EXPECT_TRUE(same_page(r->read_page(4), stamped_pattern(0))) << "still the captured state";
  EXPECT_NO_THROW(r->validate_ro_snapshot_fence());

  EXPECT_TRUE(r->refresh_ro_snapshot());
  const auto cached = r->cached_pages();
  EXPECT_EQ(std::count(cached.begin(), cached.end(), 4u), 0) << "changed pages leave the cache";
  EXPECT_EQ(std::count(cached.begin(), cached.end(), 6u), 1) << "unchanged pages stay";
  EXPECT_TRUE(same_page(r->read_page(4), stamped_pattern(100)));
  EXPECT_FALSE(r->refresh_ro_snapshot()) << "nothing new committed";

  // A checkpoint moves the fence: cached and snapshot pages are still
  // served, a page from the database file is not, until refreshed.
  commit_pages(*w, {{6, 200}});
  w->checkpoint();
  EXPECT_TRUE(same_page(r->read_page(4), stamped_pattern(100)));
  r->set_cache_pages(0);
  const StoreError e = error_of([&] { r->read_page(3); });  // only in the database file
  EXPECT_EQ(e.kind(), Kind::SnapshotFence);
  EXPECT_EQ(e.text(), kFence + "checkpoint generation advanced under a concurrent checkpoint");
  EXPECT_TRUE(r->refresh_ro_snapshot());
  EXPECT_TRUE(same_page(r->read_page(6), stamped_pattern(200)));
  EXPECT_TRUE(same_page(r->read_page(9), stamped_pattern(5)));

  // A checkpoint that grows the file reports the size first.
  w->begin_write();
  w->write_page(w->extend_file(), stamped_pattern(300));
  w->commit();
  w->checkpoint();
  EXPECT_EQ(error_of([&] { r->validate_ro_snapshot_fence(); }).text(),
            kFence + "main file size changed under a concurrent checkpoint");
}

TEST(Snapshot, JournalModeWriterIsSeenEvenWhenTheFileKeepsItsLength) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto w = Pager::open(path);
  w->begin_write();
  for (int i = 0; i < 3; ++i) w->write_page(w->extend_file(), stamped_pattern(i));
  w->commit();
  auto r = Pager::open_read_only(path);
  r->set_cache_pages(0);
  EXPECT_TRUE(same_page(r->read_page(4), stamped_pattern(0)));
  // Two commits in quick succession, same length: a page of the first state
  // must never be combined with one of the second.
  commit_pages(*w, {{4, 10}, {5, 11}});
  const StoreError e = error_of([&] { r->read_page(5); });
  EXPECT_EQ(e.kind(), Kind::SnapshotFence);
  EXPECT_EQ(e.text(), kFence + "main file rewritten under a concurrent write");
  EXPECT_TRUE(r->refresh_ro_snapshot());
  EXPECT_TRUE(same_page(r->read_page(5), stamped_pattern(11)));
  EXPECT_TRUE(r->refresh_ro_snapshot()) << "without a log every refresh reports a move";
}

// A journal-mode writer killed while writing its commit into the file
// leaves pages that never committed and a hot journal. A reader whose
// snapshot predates the crash refuses to read the file until it refreshes,
// even when the file's length and times say nothing (times too coarse to see
// the writes: the test puts them back);
// a refreshed or new snapshot serves the journal's before-images (the
// committed pages) until a writer recovers the file; after that a refresh
// drops them and sees later commits.
TEST(Snapshot, JournalModeReaderNeverSeesACommitCutShort) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto w = Pager::open(path);
    w->begin_write();
    for (int i = 0; i < 4; ++i) w->write_page(w->extend_file(), stamped_pattern(i));  // pages 4..7
    w->commit();
  }
  auto early = Pager::open_read_only(path);
  early->set_cache_pages(0);
  EXPECT_TRUE(same_page(early->read_page(4), stamped_pattern(0)));
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  const int status = status_of_forked([&] {
    auto w = Pager::open(path);
    w->begin_write();
    for (std::uint32_t page = 4; page <= 7; ++page) w->write_page(page, stamped_pattern(100 + page));
    oxa::store::testing::kill_at_failpoint("db.sync");
    w->commit();
  });
  ASSERT_TRUE(oxa::store::testing::killed_by_sigkill(status)) << "status " << status;
  ASSERT_TRUE(exists(path + ".journal"));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  auto committed = [](Pager& r, const char* who) {
    EXPECT_EQ(r.read_header_u32(28), 7u) << who;
    for (std::uint32_t page = 4; page <= 7; ++page) {
      EXPECT_TRUE(same_page(r.read_page(page), stamped_pattern(page - 4))) << who << " page " << page;
    }
  };
  EXPECT_EQ(error_of([&] { early->read_page(5); }).kind(), Kind::SnapshotFence);
  EXPECT_TRUE(early->refresh_ro_snapshot());
  committed(*early, "refreshed reader");
  auto late = Pager::open_read_only(path);
  late->set_cache_pages(0);
  committed(*late, "new reader");

  auto w = Pager::open(path);  // recovers the file from the journal
  EXPECT_FALSE(exists(path + ".journal"));
  committed(*w, "writer");
  commit_pages(*w, {{5, 55}});
  EXPECT_TRUE(late->refresh_ro_snapshot());
  EXPECT_TRUE(same_page(late->read_page(5), stamped_pattern(55)));
  EXPECT_TRUE(same_page(late->read_page(6), stamped_pattern(2)));
}

TEST(Snapshot, CaptureWaitsOutATearingLog) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto w = Pager::open(path);
    w->enable_wal_mode();
    commit_pages(*w, {{2, 1}});
  }
  // The writer is gone; a torn frame or more stays behind the valid ones:
  // stable across two looks, so the capture takes it.
  {
    auto w = Pager::open(path);
    commit_pages(*w, {{2, 2}});
    Bytes log = read_file(path + "-wal");
    log.resize(log.size() + 8216 + 100, 0x5a);
    write_file(path + "-wal", log);
    auto r = Pager::open_read_only(path);
    EXPECT_TRUE(same_page(r->read_page(2), stamped_pattern(2)));
  }
  // A header rewritten between every pair of generation reads never settles.
  std::atomic<bool> stop{false};
  const std::string wal = path + "-wal";
  std::thread flipper([&] {
    Bytes log = read_file(wal);
    for (std::uint32_t seq = 0; !stop; ++seq) {
      put_be32(log.data() + 12, seq);
      FILE* f = std::fopen(wal.c_str(), "r+b");
      std::fwrite(log.data(), 1, 32, f);
      std::fclose(f);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const StoreError e = error_of([&] {
    // Attempts that land between flips succeed; on a loaded machine the
    // flipper may not run for a while, so keep trying for a few seconds.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) Pager::open_read_only(path);
  });
  stop = true;
  flipper.join();
  EXPECT_EQ(e.text(), "integrity violation: read-only snapshot capture: WAL kept tearing across bounded retries");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---- Readers and a writer in separate processes ----------------------------

namespace {

constexpr std::uint32_t kRows = 128;  // pages 4 .. 4 + kRows - 1, all rewritten by every commit

Page row_page(std::uint64_t generation, std::uint32_t page) {
  Page p = pattern_page(generation * 1000 + page);
  std::memcpy(p.data(), &generation, sizeof generation);
  stamp(p.data());
  return p;
}

std::uint64_t generation_of(const Page& p) {
  std::uint64_t g;
  std::memcpy(&g, p.data(), sizeof g);
  return g;
}

// The writer: every commit rewrites every row with the next generation;
// in write-ahead mode it checkpoints every few commits.
[[noreturn]] void writer_process(const std::string& path, bool wal, std::chrono::milliseconds run_for) {
  try {
    auto w = Pager::open(path);
    const auto end = std::chrono::steady_clock::now() + run_for;
    for (std::uint64_t g = 2; std::chrono::steady_clock::now() < end; ++g) {
      w->begin_write();
      for (std::uint32_t page = 4; page < 4 + kRows; ++page) w->write_page(page, row_page(g, page));
      w->commit();
      if (wal && g % 5 != 0) w->checkpoint();  // now and then two commits in the log
    }
    ::_exit(0);
  } catch (...) {
    ::_exit(3);
  }
}

// A reader: reads every row under one snapshot and requires one generation;
// on a fence failure it refreshes and starts over. Exit status: 0 when every
// complete read was consistent and generations never went back, 1 on a
// mixed state, 2 when it never completed a read, 3 on another error.
[[noreturn]] void reader_process(const std::string& path, std::chrono::milliseconds run_for, int id) {
  int status = 0;
  try {
    const auto end = std::chrono::steady_clock::now() + run_for;
    // The open's own retries are bounded; a checkpoint that holds the file
    // longer on a loaded machine only delays this reader's start.
    std::unique_ptr<Pager> r;
    while (!r) {
      try {
        r = Pager::open_read_only(path);
      } catch (const StoreError& e) {
        if (e.kind() != Kind::SnapshotFence || std::chrono::steady_clock::now() >= end) throw;
      }
    }
    if (id % 2 == 0) r->set_cache_pages(0);  // every read goes to the file or snapshot
    std::uint64_t last = 0, complete = 0;
    while (std::chrono::steady_clock::now() < end) {
      try {
        r->validate_ro_snapshot_fence();
        std::uint64_t g = 0;
        bool mixed = false;
        // Half the readers go against the checkpoint's ascending copy order,
        // so that they meet its front while it moves.
        for (std::uint32_t n = 0; n < kRows; ++n) {
          const std::uint32_t page = id % 2 ? 4 + kRows - 1 - n : 4 + n;
          const Page p = r->read_page(page);
          const std::uint64_t pg = generation_of(p);
          if (!same_page(p, row_page(pg, page))) mixed = true;
          if (n == 0) g = pg;
          if (pg != g) mixed = true;
        }
        if (mixed || g < last) {
          std::fprintf(stderr, "reader %d: mixed state (generation %llu after %llu)\n", id,
                       static_cast<unsigned long long>(g), static_cast<unsigned long long>(last));
          ::_exit(1);
        }
        last = g;
        ++complete;
        r->refresh_ro_snapshot();
      } catch (const StoreError& e) {
        if (e.kind() != Kind::SnapshotFence) throw;
        // A refresh can meet the fence too; the next round refreshes again.
        try {
          r->refresh_ro_snapshot();
        } catch (const StoreError& again) {
          if (again.kind() != Kind::SnapshotFence) throw;
        }
      }
    }
    status = complete > 0 ? 0 : 2;
  } catch (const StoreError& e) {
    std::fprintf(stderr, "reader %d: %s\n", id, e.what());
    status = 3;
  }
  ::_exit(status);
}

void run_concurrently(bool wal) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto w = Pager::open(path);
    if (wal) w->enable_wal_mode();
    w->begin_write();
    for (std::uint32_t i = 0; i < kRows; ++i) w->write_page(w->extend_file(), row_page(1, 4 + i));
    w->commit();
  }
  const auto run_for = std::chrono::milliseconds(2500);
  std::vector<pid_t> readers;
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) writer_process(path, wal, run_for);
  for (int id = 0; id < 4; ++id) {
    const pid_t r = ::fork();
    ASSERT_GE(r, 0);
    if (r == 0) reader_process(path, run_for, id);
    readers.push_back(r);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    ASSERT_EQ(::waitpid(readers[i], &status, 0), readers[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader " << i << " status " << status;
  }
  // And the final state is one generation, as a fresh reader and the next
  // writer see it.
  auto p = Pager::open(path);
  const std::uint64_t g = generation_of(p->read_page(4));
  EXPECT_GT(g, 2u);
  for (std::uint32_t page = 4; page < 4 + kRows; ++page) EXPECT_TRUE(same_page(p->read_page(page), row_page(g, page)));
}

}  // namespace

TEST(SnapshotConcurrency, ReadersNeverSeeAMixedStateUnderAWalWriter) { run_concurrently(true); }

TEST(SnapshotConcurrency, ReadersNeverSeeAMixedStateUnderAJournalWriter) { run_concurrently(false); }
