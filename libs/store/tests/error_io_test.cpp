/*
 * Checks the store's error values and its sync helpers against exact expected results. The first
 * test builds errors through StoreError's factory functions and compares kind, full text and
 * accessor values. The others run the sync functions on real files and directories, and expect
 * failures to arrive as StoreError with kind Io and the errno of the failed system call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "oxa/store/error.hpp"
#include "oxa/store/io.hpp"

using oxa::store::error::Kind;
using oxa::store::error::StoreError;
namespace io = oxa::store::io;

TEST(StoreErrorText, DisplayFormsAreExact) {
  struct Case {
    StoreError err;
    Kind kind;
    // Checksums print as eight zero-padded hex digits while page numbers stay decimal: 48879
    // becomes 0x0000beef and 4660 becomes 0x00001234.
    const char* text;
  } cases[] = {
      {StoreError::crc_mismatch(7, 48879, 4660), Kind::CrcMismatch,
       "checksum mismatch on page 7 (expected 0x0000beef, got 0x00001234)"},
      {StoreError::crc_mismatch(4294967295u, 0xffffffffu, 0), Kind::CrcMismatch,
       "checksum mismatch on page 4294967295 (expected 0xffffffff, got 0x00000000)"},
      {StoreError::page_out_of_bounds(12, 9), Kind::PageOutOfBounds, "page 12 out of bounds (db_size=9)"},
      {StoreError::freelist_corruption("trunk page 5 lists 9999 leaves"), Kind::FreelistCorruption,
       "freelist corruption: trunk page 5 lists 9999 leaves"},
      {StoreError::integrity("record: negative header size"), Kind::Integrity,
       "integrity violation: record: negative header size"},
      {StoreError::snapshot_fence("snapshot fence moved"), Kind::SnapshotFence, "snapshot fence moved"},
      {StoreError::io_message("database file is closed"), Kind::Io, "io error: database file is closed"},
      {StoreError::io_os(ENOENT), Kind::Io, "io error: No such file or directory (os error 2)"},
      {StoreError::io_os(ENOENT, "dir/a.db"), Kind::Io, "io error: No such file or directory (os error 2): dir/a.db"},
      {StoreError::dangling_link("l.db"), Kind::Replaced, "database path is a symbolic link to a missing file: l.db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_STREQ(c.err.what(), c.text);
  }
  EXPECT_EQ(StoreError::crc_mismatch(7, 1, 2).page_no(), 7u);
  EXPECT_EQ(StoreError::crc_mismatch(7, 1, 2).expected(), 1u);
  EXPECT_EQ(StoreError::crc_mismatch(7, 1, 2).actual(), 2u);
  EXPECT_EQ(StoreError::page_out_of_bounds(12, 9).db_size(), 9u);
  EXPECT_EQ(StoreError::io_os(EACCES).os_errno(), EACCES);
  // The path apart: Python's OSError shows it as its filename.
  for (const std::string path : {"", "a.db", ": x: y"}) {
    // The path ": x: y" contains the same separator that comes before the path in the full text,
    // so splitting the text at a colon would give a wrong answer here.
    const StoreError e = StoreError::io_os(ENOENT, path);
    EXPECT_EQ(e.path(), path);
    EXPECT_EQ(e.text_without_path(), "io error: No such file or directory (os error 2)") << path;
  }
  EXPECT_EQ(StoreError::integrity("x").debug_string(), "Integrity { detail: \"x\" }");
}

TEST(DurableSync, SyncsFilesInBothModesAndReportsBadDescriptors) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("oxa_io_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "f";
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  for (const char* mode : {"fast", "other"}) {
    ::setenv("VESKA_FSYNC_MODE", mode, 1);
    EXPECT_NO_THROW(io::durable_fsync(fd));
  }
  ::unsetenv("VESKA_FSYNC_MODE");
  ::close(fd);
  try {
    // Nothing opens a descriptor after the close, so the number in fd is still unused and the sync
    // fails with EBADF.
    io::durable_fsync(fd);  // closed descriptor
    FAIL() << "expected an Io error";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), Kind::Io);
    EXPECT_EQ(e.os_errno(), EBADF);
  }
  EXPECT_NO_THROW(io::fsync_parent_directory(path.string()));
  std::filesystem::remove_all(dir);
}

TEST(DurableSync, ParentDirectoryOfBareNameIsCurrentDirectory) {
  // Neither this name nor the next is created first: only the parent has to exist, here the
  // current directory and below the root.
  EXPECT_NO_THROW(io::fsync_parent_directory("just-a-name"));
  EXPECT_NO_THROW(io::fsync_parent_directory("/top-level-name"));
  try {
    io::fsync_parent_directory("/no/such/directory/file");
    FAIL() << "expected an Io error";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), Kind::Io);
    EXPECT_EQ(e.os_errno(), ENOENT);
  }
}
