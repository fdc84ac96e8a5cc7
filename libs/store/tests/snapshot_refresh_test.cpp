// Refreshing a read-only snapshot by going on from where the last scan of
// the log stopped must give exactly what a scan of the whole log gives.
// Checked twice, with printed seeds: on the log scan itself against damaged
// copies of a growing log, and on whole readers that refresh at random
// moments (some in the middle of a commit) against a writer that commits,
// checkpoints, fails commits and is killed in the middle of one, compared
// after every refresh with a freshly opened reader and with the refresh rule
// applied to a whole-log capture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "pager_fence.hpp"
#include "store_test_util.hpp"
#include "oxa/store/error.hpp"
#include "oxa/store/failpoint.hpp"
#include "oxa/store/io.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/wal.hpp"

using namespace store_test;
using oxa::store::error::StoreError;
using oxa::store::pager::FileStamp;
using oxa::store::pager::Page;
using oxa::store::pager::Pager;
using oxa::store::pager::RoView;
namespace wal = oxa::store::wal;
namespace failpoint = oxa::store::io::failpoint;

namespace {

std::uint64_t test_seed(const char* name) {
  const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  std::printf("%s seed %llu\n", name, static_cast<unsigned long long>(seed));
  return seed;
}

Page page_of(std::uint64_t seed) {
  Page p = pattern_page(seed);
  stamp(p.data());
  return p;
}

void expect_same_point(const std::optional<wal::ScanPoint>& a, const std::optional<wal::ScanPoint>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->header, b->header);
  EXPECT_EQ(a->committed_end, b->committed_end);
  if (a->committed_end > wal::kHeaderSize) {
    EXPECT_EQ(a->before_last, b->before_last);
    EXPECT_EQ(a->last_frame, b->last_frame);
  }
}

}  // namespace

// A log grown by a real writer (commits of up to 24 pages, so that scans
// cross many read pieces, and checkpoints); at random moments a scan of it is
// kept, and later a copy of the log, damaged or not, is scanned both from
// that kept scan and whole.
TEST(SnapshotRefresh, ContinuedLogScanAgreesWithAWholeScan) {
  const std::uint64_t seed = test_seed("ContinuedLogScanAgreesWithAWholeScan");
  std::mt19937_64 rng(seed);
  TempDir dir;
  const std::string db = dir.file("db"), copy = dir.file("copy"), copy_log = wal::wal_path_for(copy);
  const std::string log = wal::wal_path_for(db);
  oxa::store::io::File main = oxa::store::io::File::open(db, O_RDWR | O_CREAT, 0600);
  wal::WalWriter w = wal::WalWriter::open(db);
  wal::CommittedFrames base = wal::read_committed_wal_frames_to_end(log, kPageSize);
  bool base_outdated = false;  // a checkpoint came since the kept scan
  int continued = 0;
  std::uint64_t longest = 0;
  for (int step = 0; step < 300; ++step) {
    const unsigned what = rng() % 100;
    if (what < 55) {
      std::vector<Page> images;
      std::vector<std::pair<std::uint32_t, const std::uint8_t*>> pages;
      const std::size_t n = 1 + rng() % (rng() % 6 == 0 ? 24 : 4);
      for (std::size_t k = 0; k < n; ++k) images.push_back(page_of(rng() % 8));  // repeats: same images again
      for (std::size_t k = 0; k < n; ++k) pages.emplace_back(1 + rng() % 30, images[k].data());
      w.commit_transaction(pages, 30);
    } else if (what < 62) {
      w.checkpoint(main);
      base_outdated = true;
    } else if (what < 72) {
      base = wal::read_committed_wal_frames_to_end(log, kPageSize);
      base_outdated = false;
    } else {
      // A copy of the log, maybe damaged where a scan may meet it.
      Bytes bytes = read_file(log);
      longest = std::max<std::uint64_t>(longest, (bytes.size() - wal::kHeaderSize) / wal::kFrameSize);
      const std::uint64_t keep_from = base.scan_point ? base.scan_point->committed_end : wal::kHeaderSize;
      const unsigned damage = rng() % 6;
      bool appended_only = damage == 0 || damage == 4;
      if (damage == 1) {
        bytes.resize(rng() % (bytes.size() + 1));  // torn anywhere, even before the kept scan's end
        appended_only = false;
      } else if (damage == 2 && bytes.size() > wal::kHeaderSize) {
        // A flipped byte in the kept scan's last commit frame or after it
        // (earlier frames are never rewritten within a generation).
        const std::uint64_t from = keep_from > wal::kHeaderSize ? keep_from - wal::kFrameSize : wal::kHeaderSize;
        if (from < bytes.size()) {
          bytes[from + rng() % (bytes.size() - from)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
          appended_only = false;
        }
      } else if (damage == 3) {
        bytes[12 + rng() % 12] ^= 1;  // another generation's header
        appended_only = false;
      } else if (damage == 4) {
        bytes.resize(bytes.size() + rng() % (2 * wal::kFrameSize), 0x5a);  // garbage past the end
      } else if (damage == 5 && bytes.size() >= wal::kHeaderSize + wal::kFrameSize) {
        // The frames of a commit in progress: valid frames without a commit mark.
        const std::size_t at = bytes.size() - wal::kFrameSize;
        bytes.resize(at + rng() % wal::kFrameSize);
        appended_only = false;
      }
      write_file(copy_log, bytes);
      if (!base.scan_point) continue;
      const wal::CommittedFrames whole = wal::read_committed_wal_frames_to_end(copy_log, kPageSize);
      const wal::CommittedFrames cont = wal::read_committed_wal_frames_after(copy_log, kPageSize, *base.scan_point);
      EXPECT_EQ(cont.tail, whole.tail) << "step " << step;
      expect_same_point(cont.scan_point, whole.scan_point);
      auto merged = cont.pages;
      if (cont.continued) {
        merged = base.pages;
        for (const auto& [page, image] : cont.pages) merged[page] = image;
        ++continued;
      }
      EXPECT_TRUE(merged == whole.pages) << "step " << step << ", damage " << damage;
      if (appended_only && !base_outdated) {
        EXPECT_TRUE(cont.continued) << "step " << step << ": a grown log is read on";
      }
      if (base_outdated && base.scan_point->committed_end > wal::kHeaderSize) {
        EXPECT_FALSE(cont.continued) << "step " << step << ": a checkpoint came since";
      }
      if (HasFailure()) break;
    }
  }
  std::printf("continued scans: %d, longest log: %llu frames\n", continued, static_cast<unsigned long long>(longest));
  EXPECT_GT(continued, 0);
}

// ---- Whole readers against a writer ----------------------------------------

namespace {

constexpr std::uint32_t kMaxPages = 40;

// What the failpoint hook does when a commit reaches its sync (its frames
// are all written): nothing, or run `during_sync` and then fail the sync
// (the writer cuts the frames off again) or let it go on.
std::function<int()> g_during_sync;

int on_point(const char* name) {
  if (g_during_sync && std::strcmp(name, "wal.sync") == 0) return g_during_sync();
  return 0;
}

FileStamp stamp_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw StoreError::io_os(errno);
  return FileStamp{static_cast<std::uint64_t>(st.st_size), oxa::store::pager::fence::mtime_ns_of(st)};
}

std::vector<Page> visible_pages(Pager& p) {
  std::vector<Page> out;
  const std::uint32_t count = p.read_header_u32(28);
  for (std::uint32_t page = 1; page <= count; ++page) out.push_back(p.read_page(page).to_vector());
  return out;
}

// A reader refreshed by going on from its last scan, and beside it what the
// refresh rule gives when every capture reads the whole log: the adopted
// whole-log view and the pages a fresh reader saw then.
struct Reader {
  std::unique_ptr<Pager> pager;
  RoView adopted;
  std::vector<Page> visible;
  int refreshes = 0, moved = 0, errors = 0;
};

RoView whole_capture(const std::string& path) {
  return Pager::capture_ro_view(wal::wal_path_for(path), kPageSize, [&] { return stamp_of(path); });
}

Reader open_reader(const std::string& path, bool small_cache) {
  Reader r;
  r.adopted = whole_capture(path);
  r.pager = Pager::open_read_only(path);
  if (small_cache) r.pager->set_cache_pages(3);
  r.visible = visible_pages(*r.pager);
  return r;
}

void refresh_and_compare(Reader& r, const std::string& path, const std::string& when) {
  // The refresh rule over whole-log captures, with nothing else changing in
  // between (the writer is not running while this runs).
  const RoView view = whole_capture(path);
  const bool changed = view.main != r.adopted.main || view.generation != r.adopted.generation;
  std::optional<std::string> want_error;
  bool want_moved = true;
  if (!changed && view.tail < r.adopted.tail) {
    want_error = "integrity violation: refresh_ro_snapshot: captured tail " + std::to_string(view.tail) +
                 " behind adopted tail " + std::to_string(r.adopted.tail);
  } else if (!changed && view.generation && view.pages == r.adopted.pages) {
    want_moved = false;
  }
  ++r.refreshes;
  try {
    const bool moved = r.pager->refresh_ro_snapshot();
    EXPECT_FALSE(want_error) << when << ": expected " << *want_error;
    EXPECT_EQ(moved, want_moved) << when;
    if (moved) {
      r.adopted = view;
      ++r.moved;
      r.visible = visible_pages(*Pager::open_read_only(path));
    }
  } catch (const StoreError& e) {
    ++r.errors;
    EXPECT_EQ(e.text(), want_error.value_or("(no error)")) << when;
  }
  EXPECT_TRUE(visible_pages(*r.pager) == r.visible) << when << ": the reader sees another state than a fresh one";
}

}  // namespace

TEST(SnapshotRefresh, RefreshingReadersSeeWhatAFreshReaderSees) {
  const std::uint64_t seed = test_seed("RefreshingReadersSeeWhatAFreshReaderSees");
  std::mt19937_64 rng(seed);
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string log = wal::wal_path_for(path);
  auto w = Pager::open(path);
  w->enable_wal_mode();
  std::vector<Reader> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(open_reader(path, i == 2));
  // Reader i refreshes with chance 1 in (1 + 3 i): the last one rarely, so
  // that its refreshes span many commits and checkpoints.
  auto refresh_some = [&](const std::string& when) {
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (rng() % (1 + 3 * i) == 0) refresh_and_compare(readers[i], path, when);
    }
  };
  std::uint64_t next_seed = 1;
  // The pages of one commit: rewrites (some with the image a page had
  // already), and now and then new pages.
  auto write_commit = [&](Pager& p, std::mt19937_64& g) {
    p.begin_write();
    const std::uint32_t count = p.read_header_u32(28);
    const std::size_t n = 1 + g() % (g() % 4 == 0 ? 12 : 3);
    for (std::size_t k = 0; k < n && count > 1; ++k) {
      const std::uint32_t page = 2 + static_cast<std::uint32_t>(g() % (count - 1));
      p.write_page(page, page_of(g() % 3 == 0 ? page : next_seed++));
    }
    if (count < kMaxPages && g() % 4 == 0) p.write_page(p.extend_file(), page_of(next_seed++));
  };
  failpoint::set(&on_point);
  int kills = 0, failed = 0;
  for (int step = 0; step < 500 && !HasFailure(); ++step) {
    const std::string when = "step " + std::to_string(step);
    const unsigned what = rng() % 100;
    if (what < 50) {
      write_commit(*w, rng);
      w->commit();
    } else if (what < 58) {
      w->checkpoint();
    } else if (what < 70) {
      // A reader refreshes while the commit's frames are all written, before
      // the sync: the commit then succeeds, or fails and is cut off the log,
      // maybe after only part of it reached the log.
      const unsigned how = rng() % 3;
      std::uint64_t before = 0;
      g_during_sync = [&] {
        if (how == 2) {
          const std::uint64_t len = stamp_of(log).length;
          EXPECT_EQ(::truncate(log.c_str(), static_cast<off_t>(before + rng() % (len - before))), 0);
        }
        refresh_some(when + " (inside a commit)");
        return how == 0 ? 0 : EIO;
      };
      write_commit(*w, rng);
      before = stamp_of(log).length;  // the committed end: failed commits are cut off
      try {
        w->commit();
        EXPECT_EQ(how, 0u);
      } catch (const StoreError&) {
        EXPECT_NE(how, 0u);
        w->rollback();
        ++failed;
      }
      g_during_sync = nullptr;
    } else if (what < 74) {
      // The writer is killed in the middle of a commit: the log keeps a
      // prefix of its frames (a torn tail) until the next writer recovers.
      w.reset();
      const std::uint64_t child_seed = rng();
      oxa::store::testing::ForkedChild child([&](int fd) {
        std::mt19937_64 g(child_seed);
        auto p = Pager::open(path);
        for (int i = static_cast<int>(g() % 3); i > 0; --i) {
          write_commit(*p, g);
          p->commit();
        }
        oxa::store::testing::report_number(fd, stamp_of(log).length);
        write_commit(*p, g);
        oxa::store::testing::kill_at_failpoint("wal.sync");
        p->commit();
      });
      const int status = child.wait();
      const bool got = child.output().size() == sizeof(std::uint64_t);
      const std::uint64_t before = oxa::store::testing::last_number(child.output(), 0);
      ASSERT_TRUE(got && oxa::store::testing::killed_by_sigkill(status)) << "writer status " << status;
      const std::uint64_t len = stamp_of(log).length;
      ASSERT_GT(len, before);
      ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(before + rng() % (len - before))), 0);
      ++kills;
      refresh_some(when + " (torn tail)");
      refresh_some(when + " (torn tail, again)");
      w = Pager::open(path);
    } else {
      refresh_some(when);
    }
  }
  failpoint::set(nullptr);
  w.reset();
  for (Reader& r : readers) {
    refresh_and_compare(r, path, "at the end");
    std::printf("reader: %d refreshes, %d moved, %d refused\n", r.refreshes, r.moved, r.errors);
  }
  std::printf("writer: %d kills, %d failed commits\n", kills, failed);
}
