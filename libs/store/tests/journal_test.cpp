/*
 * Builds rollback journals byte by byte, puts them beside a small committed database and checks
 * what opening the database does with them. Each recovery test starts from make_db, which returns
 * the committed bytes; build_journal then forges the journal, and Pager::open is the call that
 * restores, refuses or removes it. Results are judged by comparing whole files and the journal's
 * presence. Since an open Pager holds a lock on its file, a test has to drop one before it can
 * open the same path again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "oxa/store/error.hpp"
#include "oxa/store/journal.hpp"
#include "oxa/store/pager.hpp"
#include "store_test_util.hpp"

using namespace store_test;
using oxa::store::error::Kind;
using oxa::store::error::StoreError;
using oxa::store::journal::journal_checksum;
using oxa::store::journal::Record;
using oxa::store::pager::Pager;

namespace {

// A journal file built by hand: header, records, and (for the current form)
// the trailer computed from the records given.
Bytes build_journal(const char* magic, std::uint32_t count, const std::vector<Record>& records, bool trailer) {
  // The 16-byte header is the 10-byte magic, two bytes left zero as padding, and the big-endian
  // record count at offset 12.
  Bytes j(16, 0);
  std::memcpy(j.data(), magic, 10);
  put_be32(j.data() + 12, count);
  for (const Record& r : records) {
    // A record is a 4-byte big-endian page number followed by the page image, so with 8192-byte
    // pages it takes 8196 bytes.
    Bytes no(4);
    put_be32(no.data(), r.page);
    j.insert(j.end(), no.begin(), no.end());
    j.insert(j.end(), r.image.begin(), r.image.end());
  }
  if (trailer) {
    // The trailer is computed over the real number of records, not over count, so a caller can
    // claim more records than it supplies and still have a trailer that fits the ones present.
    const auto t = journal_checksum(static_cast<std::uint32_t>(records.size()), records);
    j.insert(j.end(), t.begin(), t.end());
  }
  return j;
}

// Pages are numbered from 1: page 4 is bytes 24576 to 32767 of the file. Page 0 has no image here
// and must not be asked for.
Bytes page_of(const Bytes& file, std::uint32_t page) {
  return Bytes(file.begin() + (page - 1) * kPageSize, file.begin() + page * kPageSize);
}

// A committed 5-page database (pages 4 and 5 patterned).
Bytes make_db(const std::string& path) {
  auto p = Pager::open(path);
  p->begin_write();
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t n = p->extend_file();
    p->write_page(n, pattern_page(n));
  }
  p->commit();
  // Closing comes before the return because callers open the same path again, which the lock would
  // refuse while this pager lives.
  p.reset();
  return read_file(path);
}

}  // namespace

// The expected bytes are written out because build_journal calls the same checksum function as the
// code under test: a change to the algorithm would alter both sides alike and pass the recovery
// tests, yet make existing journals unreadable.
TEST(JournalFormat, TrailerVectors) {
  const std::vector<Record> one = {{1, Bytes(kPageSize, 0)}};
  const std::vector<Record> two = {{3, Bytes(kPageSize, 0)}, {1, Bytes(kPageSize, 0)}};
  EXPECT_EQ(journal_checksum(1, one), (std::array<std::uint8_t, 8>{0x38, 0xb5, 0xb2, 0x6b, 0x5c, 0xfc, 0xb4, 0xd7}));
  EXPECT_EQ(journal_checksum(2, two), (std::array<std::uint8_t, 8>{0x1b, 0x72, 0xfc, 0xc5, 0xe6, 0xd2, 0xbc, 0x2c}));
  EXPECT_EQ(oxa::store::journal::journal_path_for("/a/memory.db"), "/a/memory.db.journal");
}

TEST(JournalRecovery, HandBuiltJournalIsApplied) {
  for (const char* magic : {"VESKA-JRN2", "VESKA-JRNL"}) {
    TempDir dir;
    const std::string path = dir.file("db");
    const Bytes committed = make_db(path);
    // The state of an interrupted commit: it had grown the file to 7 pages,
    // rewritten pages 1 and 4, and the journal holds their old images.
    Bytes torn = committed;
    // Offset 28 of page 1 holds the page count. It is raised from 5 to 7 and the page stamped
    // afterwards, so the torn header is a well-formed page that only the journal can show to be
    // out of date.
    Bytes p1 = page_of(committed, 1);
    put_be32(p1.data() + 28, 7);
    stamp(p1.data());
    std::copy(p1.begin(), p1.end(), torn.begin());
    const Bytes new4 = pattern_page(4444);
    std::copy(new4.begin(), new4.end(), torn.begin() + 3 * kPageSize);
    // Pages 6 and 7 are filled with 0x5a, so they would show in the comparison if recovery left
    // them in place.
    torn.resize(7 * kPageSize, 0x5a);
    write_file(path, torn);
    const bool v2 = magic[8] == 'N';
    write_file(path + ".journal",
               build_journal(magic, 2, {{1, page_of(committed, 1)}, {4, page_of(committed, 4)}}, v2));

    auto p = Pager::open(path);
    EXPECT_FALSE(exists(path + ".journal")) << magic;
    // Recovery wrote through a descriptor of its own; closing it kept the lock.
    EXPECT_THROW(Pager::open(path), StoreError);
    const Bytes after = read_file(path);
    // The two pages the commit appended go with it: the file is exactly the
    // committed one again.
    EXPECT_EQ(after, committed) << magic;
    EXPECT_EQ(p->read_header_u32(28), 5u);
    EXPECT_EQ(p->physical_page_count(), 5u);
  }
}

// Where the page count that decides the recovered length comes from, and
// when recovery leaves the length alone.
TEST(JournalRecovery, RecoveredLengthFollowsTheRestoredHeader) {
  struct Case {
    const char* name;
    bool header_in_journal;  // else the commit never changed page 1
    bool bad_header_image;   // the journal's page-1 image fails its trailer
    std::size_t want_pages;
  } cases[] = {
      {"header restored from the journal", true, false, 5},
      {"header untouched by the commit", false, false, 5},
      {"header image that fails its trailer", true, true, 7},
  };
  // Recovery cuts the file to the count in page 1 once the journal is applied: 5, whether that
  // page was restored or never changed. If the restored page fails its own trailer, its count
  // isn't used and all 7 pages remain.
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("db");
    const Bytes committed = make_db(path);
    Bytes torn = committed;
    Bytes p1 = page_of(committed, 1);
    if (c.header_in_journal) {
      Bytes grown = p1;
      put_be32(grown.data() + 28, 7);
      stamp(grown.data());
      std::copy(grown.begin(), grown.end(), torn.begin());
    }
    const Bytes new4 = pattern_page(4444);
    std::copy(new4.begin(), new4.end(), torn.begin() + 3 * kPageSize);
    torn.resize(7 * kPageSize, 0x5a);
    write_file(path, torn);
    // The flip comes after the torn file was built and before the journal is, so the journal's
    // trailer covers the damaged image and matches. Only the page's own check can fail.
    if (c.bad_header_image) p1[100] ^= 1;
    std::vector<Record> records = {{4, page_of(committed, 4)}};
    if (c.header_in_journal) records.insert(records.begin(), Record{1, p1});
    write_file(path + ".journal",
               build_journal("VESKA-JRN2", static_cast<std::uint32_t>(records.size()), records, true));
    try {
      Pager::open(path);
    } catch (const StoreError&) {
      // A header that fails its trailer is the read's to report; the length
      // is what this case is about.
    }
    EXPECT_FALSE(exists(path + ".journal")) << c.name;
    const Bytes after = read_file(path);
    EXPECT_EQ(after.size(), c.want_pages * kPageSize) << c.name;
    // Just pages 4 and 5 are compared, since page 1 differs from the committed one when its image
    // was damaged.
    EXPECT_TRUE(std::equal(committed.begin() + 3 * kPageSize, committed.end(), after.begin() + 3 * kPageSize))
        << c.name;
  }
}

TEST(JournalRecovery, UntrustedJournalsRefuseToOpenAndStay) {
  TempDir dir;
  const std::string path = dir.file("db");
  const Bytes committed = make_db(path);
  const Record r4{4, page_of(committed, 4)}, r5{5, page_of(committed, 5)};
  Bytes flipped = build_journal("VESKA-JRN2", 2, {r4, r5}, true);
  // Skips the header and the first page number to reach byte 100 of the first image. The trailer
  // was computed before the flip and no longer matches.
  flipped[16 + 4 + 100] ^= 1;
  // The lengths in the texts follow from the layout: two records with a trailer make 16 + 2 * 8196
  // + 8 = 16416 bytes, and three need 24612. The older form is counted without a trailer, so two
  // records need 16408. The out-of-bounds journals carry matching trailers, leaving the page
  // number as their sole defect; page_past_end puts a valid record first, so applying records
  // before checking them all would change the file.
  struct Case {
    const char* name;
    Bytes journal;
    std::string text;
  } cases[] = {
      {"truncated", build_journal("VESKA-JRN2", 3, {r4, r5}, true),
       "integrity violation: journal truncated: have 16416 bytes, need 24612 for 3 pages"},
      {"legacy_truncated", build_journal("VESKA-JRNL", 2, {r4}, false),
       "integrity violation: journal truncated: have 8212 bytes, need 16408 for 2 pages"},
      {"page_zero", build_journal("VESKA-JRN2", 1, {{0, r4.image}}, true),
       "integrity violation: journal page 0 out of bounds (db_pages=5)"},
      {"page_past_end", build_journal("VESKA-JRN2", 2, {r4, {6, r5.image}}, true),
       "integrity violation: journal page 6 out of bounds (db_pages=5)"},
      {"trailer_mismatch", flipped, "integrity violation: journal integrity trailer mismatch"},
  };
  for (const Case& c : cases) {
    write_file(path, committed);
    write_file(path + ".journal", c.journal);
    // This placeholder is of kind Integrity too, so it is the text that tells a real refusal from
    // none.
    StoreError e = StoreError::integrity("<none>");
    try {
      Pager::open(path);
      ADD_FAILURE() << c.name << " opened";
    } catch (const StoreError& err) {
      e = err;
    }
    EXPECT_EQ(e.kind(), Kind::Integrity) << c.name;
    EXPECT_EQ(e.text(), c.text) << c.name;
    EXPECT_EQ(read_file(path + ".journal"), c.journal) << c.name << ": the journal stays";
    EXPECT_EQ(read_file(path), committed) << c.name << ": nothing written before every check passed";
  }
}

TEST(JournalRecovery, JournalsWithoutCommitPointAreRemoved) {
  TempDir dir;
  const std::string path = dir.file("db");
  const Bytes committed = make_db(path);
  // The record holds a different image for page 4, so applying it despite the zero count would
  // show in the file.
  Bytes uncommitted = build_journal("VESKA-JRN2", 0, {{4, pattern_page(9)}}, false);
  struct Case {
    const char* name;
    Bytes journal;
  } cases[] = {
      {"empty", {}},
      {"short", Bytes{'V', 'E', 'S', 'K', 'A'}},
      {"garbage", Bytes(100, 0x33)},
      {"bad_padding", [] { Bytes j = build_journal("VESKA-JRN2", 0, {}, false); j[11] = 1; return j; }()},
      {"count_zero_header", build_journal("VESKA-JRN2", 0, {}, false)},
      {"count_zero_with_records", uncommitted},
  };
  for (const Case& c : cases) {
    write_file(path + ".journal", c.journal);
    auto p = Pager::open(path);
    EXPECT_FALSE(exists(path + ".journal")) << c.name;
    EXPECT_EQ(read_file(path), committed) << c.name;
  }
}

TEST(JournalFile, NeverFollowsALinkInItsPlace) {
  TempDir dir;
  const std::string path = dir.file("db"), target = dir.file("victim");
  make_db(path);
  write_file(target, Bytes{1, 2, 3});
  // Opened before the link exists, so that begin_write is the call that meets it.
  auto p = Pager::open(path);
  ASSERT_EQ(::symlink(target.c_str(), (path + ".journal").c_str()), 0);
  EXPECT_THROW(p->begin_write(), StoreError);
  EXPECT_FALSE(p->in_transaction());
  // Without this the next open would throw because of the lock, and prove nothing about the link.
  p.reset();
  EXPECT_THROW(Pager::open(path), StoreError);
  EXPECT_EQ(read_file(target), (Bytes{1, 2, 3}));
}
