/*
 * Checks the saved form of the exact index: what is written loads back with the same ids, flags,
 * vectors and search results, and damaged data is refused with an exact message. Bytes are
 * tampered with both in memory and on disk, so deserialize and load are held to the same wording.
 * The path, quoting and capacity messages are pinned as well.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "index_file.hpp"
#include "model.hpp"
#include "oxa/base/memory.hpp"
#include "oxa/base/os.hpp"
#include "oxa/vec/exact_index.hpp"

using namespace oxa::vec;
using oxa::vec::model::expect_same;

namespace {

// The process id keeps concurrent test processes apart. Tests within one process share the
// directory and remove it whole at their end, so each must call this again before writing.
std::filesystem::path temp_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("vec_core_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

TEST(ExactIndexFile, RoundTripAndRefusals) {
  ExactIndex idx(5, 0);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int i = 0; i < 70; ++i) {
    std::vector<float> v(5);
    for (auto& x : v) x = u(rng);
    idx.add_one(v, i * 3 - 50);
  }
  // Labels run from -50 to 69 * 3 - 50 = 157, so these two deletions hit the first and last slots.
  idx.mark_deleted(-50);
  idx.mark_deleted(157);
  const auto bytes = idx.serialize();
  const std::vector<unsigned char> file(bytes.begin(), bytes.end());
  // A 12-byte prefix, 16 bytes of header, then 9 bytes per slot for label and flag and 4 per
  // float: 28 + 630 + 1400 = 2058.
  ASSERT_EQ(file.size(), 12 + 16 + 9 * 70 + 4 * 70 * 5u);
  // A requested capacity below the stored count is raised to the count, so 3 becomes 70.
  const ExactIndex back = ExactIndex::deserialize(file, 3);
  EXPECT_EQ(back.max_elements(), 70u);
  EXPECT_EQ(back.ids(), idx.ids());
  EXPECT_EQ(back.serialize(), bytes);
  for (std::size_t s = 0; s < 70; ++s) EXPECT_EQ(back.is_deleted(s), idx.is_deleted(s));
  const std::vector<float> q = {0.1f, -0.4f, 0.3f, 0.0f, 2.0f};
  expect_same(back.top_k(q, 9), idx.top_k(q, 9));

  auto message_of = [](const auto& data) -> std::string {
    try {
      (void)ExactIndex::deserialize(std::span<const unsigned char>(data.data(), data.size()), 0);
    } catch (const VecError& e) {
      return e.what();
    }
    return "loaded";
  };
  auto flipped = file;
  flipped[40] ^= 1;
  EXPECT_EQ(message_of(flipped), "exact-vec index CRC mismatch");
  EXPECT_EQ(message_of(std::vector<unsigned char>(file.begin(), file.begin() + 11)), "not an exact-vec index file");
  // An enormous count with a matching CRC is a length mismatch, not a wrap.
  auto huge = ExactIndex(7, 0).serialize();
  const std::uint64_t big = std::uint64_t(1) << 62;
  std::memcpy(huge.data() + 20, &big, 8);
  // The CRC covers everything from offset 12 and has to be recomputed here, or the CRC refusal
  // would hide the length check.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, huge.data() + 12, static_cast<unsigned>(huge.size() - 12)));
  std::memcpy(huge.data() + 8, &crc, 4);
  // At dimension 7 each slot needs 9 + 28 = 37 bytes, and 37 * 2^62 does not fit in 64 bits, so
  // the expected length is reported as the largest 64-bit value.
  EXPECT_EQ(message_of(huge), "exact-vec index length 16 != expected 18446744073709551615");
}

TEST(ExactIndexFile, SaveLeavesNoTemporaryAndOwnerOnlyFile) {
  const auto dir = temp_dir();
  const std::string path = (dir / "x.idx").string();
  ExactIndex idx(3, 4);
  idx.add_one(std::vector<float>{1, 2, 3}, 9);
  idx.save(path);
  EXPECT_FALSE(std::filesystem::exists(dir / "x.tmp-vecidx"));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const ExactIndex back = ExactIndex::load(path, 0);
  EXPECT_EQ(back.serialize(), idx.serialize());
  std::filesystem::remove_all(dir);
}

// A file of several MB loads piece by piece, over the pool: the index equals
// the one saved, whatever the slot count's remainder, and a changed byte
// anywhere (the last piece, a piece in the middle, the labels, the flags) or
// a byte added or dropped is refused in the same words as a whole-file read.
TEST(ExactIndexFile, LargeFileLoadsInPiecesAndEveryChangeIsCaught) {
  const auto dir = temp_dir();
  const std::string path = (dir / "big.idx").string();
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  // The first count is odd and so leaves a partly filled block, while 6400 is a multiple of 32.
  // The files come to about 19 MB and 10 MB.
  for (const std::size_t n : {std::size_t(12345), std::size_t(6400)}) {
    const std::size_t dim = 384;
    ExactIndex idx(dim, 0);
    std::vector<float> rows(n * dim);
    for (auto& x : rows) x = normal(rng);
    for (std::size_t i = 0; i < n; ++i) {
      idx.add_one(std::span<const float>(rows.data() + i * dim, dim), static_cast<std::int64_t>(i) * 7 - 3);
    }
    // Label 4 is 1 * 7 - 3, slot 1; the next line deletes the last slot.
    idx.mark_deleted(4);
    idx.mark_deleted(7 * static_cast<std::int64_t>(n - 1) - 3);
    idx.save(path);
    const ExactIndex back = ExactIndex::load(path, 2 * n);
    EXPECT_EQ(back.max_elements(), 2 * n);
    EXPECT_EQ(back.ids(), idx.ids());
    EXPECT_EQ(back.serialize(), idx.serialize());
    for (std::size_t s = 0; s < n; ++s) ASSERT_EQ(back.is_deleted(s), idx.is_deleted(s)) << s;
    const std::vector<float> q(rows.begin(), rows.begin() + dim);
    expect_same(back.top_k(q, 20), idx.top_k(q, 20));

    const auto bytes = idx.serialize();
    const std::vector<unsigned char> good(bytes.begin(), bytes.end());
    auto load_message = [&](const std::vector<unsigned char>& data) -> std::string {
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before load opens the path.
      std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data.data()),
                                                                     static_cast<std::streamsize>(data.size()));
      try {
        (void)ExactIndex::load(path, 0);
      } catch (const VecError& e) {
        return e.what();
      }
      return "loaded";
    };
    EXPECT_EQ(load_message(good), "loaded");
    const std::size_t vecs = 12 + 16 + 9 * n;
    // In order: the stored CRC, the first body byte, the count, a label, the last label byte, the
    // flag of slot 4, then five places from the start of the vectors to the final byte. A changed
    // count must also be reported as a CRC mismatch, not as a wrong length.
    for (const std::size_t at : {std::size_t(8), std::size_t(12), std::size_t(20), std::size_t(40), 28 + 8 * n - 1,
                                 28 + 8 * n + 4, vecs, vecs + 4 * dim * 4000 + 3, good.size() / 2, good.size() - 1}) {
      auto bad = good;
      bad[at] ^= 0x10;
      EXPECT_EQ(load_message(bad), "exact-vec index CRC mismatch") << n << " " << at;
    }
    auto longer = good;
    longer.push_back(0);
    EXPECT_EQ(load_message(longer), "exact-vec index CRC mismatch");
    EXPECT_EQ(load_message(std::vector<unsigned char>(good.begin(), good.end() - 1)), "exact-vec index CRC mismatch");
  }
  std::filesystem::remove_all(dir);
}

TEST(ExactIndexFile, PathHelpers) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.idx", "a.tmp-vecidx"},         {"dir/a.b.idx", "dir/a.b.tmp-vecidx"}, {"dir/a", "dir/a.tmp-vecidx"},
      {"dir/.idx", "dir/.idx.tmp-vecidx"}, {"d.x/a", "d.x/a.tmp-vecidx"},       {"a.", "a.tmp-vecidx"},
      {"dir/a.idx/", "dir/a.tmp-vecidx"},
  };
  // Only an extension in the last component is replaced: a leading dot does not start one, a dot
  // in a directory name is ignored, and a trailing slash is dropped.
  for (const auto& [in, out] : cases) EXPECT_EQ(temp_path_for(in), out) << in;
  EXPECT_EQ(quote_path("a\"b\\c\nd\te\x01\x7f\xc3\xa9'"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\xc3\xa9'\"");
  EXPECT_EQ(oxa::base::os_error_text(2), "No such file or directory (os error 2)");
}

TEST(ExactIndexFile, EverySavedIndexLoadsBackWhateverItsCapacity) {
  // An index that never reserved anything streams its empty pieces from
  // null pointers; its CRC must still be the body's.
  const struct {
    std::uint64_t dim, max_elements;
    int count;
  } cases[] = {{7, 0, 0}, {0, 0, 0}, {std::uint64_t(1) << 62, 0, 0}, {3, 0, 1}, {0, 0, 3}, {5, 2, 40}, {384, 10, 0}};
  // The cases include dimension 2^62, whose row size in bytes would wrap to 0 but which holds no
  // rows, and dimension 0 with three slots, which stores just labels and flags.
  const auto dir = temp_dir();
  const std::string path = (dir / "e.idx").string();
  for (const auto& c : cases) {
    ExactIndex idx(c.dim, c.max_elements);
    for (int i = 0; i < c.count; ++i) idx.add_one(std::vector<float>(c.dim, float(i + 1)), i);
    idx.save(path);
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(file.size(), 12u) << c.dim;
    std::uint32_t stored;
    std::memcpy(&stored, file.data() + 8, 4);
    // zlib's crc32 returns its initial value when given a null buffer, so passing one on for an
    // empty piece would discard the CRC accumulated so far.
    EXPECT_EQ(stored, crc32(0L, file.data() + 12, static_cast<unsigned>(file.size() - 12))) << c.dim;
    const ExactIndex back = ExactIndex::load(path, c.max_elements);
    EXPECT_EQ(back.dim(), c.dim);
    EXPECT_EQ(back.max_elements(), std::max<std::uint64_t>(c.max_elements, std::uint64_t(c.count)));
    EXPECT_EQ(back.serialize(), idx.serialize()) << c.dim;
  }
  std::filesystem::remove_all(dir);
}

TEST(ExactIndexFile, AnImpossibleCapacitySaysWhatTheConstructorSays) {
  auto message_of = [](auto&& make) -> std::string {
    try {
      make();
    } catch (const oxa::base::OutOfMemory& e) {
      return e.what();
    }
    // Reached when nothing was thrown, so a capacity that is wrongly accepted shows up as a text
    // mismatch. Exceptions of other types escape and fail the test.
    return "made";
  };
  const auto dir = temp_dir();
  const std::string path = (dir / "c.idx").string();
  // The file holds no vectors, so the capacity passed to load is the sole cause of the failure.
  ExactIndex(5, 0).save(path);
  for (const std::uint64_t capacity : {std::uint64_t(1) << 62, ~std::uint64_t(0)}) {
    const std::string want = message_of([&] { ExactIndex(5, capacity); });
    EXPECT_EQ(want, "cannot reserve room for " + std::to_string(capacity) + " vectors of dimension 5");
    EXPECT_EQ(message_of([&] { (void)ExactIndex::load(path, capacity); }), want);
  }
  std::filesystem::remove_all(dir);
}
