// The metadata tree on real files: opening, recording, CREATE TABLE, replay,
// compaction, the counters, rollbacks, and a writer killed at random points.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oxa/engine/catalog.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/lexer.hpp"
#include "oxa/engine/meta.hpp"
#include "oxa/store/failpoint.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/store/check.hpp"
#include "oxa/store/io.hpp"
#include "oxa/store/pager.hpp"
#include "oxa/store/store.hpp"
#include "oxa/store/testing.hpp"
#include "oxa/text/text.hpp"
#include "engine_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace oxa::engine::meta;
using oxa::engine::catalog::Catalog;
using oxa::engine::error::EngineError;
using oxa::store::Store;

// tmpfs when there is one: these files see many commits, and a killed
// process loses nothing the kernel already holds, synced or not.
class TempDir : public enginetest::ScratchDir {
 public:
  TempDir() : ScratchDir("oxa_meta_") {}
};

// Reads the whole file as raw bytes. Comparing two such copies shows that an open or a refused
// open wrote nothing, which a comparison of rows could not.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs fn and hands back the EngineError it threw, so a test can look at kind and text. Another
// exception type passes through and fails the test. When nothing is thrown, a failure is recorded
// and a placeholder error returned, so the caller's comparisons still have a value to work on.
template <class Fn>
EngineError engine_error(Fn&& fn) {
  try {
    fn();
  } catch (const EngineError& e) {
    return e;
  }
  ADD_FAILURE() << "no EngineError thrown";
  return EngineError::operational("<none>");
}

// A connection's view of one file: the store, the metadata handle, the
// catalog and the table-to-root map, opened the way a connection opens them.
struct Db {
  std::string path;
  // Held by pointer so that reopen can close the file before it is opened again.
  std::unique_ptr<Store> store;
  MetaTable meta;
  Catalog catalog;
  TableRoots roots;

  explicit Db(std::string p) : path(std::move(p)) { open(); }
  // The order matters: MetaTable::open gives a new file its tree, and replay reads that tree. The
  // catalog and the roots are emptied first, so what they hold afterwards came from the file and
  // not from an earlier open.
  void open() {
    store = Store::open(path);
    meta = MetaTable::open(*store);
    catalog = Catalog{};
    roots = TableRoots{};
    meta.replay(*store, catalog, roots);
  }
  // Leaves nothing in memory to lean on: whatever a test finds after this call was read back from
  // the file.
  void reopen() {
    store.reset();
    open();
  }
  // With in_txn false the call begins and commits a transaction of its own; with true it writes
  // into the one the caller has open. Returns the root page of the table.
  std::uint32_t create(const std::string& sql, bool in_txn = false) {
    return meta.create_table_scoped(*store, catalog, roots, sql, in_txn);
  }
  // The connection's path for DDL other than CREATE TABLE.
  void ddl(const std::string& sql, bool in_txn = false) {
    // The catalog goes first: when it refuses the statement it throws, and no row is recorded that
    // would fail at the next replay.
    catalog.apply_ddl(oxa::engine::parser::parse(sql), oxa::engine::catalog::DdlOrigin::New);
    MetaTable::record_ddl(*store, sql, in_txn);
  }
  std::string columns(const std::string& table) const {
    std::string out;
    for (const auto& c : catalog.get(table)) out += (out.empty() ? "" : " ") + c.name;
    return out;
  }
};

// Each row as "kind|v2|v3".
std::vector<std::string> dump(Store& store) {
  std::vector<std::string> out;
  for (const auto& row : MetaTable::read_rows(store)) {
    std::string s;
    for (const auto& v : row) {
      if (!s.empty()) s += '|';
      if (v.is_text()) s += v.as_text();
      else if (v.is_integer()) s += std::to_string(v.as_integer());
      else s += "?";
    }
    out.push_back(s);
  }
  return out;
}

Value T(const char* s) { return Value::text(s); }
Value I(std::int64_t i) { return Value::integer(i); }

TEST(MetaOpen, NewFileGetsAnEmptyLeafOnceAndReopeningWritesNothing) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = Store::open(path);
    // Store::open alone leaves the root page zeroed. MetaTable::open then makes it an empty tree,
    // whose first key will be 1.
    EXPECT_EQ(store->pager().read_page(META_ROOT_PAGE)[0], 0);
    MetaTable::open(*store);
    EXPECT_EQ(store->pager().read_page(META_ROOT_PAGE)[0], 0x0D);
    EXPECT_TRUE(MetaTable::read_rows(*store).empty());
    EXPECT_EQ(MetaTable::next_key(*store), 1);
  }
  // Copied after the first store is closed, so that anything closing writes is already in it and
  // the second open is the one thing left to blame for a difference.
  const auto before = file_bytes(path);
  {
    auto store = Store::open(path);
    MetaTable::open(*store);
  }
  EXPECT_EQ(file_bytes(path), before);
}

// Each case sets one byte in a page of zeros. The cases at 100 and 8187 have a zero first byte, as
// a new file does, so they show that the whole page is looked at before it is taken for unused.
TEST(MetaOpen, RefusesEveryPageThatIsNeitherZeroNorATree) {
  struct Case {
    std::size_t at;
    std::uint8_t byte;
    const char* error;
  } cases[] = {
      {0, 0x07, "meta-table storage error: integrity violation: unknown page-type byte 0x07"},
      {0, 0xff, "meta-table storage error: integrity violation: unknown page-type byte 0xff"},
      // A first byte of zero with anything behind it is a schema page gone
      // wrong, not a fresh file.
      {100, 0x01, "meta-table storage error: integrity violation: unknown page-type byte 0x00"},
      {8187, 0x01, "meta-table storage error: integrity violation: unknown page-type byte 0x00"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto store = Store::open(path);
      std::vector<std::uint8_t> page(8192, 0);
      // Written through the pager in a normal commit, so the page is sound as storage and the
      // refusal comes from the metadata layer.
      page[c.at] = c.byte;
      store->begin_write();
      store->pager().write_page(META_ROOT_PAGE, oxa::store::ByteView(page));
      store->commit();
    }
    const auto before = file_bytes(path);
    auto store = Store::open(path);
    EXPECT_EQ(engine_error([&] { MetaTable::open(*store); }).text(), c.error);
    store.reset();
    EXPECT_EQ(file_bytes(path), before) << "the page was overwritten (case at " << c.at << ")";
  }
}

// A store without the metadata tree, with `extra` pages past those creation
// reserves.
void store_without_tree(const std::string& path, int extra) {
  auto store = Store::open(path);
  store->begin_write();
  // Each call adds one page. With extra at 0 the transaction commits without having added one.
  for (int i = 0; i < extra; ++i) (void)store->pager().extend_file();
  store->commit();
}

// No writer holds the file. A store that holds only what creation reserves
// is what a creator killed before it wrote the tree leaves (the next
// read-write open writes it): the reader is told to retry. Grown past that,
// it was never created by a connection; a reader never starts the write that
// would make the tree.
TEST(MetaOpen, ReadOnlyStoreCannotInitialise) {
  // The two sizes must give different classes of error: with 0 extra pages the reader can try
  // again, with 1 extra page the attempt to make the tree fails on the read-only pager.
  for (const int extra : {0, 1}) {
    TempDir dir;
    const std::string path = dir.file("db");
    store_without_tree(path, extra);
    const auto before = file_bytes(path);
    auto ro = Store::from_pager(oxa::store::pager::Pager::open_read_only(path));
    const EngineError e = engine_error([&] { MetaTable::open(*ro); });
    if (extra == 0) {
      EXPECT_EQ(e.kind(), EngineError::Kind::SnapshotFence) << e.text();
      EXPECT_EQ(e.text(), oxa::store::pager::kBeingCreated);
    } else {
      EXPECT_EQ(e.kind(), EngineError::Kind::Operational);
      EXPECT_EQ(e.text(), "meta-table storage error: integrity violation: begin_write: pager is read-only");
    }
    EXPECT_EQ(file_bytes(path), before) << extra;
  }
}

// A file whose metadata tree was never written, grown past what creation
// reserves, read with no writer holding it, whose path then no longer names
// it: the creation the reader met was given up or started over, and opening
// again finds what the path holds now.
TEST(MetaOpen, AReaderOfAnUnfinishedFileRemovedSinceIsToldToRetry) {
  for (const bool recreated : {false, true}) {
    TempDir dir;
    const std::string path = dir.file("db");
    store_without_tree(path, 1);
    // The reader opens the file before the path is removed, so it goes on reading the old file
    // while the path names nothing or a new one.
    auto ro = Store::from_pager(oxa::store::pager::Pager::open_read_only(path));
    fs::remove(path);
    // The temporary store lives to the end of this statement, so the new file has its tree and is
    // closed again before the reader looks.
    if (recreated) MetaTable::open(*Store::open(path));
    const EngineError e = engine_error([&] { MetaTable::open(*ro); });
    EXPECT_EQ(e.kind(), EngineError::Kind::SnapshotFence) << recreated << ": " << e.text();
    EXPECT_EQ(e.text(), oxa::store::pager::kBeingCreated) << recreated;
  }
}

TEST(MetaOpen, FencedReaderKeepsTheFenceClass) {
  // A reader whose snapshot a commit moved must be told to refresh, not
  // given an operational error it cannot act on.
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto w = Store::open(path);
    MetaTable::open(*w);
  }
  // The reader is opened between the two writers: the tree exists in its snapshot, and the later
  // commits move the file on beneath it.
  auto ro = Store::from_pager(oxa::store::pager::Pager::open_read_only(path));
  {
    auto w = Store::open(path);
    // Each call commits on its own, so the file changes 200 times and the tree grows well past its
    // first few rows.
    for (int i = 0; i < 200; ++i) MetaTable::record_ddl(*w, "CREATE TABLE t" + std::to_string(i) + " (a)", false);
  }
  const EngineError e = engine_error([&] { (void)MetaTable::read_rows(*ro); });
  EXPECT_EQ(e.kind(), EngineError::Kind::SnapshotFence) << e.text();
  // That prefix marks storage errors that were turned into operational ones. Its absence shows the
  // fence came through as it was raised.
  EXPECT_EQ(e.text().find("meta-table storage error"), std::string::npos) << e.text();
}

// Statements are numbered from 0 and root rows take no number, though they do take a key. Two
// statements and two root rows therefore use sequences 0 and 1 and keys 1 to 4, which makes 5 the
// next key.
TEST(MetaRows, SequenceNumbersKeysAndReaders) {
  TempDir dir;
  Db db(dir.file("db"));
  EXPECT_EQ(next_ddl_seq({}), 0);
  db.create("CREATE TABLE t (a INT)");
  db.ddl("CREATE INDEX ix ON t (a)");
  MetaTable::record_root(*db.store, "u", 77, false);
  EXPECT_EQ(dump(*db.store), (std::vector<std::string>{"ddl|0|CREATE TABLE t (a INT)", "root|t|4",
                                                        "ddl|1|CREATE INDEX ix ON t (a)", "root|u|77"}));
  EXPECT_EQ(MetaTable::next_key(*db.store), 5);

  const std::vector<std::vector<Value>> rows = {
      {T("ddl"), I(4), T("x")},           {T("ddl"), T("9"), T("y")},  // not an Integer: not counted
      {T("ddl"), I(7)},                   // too short
      {T("root"), I(40), T("z")},         {T("ddl"), I(-3), T("w")},
  };
  // Of the five rows, those that count are the complete ddl rows with an integer sequence, 4 and
  // -3. The 9 is text, the 7 stands in a short row and the 40 belongs to a root row, so the answer
  // is 4 + 1.
  EXPECT_EQ(next_ddl_seq(rows), 5);
  // The result is one above the highest sequence found and is not raised to 0: -3 gives -2.
  EXPECT_EQ(next_ddl_seq({{T("ddl"), I(-3), T("w")}}), -2);
}

// The word has to stand whole and have another word after it. Names such as dropped or renamed do
// not count, nor does a DROP that ends the text or has just a blank behind it.
TEST(MetaRows, DestructiveStatements) {
  const std::pair<const char*, bool> cases[] = {
      {"  drop   table t", true},
      {"DROP TABLE t", true},
      {"DROP INDEX ix", true},
      {"ALTER TABLE t RENAME TO u", true},
      {"alter\ttable t\n drop column c", true},
      {"ALTER TABLE t ADD COLUMN dropped", false},
      {"ALTER TABLE t ADD COLUMN renamed INT", false},
      {"DROPX", false},
      {"DROP", false},
      {"DROP ", false},
      {"CREATE TABLE t (a INT)", false},
      {"ALTER TABLE t DROP", false},
      {"", false},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(ddl_is_destructive(sql), want) << sql;
}

// The rule read literally: the text with its white-space runs made single
// spaces and upper-cased, then matched by prefix and by " DROP " or
// " RENAME " inside.
bool destructive_by_normalised_text(std::string_view sql) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::string norm;
  std::size_t i = 0;
  while (i < sql.size()) {
    while (i < sql.size() && space(sql[i])) ++i;
    // Blanks at the end stop here before a space is added, so "DROP " is reduced to "DROP" and
    // does not match the prefix "DROP ".
    if (i == sql.size()) break;
    if (!norm.empty()) norm += ' ';
    while (i < sql.size() && !space(sql[i])) norm += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  }
  if (norm.size() < 5) return false;
  if (norm.rfind("DROP ", 0) == 0) return true;
  // The prefix has no blank at its end, so "ALTER TABLEX DROP C" counts as destructive too.
  // ddl_is_destructive has to agree even there.
  return norm.rfind("ALTER TABLE", 0) == 0 &&
         (norm.find(" DROP ") != std::string::npos || norm.find(" RENAME ") != std::string::npos);
}

TEST(MetaRows, DestructiveAgreesWithTheNormalisedTextOnRandomTexts) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("destructive texts seed: %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  // Next to the real words stand near misses such as dropx, tablex and TABL, which catch a match
  // on part of a word. The empty word puts two gaps side by side.
  const char* words[] = {"drop", "DROP", "DrOp", "dropx", "alter", "ALTER", "alterx", "table", "TABLE", "tablex",
                         "TABL", "rename", "RENAME", "renamed", "add", "column", "t", "to", "x", "", "-"};
  const char* gaps[] = {" ", "  ", "\t", "\n", "\r\n", "\f", "\v", " \t "};
  int destructive = 0;
  for (int n = 0; n < 20000; ++n) {
    // One text in three starts with a gap, and one in three ends with one, since the edges are
    // where trimming can go wrong.
    std::string sql = rng() % 3 == 0 ? gaps[rng() % std::size(gaps)] : "";
    const std::size_t count = rng() % 6;
    for (std::size_t k = 0; k < count; ++k) {
      if (k) sql += gaps[rng() % std::size(gaps)];
      sql += words[rng() % std::size(words)];
    }
    if (rng() % 3 == 0) sql += gaps[rng() % std::size(gaps)];
    const bool want = destructive_by_normalised_text(sql);
    destructive += want;
    // The text is quoted in the message because tabs, form feeds and line ends would be hard to
    // tell apart in plain output.
    ASSERT_EQ(ddl_is_destructive(sql), want) << oxa::text::debug_quote(sql) << " (seed " << seed << ")";
  }
  // If no text were destructive, the loop would have compared false with false all the way.
  EXPECT_GT(destructive, 0);
}

// A name comes back in the case it was written in and without brackets. IF is taken as a name
// unless NOT follows it, as "CREATE TABLE IF (a)" shows. A quoted string is no name.
TEST(MetaRows, TableNameExtraction) {
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TABLE t (a INT)", "t"},
      {"create table IF NOT EXISTS Items (a)", "Items"},
      {"CREATE TABLE [my table] (a)", "my table"},
      {"CREATE TABLE select (a)", "select"},  // a keyword is a name here
      {"CREATE TABLE IF (a)", "IF"},
      {"CREATE TABLE IF NOT EXISTS", nullptr},
      {"CREATE TABLE 'x' (a)", nullptr},
      {"CREATE TABLE", nullptr},
      {"CREATE INDEX ix ON t (a)", nullptr},
      {"TABLE t", nullptr},
  };
  for (const auto& [sql, want] : cases) {
    const auto got = parse_create_table(sql).declared_table;
    // A null want stands for no name found. It is tested first because a std::string cannot be
    // built from a null pointer.
    if (want)
      EXPECT_EQ(got, std::optional<std::string>(want)) << sql;
    else
      EXPECT_FALSE(got) << sql;
  }
}

// With IF NOT EXISTS the call returns the root the table already has and ignores the new column
// list, so t keeps column a. Without it the call fails. Neither statement adds a row.
TEST(MetaCreate, ExistingTables) {
  TempDir dir;
  Db db(dir.file("db"));
  const std::uint32_t root = db.create("CREATE TABLE t (a INT)");
  const auto rows = dump(*db.store);
  EXPECT_EQ(db.create("CREATE TABLE IF NOT EXISTS t (b TEXT)"), root);
  EXPECT_EQ(db.columns("t"), "a");
  EXPECT_EQ(engine_error([&] { db.create("CREATE TABLE t (b TEXT)"); }).text(), "table t already exists");
  EXPECT_EQ(dump(*db.store), rows);
  // Names are exact: T is another table.
  EXPECT_NE(db.create("CREATE TABLE T (b TEXT)"), root);
}

// A refusal has to come before the first write. Rows, file size and roots are compared with a copy
// taken after the table keep was made, and the reopen shows that the history still replays.
TEST(MetaCreate, RefusedStatementsWriteNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TABLE t", "DDL: expected \"(\", got \"\""},
      {"CREATE TABLE t a INT", "DDL: expected \"(\", got \"A\""},
      {"CREATE TABLE IF t (a INT)", "DDL: expected \"NOT\", got \"T\""},
      {"CREATE TABLE IF NOT t (a INT)", "DDL: expected \"EXISTS\", got \"T\""},
      {"CREATE TABLE 'x' (a INT)", "cannot extract table name from DDL: \"CREATE TABLE 'x' (a INT)\""},
      {"CREATE TABLE IF NOT EXISTS", "cannot extract table name from DDL: \"CREATE TABLE IF NOT EXISTS\""},
      {"CREATE TABLE t (a INT) $", nullptr},  // the lexer's refusal, whatever its words
  };
  for (const auto& [sql, want] : cases) {
    // Inside the caller's transaction there is no rollback to hide a partial write: the commit
    // after the refusal would keep it.
    for (bool in_txn : {false, true}) {
      TempDir dir;
      Db db(dir.file("db"));
      db.create("CREATE TABLE keep (a INT)");
      const auto rows = dump(*db.store);
      // A page handed out and then left unused would show in the size though not in the rows.
      const std::uint32_t size = db.store->db_size();
      if (in_txn) db.store->begin_write();
      const EngineError e = engine_error([&] { db.create(sql, in_txn); });
      if (in_txn) db.store->commit();
      EXPECT_EQ(e.kind(), EngineError::Kind::Operational);
      // The null row accepts whatever words the lexer uses; its kind has been checked already.
      if (want) {
        EXPECT_EQ(e.text(), want) << sql;
      }
      EXPECT_EQ(dump(*db.store), rows) << sql;
      EXPECT_EQ(db.store->db_size(), size) << sql;
      EXPECT_EQ(db.roots.size(), 1u);
      db.reopen();
      EXPECT_EQ(db.columns("keep"), "a");
    }
  }
}

// Column names clash regardless of case. Unlike the refusals above, this error arrives after the
// commit: the statement, its root row and an empty tree on page 4 are in the file, while the
// catalog and the roots stay as they were. Replay meets the same error and passes over it, so the
// file still opens.
TEST(MetaCreate, RepeatedColumnIsRecordedAndPassedOverAtReplay) {
  TempDir dir;
  Db db(dir.file("db"));
  const EngineError e = engine_error([&] { db.create("CREATE TABLE t (a INT, A INT)"); });
  EXPECT_EQ(e.text(), "duplicate column name: A");
  EXPECT_EQ(dump(*db.store), (std::vector<std::string>{"ddl|0|CREATE TABLE t (a INT, A INT)", "root|t|4"}));
  EXPECT_EQ(db.store->db_size(), 4u);
  EXPECT_TRUE(db.store->tree(4).full_scan().empty());
  EXPECT_TRUE(db.roots.empty());
  EXPECT_TRUE(db.catalog.tables.empty());
  db.reopen();
  EXPECT_TRUE(db.roots.empty());
  EXPECT_TRUE(db.catalog.tables.empty());
  // The name is free again.
  EXPECT_EQ(db.create("CREATE TABLE t (a INT)"), 5u);
  db.reopen();
  // Two root rows name t by now, page 4 from the failed statement and page 5 from this one. The
  // later one wins.
  EXPECT_EQ(db.roots.at("t"), 5u);
}

// The order protects memory from a failed write: if the catalog or the map were changed first,
// they would name a table that the file does not have.
TEST(MetaCreate, CatalogAndMapChangeOnlyAfterTheCommit) {
  TempDir dir;
  Db db(dir.file("db"));
  db.store->begin_write();
  // A transaction of its own cannot begin inside the caller's.
  const EngineError e = engine_error([&] { db.create("CREATE TABLE t (a INT)"); });
  EXPECT_EQ(e.text().rfind("meta-table storage error: ", 0), 0u) << e.text();
  db.store->rollback();
  EXPECT_TRUE(db.catalog.tables.empty());
  EXPECT_TRUE(db.roots.empty());
  // After the rollback the same statement succeeds and gets page 4, the first page a new file has
  // to give, so the failed attempt used up none.
  EXPECT_EQ(db.create("CREATE TABLE t (a INT)"), 4u);
  EXPECT_EQ(db.catalog.rootpages.at("t"), 4);
}

// Statements as the history holds them, in key order: (sequence, text).
struct History {
  const char* name;
  std::vector<std::pair<std::int64_t, const char*>> ddl;
  // Written after all the statements, in the order given. A table may appear twice, as it does
  // after a drop and a new create.
  std::vector<std::pair<const char*, std::uint32_t>> roots;
  std::string want;  // "table:col col;..." in listing order, or "error:<text>"
};

// Gives a catalog as one line, such as "t:a;u:b" for two tables with one column each, so that a
// whole schema can be compared with a literal.
std::string schema(const Catalog& c) {
  std::string out;
  for (const auto& [name, cols] : c.tables) {
    out += (out.empty() ? "" : ";") + name + ":";
    for (std::size_t i = 0; i < cols.size(); ++i) out += (i ? " " : "") + cols[i].name;
  }
  return out;
}

// A history without a drop or rename skips a statement whose text was seen before. A destructive
// one must apply them all: in CREATE, DROP, CREATE the first and third texts are equal, and
// skipping the third would leave t dropped. There a repeated ADD COLUMN is passed over because of
// its duplicate-column error, and other errors still end the replay.
TEST(MetaReplay, Histories) {
  const History cases[] = {
      {"repeated ALTER skipped as an identical text",
       {{0, "CREATE TABLE t (a INT)"}, {1, "ALTER TABLE t ADD COLUMN b INT"}, {2, "ALTER TABLE t ADD COLUMN b INT"}},
       {{"t", 4}},
       "t:a b"},
      {"a destructive history applies every statement",
       {{0, "CREATE TABLE t (a INT)"}, {1, "DROP TABLE t"}, {2, "CREATE TABLE t (a INT)"}},
       {{"t", 4}, {"t", 5}},
       "t:a"},
      {"a destructive history passes over the repeated column",
       {{0, "CREATE TABLE t (a INT)"},
        {1, "CREATE TABLE u (x INT)"},
        {2, "DROP TABLE u"},
        {3, "ALTER TABLE t ADD COLUMN b INT"},
        {4, "ALTER TABLE t ADD COLUMN b INT"}},
       {{"t", 4}, {"u", 5}},
       "t:a b"},
      {"sequence order, not key order",
       {{1, "ALTER TABLE t ADD COLUMN b INT"}, {0, "CREATE TABLE t (a INT)"}},
       {{"t", 4}},
       "t:a b"},
      {"equal sequences keep key order",
       {{0, "CREATE TABLE t (a INT)"}, {1, "ALTER TABLE t ADD COLUMN c INT"}, {1, "ALTER TABLE t ADD COLUMN b INT"}},
       {{"t", 4}},
       "t:a c b"},
      {"a refused statement ends the replay",
       {{0, "CREATE TABLE t (a INT)"}, {1, "ALTER TABLE nope ADD COLUMN b INT"}},
       {{"t", 4}},
       "error:catalog: unknown table \"nope\" in ALTER TABLE"},
      {"a parse error ends the replay", {{0, "CREATE TABLE t"}}, {{"t", 4}}, "error:DDL: expected \"(\", got \"\""},
  };
  for (const History& h : cases) {
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto store = Store::open(path);
      MetaTable::open(*store);
      // append_row takes the sequence from the case, where record_ddl would choose the next number
      // itself. That is how out-of-order and equal sequences get into the file.
      for (const auto& [seq, sql] : h.ddl) MetaTable::append_row(*store, {T("ddl"), I(seq), Value::text(sql)}, false);
      for (const auto& [table, page] : h.roots) MetaTable::record_root(*store, table, page, false);
    }
    auto store = Store::open(path);
    MetaTable meta = MetaTable::open(*store);
    Catalog catalog;
    TableRoots roots;
    std::string got;
    // A refusal is turned into text as well, so both outcomes are compared with the same want
    // field.
    try {
      meta.replay(*store, catalog, roots);
      got = schema(catalog);
    } catch (const EngineError& e) {
      got = "error:" + e.text();
    }
    EXPECT_EQ(got, h.want) << h.name;
  }
}

// The schema a history gives when every statement is parsed and applied in
// order, as replay does, with the roots set afterwards.
Catalog applied_directly(const std::vector<std::string>& texts, const TableRoots& roots) {
  Catalog c;
  for (const std::string& sql : texts) {
    try {
      c.apply_ddl(oxa::engine::parser::parse(sql), oxa::engine::catalog::DdlOrigin::Replay);
    } catch (const EngineError& e) {
      // Only the duplicate column is forgiven, as in a destructive replay; any other refusal means
      // the test's own statements are wrong and is thrown on.
      if (e.message().rfind("duplicate column name", 0) != 0) throw;
    }
  }
  // Root pages are set last, when the tables they belong to exist in the catalog.
  for (const auto& [table, page] : roots) c.set_rootpage(table, page);
  return c;
}

TEST(MetaReplay, RepeatedHistoriesGiveTheSameSchemaAndEachFileItsOwnRoots) {
  // A schema built once may serve a later replay of the same statements;
  // files that share the statements but not the roots or the counters, or
  // that differ by one byte of one statement, must each get their own.
  const std::vector<std::string> base = {"CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)",
                                         "CREATE INDEX t_a ON t (a)", "ALTER TABLE t ADD COLUMN b INT",
                                         "CREATE TABLE u (x REAL DEFAULT 1.5)", "ALTER TABLE t ADD COLUMN b INT"};
  std::vector<std::string> changed = base;
  changed[2] = "ALTER TABLE t ADD COLUMN c INT";
  std::vector<std::string> destructive = base;
  destructive.push_back("DROP TABLE u");
  destructive.push_back("CREATE TABLE u (y BLOB)");
  struct File {
    const std::vector<std::string>* texts;
    TableRoots roots;
    std::int64_t generation;
  };
  // Three files share the base statements but differ in roots or generation, so a schema kept from
  // one of them would be wrong for another unless the roots and counters are filled in anew.
  const File files[] = {{&base, {{"t", 4}, {"u", 5}}, 0},   {&base, {{"t", 9}, {"u", 7}}, 3},
                        {&changed, {{"t", 4}, {"u", 5}}, 1}, {&destructive, {{"t", 4}, {"u", 6}}, 0},
                        {&base, {{"t", 4}, {"u", 5}}, 2}};
  TempDir dir;
  // The first round writes each file and opens it; the second opens the same files again, after
  // all the other histories have been replayed in between.
  for (int round = 0; round < 2; ++round) {
    int n = 0;
    for (const File& f : files) {
      const std::string path = dir.file("db" + std::to_string(n++));
      if (round == 0) {
        auto store = Store::open(path);
        MetaTable::open(*store);
        std::int64_t seq = 0;
        for (const std::string& sql : *f.texts) MetaTable::append_row(*store, {T("ddl"), I(seq++), Value::text(sql)}, false);
        for (const auto& [table, page] : f.roots) MetaTable::record_root(*store, table, page, false);
        // Just t gets a generation row. The expected map below still lists u, with 0, since replay
        // gives every table an entry.
        MetaTable::append_row(*store, {T("colgen"), T("t"), I(f.generation)}, false);
      }
      Db db(path);
      TableRoots want_roots = f.roots;
      // Dropped-and-created tables keep the page of their last root row.
      EXPECT_EQ(db.roots, want_roots) << path;
      std::vector<std::string> texts = *f.texts;
      // base is the one list with a repeat in a quiet history. In changed the third statement adds
      // c, so the last one is no longer a repeat. In destructive the repeat is applied, and
      // applied_directly forgives its duplicate column.
      if (f.texts == &base) texts.pop_back();  // the repeated text is skipped
      EXPECT_EQ(db.catalog, applied_directly(texts, want_roots)) << path << " round " << round << ": "
                                                                  << schema(db.catalog);
      EXPECT_EQ(db.meta.col_generations, (CounterMap{{"t", f.generation}, {"u", 0}})) << path;
    }
  }
  // A refused history fails at every replay, also after its valid prefix
  // replayed on its own.
  const std::string path = dir.file("refused");
  {
    auto store = Store::open(path);
    MetaTable::open(*store);
    MetaTable::append_row(*store, {T("ddl"), I(0), Value::text(base[0])}, false);
  }
  Db ok(path);
  EXPECT_EQ(schema(ok.catalog), "t:id a");
  MetaTable::append_row(*ok.store, {T("ddl"), I(1), T("ALTER TABLE nope ADD COLUMN b INT")}, false);
  // Two attempts, because the first failure must not leave anything behind that would let the
  // second one succeed.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(engine_error([&] { ok.reopen(); }).text(), "catalog: unknown table \"nope\" in ALTER TABLE");
}

TEST(MetaReplay, PassesOverRowsOfOtherShapes) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = Store::open(path);
    MetaTable::open(*store);
    // Inserts under the next free key with no check of the values, which allows rows that the
    // normal calls would not write: too short, too long, empty or of the wrong type.
    auto raw = [&](std::vector<Value> values) {
      store->tree(META_ROOT_PAGE).insert(MetaTable::next_key(*store), oxa::store::codec::encode_record(values));
    };
    raw({T("ddl"), T("seq"), T("CREATE TABLE t (a INT)")});  // read as sequence 0
    raw({T("ddl"), I(5), I(3)});
    raw({T("root"), T("t"), I(4)});
    raw({T("root"), I(9), I(5)});
    raw({T("root"), T("t")});
    raw({T("hwm"), T("t"), T("12")});
    raw({T("colgen"), T("t"), Value::real(3.0)});
    raw({T("future"), T("t"), I(1)});
    raw({I(1), I(2), I(3)});
    raw({});
    raw({T("hwm"), T("t"), I(6), T("extra")});
    raw({T("root"), T("u"), I((std::int64_t{1} << 32) + 6)});  // the low 32 bits name the page
    raw({T("ddl"), I(1), T("CREATE TABLE u (b INT)")});
  }
  Db db(path);
  // Both tables are there although one statement has a text for its sequence and another row holds
  // a number where the statement should be.
  EXPECT_EQ(schema(db.catalog), "t:a;u:b");
  EXPECT_EQ(db.roots, (TableRoots{{"t", 4}, {"u", 6}}));
  EXPECT_EQ(db.meta.vec_label_hwm, (CounterMap{{"t", 6}}));
  // The counter came from the eleventh row inserted, so its key is 11. Its extra fourth value does
  // no harm, while the earlier hwm row with the text "12" was passed over.
  EXPECT_EQ(db.meta.vec_label_hwm_keys, (CounterMap{{"t", 11}}));
  EXPECT_EQ(db.meta.col_generations, (CounterMap{{"t", 0}, {"u", 0}}));
  // The one colgen row holds a real and is not used, so t has the default generation 0 and no key
  // of a row to update.
  EXPECT_TRUE(db.meta.col_generation_keys.empty());
}

// Rows of an unknown shape are passed over, but a record that cannot be decoded stops every call
// that reads rows, the writing ones included. Going on could lose a statement or number a new one
// wrongly.
TEST(MetaReplay, ADamagedRowStopsEveryReader) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = Store::open(path);
    MetaTable::open(*store);
    MetaTable::append_row(*store, {T("ddl"), I(0), T("CREATE TABLE t (a INT)")}, false);
    const std::uint8_t bad[] = {0x05, 0x01};
    // A record of two bytes under key 2, which the decoder refuses with the message expected
    // below.
    store->tree(META_ROOT_PAGE).insert(2, bad);
  }
  auto store = Store::open(path);
  MetaTable meta = MetaTable::open(*store);
  const std::string want = "meta-table storage error: integrity violation: record: header runs past buffer";
  Catalog catalog;
  TableRoots roots;
  const std::function<void()> readers[] = {
      [&] { meta.replay(*store, catalog, roots); },
      [&] { MetaTable::read_rows(*store); },
      [&] { MetaTable::compact_ddl_history(*store); },
      [&] { MetaTable::record_ddl(*store, "CREATE INDEX ix ON t (a)", false); },
      [&] { meta.col_generation(*store, "t"); },
      [&] { meta.set_vec_label_hwm(*store, "t", 3); },
  };
  for (const auto& read : readers) {
    const EngineError e = engine_error(read);
    EXPECT_EQ(e.kind(), EngineError::Kind::Operational);
    EXPECT_EQ(e.text(), want);
  }
  // Finding the next key does not fail on the damaged row: keys 1 and 2 are taken, so it is 3.
  EXPECT_EQ(MetaTable::next_key(*store), 3);
}

TEST(MetaReplay, RenamedTableKeepsOnlyItsNewName) {
  TempDir dir;
  Db db(dir.file("db"));
  const std::uint32_t root = db.create("CREATE TABLE t (a INT)");
  db.ddl("ALTER TABLE t RENAME TO u");
  // record_ddl stores just the statement, so the root has to be recorded under the new name
  // separately. The old row for t stays in the file.
  MetaTable::record_root(*db.store, "u", root, false);
  db.reopen();
  // The row for t is passed over because the catalog no longer has a table of that name after the
  // rename. Generations are less strict and list both names.
  EXPECT_EQ(db.roots, (TableRoots{{"u", root}}));
  EXPECT_EQ(db.catalog.rootpages.at("u"), root);
  EXPECT_EQ(db.meta.col_generations, (CounterMap{{"t", 0}, {"u", 0}}));
  // Dropped and created again: the last root row wins.
  db.ddl("DROP TABLE u");
  // Db::ddl changes the catalog and the history but not the map, so the test removes the dropped
  // table's root itself.
  db.roots.erase("u");
  const std::uint32_t again = db.create("CREATE TABLE u (b TEXT)");
  db.reopen();
  EXPECT_EQ(db.roots, (TableRoots{{"u", again}}));
  EXPECT_EQ(db.columns("u"), "b");
}

// A later copy of the same text adds nothing to a quiet history and may go. With a rename in the
// history all copies stay, because there replay applies every statement.
TEST(MetaCompact, RepeatedTextsOfAQuietHistory) {
  struct Case {
    std::vector<const char*> extra;
    std::size_t deleted;
    std::vector<std::string> left;
  } cases[] = {
      {{"CREATE INDEX ix ON t (a)", "CREATE INDEX ix ON t (a)"},
       1,
       {"ddl|0|CREATE TABLE t (a INT)", "root|t|4", "ddl|1|CREATE INDEX ix ON t (a)"}},
      {{"CREATE INDEX ix ON t (a)", "CREATE INDEX ix ON t (a)", "ALTER TABLE t RENAME TO u"}, 0, {}},
      {{"CREATE INDEX ix ON t (a)"}, 0, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Db db(dir.file("db"));
    db.create("CREATE TABLE t (a INT)");
    // Recorded without touching the catalog, so that the same index statement can be written
    // twice.
    for (const char* sql : c.extra) MetaTable::record_ddl(*db.store, sql, false);
    const auto before = dump(*db.store);
    EXPECT_EQ(MetaTable::compact_ddl_history(*db.store), c.deleted);
    // Where nothing is deleted, the rows must be just as they were before, and left is not used.
    EXPECT_EQ(dump(*db.store), c.deleted ? c.left : before);
    // Compaction must leave a history that still replays; a failure to do so would throw here.
    db.reopen();
  }
  // Nothing to delete begins no transaction, so it also runs inside one.
  TempDir dir;
  Db db(dir.file("db"));
  db.create("CREATE TABLE t (a INT)");
  db.store->begin_write();
  EXPECT_EQ(MetaTable::compact_ddl_history(*db.store), 0u);
  db.store->rollback();
}

TEST(MetaCompact, KeepsTheLowestSequenceThenTheLowestKey) {
  TempDir dir;
  Db db(dir.file("db"));
  MetaTable::append_row(*db.store, {T("ddl"), I(3), T("CREATE TABLE t (a INT)")}, false);  // key 1
  MetaTable::append_row(*db.store, {T("ddl"), I(1), T("CREATE TABLE t (a INT)")}, false);  // key 2
  MetaTable::append_row(*db.store, {T("ddl"), I(1), T("CREATE TABLE t (a INT)")}, false);  // key 3
  // The row under key 1 goes because sequence 3 is higher than 1, and one of the two rows with
  // sequence 1 goes as a repeat.
  EXPECT_EQ(MetaTable::compact_ddl_history(*db.store), 2u);
  EXPECT_EQ(dump(*db.store), (std::vector<std::string>{"ddl|1|CREATE TABLE t (a INT)"}));
}

// A table's counter lives in one hwm row that is updated in place: the first bump adds it under
// key 3, and the row count stays at 3 through all later changes. bump_vec_label returns the new
// mark, so the first label is 1. Its last argument says whether the call makes a transaction of
// its own.
TEST(MetaCounters, Labels) {
  TempDir dir;
  Db db(dir.file("db"));
  db.create("CREATE TABLE t (a INT)");  // keys 1 and 2
  EXPECT_EQ(db.meta.bump_vec_label(*db.store, "t", true), 1);
  EXPECT_EQ(db.meta.bump_vec_label(*db.store, "t", true), 2);
  EXPECT_EQ(dump(*db.store).back(), "hwm|t|2");
  EXPECT_EQ(dump(*db.store).size(), 3u);
  EXPECT_EQ(db.meta.vec_label_hwm_keys.at("t"), 3);

  // Setting can raise the mark but not lower it. From 101, neither 50 nor 101 changes anything,
  // and the next bump gives 102. Lowering it would hand out labels a second time.
  db.meta.set_vec_label_hwm(*db.store, "t", 100);
  EXPECT_EQ(db.meta.bump_vec_label(*db.store, "t", true), 101);
  db.meta.set_vec_label_hwm(*db.store, "t", 50);
  db.meta.set_vec_label_hwm(*db.store, "t", 101);
  EXPECT_EQ(db.meta.bump_vec_label(*db.store, "t", true), 102);
  EXPECT_EQ(dump(*db.store).size(), 3u);

  const auto rows = dump(*db.store);
  // 0 is what a table without a row counts as, so there is nothing to raise and no row is written.
  db.meta.set_vec_label_hwm(*db.store, "u", 0);
  EXPECT_EQ(dump(*db.store), rows);
  db.meta.set_vec_label_hwm(*db.store, "u", 5);
  EXPECT_EQ(dump(*db.store).back(), "hwm|u|5");

  // In the caller's transaction.
  db.store->begin_write();
  EXPECT_EQ(db.meta.bump_vec_label(*db.store, "u", false), 6);
  db.store->commit();

  db.reopen();
  EXPECT_EQ(db.meta.vec_label_hwm, (CounterMap{{"t", 102}, {"u", 6}}));
  EXPECT_EQ(db.meta.bump_vec_label(*db.store, "t", true), 103);
  // set_vec_label_hwm of a table the cache does not know reads the tree.
  MetaTable fresh = MetaTable::open(*db.store);
  // The mark in the file is 103 already. The cache takes over the value and its row, and the total
  // stays at four: ddl, root and two hwm rows. Writing without reading first would have added a
  // second row for t.
  fresh.set_vec_label_hwm(*db.store, "t", 103);
  EXPECT_EQ(fresh.vec_label_hwm.at("t"), 103);
  EXPECT_EQ(dump(*db.store).size(), 4u);
}

TEST(MetaCounters, Generations) {
  TempDir dir;
  Db db(dir.file("db"));
  db.create("CREATE TABLE t (a INT)");
  MetaTable fresh;  // a cache that replay never filled
  // Asking for a generation that was never written gives 0 and leaves no key in the cache, since
  // there is no row it could point to.
  EXPECT_EQ(fresh.col_generation(*db.store, "t"), 0);
  EXPECT_EQ(fresh.col_generation_keys.count("t"), 0u);
  // bump_col_generation has no flag for a transaction of its own; here both bumps share the
  // caller's and end up in a single row.
  db.store->begin_write();
  EXPECT_EQ(db.meta.bump_col_generation(*db.store, "t"), 1);
  EXPECT_EQ(db.meta.bump_col_generation(*db.store, "t"), 2);
  db.store->commit();
  EXPECT_EQ(dump(*db.store).back(), "colgen|t|2");
  EXPECT_EQ(dump(*db.store).size(), 3u);
  // The cache in fresh predates the bumps. Loading from disk replaces that with generation 2 and
  // the key of its row, 3.
  fresh.load_col_generation_from_disk(*db.store, "t");
  EXPECT_EQ(fresh.col_generations.at("t"), 2);
  EXPECT_EQ(fresh.col_generation_keys.at("t"), 3);

  db.reopen();
  EXPECT_EQ(db.meta.col_generations.at("t"), 2);
  // Served from the cache replay filled: a row changed behind its back is
  // not read again.
  const std::vector<Value> changed{T("colgen"), T("t"), I(9)};
  db.store->tree(META_ROOT_PAGE).insert(3, oxa::store::codec::encode_record(changed));
  EXPECT_EQ(db.meta.col_generation(*db.store, "t"), 2);
}

TEST(MetaCounters, ExhaustedCountersFailInsteadOfWrapping) {
  TempDir dir;
  Db db(dir.file("db"));
  // One more than this value does not fit in the type, and signed overflow is undefined in C++, so
  // the counter has to be checked before it is raised.
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  db.meta.set_vec_label_hwm(*db.store, "t", top);
  const auto rows = dump(*db.store);
  EXPECT_EQ(engine_error([&] { db.meta.bump_vec_label(*db.store, "t", true); }).text(),
            "label counter of table \"t\" is exhausted");
  // The refusal leaves both the row and the cached mark at the top value, so the next attempt
  // fails in the same way.
  EXPECT_EQ(dump(*db.store), rows);
  EXPECT_EQ(db.meta.vec_label_hwm.at("t"), top);
}

TEST(MetaCounters, FailedWritesLeaveTheCachesAlone) {
  TempDir dir;
  Db db(dir.file("db"));
  db.create("CREATE TABLE t (a INT)");
  db.meta.bump_vec_label(*db.store, "t", true);
  const MetaTable before = db.meta;
  // With a transaction open, each call below fails when it tries to begin its own. A cache changed
  // before that point would then disagree with the file.
  db.store->begin_write();
  const std::string open = "meta-table storage error: ";
  EXPECT_EQ(engine_error([&] { db.meta.set_vec_label_hwm(*db.store, "t", 10); }).text().rfind(open, 0), 0u);
  EXPECT_EQ(engine_error([&] { db.meta.bump_vec_label(*db.store, "t", true); }).text().rfind(open, 0), 0u);
  // A table the cache does not know must not get an entry from a failed call either; the
  // comparison of the whole maps would show it.
  EXPECT_EQ(engine_error([&] { db.meta.set_vec_label_hwm(*db.store, "new", 10); }).text().rfind(open, 0), 0u);
  db.store->rollback();
  EXPECT_EQ(db.meta.vec_label_hwm, before.vec_label_hwm);
  EXPECT_EQ(db.meta.vec_label_hwm_keys, before.vec_label_hwm_keys);
  // The mark is still 1, so the next label is 2 and none was lost to the failed calls.
  EXPECT_EQ(db.meta.bump_vec_label(*db.store, "t", true), 2);
}

// Fails the first pass through one named I/O step.
const char* g_fail_at = nullptr;
// Installed as the store's failpoint hook: 0 lets a step go ahead and EIO makes it fail. The name
// is cleared at the first match, so the I/O of the rollback that follows is not hit as well.
int fail_once(const char* name) {
  if (g_fail_at && std::strcmp(name, g_fail_at) == 0) {
    g_fail_at = nullptr;
    return EIO;
  }
  return 0;
}

TEST(MetaTransactions, AFailedCommitIsRolledBack) {
  // The three points lie before, at and after the moment the journal is complete, and each must
  // end in the same state: error reported, nothing changed.
  for (const char* point : {"journal.write", "journal.sync1", "db.write"}) {
    TempDir dir;
    Db db(dir.file("db"));
    db.create("CREATE TABLE t (a INT)");
    const auto rows = dump(*db.store);
    const MetaTable before = db.meta;
    const Catalog catalog = db.catalog;
    oxa::store::io::failpoint::set(&fail_once);
    g_fail_at = point;
    const EngineError e = engine_error([&] { db.meta.bump_vec_label(*db.store, "t", true); });
    // Armed again because the first failure cleared the name.
    g_fail_at = point;
    const EngineError c = engine_error([&] { db.create("CREATE TABLE u (a INT)"); });
    // The hook is removed before the checks, which read and write the same store.
    oxa::store::io::failpoint::set(nullptr);
    EXPECT_EQ(e.text().rfind("meta-table storage error: ", 0), 0u) << point << ": " << e.text();
    EXPECT_EQ(c.text().rfind("meta-table storage error: ", 0), 0u) << point << ": " << c.text();
    EXPECT_EQ(db.meta.vec_label_hwm, before.vec_label_hwm);
    EXPECT_EQ(db.catalog, catalog);
    EXPECT_EQ(db.roots.count("u"), 0u);
    // No transaction was left open.
    EXPECT_EQ(dump(*db.store), rows) << point;
    // The failed bump used up no label, so the first one that succeeds is still 1.
    EXPECT_EQ(db.meta.bump_vec_label(*db.store, "t", true), 1);
    db.reopen();
    EXPECT_EQ(db.roots.count("u"), 0u);
    EXPECT_EQ(db.meta.vec_label_hwm.at("t"), 1);
  }
}

TEST(MetaTransactions, RollbackRebuildsEverythingFromTheTree) {
  TempDir dir;
  Db db(dir.file("db"));
  db.create("CREATE TABLE t (a INT)");
  db.meta.bump_vec_label(*db.store, "t", true);
  // Reopened so that the copies below hold what replay builds, since that is what the reload has
  // to give back. A cache filled by single calls might differ in entries such as a generation of
  // 0.
  db.reopen();
  const MetaTable meta_before = db.meta;
  const Catalog catalog_before = db.catalog;
  const TableRoots roots_before = db.roots;

  // One transaction touches every kind of state: a new table, a changed table, an index, a label
  // and two generations.
  db.store->begin_write();
  db.create("CREATE TABLE u (b INT)", true);
  db.ddl("ALTER TABLE t ADD COLUMN c INT", true);
  db.ddl("CREATE INDEX ix ON t (a)", true);
  EXPECT_EQ(db.meta.bump_vec_label(*db.store, "u", false), 1);
  EXPECT_EQ(db.meta.bump_col_generation(*db.store, "t"), 1);
  EXPECT_EQ(db.meta.bump_col_generation(*db.store, "u"), 1);
  db.store->rollback();
  // The rollback restores the pages, but the catalog, the map and the counters in memory still
  // describe the lost transaction until this call rebuilds them.
  db.meta.reload_after_rollback(*db.store, db.catalog, db.roots);

  EXPECT_EQ(db.catalog, catalog_before);
  EXPECT_EQ(db.roots, roots_before);
  EXPECT_EQ(db.meta.vec_label_hwm, meta_before.vec_label_hwm);
  EXPECT_EQ(db.meta.vec_label_hwm_keys, meta_before.vec_label_hwm_keys);
  EXPECT_EQ(db.meta.col_generations, meta_before.col_generations);
  EXPECT_EQ(db.meta.col_generation_keys, meta_before.col_generation_keys);

  // The keys the rolled-back rows had are handed out again; no cached key
  // may point at them any more.
  const std::uint32_t u = db.create("CREATE TABLE u (b INT)");
  EXPECT_EQ(db.meta.bump_vec_label(*db.store, "u", true), 1);
  db.store->begin_write();
  EXPECT_EQ(db.meta.bump_col_generation(*db.store, "u"), 1);
  db.store->commit();
  // The new statement takes sequence 1 and its rows follow directly after hwm|t|1. Nothing of the
  // rolled-back transaction shows in numbers or order, and the root is page 5 again. A stale
  // cached key would have overwritten one of these rows.
  EXPECT_EQ(dump(*db.store), (std::vector<std::string>{"ddl|0|CREATE TABLE t (a INT)", "root|t|4", "hwm|t|1",
                                                        "ddl|1|CREATE TABLE u (b INT)", "root|u|5", "hwm|u|1",
                                                        "colgen|u|1"}));
  EXPECT_EQ(u, 5u);
  db.reopen();
  EXPECT_EQ(schema(db.catalog), "t:a;u:b");
}

// ------------------------------------------------------------------ kill test

// What the writer reports after each commit: a table and its root page, or a
// counter's committed value.
struct Report {
  char kind;  // 'T' table created, 'H' label mark, 'G' generation
  // The longest reported name is of the form t12_999, seven characters, so it fits with its
  // terminator.
  char name[15];
  std::int64_t value;
};

void send(int fd, char kind, const std::string& name, std::int64_t value) {
  Report r{};
  r.kind = kind;
  std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
  r.value = value;
  // Exit status 4 is neither a kill nor success, so the parent's check on the status fails the
  // test. _exit leaves without running the parent's exit handlers in the child.
  if (::write(fd, &r, sizeof r) != sizeof r) ::_exit(4);
}

// One writer's life: opens the file as a connection does and changes the
// schema and the counters in every way the engine does, until killed.
void writer(const std::string& path, std::uint64_t seed, int fd) {
  std::mt19937_64 rng(seed);
  Db db(path);
  std::vector<std::string> tables;
  // Takes up the tables that earlier writers left, including one whose commit went through but
  // whose report was cut off.
  for (const auto& [name, root] : db.roots) tables.push_back(name);
  // Needs at least one table, which holds because an empty list forces the create action first.
  auto pick = [&] { return tables[rng() % tables.size()]; };
  // Puts n rows with random keys into a table's tree. The padding of up to 599 bytes makes the
  // tree split and take new pages, so a kill can strike while its shape is changing.
  auto fill = [&](const std::string& t, int n) {
    auto tree = db.store->tree(db.roots.at(t));
    std::string pad(rng() % 600, 'x');
    for (int i = 0; i < n; ++i) {
      const std::int64_t key = static_cast<std::int64_t>(rng() % 100000);
      tree.insert(key, oxa::store::codec::encode_record(std::vector<Value>{I(key), Value::text(pad)}));
    }
  };
  for (int step = 0; step < 60; ++step) {
    // Few enough tables that checking every tree after each round stays cheap.
    unsigned action = tables.empty() ? 0 : static_cast<unsigned>(rng() % 8);
    // At twelve tables a create becomes a label bump.
    if (action == 0 && tables.size() >= 12) action = 1;
    if (action == 0) {
      // Tables are not dropped here, so the count plus one is a number that no earlier table has.
      const std::string t = "t" + std::to_string(tables.size() + 1) + "_" + std::to_string(rng() % 1000);
      const std::uint32_t root = db.create("CREATE TABLE " + t + " (a INT, b TEXT)");
      tables.push_back(t);
      // Sent after the commit returned, so the parent may rely on what it reads. A kill between
      // the two leaves a table that nobody reported, which the checks allow.
      send(fd, 'T', t, root);
    } else if (action == 1) {
      const std::string t = pick();
      send(fd, 'H', t, db.meta.bump_vec_label(*db.store, t, true));
    } else if (action == 2) {
      const std::string t = pick();
      // The generation and the rows share one transaction, and the report waits for the commit, so
      // a half-done step is not announced.
      db.store->begin_write();
      const std::int64_t g = db.meta.bump_col_generation(*db.store, t);
      fill(t, 1 + static_cast<int>(rng() % 40));
      db.store->commit();
      send(fd, 'G', t, g);
    } else if (action == 3) {
      const std::string t = pick();
      const std::int64_t v = db.meta.vec_label_hwm.count(t) ? db.meta.vec_label_hwm.at(t) : 0;
      // Raised by 1 to 50 above the known mark, so the call has to write each time.
      db.meta.set_vec_label_hwm(*db.store, t, v + 1 + static_cast<std::int64_t>(rng() % 50));
      send(fd, 'H', t, db.meta.vec_label_hwm.at(t));
    } else if (action == 4) {
      const std::string t = pick();
      // A full 64-bit name: a table collects hundreds of these over the rounds.
      db.ddl("ALTER TABLE " + t + " ADD COLUMN c" + std::to_string(rng()) + " INT");
    } else if (action == 5) {
      // A transaction that creates, counts and raises, then rolls back.
      db.store->begin_write();
      // These names are neither reported nor added to tables, because the rollback takes the table
      // away again.
      const std::string t = "gone" + std::to_string(rng() % 1000000);
      db.create("CREATE TABLE " + t + " (a INT)", true);
      db.meta.bump_vec_label(*db.store, t, false);
      db.meta.bump_col_generation(*db.store, pick());
      fill(t, 20);
      db.store->rollback();
      // Without the reload, later steps would go on with counters and row keys that the file no
      // longer has.
      db.meta.reload_after_rollback(*db.store, db.catalog, db.roots);
    } else if (action == 6) {
      // Often repeats a text already recorded, which gives compaction something to delete.
      MetaTable::record_ddl(*db.store, "CREATE INDEX ix ON " + pick() + " (a)", false);
      if (rng() % 2) MetaTable::compact_ddl_history(*db.store);
    } else {
      const std::string t = pick();
      db.store->begin_write();
      // Both counters and up to 200 rows go into one commit, the largest one a writer makes. The
      // two reports follow it.
      const std::int64_t h = db.meta.bump_vec_label(*db.store, t, false);
      const std::int64_t g = db.meta.bump_col_generation(*db.store, t);
      fill(t, 1 + static_cast<int>(rng() % 200));
      db.store->commit();
      send(fd, 'H', t, h);
      send(fd, 'G', t, g);
    }
  }
}

// Every tree the metadata names is sound, and together they account for
// every page of the file: a page counts as lost only when no tree reaches it.
void verify_file(Db& db, const std::string& where) {
  std::vector<std::uint32_t> roots{META_ROOT_PAGE};
  // Goes by all root rows and not by the map of live tables, because the pages of a replaced or
  // failed table still belong to a tree.
  for (const auto& row : MetaTable::read_rows(*db.store))
    if (row.size() >= 3 && row[0] == T("root") && row[2].is_integer())
      roots.push_back(static_cast<std::uint32_t>(row[2].as_integer()));
  // Empty until the first tree is checked, which is different from a set that has run empty.
  std::optional<std::set<std::string>> lost;
  // Page 2 belongs to no tree, so the checker is told not to count it as orphaned.
  const std::uint32_t reserved[] = {2};
  for (std::uint32_t root : roots) {
    std::set<std::string> orphans;
    for (const std::string& m : oxa::store::check::check_integrity_with_reserved(db.store->pager(), root, reserved)) {
      // Checking one tree reports the pages of all the others as orphaned, so these messages are
      // just collected. Any other message is damage in the tree itself.
      if (m.find("(orphaned page)") != std::string::npos)
        orphans.insert(m.substr(0, m.find(':')));
      else
        ADD_FAILURE() << where << ": tree " << root << ": " << m;
    }
    if (!lost) {
      lost = orphans;
    } else {
      // Keeps the pages that no tree so far has reached. If one tree misses pages 4 and 5 and the
      // next misses 3 and 5, page 5 alone is left.
      std::set<std::string> both;
      for (const auto& p : orphans)
        if (lost->count(p)) both.insert(p);
      lost = both;
    }
  }
  for (const auto& p : *lost) ADD_FAILURE() << where << ": " << p << " belongs to no tree";
  // The integrity check looks at pages; the scan also reads every row of every table the
  // connection would use.
  for (const auto& [table, root] : db.roots) EXPECT_NO_THROW(db.store->tree(root).full_scan()) << table;
}

// Forty writers in turn work on one file, each killed at a random I/O step or allowed to finish.
// After each, the file is opened as a connection would open it and compared with what all writers
// so far reported as committed.
void kill_rounds(bool wal) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("kill test seed: %llu (wal %d)\n", static_cast<unsigned long long>(seed), int(wal));
  std::mt19937_64 rng(seed);
  TempDir dir;
  const std::string path = dir.file("db");
  if (wal) {
    auto store = Store::open(path);
    // Switched on once, before the first writer starts.
    store->enable_wal_mode();
  }
  std::map<std::string, std::uint32_t> created;
  // A later report replaces an earlier one, as both counters only grow; each entry is the least
  // value the file must hold.
  std::map<std::string, std::int64_t> hwm, gen;
  int killed = 0;
  for (int round = 0; round < 40; ++round) {
    // Drawn from the parent's generator, so the one printed seed determines the actions and the
    // kill point of every round.
    const std::uint64_t child_seed = rng();
    // Dies at the n-th I/O step of the store, whichever it is.
    const std::int64_t kill_after = static_cast<std::int64_t>(rng() % (wal ? 150 : 500));
    oxa::store::testing::ForkedChild child([&](int fd) {
      // Armed inside the child, so the parent's own use of the store is not affected.
      oxa::store::testing::kill_at_failpoint(nullptr, kill_after);
      writer(path, child_seed, fd);
    });
    const int status = child.wait();
    // A writer may also finish its 60 steps before the kill point is reached. Any other ending is
    // an error of the writer itself and not a crash to recover from.
    ASSERT_TRUE(oxa::store::testing::killed_by_sigkill(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "round " << round << " seed " << seed << " status " << status;
    killed += WIFSIGNALED(status) ? 1 : 0;
    const std::string& out = child.output();
    // Takes whole records; a partial one at the end is ignored. memcpy is used because the bytes
    // of the string need not be aligned for a Report.
    for (std::size_t at = 0; at + sizeof(Report) <= out.size(); at += sizeof(Report)) {
      Report r;
      std::memcpy(&r, out.data() + at, sizeof r);
      if (r.kind == 'T') created[r.name] = static_cast<std::uint32_t>(r.value);
      if (r.kind == 'H') hwm[r.name] = r.value;
      if (r.kind == 'G') gen[r.name] = r.value;
    }

    const std::string where = "round " + std::to_string(round) + " seed " + std::to_string(seed);
    // A pointer lets the construction, which replays the history, be tried and its failure
    // reported with the round and the seed, while the Db outlives the try block.
    std::unique_ptr<Db> db;
    try {
      db = std::make_unique<Db>(path);
    } catch (const std::exception& e) {
      FAIL() << where << ": reopen failed: " << e.what();
    }
    for (const auto& [t, root] : created) {
      // Stops at a missing table, since the lookup below would throw. The root must also be the
      // reported page: the right name on another page would read other rows.
      ASSERT_EQ(db->roots.count(t), 1u) << where << ": committed table " << t << " is gone";
      EXPECT_EQ(db->roots.at(t), root) << where;
    }
    // The value may be higher than reported, because a writer can be killed after a commit and
    // before its report. A missing entry reads as 0 here and fails, as reported marks start at 1.
    for (const auto& [t, v] : hwm) EXPECT_GE(db->meta.vec_label_hwm[t], v) << where << " " << t;
    for (const auto& [t, v] : gen) EXPECT_GE(db->meta.col_generations[t], v) << where << " " << t;
    verify_file(*db, where);
    // Later writers would build on the same file, so going on after a failure would bury the round
    // that caused it.
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("writers killed: %d of 40, tables: %zu\n", killed, created.size());
  if (!::testing::Test::HasFailure()) {
    // Guards the test itself: with few kills the rounds would mostly check writers that ended in
    // good order.
    EXPECT_GT(killed, 10);
  }
}

TEST(MetaCrash, KilledWriterLeavesAReplayableFile) { kill_rounds(false); }
TEST(MetaCrash, KilledWriterLeavesAReplayableFileInLogMode) { kill_rounds(true); }

}  // namespace
