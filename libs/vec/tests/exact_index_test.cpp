/*
 * Checks the exact index against fixed answers and against Model, a plain reference given the same
 * vectors, labels and deletions in the same order. Searches must agree in labels, tie order and
 * the bits of each distance. Other tests pin down capacity growth, batches read back slot by slot,
 * and how the locked wrapper behaves after an exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "model.hpp"
#include "oxa/vec/exact_index.hpp"
#include "oxa/vec/normalize.hpp"

using namespace oxa::vec;
using oxa::vec::model::expect_same;
using oxa::vec::model::Model;

TEST(ExactIndexKernel, SearchMatchesSequentialModelBelowAndAboveTheParallelThreshold) {
  std::mt19937_64 rng(7);
  std::normal_distribution<float> normal;
  // One insertion in seven is an overwrite, so the larger run ends with fewer slots than n; the
  // extra 6000 leave room for that.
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
      // For i = 10 the label is 10 / 2 - 100 = -95, already given at i = 5, so the count stays
      // put.
      const auto label = static_cast<std::int64_t>(i % 7 == 3 ? i / 2 : i) - 100;  // some overwrites
      idx.add_one(v, label);
      model.add(v, label);
    }
    // Deleted slots count towards the threshold.
    ASSERT_EQ(idx.count(), model.labels.size());
    if (n > PARALLEL_SCAN_MIN) {
      ASSERT_GE(idx.count(), PARALLEL_SCAN_MIN);
    }
    // Model has no deletion call, so its flag is set by hand. Its slot stays in place, which keeps
    // the order of ties comparable.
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
  // The normalised query is about (0.894, 0.447, 0): label 4 lies at 0.051, label 0 at 0.106 and
  // label 2 at 0.553.
  const Neighbours got = idx.top_k(std::vector<float>{1, 0.5f, 0}, 10);
  expect_same(got, model.top_k({1, 0.5f, 0}, 10));
  EXPECT_EQ(got.labels, (std::vector<std::int64_t>{4, 0, 2, 1, 3}));
  // The cut falls between two NaN distances, so the lower slot must win. In Selection, slots 0 to
  // 3 fill the heap, then slot 4 evicts slot 3.
  EXPECT_EQ(idx.top_k(std::vector<float>{1, 0.5f, 0}, 4).labels, (std::vector<std::int64_t>{4, 0, 2, 1}));
}

TEST(ExactIndexKernel, GrowthAndCapacity) {
  ExactIndex idx(2, 10);
  for (int i = 0; i < 11; ++i) idx.add_one(std::vector<float>{1, 2}, i);
  // Both capacities reached by growth fit the needed count rounded up to a power of two: 11 gives
  // 16, and 1 gives 1.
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
  // The product is 2^82 elements, which would wrap to 0 in 64 bits, so the size has to be refused
  // before it is used.
  EXPECT_THROW(ExactIndex(std::uint64_t(1) << 62, 1 << 20), std::bad_alloc);
}

TEST(ExactIndexKernel, BatchesLandInTheirSlotsWhateverTheAlignment) {
  for (const std::size_t dim : {std::size_t(3), std::size_t(8), std::size_t(19)}) {
    ExactIndex idx(dim, 0);
    std::vector<std::vector<float>> want;
    std::mt19937 rng(static_cast<unsigned>(dim));
    std::uniform_real_distribution<float> u(-1, 1);
    std::int64_t next = 0;
    // With the overwrites taken out, the batches start at slots 0, 5, 38 and 39, so all but the
    // first begin off a multiple of eight.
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
        // New labels count up from 0, so a label equals its slot, and one equal to the current
        // size is a new slot.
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

TEST(ExactIndexLock, AnUnexpectedFailureUnderTheLockPoisonsItForGood) {
  Index index(2, 4);
  index.with([](ExactIndex& in) { in.add_one(std::vector<float>{1, 0}, 1); });
  // The index's own errors leave it usable.
  EXPECT_THROW(index.with([](ExactIndex& in) { in.mark_deleted(7); }), VecError);
  EXPECT_EQ(index.with([](ExactIndex& in) { return in.count(); }), 1u);
  EXPECT_THROW(index.with([](ExactIndex&) -> int { throw std::logic_error("broken invariant"); }), std::logic_error);
  // Asking twice shows that reporting the poisoning does not clear it.
  for (int i = 0; i < 2; ++i) {
    try {
      index.with([](ExactIndex& in) { return in.count(); });
      ADD_FAILURE() << "a poisoned index answered";
    } catch (const oxa::base::Unusable& e) {
      EXPECT_EQ(e.reason(), oxa::base::Unusable::Reason::Poisoned);
      EXPECT_STREQ(e.what(), "exact-vec index lock poisoned: an earlier operation failed inside it; rebuild or "
                             "reload the index");
    }
  }
}
