// Replacing a file through a temporary: the contents and mode that arrive,
// what each temporary policy does with a file already at the name, what a
// failure at each step leaves behind, and that a temporary is never written
// through a link or taken over while another writer holds it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "oxa/base/os.hpp"

namespace {

namespace fs = std::filesystem;
using oxa::base::FileReplacement;
using oxa::base::ReplaceStep;
using Temp = FileReplacement::Temp;

// A fresh directory for one test case, removed with its contents when the case ends.
class Dir {
 public:
  Dir() {
    static int seq = 0;
    // The process id separates concurrent runs and the counter separates cases within one run. A
    // leftover from an earlier process with the same id is cleared before use.
    path_ = fs::temp_directory_path() / ("oxa_replace_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Counts whatever is in the directory, so a forgotten temporary shows up under any name.
  std::size_t entries() const { return std::size_t(std::distance(fs::directory_iterator(path_), {})); }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as "", so the tests compare against text that is not empty.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the file is flushed and closed before this returns. An existing
// file is truncated.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Target and temporary share one directory, so the final rename stays within one file system. For
// Unique, the suffix length 5 is that of ".part", the text after the XXXXXX to be filled in.
FileReplacement replacement(const Dir& d, Temp temp) {
  FileReplacement r;
  r.target = d.file("target");
  r.temp_path = d.file(temp == Temp::Unique ? "target.XXXXXX.part" : "target.tmp");
  r.temp = temp;
  r.unique_suffix = temp == Temp::Unique ? 5 : 0;
  return r;
}

auto writes(const std::string& text) {
  // The text is captured by value because the callable outlives the argument, often a temporary
  // string. It hands on write_all's result, where 0 means success.
  return [text](int fd) { return oxa::base::write_all(fd, text.data(), text.size()); };
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself rather than its destination, and the mask drops the file type
  // bits. A missing file gives 0.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(ReplaceFile, EveryPolicyReplacesTheTargetWholeAndLeavesNothingBehind) {
  for (Temp temp : {Temp::ReplaceLeftover, Temp::ReplaceAbandoned, Temp::Unique}) {
    for (bool durable : {false, true}) {
      SCOPED_TRACE(std::to_string(int(temp)) + (durable ? " durable" : ""));
      Dir d;
      put(d.file("target"), "old contents");
      FileReplacement r = replacement(d, temp);
      r.durable = durable;
      const std::string big(3 << 20, 'x');
      // An empty result means success; a failure would carry the step and the errno.
      EXPECT_FALSE(oxa::base::replace_file(r, writes("new" + big)));
      EXPECT_EQ(read(d.file("target")), "new" + big);
      EXPECT_EQ(d.entries(), 1u);
      if (temp == Temp::Unique) {
        // The name actually chosen is written back into temp_path, so the placeholder must be gone
        // while the suffix stays.
        EXPECT_EQ(r.temp_path.find("XXXXXX"), std::string::npos) << r.temp_path;
        EXPECT_EQ(r.temp_path.substr(r.temp_path.size() - 5), ".part");
      }
    }
  }
}

TEST(ReplaceFile, ModeIsGivenToOpenOrSetExactly) {
  const mode_t old = ::umask(0277);
  for (bool exact : {false, true}) {
    Dir d;
    FileReplacement r = replacement(d, Temp::ReplaceLeftover);
    r.mode = 0640;
    r.exact_mode = exact;
    EXPECT_FALSE(oxa::base::replace_file(r, writes("x")));
    // Without exact_mode the umask applies: 0640 with the bits of 0277 cleared is 0400. With it,
    // the file gets 0640 whatever the umask.
    EXPECT_EQ(mode_of(d.file("target")), exact ? 0640u : 0400u);
  }
  ::umask(old);
}

TEST(ReplaceFile, WhatEachPolicyDoesWithAFileAlreadyAtTheTemporaryName) {
  // Link is a symbolic link to the victim, Stale a plain file nobody has locked, and Held a plain
  // file locked through another descriptor.
  enum Planted { Link, Stale, Held };
  struct Case {
    Temp temp;
    Planted planted;
    bool replaced;  // else creation fails with EEXIST and the planted file stays
  } cases[] = {
      {Temp::ReplaceLeftover, Link, true},   {Temp::ReplaceLeftover, Stale, true},
      {Temp::ReplaceLeftover, Held, true},   {Temp::ReplaceAbandoned, Link, false},
      {Temp::ReplaceAbandoned, Stale, true}, {Temp::ReplaceAbandoned, Held, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.temp)) + " planted " + std::to_string(int(c.planted)));
    Dir d;
    put(d.file("victim"), "keep me");
    put(d.file("target"), "old");
    FileReplacement r = replacement(d, c.temp);
    int holder = -1;
    if (c.planted == Link) {
      ASSERT_EQ(::symlink(d.file("victim").c_str(), r.temp_path.c_str()), 0);
    } else {
      put(r.temp_path, "leftover");
      if (c.planted == Held) {
        // An flock lock belongs to the open file description, so this one conflicts with a lock
        // taken through a separate open, even within one process.
        holder = ::open(r.temp_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
      }
    }
    const auto failed = oxa::base::replace_file(r, writes("new"));
    // Checked in every case; it would differ if the new contents had been written through the
    // planted link.
    EXPECT_EQ(read(d.file("victim")), "keep me");
    if (c.replaced) {
      EXPECT_FALSE(failed);
      EXPECT_EQ(read(d.file("target")), "new");
      // symlink_status does not follow links, so a link left at the name would count as existing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(r.temp_path)));
    } else {
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->step, ReplaceStep::Create);
      EXPECT_EQ(failed->err, EEXIST);
      EXPECT_EQ(read(d.file("target")), "old");
      EXPECT_TRUE(fs::exists(fs::symlink_status(r.temp_path)));
    }
    // Closing releases the lock, so this waits until the replacement and its checks are over.
    if (holder >= 0) ::close(holder);
  }
}

TEST(ReplaceFile, AFailureLeavesTheTargetAndKeepsOrRemovesTheTemporary) {
  enum Fault { WriteErr, Throws, RenameOntoDirectory, NoDirectory };
  for (Fault fault : {WriteErr, Throws, RenameOntoDirectory, NoDirectory}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::to_string(int(fault)) + (keep ? " keep" : ""));
      Dir d;
      FileReplacement r = replacement(d, Temp::ReplaceLeftover);
      r.keep_temp_on_failure = keep;
      // A file cannot be renamed onto a directory, so this fault only strikes at the last step,
      // after a complete write.
      if (fault == RenameOntoDirectory) fs::create_directory(r.target);
      if (fault != RenameOntoDirectory) put(r.target, "old");
      if (fault == NoDirectory) r.temp_path = d.file("missing/target.tmp");
      // Some bytes are written before the fault, so a kept temporary has known contents. A nonzero
      // return is taken as the errno of the Write step.
      const auto write = [&](int fd) -> int {
        if (oxa::base::write_all(fd, "partial", 7) != 0) return EIO;
        if (fault == WriteErr) return ENOSPC;
        if (fault == Throws) throw std::runtime_error("writer failed");
        return 0;
      };
      std::optional<oxa::base::ReplaceFailure> failed;
      if (fault == Throws) {
        // The writer's exception passes through to the caller, so there is no failure value to
        // inspect, but the checks of target and temporary below still apply.
        EXPECT_THROW(oxa::base::replace_file(r, write), std::runtime_error);
      } else {
        failed = oxa::base::replace_file(r, write);
        ASSERT_TRUE(failed);
      }
      if (fault == WriteErr) {
        EXPECT_TRUE(failed->step == ReplaceStep::Write && failed->err == ENOSPC);
      }
      if (fault == RenameOntoDirectory) {
        EXPECT_TRUE(failed->step == ReplaceStep::Rename && failed->err == EISDIR);
      }
      if (fault == NoDirectory) {
        EXPECT_TRUE(failed->step == ReplaceStep::Create && failed->err == ENOENT);
        EXPECT_EQ(read(r.target), "old");
        // Creation failed, so there is no temporary even when keep is set, and the check below
        // would not hold.
        continue;
      }
      if (fault == RenameOntoDirectory) {
        EXPECT_TRUE(fs::is_directory(r.target));
      } else {
        EXPECT_EQ(read(r.target), "old");
      }
      EXPECT_EQ(fs::exists(r.temp_path), keep);
      if (keep) {
        EXPECT_EQ(read(r.temp_path), "partial");
      }
    }
  }
}

// While one replacement writes, its temporary is held: a second writer of
// the same name that only takes abandoned temporaries fails, and a name
// taken away under the first writer is neither renamed nor removed.
TEST(ReplaceFile, AHeldTemporaryIsNeverTakenOverOrPublished) {
  Dir d;
  put(d.file("target"), "old");
  FileReplacement first = replacement(d, Temp::ReplaceAbandoned);
  // The writer runs after the temporary is created and before the rename, so the nested
  // replacement meets it while it is held.
  const auto failed = oxa::base::replace_file(first, [&](int fd) {
    if (const int e = oxa::base::write_all(fd, "first", 5)) return e;
    FileReplacement second = replacement(d, Temp::ReplaceAbandoned);
    const auto refused = oxa::base::replace_file(second, writes("second"));
    EXPECT_TRUE(refused && refused->step == ReplaceStep::Create && refused->err == EEXIST);
    // Someone else's file takes the temporary's name.
    put(d.file("other"), "someone else's");
    // The rename puts another file at the name, while the first writer's descriptor still refers
    // to its own file, which no longer has a name.
    fs::rename(d.file("other"), first.temp_path);
    // The writer itself reports success, so the failure below comes from replace_file noticing
    // that the name changed hands, before any rename.
    return 0;
  });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->step, ReplaceStep::Write);
  EXPECT_EQ(failed->err, EBUSY);
  EXPECT_EQ(read(d.file("target")), "old");
  EXPECT_EQ(read(first.temp_path), "someone else's");
}
