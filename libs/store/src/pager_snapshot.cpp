#include "oxa/store/pager.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "oxa/store/error.hpp"
#include "pager_fence.hpp"

namespace oxa::store::pager {

using error::StoreError;

namespace {

constexpr const char* kFenceMoved = "read-only snapshot invalidated";

// Whether a database that has no page 1 yet is one that a writer is
// creating rather than a damaged one: a writer holds its mark on the file,
// or the file moves (`moved`). The writer takes its mark a moment after the
// file appears, so the file is watched a few times (at most 5.4
// milliseconds in all) before it counts as damaged.
bool writer_appears(int fd, const std::function<bool()>& moved) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (fence::writer_mark_held(fd) || moved()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (attempt + 1)));
  }
  return false;
}

// Whether the failed read of page 1 met no page 1 at all: the file ends
// before it, or the image read (from the file, or a hot journal's
// before-image of the commit that creates the file) is all zeros, trailer
// included. Decided from the read itself: the file may have changed since.
bool no_page_one(const StoreError& e) {
  static const std::uint32_t blank = [] {
    const std::vector<std::uint8_t> zeros(format::kPageSize, 0);
    return page_checksum(zeros.data());
  }();
  if (e.kind() == error::Kind::Io) return e.detail() == io::kEofMessage;
  return e.kind() == error::Kind::CrcMismatch && e.page_no() == 1 && e.expected() == 0 && e.actual() == blank;
}

}  // namespace

std::unique_ptr<Pager> Pager::open_read_only(const std::string& path) {
  io::check_path(path);
  // A file removed or replaced at the path while it is being opened is
  // opened again: the database asked for is the one the path names now.
  for (int opening = 0;; ++opening) {
    io::File f = io::File::open_regular(path, O_RDONLY);
    // The journal and the log lie beside the file's one name, which must
    // name the very file opened (else the path moved meanwhile).
    const io::FileInfo held = io::file_info(f.fd());
    std::optional<std::string> file_path = io::resolved_name_of(path, f.fd());
    if (f.length() == 0) {
      const auto moved = [&] {
        try {
          return f.length() != 0 || !file_path || !names_held(*file_path, held.id);
        } catch (const StoreError&) {
          return false;
        }
      };
      if (writer_appears(f.fd(), moved)) throw StoreError::snapshot_fence(kBeingCreated);
      throw StoreError::integrity("open_read_only: store file is empty");
    }
    std::unique_ptr<Pager> pager;
    if (file_path) {
      const int fd = f.fd();
      pager.reset(new Pager(path, std::move(*file_path), std::move(f), true));
      // A creator's own second name is passed over. It goes right after the
      // file is named at the path, maybe between the count of names and the
      // look for it: then the names are counted again, after that look.
      try {
        pager->require_one_name(held.links, false);
      } catch (const StoreError& e) {
        if (e.kind() != error::Kind::Replaced) throw;
        pager->require_one_name(io::file_info(fd).links, false);
      }
    }
    // A writer changing the file during the first read is met by a fence
    // failure; capture again a few times before giving up.
    for (int attempt = 0; pager; ++attempt) {
      RoView view = pager->capture_view();
      if (!pager->still_at_path()) break;
      pager->adopt_view(std::move(view));
      try {
        (void)pager->read_page(1);
        return pager;
      } catch (const StoreError& e) {
        if (e.kind() == error::Kind::SnapshotFence) {
          if (attempt == 7) throw;
          std::this_thread::sleep_for(std::chrono::microseconds(150 * (attempt + 1)));
          continue;
        }
        // A creator killed before it wrote page 1 leaves the file so until a
        // read-write open redoes the creation: no damage either.
        if (no_page_one(e) && (creation_cut_short(pager->fence_->main.length) || pager->being_created())) {
          throw StoreError::snapshot_fence(kBeingCreated);
        }
        throw;
      }
    }
    if (opening == 7) throw StoreError::snapshot_fence(kBeingCreated);
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (opening + 1)));
  }
}

bool Pager::being_created() {
  const auto moved = [this] {
    try {
      validate_ro_snapshot_fence();
    } catch (const StoreError& e) {
      return e.kind() == error::Kind::SnapshotFence;
    }
    // A creation given up or started over at the path: opening again finds
    // the database there now.
    return !still_at_path();
  };
  ReleasableMutexLock fl(file_mu_);
  const int fd = open_file().fd();
  fl.unlock();
  return writer_appears(fd, moved);
}

// The journal and the log are found by the file's resolved name: a file
// removed or replaced there since it was opened (a link put in its place
// included) cannot take the ones beside that name for its own, nor is what
// it holds the database the path names.
bool Pager::still_at_path() {
  {
    MutexLock fl(file_mu_);
    (void)open_file();  // a closed or another process's pager fails as any use does
  }
  try {
    return names_held(file_path_, held_);
  } catch (const StoreError&) {
    return false;
  }
}

RoView Pager::capture_ro_view(const std::string& wal_path, std::uint32_t page_size,
                              const std::function<FileStamp()>& main_stamp, const wal::ScanPoint* from) {
  struct Observation {
    std::optional<wal::CheckpointGeneration> generation;
    std::uint64_t log_len = 0;
    std::uint64_t tail = 0;
  };
  bool have_previous = false;
  Observation previous;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto g1 = wal::read_checkpoint_generation(wal_path);
    wal::CommittedFrames frames = from ? wal::read_committed_wal_frames_after(wal_path, page_size, *from)
                                       : wal::read_committed_wal_frames_to_end(wal_path, page_size);
    const FileStamp main = main_stamp();
    std::uint64_t log_len = 0;
    struct stat st;
    if (::stat(wal_path.c_str(), &st) == 0) log_len = static_cast<std::uint64_t>(st.st_size);
    const auto g2 = wal::read_checkpoint_generation(wal_path);
    if (g1 == g2) {
      const std::uint64_t beyond = log_len > frames.tail ? log_len - frames.tail : 0;
      const bool complete = log_len <= wal::kHeaderSize || (frames.tail >= wal::kHeaderSize && beyond < wal::kFrameSize);
      const bool stable = have_previous && previous.generation == g2 && previous.log_len == log_len &&
                          previous.tail == frames.tail;
      if (complete || stable) {
        RoView view;
        view.generation = g2;
        view.pages = std::move(frames.pages);
        view.main = main;
        view.tail = frames.tail;
        view.scan_point = std::move(frames.scan_point);
        view.continued = frames.continued;
        return view;
      }
      previous = Observation{g2, log_len, frames.tail};
      have_previous = true;
    } else {
      have_previous = false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (attempt + 1)));
  }
  throw StoreError::integrity("read-only snapshot capture: WAL kept tearing across bounded retries");
}

// The committed state as this reader sees it. The header page's mode says
// whether the log belongs to this database: one beside a journal-mode file is
// a leftover of an earlier database at this path. In journal mode, a hot
// journal's before-images stand in for the pages its unfinished commit may
// have written (they are exactly the committed images); the file's stamp,
// unchanged across the read of the journal, ties the two together.
RoView Pager::capture_view(const wal::ScanPoint* from) {
  auto stamp = [this] {
    MutexLock fl(file_mu_);
    return main_stamp_locked();
  };
  for (int attempt = 0;; ++attempt) {
    RoView view;
    view.main = stamp();
    std::uint8_t mode = 0;
    {
      MutexLock fl(file_mu_);
      try {
        open_file().read_exact_at(&mode, 1, format::kHeaderModeOffset);
      } catch (const StoreError&) {
        // Too short for a mode byte: the read of page 1 reports it.
      }
    }
    if (mode == format::kModeWal) {
      // The readers of the log take a name they cannot read for no log; in
      // write-ahead mode that would hide committed transactions.
      io::check_regular_if_present(wal_path_);
      return capture_ro_view(wal_path_, format::kPageSize, stamp, from);
    }
    view.journal_mode = true;
    view.generation = wal::read_checkpoint_generation(wal_path_);
    std::optional<journal::HotJournal> hot;
    std::exception_ptr failure;
    try {
      hot = journal::read_hot_journal(journal_path_);
    } catch (const StoreError&) {
      failure = std::current_exception();  // maybe a writer replacing it meanwhile
    }
    if (stamp() == view.main) {
      if (failure) std::rethrow_exception(failure);
      if (hot) {
        for (journal::Record& r : hot->records) view.pages.emplace(r.page, std::move(r.image));
        view.journal = hot->stamp;
      }
      return view;
    }
    if (attempt == 7) {
      throw StoreError::snapshot_fence(std::string(kFenceMoved) + ": main file kept changing across bounded retries");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (attempt + 1)));
  }
}

FileStamp Pager::main_stamp_locked() const {
  const io::File& f = open_file();
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) throw StoreError::io_os(errno);
  return FileStamp{static_cast<std::uint64_t>(st.st_size), fence::mtime_ns_of(st)};
}

void Pager::adopt_view(RoView view) {
  // A continued view holds only the pages committed since the snapshot's
  // scan point: the snapshot keeps the rest.
  if (!view.continued) snapshot_pages_.clear();
  for (auto& [page, image] : view.pages) {
    auto buf = detail::new_page_buf();
    std::memcpy(buf->bytes, image.data(), format::kPageSize);
    snapshot_pages_.insert_or_assign(page, std::move(buf));
  }
  adopted_tail_ = view.tail;
  scan_point_ = std::move(view.scan_point);
  fence_ = Fence{wal_path_, view.generation, view.main, view.journal_mode, view.journal};
}

void Pager::check_fence_locked() {
  if (!fence_) return;
  const FileStamp now = main_stamp_locked();
  if (now.length != fence_->main.length) {
    throw StoreError::snapshot_fence(std::string(kFenceMoved) + ": main file size changed under a concurrent checkpoint");
  }
  if (wal::read_checkpoint_generation(fence_->wal_path) != fence_->generation) {
    throw StoreError::snapshot_fence(std::string(kFenceMoved) +
                                     ": checkpoint generation advanced under a concurrent checkpoint");
  }
  if (now.mtime_ns != fence_->main.mtime_ns) {
    throw StoreError::snapshot_fence(std::string(kFenceMoved) + ": main file rewritten under a concurrent write");
  }
  // A commit past its commit point since the capture (a writer killed while
  // writing pages may not move the file's times): the file may hold pages
  // that never committed.
  if (fence_->journal_mode) {
    const auto hot = journal::hot_journal_stamp(journal_path_);
    if (hot && hot != fence_->journal) {
      throw StoreError::snapshot_fence(std::string(kFenceMoved) + ": a commit is in progress or waits for recovery");
    }
  }
}

void Pager::validate_ro_snapshot_fence() {
  if (!fence_) return;
  MutexLock fl(file_mu_);
  check_fence_locked();
}

void Pager::read_main_page_fenced(std::uint32_t page, std::uint8_t* out) {
  MutexLock fl(file_mu_);
  const io::File& f = open_file();
  if (!fence::try_read_lock(f.fd())) {
    throw StoreError::snapshot_fence(std::string(kFenceMoved) + ": main file is being written by a concurrent checkpoint");
  }
  try {
    // Under the shared hold no page of the file can change, so a fence that
    // passes here also covers the read below.
    check_fence_locked();
    f.read_exact_at(out, format::kPageSize, format::page_offset(page));
  } catch (...) {
    fence::read_unlock(f.fd());
    throw;
  }
  fence::read_unlock(f.fd());
}

bool Pager::refresh_ro_snapshot() {
  if (!read_only_) throw StoreError::integrity("refresh_ro_snapshot: pager is not read-only");
  if (!fence_) throw StoreError::integrity("refresh_ro_snapshot: read-only pager has no snapshot fence");
  // Within one generation the log only grows past the snapshot's last
  // committed frame, so the capture reads only what lies beyond it; it reads
  // the whole log again when the log no longer holds that frame.
  const wal::ScanPoint* from = !fence_->journal_mode && scan_point_ ? &*scan_point_ : nullptr;
  RoView view = capture_view(from);
  if (!still_at_path()) {
    throw StoreError::snapshot_fence(std::string(kFenceMoved) + ": main file replaced at its path");
  }
  const bool changed = view.main != fence_->main || view.generation != fence_->generation ||
                       view.journal_mode != fence_->journal_mode || view.journal != fence_->journal;
  if (!changed && view.tail < adopted_tail_) {
    throw StoreError::integrity("refresh_ro_snapshot: captured tail " + std::to_string(view.tail) +
                                " behind adopted tail " + std::to_string(adopted_tail_));
  }
  auto same_image = [this](std::uint32_t page, const wal::PageImage& image) {
    const auto it = snapshot_pages_.find(page);
    return it != snapshot_pages_.end() && std::memcmp(it->second->bytes, image.data(), format::kPageSize) == 0;
  };
  if (!changed && view.generation && (view.continued || view.pages.size() == snapshot_pages_.size())) {
    bool same = true;
    for (const auto& [page, image] : view.pages) {
      if (!same_image(page, image)) {
        same = false;
        break;
      }
    }
    if (same) {
      // The snapshot is what the scan found: later captures may go on from
      // where this one stopped.
      scan_point_ = std::move(view.scan_point);
      return false;
    }
  }
  {
    CacheLock cl(cache_);
    if (changed || !view.generation) {
      cache_.clear(cl);
    } else {
      for (const auto& [page, image] : view.pages) {
        if (!same_image(page, image)) cache_.drop(cl, page);
      }
      // A page the old snapshot held and the new one does not cannot happen
      // within one generation, but dropping it costs nothing.
      if (!view.continued) {
        for (const auto& [page, _] : snapshot_pages_) {
          if (!view.pages.count(page)) cache_.drop(cl, page);
        }
      }
    }
    adopt_view(std::move(view));
  }
  return true;
}

}  // namespace oxa::store::pager
