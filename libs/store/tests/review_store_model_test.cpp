// Reviewer's randomized model test of the store over a real file: one tree,
// values from a few bytes to several overflow pages, explicit transactions
// that commit or roll back, a page cache squeezed to a few pages, both
// journal and write-ahead modes with checkpoints, and a reopen and a
// read-only open at the end. The model is std::map; the tree's structure and
// the file's page accounting are checked after every transaction.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "oxa/store/check.hpp"
#include "oxa/store/store.hpp"
#include "store_test_util.hpp"

namespace {

using oxa::store::Store;
using Model = std::map<std::int64_t, store_test::Bytes>;

store_test::Bytes value(std::mt19937_64& rng) {
  static const std::size_t sizes[] = {0, 1, 17, 300, 2000, 4000, 8157, 8158, 8185, 16369, 30000};
  std::size_t len = rng() % 3 ? rng() % 600 : sizes[rng() % std::size(sizes)];
  store_test::Bytes v(len);
  const std::uint8_t seed = std::uint8_t(rng());
  for (std::size_t i = 0; i < len; ++i) v[i] = std::uint8_t(seed + i * 7);
  return v;
}

void expect_same(Store& s, std::uint32_t root, const Model& m, const char* when) {
  const auto got = s.tree(root).full_scan();
  ASSERT_EQ(got.size(), m.size()) << when;
  auto it = m.begin();
  for (const auto& [k, v] : got) {
    ASSERT_EQ(k, it->first) << when;
    ASSERT_TRUE(v == it->second) << when << ": value of key " << k;
    ++it;
  }
  EXPECT_EQ(s.tree(root).count_cells(), m.size()) << when;
}

struct Mode {
  bool wal;
  std::size_t cache_pages;
};

class ReviewStoreModel : public ::testing::TestWithParam<Mode> {};

TEST_P(ReviewStoreModel, MatchesStdMapThroughTransactionsRollbacksAndReopen) {
  store_test::TempDir dir;
  const std::string path = dir.file("db");
  std::mt19937_64 rng(GetParam().wal ? 7 : 11);
  Model model;
  std::uint32_t root;
  {
    auto s = Store::open(path);
    if (GetParam().wal) s->enable_wal_mode();
    s->set_cache_pages(GetParam().cache_pages);
    root = s->create_tree();
    for (int tx = 0; tx < 120; ++tx) {
      Model next = model;
      s->begin_write();
      const int ops = 1 + int(rng() % 25);
      for (int i = 0; i < ops; ++i) {
        const std::int64_t key = std::int64_t(rng() % 200) - 100;
        if (rng() % 3 == 0) {
          s->tree(root).erase(key);
          next.erase(key);
        } else {
          auto v = value(rng);
          s->tree(root).insert(key, oxa::store::ByteView(v.data(), v.size()));
          next[key] = v;
        }
      }
      if (rng() % 4 == 0) {
        s->rollback();
      } else {
        s->commit();
        model = std::move(next);
      }
      if (GetParam().wal && rng() % 10 == 0) s->checkpoint();
      expect_same(*s, root, model, "after a transaction");
      const auto problems = s->check_integrity(root);
      ASSERT_TRUE(problems.empty()) << "tx " << tx << ": " << problems.front();
      if (HasFatalFailure()) return;
    }
  }
  auto ro = Store::from_pager(oxa::store::pager::Pager::open_read_only(path));
  expect_same(*ro, root, model, "read-only open");
  ro.reset();
  auto s = Store::open(path);
  expect_same(*s, root, model, "reopen");
  EXPECT_TRUE(s->check_integrity(root).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, ReviewStoreModel,
                         ::testing::Values(Mode{false, 3}, Mode{true, 3}, Mode{true, 64}, Mode{false, 64}));

}  // namespace
