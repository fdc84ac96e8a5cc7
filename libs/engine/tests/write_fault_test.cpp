// A page write failing partway through a statement: inside an open
// transaction the statement leaves the transaction exactly as before it
// (pages, cell counts, label and generation caches); outside one it leaves
// no trace.
#include <gtest/gtest.h>

#include <cstdio>

#include "oxa/store/pager.hpp"
#include "oxa/store/testing.hpp"
#include "write_env.hpp"

namespace writetest {
namespace {

using oxa::store::testing::FailingIo;

// Each combination of mode, statement and n gets its own database, so a failure never carries over
// into the next case. The values compared afterwards are captured just before the faulty statement
// runs.
TEST(WriteFaults, FailingPageWriteLeavesTheTransactionAsBeforeTheStatement) {
  const std::vector<std::string> statements = {
      "INSERT INTO v (x, pad) VALUES ('new', ?)",
      "INSERT INTO v (vec_label, x, pad) VALUES (500, 'lab', ?)",
      "UPDATE v SET pad = ? WHERE x = 'r3'",
      "UPDATE v SET vec_label = 900, pad = ? WHERE x = 'r4'",
      "DELETE FROM v WHERE x = 'r2' OR pad = ?",
  };
  for (bool in_txn : {true, false}) {
    for (const std::string& sql : statements) {
      for (int n = 0; n < 40; n += 2) {
        SCOPED_TRACE(sql + " failing write " + std::to_string(n) + (in_txn ? " in transaction" : ""));
        TempDir dir;
        const std::string path = dir.file("f.db");
        Db db(path);
        // Store takes ownership of the wrapper, so the raw pointer kept here is the only handle
        // for arming the fault. It stays valid only while db.store is not replaced again.
        auto io = std::make_unique<FailingIo>(oxa::store::pager::Pager::open(path + "2"));
        FailingIo* fio = io.get();
        db.store = std::make_unique<oxa::store::Store>(std::move(io));
        db.meta = oxa::engine::meta::MetaTable::open(*db.store);
        // The catalog, roots and meta table still describe the first file, so they are emptied and
        // replayed from the new store before a table is created in it.
        db.catalog = {};
        db.roots = {};
        db.meta.replay(*db.store, db.catalog, db.roots);
        db.create("CREATE TABLE v (vec_label INTEGER PRIMARY KEY, x TEXT, pad TEXT)");
        db.exec("INSERT INTO v (x, pad) VALUES ('r1', 'p')");
        db.begin();
        // Pads grow from 400 bytes at r2 to 2300 at r40, which spreads the table over many pages.
        // With in_txn these 39 rows are still uncommitted when the fault hits, so undoing the
        // whole transaction instead of the one statement would show up as lost rows.
        for (int i = 2; i <= 40; ++i)
          db.exec("INSERT INTO v (x, pad) VALUES (?, ?)",
                  {Value::text("r" + std::to_string(i)), Value::text(std::string(300 + 50 * i, 'q'))});
        if (!in_txn) db.commit();
        const auto rows = db.rows("v");
        const auto count = db.tree("v").count_cells();
        const auto hwm = db.meta.vec_label_hwm, gens = db.meta.col_generations;
        const auto meta_rows = oxa::engine::meta::MetaTable::read_rows(*db.store);
        // The limit is an absolute write count, so n is added to the writes the setup has already
        // made.
        fio->fail_at = fio->writes + std::uint64_t(n);
        // No stored pad is made of z, so the DELETE matches r2 alone.
        const Outcome o = db.run(sql, {Value::text(std::string(9000, 'z'))});
        fio->fail_at.reset();
        // The statement finished without meeting the fault, so there is no failure to check for
        // this n.
        if (!o.error) {
          if (in_txn) db.commit();
          continue;
        }
        EXPECT_NE(o.error->text().find("injected write failure"), std::string::npos) << o.error->text();
        EXPECT_EQ(db.in_txn(), in_txn);
        EXPECT_EQ(db.rows("v"), rows);
        EXPECT_EQ(db.tree("v").count_cells(), count);
        // In autocommit an automatic label was committed before the row and
        // stays used up.
        if (in_txn) {
          EXPECT_EQ(oxa::engine::meta::MetaTable::read_rows(*db.store), meta_rows);
          EXPECT_EQ(db.meta.vec_label_hwm, hwm);
          EXPECT_EQ(db.meta.col_generations, gens);
          EXPECT_TRUE(db.store->check_integrity(db.roots.at("v")).empty());
          // The commit has to succeed after the failed statement, and the rows are then compared
          // once more as committed.
          db.commit();
        }
        EXPECT_EQ(db.rows("v"), rows);
      }
    }
  }
}

}  // namespace
}  // namespace writetest
