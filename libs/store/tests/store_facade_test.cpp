// The store facade: cell-count cache and transactions, changes that commit
// on their own, the streaming scan, the statement savepoint that makes a
// failed operation inside a transaction leave no trace, and trees on a real
// file: reopening and a writer killed mid-stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "btree_check.hpp"
#include "btree_env.hpp"
#include "btree_mem_pager.hpp"
#include "oxa/store/btree/pager_io.hpp"
#include "oxa/store/store.hpp"
#include "oxa/store/testing.hpp"
#include "store_test_util.hpp"

namespace oxa::store::testing {
namespace {

struct Mem {
  MemPager* io;
  std::unique_ptr<store::Store> st;
  Mem() {
    auto m = std::make_unique<MemPager>();
    io = m.get();
    st = std::make_unique<store::Store>(std::move(m));
  }
};

Bytes val(std::size_t n, std::uint8_t b = 1) { return Bytes(n, b); }

// A callback error type with the conversion from the store's error.
struct Err {
  std::string text;
  explicit Err(const StoreError& e) : text(e.what()) {}
  explicit Err(std::string s) : text(std::move(s)) {}
};

TEST(StoreFacade, CellCountCacheFollowsChangesAndTransactions) {
  Mem m;
  auto t = m.st->tree(m.st->create_tree());
  EXPECT_EQ(t.count_cells(), 0u);
  t.insert(1, val(3));
  t.insert(1, val(4));  // replacement
  t.erase(99);        // absent
  EXPECT_EQ(t.count_cells(), 1u);
  m.st->begin_write();
  for (std::int64_t k = 2; k <= 4; ++k) t.insert(k, val(3));
  EXPECT_EQ(t.count_cells(), 4u);
  m.st->rollback();
  EXPECT_EQ(t.count_cells(), 1u);
  EXPECT_FALSE(t.get(2).has_value());
  m.st->begin_write();
  for (std::int64_t k = 2; k <= 4; ++k) t.insert(k, val(3));
  m.st->commit();
  EXPECT_EQ(t.count_cells(), 4u);
  // A tree never counted gets no entry from changes; its first count reads the leaves.
  auto u = m.st->tree(m.st->create_tree());
  m.st->adjust_cell_count(u.root(), 5);
  u.insert(1, val(1));
  EXPECT_EQ(u.count_cells(), 1u);
  m.st->adjust_cell_count(u.root(), -7);
  EXPECT_EQ(u.count_cells(), 0u);  // saturates at 0
}

TEST(StoreFacade, SingleChangesCommitOnTheirOwn) {
  Mem m;
  const std::uint32_t root = m.st->create_tree();
  EXPECT_EQ(root, 4u);
  auto t = m.st->tree(root);
  t.insert(5, val(3));
  EXPECT_FALSE(m.io->in_transaction());
  m.st->rollback();  // nothing open: nothing to undo
  EXPECT_TRUE(t.get(5).has_value());
  m.st->begin_write();
  t.insert(6, val(3));
  m.st->flush();  // inside a transaction: nothing happens
  EXPECT_TRUE(m.io->in_transaction());
  m.st->rollback();
  EXPECT_FALSE(t.get(6).has_value());
  // Roots never come from the freelist.
  t.insert(7, val(20000));
  t.erase(7);
  ASSERT_EQ(m.io->read_header_u32(format::kHeaderFreeCountOffset), 3u);
  const std::uint32_t size = m.st->db_size();
  EXPECT_EQ(m.st->create_tree(), size + 1);
}

TEST(StoreFacade, StreamingScanStopsOnTheCallbacksError) {
  Mem m;
  auto t = m.st->tree(m.st->create_tree());
  int calls = 0;
  auto none = t.scan_cells_with<Err>([&](std::int64_t, ByteView) -> std::optional<Err> {
    ++calls;
    return std::nullopt;
  });
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(calls, 0);
  LeafCap cap("2");
  for (std::int64_t k = 1; k <= 7; ++k) t.insert(k, val(k == 2 ? 9000 : 5, std::uint8_t(k)));
  std::vector<std::int64_t> seen;
  auto stop = t.scan_cells_with<Err>([&](std::int64_t k, ByteView v) -> std::optional<Err> {
    seen.push_back(k);
    EXPECT_EQ(v.size(), k == 2 ? 9000u : 5u);
    EXPECT_EQ(v[v.size() - 1], std::uint8_t(k));
    if (seen.size() == 3) return Err(std::string("__stop__"));
    return std::nullopt;
  });
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->text, "__stop__");
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(m.io->cells_visited, 3u);
  // A store failure becomes the callback's error type.
  Bytes root = m.io->read_page_scan(t.root());
  root[0] = 0x42;
  m.io->write_page(t.root(), root);
  auto bad = t.scan_cells_with<Err>([](std::int64_t, ByteView) -> std::optional<Err> { return std::nullopt; });
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->text, "integrity violation: unknown page-type byte 0x42");
}

// Every write of an operation is made to fail in turn; the operation must
// leave the file exactly as before, inside a transaction as well as alone.
TEST(StoreFacade, FailedOperationLeavesNoTrace) {
  LeafCap cap("3");
  struct Op {
    const char* name;
    std::function<void(store::Store&, std::uint32_t)> run;
    std::function<void(store::Store&, std::uint32_t)> prepare = nullptr;
  };
  const Op ops[] = {
      {"insert with split and overflow", [](store::Store& s, std::uint32_t r) { s.tree(r).insert(14, val(17000, 7)); }},
      {"replace overflow value", [](store::Store& s, std::uint32_t r) { s.tree(r).insert(5, val(3, 1)); }},
      {"delete with merges", [](store::Store& s, std::uint32_t r) { s.tree(r).erase(4); }},
      {"create_tree", [](store::Store& s, std::uint32_t) { s.create_tree(); }},
      // A long value laid over some thirty freed pages: one operation that
      // changes many pages the file already had.
      {"insert over many freed pages", [](store::Store& s, std::uint32_t r) { s.tree(r).insert(15, val(240000, 3)); },
       [](store::Store& s, std::uint32_t r) {
         s.tree(r).insert(50, val(250000, 9));
         s.tree(r).erase(50);
       }},
  };
  for (const Op& op : ops) {
    for (bool in_txn : {true, false}) {
      for (std::uint64_t k = 0;; ++k) {
        SCOPED_TRACE(std::string(op.name) + (in_txn ? " in a transaction" : " alone") + ", failing write " +
                     std::to_string(k));
        Mem m;
        const std::uint32_t root = m.st->create_tree();
        auto t = m.st->tree(root);
        for (std::int64_t key = 1; key <= 13; ++key) t.insert(key * 2 % 27, val(key % 4 == 1 ? 9000 : 30, std::uint8_t(key)));
        if (op.prepare) op.prepare(*m.st, root);
        if (in_txn) {
          m.st->begin_write();
          t.insert(100, val(20));  // an earlier change of the transaction
        }
        const std::uint32_t size = m.io->db_size();
        auto before = m.io->all_pages();
        const std::uint64_t counted = t.count_cells();
        m.io->fail_at_write = m.io->writes + k;
        bool failed = false;
        try {
          op.run(*m.st, root);
        } catch (const StoreError& e) {
          failed = true;
          EXPECT_STREQ(e.what(), "io error: injected write failure");
        }
        m.io->fail_at_write.reset();
        if (!failed) break;  // k passed the operation's last write
        ASSERT_EQ(m.io->db_size(), size);
        for (std::uint32_t p = 1; p <= size; ++p) ASSERT_TRUE(m.io->raw(p) == before.at(p)) << "page " << p;
        EXPECT_EQ(m.io->in_transaction(), in_txn);
        EXPECT_EQ(t.count_cells(), counted);
        // The transaction goes on and commits a sound tree.
        op.run(*m.st, root);
        if (in_txn) m.st->commit();
        TreeCheck chk{*m.io, {}, {}};
        std::map<std::int64_t, Bytes> seen;
        chk.tree(root, seen);
        if (std::string(op.name) == "create_tree") chk.claim(m.io->db_size(), "new root");
        chk.finish(3);
        ASSERT_EQ(chk.err, "");
      }
    }
  }
}

// The savepoint over the file pager: failed operations inside a transaction,
// then a commit; the reopened file holds exactly the successful changes.
TEST(StoreFile, FailedOperationsInATransactionCommitCleanly) {
  LeafCap cap("3");
  store_test::TempDir dir;
  const std::string path = dir.file("sp.db");
  std::map<std::int64_t, Bytes> model;
  {
    auto pager = pager::Pager::open(path);
    btree::PagerIo pio(*pager);
    auto fio = std::make_unique<FailingIo>(pio);
    FailingIo& f = *fio;
    store::Store st(std::move(fio));
    ASSERT_EQ(st.create_tree(), 4u);
    auto t = st.tree(4);
    st.begin_write();
    for (std::int64_t k = 1; k <= 13; ++k) {
      model[k] = val(k % 4 == 1 ? 9000 : 30, std::uint8_t(k));
      t.insert(k, model[k]);
    }
    st.commit();
    st.begin_write();
    // Each operation fails at its k-th page change, or succeeds when it
    // makes fewer; the model follows only the successes.
    int failures = 0;
    for (std::uint64_t k = 0; k < 40; k += 3) {
      const std::int64_t key = 100 + std::int64_t(k);
      f.fail_at = f.writes + k;
      try {
        t.insert(key, val(17000, 3));
        model[key] = val(17000, 3);
      } catch (const StoreError&) {
        ++failures;
      }
      f.fail_at = f.writes + k;
      try {
        t.erase(std::int64_t(k % 13) + 1);
        model.erase(std::int64_t(k % 13) + 1);
      } catch (const StoreError&) {
        ++failures;
      }
      f.fail_at.reset();
    }
    EXPECT_GT(failures, 10);
    t.insert(50, val(20000, 5));
    model[50] = val(20000, 5);
    st.commit();
  }
  auto st = store::Store::open(path);
  TreeCheck chk{st->pager(), {}, {}};
  std::map<std::int64_t, Bytes> seen;
  chk.tree(4, seen);
  chk.finish(3);
  EXPECT_EQ(chk.err, "");
  EXPECT_TRUE(seen == model);
}

TEST(StoreFile, TreesSurviveReopen) {
  store_test::TempDir dir;
  const std::string path = dir.file("t.db");
  std::map<std::int64_t, Bytes> model;
  std::uint32_t root;
  {
    LeafCap cap("3");
    auto st = store::Store::open(path);
    root = st->create_tree();
    auto t = st->tree(root);
    std::mt19937_64 rng(7);
    // Mostly in transactions of 50 changes (each commit syncs the disk),
    // the last few committing on their own.
    for (int i = 0; i < 420; ++i) {
      if (i % 50 == 0 && i < 400) {
        if (i) st->commit();
        st->begin_write();
      }
      if (i == 400) st->commit();
      const std::int64_t k = std::int64_t(rng() % 200) - 100;
      if (rng() % 3 == 0) {
        t.erase(k);
        model.erase(k);
      } else {
        Bytes v = val(rng() % 5 == 0 ? 8000 + rng() % 12000 : rng() % 50, std::uint8_t(i));
        t.insert(k, v);
        model[k] = v;
      }
    }
    st->begin_write();
    t.insert(1000, val(5));
    st->rollback();
  }
  auto st = store::Store::open(path);
  btree::PageIo& io = st->pager();
  TreeCheck chk{io, {}, {}};
  std::map<std::int64_t, Bytes> seen;
  chk.tree(root, seen);
  chk.finish(3);
  EXPECT_EQ(chk.err, "");
  EXPECT_TRUE(seen == model);
}

// A read-only store follows the writer only when refreshed; a refresh that
// moves the view drops the cached counts, and the checker sees the same tree.
TEST(StoreFile, ReadOnlyStoreRefreshesAndChecks) {
  store_test::TempDir dir;
  const std::string path = dir.file("ro.db");
  auto writer = store::Store::open(path);
  writer->enable_wal_mode();
  const std::uint32_t root = writer->create_tree();
  writer->tree(root).insert(1, val(10));

  auto reader = store::Store::from_pager(pager::Pager::open_read_only(path));
  EXPECT_EQ(reader->tree(root).count_cells(), 1u);
  EXPECT_FALSE(reader->refresh_read_only());

  writer->tree(root).insert(2, val(10));
  EXPECT_EQ(reader->tree(root).count_cells(), 1u);  // cached, and the view has not moved
  EXPECT_TRUE(reader->refresh_read_only());
  EXPECT_EQ(reader->tree(root).count_cells(), 2u);  // counted afresh after the move
  EXPECT_TRUE(reader->tree(root).get(2).has_value());
  EXPECT_EQ(reader->check_integrity(root), std::vector<std::string>{});
  EXPECT_EQ(writer->check_integrity(root), std::vector<std::string>{});
  try {
    reader->tree(root).insert(3, val(1));
    FAIL() << "a read-only store accepted a write";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.text(), "integrity violation: begin_write: pager is read-only");
  }
}

// A writer killed at a random moment: the reopened file holds a sound tree
// with exactly the changes that had committed (a prefix of the run).
TEST(StoreFile, KilledWriterLeavesACommittedPrefix) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    store_test::TempDir dir;
    const std::string path = dir.file("k.db");
    {
      auto st = store::Store::open(path);
      ASSERT_EQ(st->create_tree(), 4u);
    }
    // The child says when its first insert has committed, so that a slow
    // machine still kills it with something to keep.
    ForkedChild child([&](int fd) {
      setenv("VESKA_LEAF_MAX_CELLS", "4", 1);
      auto st = store::Store::open(path);
      auto t = st->tree(4);
      for (std::int64_t k = 1;; ++k) {
        t.insert(k, val(k % 7 == 0 ? 9000 : 40, std::uint8_t(k)));
        if (k == 1) report_number(fd, 1);
      }
    });
    ASSERT_TRUE(child.started());
    child.read_some(20000);
    ASSERT_FALSE(child.output().empty()) << "the writer committed nothing in 20 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 35 * round));
    child.kill_and_wait();
    auto st = store::Store::open(path);
    TreeCheck chk{st->pager(), {}, {}};
    std::map<std::int64_t, Bytes> seen;
    chk.tree(4, seen);
    chk.finish(3);
    ASSERT_EQ(chk.err, "");
    ASSERT_FALSE(seen.empty());
    std::int64_t expect = 1;
    for (auto& [k, v] : seen) {
      ASSERT_EQ(k, expect++);
      ASSERT_TRUE(v == val(k % 7 == 0 ? 9000 : 40, std::uint8_t(k))) << k;
    }
  }
}

}  // namespace
}  // namespace oxa::store::testing
