#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <zlib.h>

#include "oxa/vec/exact_index.hpp"

using namespace oxa::vec;

namespace {

// A straightforward model of the search: every live slot's distance by one
// scalar running sum, then a stable sort on distance (NaN last) and the
// first k.
struct Model {
  std::size_t dim;
  std::vector<std::vector<float>> vecs;
  std::vector<std::int64_t> labels;
  std::vector<bool> deleted;
  std::map<std::int64_t, std::size_t> slot;

  void add(std::vector<float> v, std::int64_t label) {
    normalize(v.data(), dim);
    if (auto it = slot.find(label); it != slot.end()) {
      vecs[it->second] = v;
      deleted[it->second] = false;
      return;
    }
    slot[label] = labels.size();
    vecs.push_back(v);
    labels.push_back(label);
    deleted.push_back(false);
  }

  Neighbours top_k(std::vector<float> q, std::size_t k) const {
    normalize(q.data(), dim);
    std::vector<std::pair<float, std::int64_t>> all;
    for (std::size_t s = 0; s < vecs.size(); ++s) {
      if (deleted[s]) continue;
      float acc = 0.0f;
      for (std::size_t d = 0; d < dim; ++d) {
        const float p = vecs[s][d] * q[d];
        acc = acc + p;
      }
      all.push_back({1.0f - acc, labels[s]});
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      if (std::isnan(a.first)) return false;
      return std::isnan(b.first) || a.first < b.first;
    });
    Neighbours out;
    for (std::size_t i = 0; i < std::min(k, all.size()); ++i) {
      out.labels.push_back(all[i].second);
      out.distances.push_back(all[i].first);
    }
    return out;
  }
};

void expect_same(const Neighbours& got, const Neighbours& want) {
  ASSERT_EQ(got.labels, want.labels);
  ASSERT_EQ(got.distances.size(), want.distances.size());
  for (std::size_t i = 0; i < got.distances.size(); ++i) {
    ASSERT_EQ(std::memcmp(&got.distances[i], &want.distances[i], 4), 0) << i;
  }
}

std::filesystem::path temp_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("vec_core_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

TEST(ExactIndexKernel, SearchMatchesSequentialModelBelowAndAboveTheParallelThreshold) {
  std::mt19937_64 rng(7);
  std::normal_distribution<float> normal;
  for (const std::size_t n : {std::size_t(1000), PARALLEL_SCAN_MIN + 6000}) {
    const std::size_t dim = 13;
    ExactIndex idx(dim, 16);
    Model model{dim, {}, {}, {}, {}};
    std::vector<float> v(dim);
    for (std::size_t i = 0; i < n; ++i) {
      // Every fifth vector repeats an earlier one: distance ties.
      if (i % 5 != 4) {
        for (auto& x : v) x = normal(rng);
      }
      const auto label = static_cast<std::int64_t>(i % 7 == 3 ? i / 2 : i) - 100;  // some overwrites
      idx.add_one(v, label);
      model.add(v, label);
    }
    // Deleted slots count towards the threshold.
    ASSERT_EQ(idx.count(), model.labels.size());
    if (n > PARALLEL_SCAN_MIN) {
      ASSERT_GE(idx.count(), PARALLEL_SCAN_MIN);
    }
    for (std::size_t s = 0; s < model.labels.size(); s += 3) {
      if (model.deleted[s]) continue;
      idx.mark_deleted(model.labels[s]);
      model.deleted[s] = true;
    }
    for (const std::size_t k : {std::size_t(1), std::size_t(10), std::size_t(300), n + 5}) {
      for (int t = 0; t < 3; ++t) {
        for (auto& x : v) x = normal(rng);
        expect_same(idx.top_k(v, k), model.top_k(v, k));
      }
    }
    // A stored vector as the query ties with its duplicates.
    std::vector<float> q(dim);
    for (int t = 0; t < 4; ++t) expect_same(idx.top_k(model.vecs[4 + 5 * t], 7), model.top_k(model.vecs[4 + 5 * t], 7));
  }
}

TEST(ExactIndexKernel, NanDistancesComeLastInSlotOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  ExactIndex idx(3, 4);
  Model model{3, {}, {}, {}, {}};
  const std::vector<std::vector<float>> rows = {{1, 0, 0}, {inf, 1, 0}, {0, 1, 0}, {inf, 0, 0}, {1, 1, 0}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    idx.add_one(rows[i], static_cast<std::int64_t>(i));
    model.add(rows[i], static_cast<std::int64_t>(i));
  }
  const Neighbours got = idx.top_k(std::vector<float>{1, 0.5f, 0}, 10);
  expect_same(got, model.top_k({1, 0.5f, 0}, 10));
  EXPECT_EQ(got.labels, (std::vector<std::int64_t>{4, 0, 2, 1, 3}));
  EXPECT_EQ(idx.top_k(std::vector<float>{1, 0.5f, 0}, 4).labels, (std::vector<std::int64_t>{4, 0, 2, 1}));
}

TEST(ExactIndexKernel, GrowthAndCapacity) {
  ExactIndex idx(2, 10);
  for (int i = 0; i < 11; ++i) idx.add_one(std::vector<float>{1, 2}, i);
  EXPECT_EQ(idx.max_elements(), 16u);
  idx.add_one(std::vector<float>{3, 4}, 5);  // overwrite: nothing grows
  EXPECT_EQ(idx.count(), 11u);
  EXPECT_EQ(idx.max_elements(), 16u);
  ExactIndex zero(2, 0);
  zero.add_one(std::vector<float>{1, 2}, 1);
  EXPECT_EQ(zero.max_elements(), 1u);
  EXPECT_THROW(idx.resize(10), VecError);
  idx.resize(11);
  EXPECT_EQ(idx.max_elements(), 11u);
  EXPECT_THROW(ExactIndex(std::uint64_t(1) << 62, 1 << 20), std::bad_alloc);
}

TEST(ExactIndexFile, RoundTripAndRefusals) {
  ExactIndex idx(5, 0);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int i = 0; i < 70; ++i) {
    std::vector<float> v(5);
    for (auto& x : v) x = u(rng);
    idx.add_one(v, i * 3 - 50);
  }
  idx.mark_deleted(-50);
  idx.mark_deleted(157);
  const auto bytes = idx.serialize();
  const std::vector<unsigned char> file(bytes.begin(), bytes.end());
  ASSERT_EQ(file.size(), 12 + 16 + 9 * 70 + 4 * 70 * 5u);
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
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, huge.data() + 12, static_cast<unsigned>(huge.size() - 12)));
  std::memcpy(huge.data() + 8, &crc, 4);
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

TEST(ExactIndexFile, PathHelpers) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.idx", "a.tmp-vecidx"},         {"dir/a.b.idx", "dir/a.b.tmp-vecidx"}, {"dir/a", "dir/a.tmp-vecidx"},
      {"dir/.idx", "dir/.idx.tmp-vecidx"}, {"d.x/a", "d.x/a.tmp-vecidx"},       {"a.", "a.tmp-vecidx"},
      {"dir/a.idx/", "dir/a.tmp-vecidx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(temp_path_for(in), out) << in;
  EXPECT_EQ(quote_path("a\"b\\c\nd\te\x01\x7f\xc3\xa9'"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}\xc3\xa9'\"");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(ExactIndexLock, AnUnexpectedFailureUnderTheLockPoisonsItForGood) {
  Index index(2, 4);
  index.with([](ExactIndex& in) { in.add_one(std::vector<float>{1, 0}, 1); });
  // The index's own errors leave it usable.
  EXPECT_THROW(index.with([](ExactIndex& in) { in.mark_deleted(7); }), VecError);
  EXPECT_EQ(index.with([](ExactIndex& in) { return in.count(); }), 1u);
  EXPECT_THROW(index.with([](ExactIndex&) -> int { throw std::logic_error("broken invariant"); }), std::logic_error);
  EXPECT_THROW(index.with([](ExactIndex& in) { return in.count(); }), Poisoned);
  EXPECT_THROW(index.with([](ExactIndex& in) { return in.count(); }), Poisoned);
}

TEST(ExactIndexKernel, BatchesLandInTheirSlotsWhateverTheAlignment) {
  for (const std::size_t dim : {std::size_t(3), std::size_t(8), std::size_t(19)}) {
    ExactIndex idx(dim, 0);
    std::vector<std::vector<float>> want;
    std::mt19937 rng(static_cast<unsigned>(dim));
    std::uniform_real_distribution<float> u(-1, 1);
    std::int64_t next = 0;
    for (const std::size_t batch : {std::size_t(5), std::size_t(37), std::size_t(1), std::size_t(64)}) {
      std::vector<float> rows(batch * dim);
      for (auto& x : rows) x = u(rng);
      normalize_rows(rows.data(), batch, dim);
      std::vector<std::int64_t> labels;
      for (std::size_t i = 0; i < batch; ++i) {
        // Every ninth row overwrites label 2, so runs of new slots break.
        labels.push_back(i % 9 == 8 ? 2 : next++);
      }
      idx.add_normalized(rows.data(), labels);
      for (std::size_t i = 0; i < batch; ++i) {
        std::vector<float> row(rows.begin() + static_cast<std::ptrdiff_t>(i * dim),
                               rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
        if (static_cast<std::size_t>(labels[i]) == want.size()) {
          want.push_back(row);
        } else {
          want[static_cast<std::size_t>(labels[i])] = row;
        }
      }
    }
    ASSERT_EQ(idx.count(), want.size());
    std::vector<float> got(dim);
    for (std::size_t s = 0; s < want.size(); ++s) {
      idx.copy_vector(s, got.data());
      ASSERT_EQ(got, want[s]) << dim << " " << s;
    }
    const auto file = idx.serialize();
    EXPECT_EQ(ExactIndex::deserialize(std::span<const unsigned char>(file.data(), file.size()), 0).serialize(), file);
  }
}
