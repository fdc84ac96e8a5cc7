// The write-ahead log through the pager: frames, checkpoints, recovery of
// damaged logs and the failure paths of commit and checkpoint. The log's
// bytes are checked by a reader written here from SQLite's published
// write-ahead-log format, not by the store's own scanner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "oxa/store/failpoint.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/io.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/wal.hpp"
#include "store_test_util.hpp"

using namespace store_test;
using oxa::store::error::Kind;
using oxa::store::error::StoreError;
using oxa::store::pager::Page;
using oxa::store::pager::Pager;
namespace failpoint = oxa::store::io::failpoint;

namespace {

// ---- An independent reader of the log format ------------------------------

struct LogFrame {
  std::uint32_t page, commit;
  Bytes image;
};

struct Log {
  std::uint32_t seq = 0, salt1 = 0, salt2 = 0;
  bool header_valid = false;
  std::vector<LogFrame> valid;  // frames whose salts and running checksum hold
  std::size_t size = 0;
};

void sqlite_checksum(std::uint32_t& s0, std::uint32_t& s1, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) {
    s0 += be32(p + i) + s1;
    s1 += be32(p + i + 4) + s0;
  }
}

Log parse_log(const std::string& path) {
  const Bytes b = read_file(path);
  Log log;
  log.size = b.size();
  if (b.size() < 32) return log;
  std::uint32_t s0 = 0, s1 = 0;
  sqlite_checksum(s0, s1, b.data(), 24);
  log.header_valid = be32(b.data()) == 0x377F0683 && be32(b.data() + 4) == 3007000 &&
                     be32(b.data() + 8) == kPageSize && be32(b.data() + 24) == s0 && be32(b.data() + 28) == s1;
  log.seq = be32(b.data() + 12);
  log.salt1 = be32(b.data() + 16);
  log.salt2 = be32(b.data() + 20);
  for (std::size_t off = 32; log.header_valid && off + 8216 <= b.size(); off += 8216) {
    const std::uint8_t* f = b.data() + off;
    if (be32(f + 8) != log.salt1 || be32(f + 12) != log.salt2) break;
    std::uint32_t t0 = s0, t1 = s1;
    sqlite_checksum(t0, t1, f, 8);
    sqlite_checksum(t0, t1, f + 24, kPageSize);
    if (be32(f + 16) != t0 || be32(f + 20) != t1) break;
    s0 = t0;
    s1 = t1;
    log.valid.push_back({be32(f), be32(f + 4), Bytes(f + 24, f + 8216)});
  }
  return log;
}

// Newest committed image per page, by the published rule.
std::map<std::uint32_t, Bytes> committed(const Log& log) {
  std::map<std::uint32_t, Bytes> out, pending;
  for (const LogFrame& f : log.valid) {
    pending[f.page] = f.image;
    if (f.commit) {
      for (auto& [p, img] : pending) out[p] = img;
      pending.clear();
    }
  }
  return out;
}

// Recomputes every frame checksum after a deliberate edit, so that only the
// edit itself can make a frame invalid.
void rechain(Bytes& b) {
  std::uint32_t s0 = be32(b.data() + 24), s1 = be32(b.data() + 28);
  for (std::size_t off = 32; off + 8216 <= b.size(); off += 8216) {
    sqlite_checksum(s0, s1, b.data() + off, 8);
    sqlite_checksum(s0, s1, b.data() + off + 24, kPageSize);
    put_be32(b.data() + off + 16, s0);
    put_be32(b.data() + off + 20, s1);
  }
}

Page stamped_pattern(std::uint64_t seed) {
  Page p = pattern_page(seed);
  stamp(p.data());
  return p;
}

// A database in write-ahead mode with pages 4..4+extra-1 added.
std::unique_ptr<Pager> wal_db(const std::string& path, int extra) {
  auto p = Pager::open(path);
  p->enable_wal_mode();
  p->begin_write();
  for (int i = 0; i < extra; ++i) p->write_page(p->extend_file(), stamped_pattern(1000 + i));
  p->commit();
  return p;
}

void commit_pages(Pager& p, std::initializer_list<std::pair<std::uint32_t, std::uint64_t>> pages) {
  p.begin_write();
  for (auto [page, seed] : pages) p.write_page(page, stamped_pattern(seed));
  p.commit();
}

bool same_page(const Page& a, const Bytes& b) { return std::equal(a.begin(), a.begin() + kUsableSize, b.begin()); }

const char* g_fail = nullptr;
const char* g_fail_too = nullptr;  // a second point that fails every time
int g_fail_skip = 0;
int fail_at_named(const char* name) {
  if (g_fail_too && std::strcmp(name, g_fail_too) == 0) return EIO;
  if (g_fail && std::strcmp(name, g_fail) == 0 && g_fail_skip-- == 0) return EIO;
  return 0;
}
struct FailAt {
  FailAt(const char* name, int skip = 0) {
    g_fail = name;
    g_fail_skip = skip;
    failpoint::set(&fail_at_named);
  }
  ~FailAt() {
    failpoint::set(nullptr);
    g_fail = g_fail_too = nullptr;
  }
};

}  // namespace

TEST(WalLog, FramesHeaderAndCheckpointFollowThePublishedFormat) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto p = wal_db(path, 3);
  const std::string wal = path + "-wal";
  EXPECT_EQ(::access(wal.c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(::stat(wal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(path)[18], 2) << "the mode byte is in the file at once";

  const Bytes main_before = read_file(path);
  commit_pages(*p, {{5, 1}, {6, 2}});
  commit_pages(*p, {{5, 3}});
  const std::size_t before_empty = read_file(wal).size();
  p->begin_write();
  p->commit();  // nothing changed: the log stays byte for byte the same
  EXPECT_EQ(read_file(wal).size(), before_empty);
  EXPECT_EQ(read_file(path), main_before) << "write-ahead commits leave the database file alone";

  Log log = parse_log(wal);
  ASSERT_TRUE(log.header_valid);
  EXPECT_EQ(log.seq, 0u);
  // First commit: header page and pages 4..6; then 5,6; then 5.
  ASSERT_EQ(log.valid.size(), 4u + 2 + 1);
  EXPECT_EQ(log.size, 32 + 7 * 8216u) << "no bytes after the last frame";
  std::vector<std::uint32_t> commits;
  for (const LogFrame& f : log.valid) commits.push_back(f.commit);
  EXPECT_EQ(commits, (std::vector<std::uint32_t>{0, 0, 0, 6, 0, 6, 6}))
      << "the last frame of each transaction carries the page count";
  auto images = committed(log);
  EXPECT_TRUE(same_page(p->read_page(5), images.at(5)));
  EXPECT_TRUE(same_page(p->read_page(5), stamped_pattern(3)));
  for (auto& [page, img] : images) EXPECT_TRUE(trailer_valid(img.data())) << page;

  p->checkpoint();
  Log after = parse_log(wal);
  EXPECT_TRUE(after.header_valid);
  EXPECT_EQ(after.size, 32u);
  EXPECT_EQ(after.seq, 1u);
  EXPECT_EQ(after.salt1, log.salt1);
  EXPECT_NE(after.salt2, log.salt2);
  const Bytes main = read_file(path);
  ASSERT_EQ(main.size(), 6 * kPageSize);
  for (auto& [page, img] : images) {
    EXPECT_TRUE(std::equal(img.begin(), img.end(), main.begin() + (page - 1) * kPageSize)) << "page " << page;
  }
  const Bytes log_bytes = read_file(wal);
  p->checkpoint();  // empty: nothing changes
  EXPECT_EQ(read_file(wal), log_bytes);

  // Frames after the checkpoint carry the new salts and chain from the new header.
  commit_pages(*p, {{4, 9}});
  Log next = parse_log(wal);
  ASSERT_EQ(next.valid.size(), 1u);
  EXPECT_EQ(next.valid[0].page, 4u);
  EXPECT_TRUE(same_page(p->read_page(4), stamped_pattern(9)));
}

TEST(WalLog, AutomaticCheckpointAndReopen) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto p = wal_db(path, 10);
    std::uint64_t seen_seq = 0;
    for (int i = 0; i < 120; ++i) {
      p->begin_write();
      for (std::uint32_t page = 4; page < 14; ++page) p->write_page(page, stamped_pattern(i * 100 + page));
      p->commit();
      const Log log = parse_log(path + "-wal");
      EXPECT_LT(p->wal_frame_count(), 1000u);
      EXPECT_EQ(log.valid.size(), p->wal_frame_count()) << "commit " << i;
      seen_seq = log.seq;
    }
    EXPECT_EQ(seen_seq, 1u) << "11 frames a commit: one checkpoint at 1000";
  }
  // Reopen: recovery folds the log in and starts a new one.
  auto p = Pager::open(path);
  EXPECT_TRUE(p->is_wal_mode());
  EXPECT_EQ(p->wal_frame_count(), 0u);
  EXPECT_EQ(parse_log(path + "-wal").size, 32u);
  for (std::uint32_t page = 4; page < 14; ++page) EXPECT_TRUE(same_page(p->read_page(page), stamped_pattern(119 * 100 + page)));
  const Bytes main = read_file(path);
  EXPECT_TRUE(std::equal(main.begin() + 4 * kPageSize, main.begin() + 4 * kPageSize + kUsableSize, stamped_pattern(119 * 100 + 5).begin()));
}

// Logs damaged in known ways, recovered by a read-write open and scanned by
// a reader; both must keep exactly the committed transactions before the damage.
TEST(WalLog, RecoveryKeepsOnlyIntactCommittedTransactions) {
  struct Case {
    const char* name;
    void (*damage)(Bytes& log);
    int transactions_kept;  // of the three below (-1: the log is not a log)
  } cases[] = {
      {"intact", [](Bytes&) {}, 3},
      {"torn last frame", [](Bytes& b) { b.erase(b.end() - 5000, b.end()); }, 2},
      {"missing commit frame", [](Bytes& b) { b.erase(b.end() - 8216, b.end()); }, 2},
      {"flipped byte in the second transaction", [](Bytes& b) { b[32 + 8216 * 4 + 24 + 100] ^= 1; }, 1},
      {"frame for page 0, checksums intact", [](Bytes& b) {
         put_be32(b.data() + 32 + 8216 * 3, 0);
         rechain(b);
       }, 1},
      {"bad header checksum", [](Bytes& b) { b[27] ^= 1; }, -1},
      {"page size 4096", [](Bytes& b) { put_be32(b.data() + 8, 4096); }, -1},
      {"little-endian magic", [](Bytes& b) { put_be32(b.data(), 0x377F0682); }, -1},
      {"shorter than a header", [](Bytes& b) { b.resize(20); }, -1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("db");
    Bytes main_before;
    {
      auto p = wal_db(path, 3);
      p->checkpoint();
      main_before = read_file(path);
      commit_pages(*p, {{4, 1}, {5, 1}, {6, 1}});  // frames 0..2
      commit_pages(*p, {{4, 2}, {5, 2}});          // frames 3..4
      commit_pages(*p, {{4, 3}});                  // frame 5
    }
    const std::string wal = path + "-wal";
    Bytes log = read_file(wal);
    ASSERT_EQ(log.size(), 32 + 6 * 8216u);
    c.damage(log);
    write_file(wal, log);
    if (c.transactions_kept >= 0 && std::string(c.name) != "intact") {
      // The independent reader agrees about what is committed.
      const auto images = committed(parse_log(wal));
      EXPECT_EQ(images.count(6) ? 1 : 0, c.transactions_kept >= 1 ? 1 : 0) << c.name;
    }
    // A read-only snapshot sees the same as recovery will.
    std::uint64_t want4 = c.transactions_kept <= 0 ? 0 : c.transactions_kept;
    {
      auto ro = Pager::open_read_only(path);
      const Page got = ro->read_page(4);
      if (want4 == 0) {
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + kUsableSize, main_before.begin() + 3 * kPageSize)) << c.name;
      } else {
        EXPECT_TRUE(same_page(got, stamped_pattern(want4))) << c.name;
      }
    }
    auto p = Pager::open(path);
    if (want4 == 0) {
      EXPECT_EQ(read_file(path), main_before) << c.name << ": the database file is untouched";
    } else {
      EXPECT_TRUE(same_page(p->read_page(4), stamped_pattern(want4))) << c.name;
      EXPECT_TRUE(same_page(p->read_page(6), stamped_pattern(1))) << c.name;
      const std::uint64_t want5 = c.transactions_kept >= 2 ? 2 : 1;
      EXPECT_TRUE(same_page(p->read_page(5), stamped_pattern(want5))) << c.name;
    }
    const Log fresh = parse_log(wal);
    EXPECT_TRUE(fresh.header_valid) << c.name << ": a new, empty log";
    EXPECT_EQ(fresh.size, 32u) << c.name;
  }
}

TEST(WalLog, JournalModeFileIgnoresALogAndAnUnreadableLogIsAnError) {
  TempDir dir;
  const std::string path = dir.file("db");
  Pager::open(path).reset();
  write_file(path + "-wal", Bytes(100, 1));
  Pager::open(path).reset();
  EXPECT_EQ(read_file(path + "-wal"), Bytes(100, 1)) << "journal mode never looks at a log";

  // A log that exists but cannot be read is not "no log": the open fails and
  // the log stays for the next attempt.
  const std::string wdb = dir.file("wdb");
  wal_db(wdb, 1).reset();
  ASSERT_EQ(::unlink((wdb + "-wal").c_str()), 0);
  ASSERT_EQ(::mkdir((wdb + "-wal").c_str(), 0700), 0);  // reads fail with EISDIR
  StoreError e = error_of([&] { Pager::open(wdb); });
  EXPECT_EQ(e.kind(), Kind::Io) << e.text();
  struct stat st;
  EXPECT_EQ(::stat((wdb + "-wal").c_str(), &st), 0);
}

TEST(WalLog, EnableWalModeRefusals) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto p = Pager::open(path);
    p->begin_write();
    p->update_header_u32(36, 7);
    StoreError e = error_of([&] { p->enable_wal_mode(); });
    EXPECT_EQ(e.text(), "integrity violation: enable_wal_mode: a transaction is open; commit or roll it back first");
    EXPECT_FALSE(p->is_wal_mode());
    p->rollback();
    EXPECT_EQ(be32(read_file(path).data() + 36), 0u) << "no uncommitted header change reached the file";
    p->enable_wal_mode();
    p->enable_wal_mode();  // the second does nothing
    EXPECT_TRUE(p->is_wal_mode());
    EXPECT_TRUE(p->dirty_pages().empty());
  }
  auto ro = Pager::open_read_only(path);
  StoreError e = error_of([&] { ro->enable_wal_mode(); });
  EXPECT_EQ(e.text(), "integrity violation: enable_wal_mode: pager is read-only");
  EXPECT_EQ(Pager::open(path)->is_wal_mode(), true);
}

// A failed append must not leave frames a reader or recovery could count.
TEST(WalLog, FailedCommitIsCutOffTheLog) {
  for (const char* point : {"wal.write", "wal.sync"}) {
    TempDir dir;
    const std::string path = dir.file("db");
    auto p = wal_db(path, 3);
    commit_pages(*p, {{4, 1}});
    const std::size_t good = read_file(path + "-wal").size();
    p->begin_write();
    p->write_page(4, stamped_pattern(2));
    p->write_page(5, stamped_pattern(2));
    {
      FailAt f(point);
      EXPECT_EQ(error_of([&] { p->commit(); }).kind(), Kind::Io) << point;
    }
    EXPECT_EQ(read_file(path + "-wal").size(), good) << point;
    p->rollback();
    EXPECT_TRUE(same_page(p->read_page(4), stamped_pattern(1))) << point;
    EXPECT_TRUE(same_page(Pager::open_read_only(path)->read_page(4), stamped_pattern(1))) << point;
    commit_pages(*p, {{5, 3}});  // the writer goes on from its last commit
    p.reset();
    auto q = Pager::open(path);
    EXPECT_TRUE(same_page(q->read_page(4), stamped_pattern(1))) << point;
    EXPECT_TRUE(same_page(q->read_page(5), stamped_pattern(3))) << point;
  }
}

TEST(WalLog, WriterThatCannotCutOffAFailedCommitStops) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto p = wal_db(path, 3);
  commit_pages(*p, {{4, 1}});
  p->begin_write();
  p->write_page(4, stamped_pattern(2));
  {
    FailAt f("wal.sync");
    g_fail_too = "wal.cutback";
    EXPECT_EQ(error_of([&] { p->commit(); }).kind(), Kind::Io);
  }
  p->rollback();
  // Its frames may still be on disk; appending more would bury them in a
  // log that claims them. Further commits are refused until reopened.
  p->begin_write();
  p->write_page(5, stamped_pattern(3));
  EXPECT_EQ(error_of([&] { p->commit(); }).text(),
            "io error: write-ahead log: a failed commit could not be cut off the log; reopen the store");
  p->rollback();
}

// The failed commit's frames reached the file whole and could not be cut off:
// a crash now must not bring back the transaction the caller saw fail. The
// crash image is the files as they are while the writer still holds them.
TEST(WalLog, CrashAfterAFailedCommitThatCouldNotBeCutKeepsItOut) {
  {
    TempDir dir;
    const std::string path = dir.file("db");
    auto p = wal_db(path, 3);
    commit_pages(*p, {{4, 1}});
    const std::uint32_t pages_before = p->read_header_u32(28);
    p->begin_write();
    p->write_page(4, stamped_pattern(2));
    p->write_page(p->extend_file(), stamped_pattern(2));  // a commit that grows the file
    {
      FailAt f("wal.sync");
      g_fail_too = "wal.cutback";
      EXPECT_EQ(error_of([&] { p->commit(); }).kind(), Kind::Io);
    }
    const std::string image = dir.file("image");
    write_file(image, read_file(path));
    write_file(image + "-wal", read_file(path + "-wal"));
    EXPECT_TRUE(same_page(Pager::open_read_only(image)->read_page(4), stamped_pattern(1)));
    auto q = Pager::open(image);
    EXPECT_TRUE(same_page(q->read_page(4), stamped_pattern(1)));
    EXPECT_EQ(q->read_header_u32(28), pages_before);
  }
}

TEST(WalLog, CheckpointFailures) {
  // A durable commit is reported as committed even when the automatic
  // checkpoint after it fails; the next checkpoint does the work.
  {
    TempDir dir;
    const std::string path = dir.file("db");
    auto p = wal_db(path, 100);
    p->checkpoint();
    for (int i = 0; i < 9; ++i) {
      p->begin_write();
      for (std::uint32_t page = 4; page < 104; ++page) p->write_page(page, stamped_pattern(i * 1000 + page));
      p->commit();
    }
    ASSERT_EQ(p->wal_frame_count(), 900u);
    p->begin_write();
    for (std::uint32_t page = 4; page < 104; ++page) p->write_page(page, stamped_pattern(9000 + page));
    {
      FailAt f("ckpt.copy");
      EXPECT_NO_THROW(p->commit());
    }
    EXPECT_FALSE(p->in_transaction());
    EXPECT_EQ(p->wal_frame_count(), 1000u);
    EXPECT_TRUE(same_page(p->read_page(50), stamped_pattern(9050)));
    p->checkpoint();
    EXPECT_EQ(p->wal_frame_count(), 0u);
    EXPECT_EQ(parse_log(path + "-wal").seq, 2u);
    p.reset();
    EXPECT_TRUE(same_page(Pager::open(path)->read_page(50), stamped_pattern(9050)));
  }
  // A checkpoint that cut the log but could not write its new header: no
  // frame may be appended under salts the header on disk does not have.
  for (const char* point : {"ckpt.truncate", "wal.header", "ckpt.dbsync"}) {
    TempDir dir;
    const std::string path = dir.file("db");
    auto p = wal_db(path, 3);
    commit_pages(*p, {{4, 1}});
    {
      FailAt f(point);
      EXPECT_EQ(error_of([&] { p->checkpoint(); }).kind(), Kind::Io) << point;
    }
    commit_pages(*p, {{5, 2}});
    const Log log = parse_log(path + "-wal");
    ASSERT_TRUE(log.header_valid) << point;
    EXPECT_EQ(committed(log).count(5), 1u) << point << ": the new frame is valid under the header on disk";
    p.reset();
    auto q = Pager::open(path);
    EXPECT_TRUE(same_page(q->read_page(4), stamped_pattern(1))) << point;
    EXPECT_TRUE(same_page(q->read_page(5), stamped_pattern(2))) << point;
  }
}

// A checkpoint copies the frames of the commit just made from the images
// that commit was given instead of reading them back from the log. Random
// series of commits (pages repeated within and across commits, runs and
// gaps) go into three logs: one checkpointed with the last commit's list,
// one with no list (everything read back), one with an equal-length list at
// another address holding other bytes, which must be ignored. The three
// database files must equal each other and the newest image of every page.
TEST(WalLog, CheckpointFromTheLastCommitsImagesWritesWhatTheLogHolds) {
  const std::uint64_t seed = store_test::printed_seed("WAL_CKPT_SEED", "checkpoint-from-images");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  using oxa::store::wal::WalWriter;
  using List = std::vector<std::pair<std::uint32_t, const std::uint8_t*>>;
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    struct Side {
      std::string path;
      std::optional<WalWriter> wal;
      oxa::store::io::File main;
    } sides[3];
    for (int s = 0; s < 3; ++s) {
      sides[s].path = dir.file("db" + std::to_string(s));
      sides[s].main = oxa::store::io::File::open(sides[s].path, O_RDWR | O_CREAT, 0600);
      sides[s].wal.emplace(WalWriter::open(sides[s].path));
    }
    std::map<std::uint32_t, Bytes> model;
    std::vector<Bytes> images;  // every image of the round, kept alive and unchanged
    images.reserve(4 * 80);
    List last;
    const int commits = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < commits; ++c) {
      List list;
      const std::size_t n = 1 + rng() % 80;
      std::uint32_t page = 1 + static_cast<std::uint32_t>(rng() % 40);
      for (std::size_t k = 0; k < n; ++k) {
        // Mostly runs of consecutive pages, with jumps back (repeats) and ahead (gaps).
        const std::uint64_t r = rng() % 10;
        if (r == 0) page = 1 + static_cast<std::uint32_t>(rng() % page);
        else if (r == 1) page += 2 + static_cast<std::uint32_t>(rng() % 30);
        else ++page;
        Bytes img(kPageSize);
        for (auto& b : img) b = static_cast<std::uint8_t>(rng());
        images.push_back(std::move(img));
        list.emplace_back(page, images.back().data());
        model[page] = images.back();
      }
      for (auto& side : sides) side.wal->commit_transaction(list, 0);
      last = std::move(list);
    }
    // An equal-length list at another address, naming the same pages with other bytes.
    std::vector<Bytes> decoy_images;
    List decoy;
    for (std::size_t k = 0; k < last.size(); ++k) decoy_images.emplace_back(kPageSize, 0xEE);
    for (std::size_t k = 0; k < last.size(); ++k) decoy.emplace_back(last[k].first, decoy_images[k].data());
    sides[0].wal->checkpoint(sides[0].main, {}, last);
    sides[1].wal->checkpoint(sides[1].main, {});
    sides[2].wal->checkpoint(sides[2].main, {}, decoy);

    Bytes want(model.rbegin()->first * kPageSize, 0);
    for (const auto& [page, img] : model) std::copy(img.begin(), img.end(), want.begin() + (page - 1) * kPageSize);
    for (int s = 0; s < 3; ++s) {
      EXPECT_TRUE(read_file(sides[s].path) == want) << "round " << round << ", side " << s;
      EXPECT_EQ(read_file(sides[s].path + "-wal").size(), 32u);
      EXPECT_FALSE(sides[s].wal->has_frames());
    }
    if (HasFailure()) break;
  }
}

// The automatic checkpoint of a commit of more than 1000 pages copies them
// from the commit's own images: the file holds every page as committed.
TEST(WalLog, AutomaticCheckpointOfOneLargeCommit) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto p = wal_db(path, 0);
  p->begin_write();
  std::vector<std::uint32_t> pages;
  for (int i = 0; i < 1100; ++i) pages.push_back(p->extend_file());
  for (std::uint32_t page : pages) p->write_page(page, stamped_pattern(page * 7));
  p->write_page(pages[10], stamped_pattern(1));  // changed twice in the transaction
  p->commit();
  EXPECT_EQ(p->wal_frame_count(), 0u);
  EXPECT_EQ(read_file(path + "-wal").size(), 32u);
  const Bytes main = read_file(path);
  ASSERT_EQ(main.size(), (3 + pages.size()) * kPageSize);
  for (std::uint32_t page : pages) {
    const Page want = stamped_pattern(page == pages[10] ? 1 : page * 7);
    ASSERT_TRUE(std::equal(want.begin(), want.begin() + kUsableSize, main.begin() + (page - 1) * kPageSize))
        << "page " << page;
    ASSERT_TRUE(trailer_valid(main.data() + (page - 1) * kPageSize)) << "page " << page;
  }
  EXPECT_TRUE(trailer_valid(main.data())) << "the header page";
}

// The checksum of a whole page is computed as a dot product with fixed
// weights; it must equal the published serial definition for any page and
// any starting value (random words, and words near 0 and 2^32 - 1).
TEST(WalLog, PageChecksumEqualsTheSerialDefinition) {
  const std::uint64_t seed = store_test::printed_seed("WAL_SUM_SEED", "page-checksum");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Bytes buf(kPageSize + 8);
  for (int round = 0; round < 300; ++round) {
    const int kind = round % 3;
    for (auto& b : buf) {
      const std::uint8_t r = static_cast<std::uint8_t>(rng());
      b = kind == 0 ? r : kind == 1 ? static_cast<std::uint8_t>(0xFF - (r & 1)) : static_cast<std::uint8_t>(r & 1);
    }
    const std::size_t shift = rng() % 8;  // the page need not be aligned
    const std::uint8_t* page = buf.data() + shift;
    std::uint32_t s0 = static_cast<std::uint32_t>(rng()), s1 = static_cast<std::uint32_t>(rng());
    if (round % 5 == 0) s0 = s1 = 0;
    oxa::store::wal::Checksum got{s0, s1};
    oxa::store::wal::extend_checksum(got, page, kPageSize);
    sqlite_checksum(s0, s1, page, kPageSize);
    ASSERT_EQ(got.s1, s0) << "round " << round;
    ASSERT_EQ(got.s2, s1) << "round " << round;
  }
}

// A checkpoint copies into the database file only frames it read back whole
// and checked against what the writer wrote, all of them before the first
// write: a log cut short or overwritten under its writer (the name still
// names it, so only the frames tell) fails it with the file as it was, and a
// read of a page the log lost fails the same way, never with zeros.
TEST(WalLog, CheckpointCopiesOnlyFramesReadBackWholeAndChecked) {
  using oxa::store::wal::kFrameSize;
  using oxa::store::wal::kHeaderSize;
  // Flips the bytes [from, from + n) of the log in place.
  const auto flip = [](std::uint64_t from, std::uint64_t n) {
    return [from, n](const std::string& log) {
      Bytes b = read_file(log);
      for (std::uint64_t i = from; i < from + n; ++i) b[i] ^= 0xFF;
      write_file(log, b);
    };
  };
  const auto cut_to = [](std::uint64_t size) {
    return [size](const std::string& log) { ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(size)), 0); };
  };
  // Frames: page 2, page 3 (first commit), page 3, page 4 (second commit).
  const struct {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::uint32_t lost_page;  // a page whose newest frame the damage took
  } cases[] = {
      {"cut to nothing", cut_to(0), 4},
      {"cut inside the second commit", cut_to(kHeaderSize + 3 * kFrameSize + 100), 4},
      {"zeroed in place",
       [](const std::string& log) { write_file(log, Bytes(read_file(log).size(), 0)); }, 2},
      {"the first frame's header changed", flip(kHeaderSize, 24), 2},
      {"a byte of the last frame's page changed", flip(kHeaderSize + 4 * kFrameSize - 5000, 1), 4},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("db");
    const Bytes before(6 * kPageSize, 0x5A);
    write_file(path, before);
    const oxa::store::io::File db = oxa::store::io::File::open(path, O_RDWR);
    auto w = oxa::store::wal::WalWriter::open(path);
    const Page a = stamped_pattern(1), b = stamped_pattern(2), d = stamped_pattern(3);
    const std::pair<std::uint32_t, const std::uint8_t*> first[] = {{2, a.data()}, {3, b.data()}};
    const std::pair<std::uint32_t, const std::uint8_t*> second[] = {{3, d.data()}, {4, a.data()}};
    w.commit_transaction(first, 6);
    w.commit_transaction(second, 6);
    c.damage(w.path());
    const StoreError e = error_of([&] { w.checkpoint(db); });
    EXPECT_EQ(e.kind(), Kind::Replaced) << c.what;
    EXPECT_EQ(std::string(e.what()), "write-ahead log was cut short or overwritten at its path: " + w.path()) << c.what;
    EXPECT_EQ(read_file(path), before) << c.what << ": the database file changed";
    Bytes image(kPageSize);
    EXPECT_EQ(error_of([&] { w.read_page_into(c.lost_page, image.data()); }).kind(), Kind::Replaced) << c.what;
  }
}
