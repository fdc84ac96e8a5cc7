// The statement savepoint: inside an open write transaction a group of tree
// changes can be put back exactly (pages, file length, cached cell counts),
// also when a page write fails partway, and savepoints nest.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "btree_mem_pager.hpp"
#include "oxa/store/store.hpp"

namespace oxa::store::testing {
namespace {

struct Mem {
  MemPager* io;
  std::unique_ptr<Store> st;
  std::uint32_t root;
  Mem() {
    auto m = std::make_unique<MemPager>();
    io = m.get();
    st = std::make_unique<Store>(std::move(m));
    root = st->create_tree();
  }
  Tree tree() { return st->tree(root); }
  // The pages that count: 1 to the file length in the header.
  std::map<std::uint32_t, Bytes> image() const {
    std::map<std::uint32_t, Bytes> out;
    for (std::uint32_t p = 1; p <= io->db_size(); ++p) out[p] = io->raw(p);
    return out;
  }
  std::map<std::int64_t, Bytes> contents() {
    std::map<std::int64_t, Bytes> out;
    for (auto& [k, v] : tree().full_scan()) out[k] = v;
    return out;
  }
};

// Random inserts (small, large enough to split, large enough to spill) and
// deletes: enough churn to split, merge and free pages.
void churn(Tree t, std::mt19937_64& rng, int steps) {
  for (int i = 0; i < steps; ++i) {
    const std::int64_t k = std::int64_t(rng() % 400);
    if (rng() % 3 == 0) {
      t.delete_(k);
    } else {
      const std::size_t n = rng() % 10 == 0 ? 9000 + rng() % 20000 : 10 + rng() % 600;
      t.insert(k, Bytes(n, std::uint8_t(rng())));
    }
  }
}

TEST(StatementSavepoint, RollbackPutsBackPagesAndCountsReleaseKeeps) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::printf("statement savepoint seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    Mem m;
    m.st->begin_write();
    churn(m.tree(), rng, 300);
    (void)m.tree().count_cells();  // cached from here on
    for (int round = 0; round < 6; ++round) {
      const auto image = m.image();
      const auto contents = m.contents();
      const auto count = m.tree().count_cells();
      const bool keep = rng() % 2 == 0;
      {
        Store::StatementSavepoint sp(*m.st);
        churn(m.tree(), rng, 1 + int(rng() % 200));
        if (keep) sp.release();
      }  // dropped unreleased: rolled back
      if (!keep) {
        EXPECT_EQ(m.image(), image);
        EXPECT_EQ(m.contents(), contents);
        EXPECT_EQ(m.tree().count_cells(), count);
      } else {
        EXPECT_EQ(m.tree().count_cells(), m.contents().size());
      }
      EXPECT_TRUE(m.io->in_transaction());
    }
    m.st->commit();
  }
}

TEST(StatementSavepoint, FailedWriteInsideIsUndoneByRollback) {
  for (std::uint64_t n = 0; n < 60; n += 3) {
    SCOPED_TRACE("failing write " + std::to_string(n));
    std::mt19937_64 rng(n + 100);
    Mem m;
    m.st->begin_write();
    churn(m.tree(), rng, 200);
    const auto image = m.image();
    const auto count = m.tree().count_cells();
    Store::StatementSavepoint sp(*m.st);
    m.io->fail_at_write = m.io->writes + n;
    bool failed = false;
    try {
      churn(m.tree(), rng, 100);
    } catch (const error::StoreError&) {
      failed = true;
    }
    m.io->fail_at_write.reset();
    if (!failed) continue;
    sp.rollback();
    EXPECT_EQ(m.image(), image);
    EXPECT_EQ(m.tree().count_cells(), count);
    // The transaction goes on and commits normally.
    m.tree().insert(1000, Bytes(5, 7));
    m.st->commit();
    EXPECT_EQ(m.tree().get(1000), Bytes(5, 7));
  }
}

TEST(StatementSavepoint, NestsAndNeedsATransaction) {
  Mem m;
  EXPECT_THROW(Store::StatementSavepoint sp(*m.st), error::StoreError);
  m.st->begin_write();
  m.tree().insert(1, Bytes(4, 1));
  const auto before_outer = m.image();
  Store::StatementSavepoint outer(*m.st);
  m.tree().insert(2, Bytes(4, 2));
  const auto before_inner = m.image();
  {
    Store::StatementSavepoint inner(*m.st);
    m.tree().insert(3, Bytes(9000, 3));
    m.tree().delete_(1);
    inner.rollback();
    EXPECT_FALSE(inner.active());
  }
  EXPECT_EQ(m.image(), before_inner);
  outer.rollback();
  EXPECT_EQ(m.image(), before_outer);
  EXPECT_EQ(m.contents().size(), 1u);
  // Changes after the savepoint ended are no longer recorded by it.
  m.tree().insert(4, Bytes(4, 4));
  outer.rollback();
  EXPECT_EQ(m.contents().size(), 2u);
  m.st->commit();
}

}  // namespace
}  // namespace oxa::store::testing
