// The connection's texts: dispatch, PRAGMA and DDL messages and answers, the
// keyword tests, the raw adapter's gate, and how store failures reach the
// caller.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>

#include "conn_env.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/text/text.hpp"
#include "oxa/store/error.hpp"

namespace {

using namespace conn_env;
using oxa::engine::conn::cache_pages_for;
using oxa::engine::conn::is_write_sql;
using oxa::engine::conn::may_write_file;
using oxa::engine::conn::pragma_paren_arg;
using oxa::engine::conn::pragma_rhs;
using oxa::engine::conn::raw_conn_gate;
using oxa::engine::conn::WriteGate;
using Kind = EngineError::Kind;
using oxa::store::error::StoreError;

class ConnMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.emplace(Connection::open(dir_.file("db")));
    run(*c_, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
    run(*c_, "CREATE INDEX ix ON t(a)");
    run(*c_, "CREATE TABLE u (x INTEGER)");
  }
  // Declared before c_ because members are destroyed in reverse order: the connection goes first,
  // while its directory still exists.
  TempDir dir_;
  std::optional<Connection> c_;
};

// Pins kind and exact text of each refusal, and that a refused statement leaves the transaction
// state alone. It opens its own databases instead of using c_, since a case may leave query_only
// set or a transaction open.
TEST_F(ConnMessages, DispatchAndDdlMessages) {
  struct Case {
    std::vector<std::string> before;  // statements run first
    std::string sql;
    Kind kind;
    std::string text;
  };
  const std::string ro = "attempt to write a readonly database";
  // The query_only cases vary the spelling (newline or tab after the keyword, leading comments,
  // lower case) so that the refusal can't rest on a plain "INSERT " prefix. The name cases show
  // that tables and indexes share one namespace compared without case, while the message repeats
  // the name as the statement spelled it: IX clashes with ix and is reported as IX.
  const std::vector<Case> cases = {
      {{}, "COMMIT", Kind::Operational, "cannot commit - no transaction is active"},
      {{}, "ROLLBACK", Kind::Operational, "cannot rollback - no transaction is active"},
      {{"BEGIN"}, "begin immediate", Kind::Operational, "cannot start a transaction within a transaction"},
      {{"PRAGMA query_only = 1"}, "INSERT INTO t (a) VALUES (1)", Kind::Operational, ro},
      {{"PRAGMA query_only = 1"}, "INSERT\nINTO t (a) VALUES (1)", Kind::Operational, ro},
      {{"PRAGMA query_only = 1"}, "-- c\nDELETE FROM t", Kind::Operational, ro},
      {{"PRAGMA query_only = 1"}, "/* c */ DELETE\tFROM t", Kind::Operational, ro},
      {{"PRAGMA query_only = 1"}, "CREATE\nTABLE z (a INTEGER)", Kind::Operational, ro},
      {{"PRAGMA query_only = 1"}, "drop table u", Kind::Operational, ro},
      {{}, "CREATE INDEX ix ON t(b)", Kind::Operational, "index ix already exists"},
      {{}, "CREATE UNIQUE\n INDEX IX ON t(b)", Kind::Operational, "index IX already exists"},
      {{}, "ALTER TABLE t RENAME TO u", Kind::Operational,
       "there is already another table or index with this name: u"},
      {{}, "ALTER TABLE t RENAME TO IX", Kind::Operational,
       "there is already another table or index with this name: IX"},
      {{}, "CREATE TABLE u (y INTEGER)", Kind::Operational, "table u already exists"},
      {{"BEGIN"}, "PRAGMA journal_mode=WAL", Kind::Operational,
       "cannot change into wal mode from within a transaction"},
      {{"PRAGMA query_only=1"}, "PRAGMA journal_mode=WAL", Kind::Operational, ro},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    TempDir d;
    Connection c = Connection::open(d.file("db"));
    run(c, "CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
    run(c, "CREATE INDEX ix ON t(a)");
    run(c, "CREATE TABLE u (x INTEGER)");
    for (const auto& s : k.before) run(c, s);
    // Read after the `before` statements, so it is true for the cases that begin with BEGIN. The
    // refused statement must then neither end that transaction nor, in the other cases, leave a
    // new one behind.
    const bool was_open = c.is_in_transaction();
    const EngineError e = error_of([&] { run(c, k.sql); });
    EXPECT_EQ(e.kind(), k.kind);
    EXPECT_EQ(e.text(), k.text);
    EXPECT_EQ(c.is_in_transaction(), was_open);
  }
}

TEST_F(ConnMessages, RefusedDdlChangesNothing) {
  // These are copies, not references, so they keep the state from before the refused statements
  // while the connection's own fields stay free to change.
  const auto before = inside(*c_).catalog;
  const auto roots = inside(*c_).table_roots;
  // The renames fail for different reasons, a target name already taken and a source that doesn't
  // exist; the last statement repeats an existing column. All run on one connection, so anything a
  // refusal left behind would also show in the later rounds.
  for (const std::string sql : {"DROP INDEX ix", "CREATE VIEW v AS SELECT 1", "ALTER TABLE t RENAME TO u",
                                "ALTER TABLE nosuch RENAME TO w", "ALTER TABLE t ADD COLUMN a INTEGER"}) {
    SCOPED_TRACE(sql);
    const EngineError e = error_of([&] { run(*c_, sql); });
    EXPECT_EQ(e.kind(), Kind::Operational);
    EXPECT_EQ(inside(*c_).catalog, before);
    EXPECT_EQ(inside(*c_).table_roots, roots);
  }
  // Nothing of them reached the file either.
  c_->close();
  // A fresh connection builds its catalog from the file, which the in-memory comparison above
  // can't cover. The first one has to be closed before this, because a second writer of the same
  // file is refused by the lock.
  Connection again = Connection::open(dir_.file("db"));
  EXPECT_EQ(inside(again).catalog, before);
  // The passthrough takes DDL only; the refusal quotes the statement it was given.
  const EngineError e = error_of([&] { again.run_ddl_passthrough("SELECT * FROM t"); });
  EXPECT_EQ(e.text(), "expected a DDL statement, got: \"SELECT * FROM t\"");
}

// The cases share c_ and run in order, so each one sees what the earlier ones set. Moving or
// inserting a case can change the answers after it.
TEST_F(ConnMessages, PragmaAnswers) {
  struct Case {
    std::string sql;
    std::vector<std::string> names;  // empty: the empty result
    Rows rows;
  };
  const std::vector<std::string> info = {"cid", "name", "type", "notnull", "dflt_value", "pk"};
  // Follow the flag: query_only reports 0, `on` makes it 1, and `yes`, which is not one of the
  // accepted true words, puts it back to 0. busy_timeout goes from 0 to 5000 and stays there when
  // given `x`, because a value that isn't a number is ignored. An unknown table still yields the
  // column names, with no rows.
  const std::vector<Case> cases = {
      {"PRAGMA journal_mode", {"journal_mode"}, {{T("wal")}}},
      {"pragma journal_mode = DELETE", {"journal_mode"}, {{T("wal")}}},
      {"PRAGMA foreign_keys", {"foreign_keys"}, {{I(1)}}},
      {"PRAGMA foreign_keys=ON", {}, {}},
      {"PRAGMA foreign_keys;", {}, {}},
      {"PRAGMA user_version", {}, {}},
      {"PRAGMA cache_size = -2000", {}, {}},
      {"PRAGMA cache_size", {}, {}},
      {"PRAGMA wal_checkpoint(TRUNCATE)", {}, {}},
      {"PRAGMA query_only", {"query_only"}, {{I(0)}}},
      {"PRAGMA query_only = on;", {}, {}},
      {"PRAGMA query_only", {"query_only"}, {{I(1)}}},
      {"PRAGMA query_only = yes", {}, {}},
      {"PRAGMA query_only", {"query_only"}, {{I(0)}}},
      {"PRAGMA busy_timeout", {"busy_timeout"}, {{I(0)}}},
      {"PRAGMA busy_timeout = 5000", {"busy_timeout"}, {{I(5000)}}},
      {"PRAGMA busy_timeout = x", {"busy_timeout"}, {{I(5000)}}},
      {"PRAGMA busy_timeout", {"busy_timeout"}, {{I(5000)}}},
      {"PRAGMA table_info([t])",
       info,
       {{I(0), T("id"), T("TEXT"), I(0), Value::null(), I(0)},
        {I(1), T("a"), T("INTEGER"), I(0), Value::null(), I(0)},
        {I(2), T("b"), T("TEXT"), I(0), Value::null(), I(0)}}},
      {"PRAGMA table_info(nosuch)", info, {}},
      {"PRAGMA index_list('t')", {"seq", "name", "unique", "origin", "partial"}, {{I(0), T("ix"), I(0), T("c"), I(0)}}},
      {"PRAGMA index_list(nosuch)", {"seq", "name", "unique", "origin", "partial"}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    const CursorState s = run(*c_, k.sql);
    // names_of turns absent keys into an empty list, so the cases with empty names accept a result
    // without keys.
    EXPECT_EQ(names_of(s), k.names);
    EXPECT_EQ(rows_of(s), k.rows);
    EXPECT_EQ(s.rowcount, -1);
    EXPECT_FALSE(s.lastrowid.has_value());
  }
  EXPECT_EQ(inside(*c_).store->file_pager()->cache_budget(), std::optional<std::size_t>(250));
  run(*c_, "PRAGMA cache_size=-1");
  EXPECT_EQ(inside(*c_).store->file_pager()->cache_budget(), std::optional<std::size_t>(1));
  // An unreadable number keeps the previous budget, here the single page set by -1, whereas 0
  // below removes the limit altogether.
  run(*c_, "PRAGMA cache_size=abc");
  EXPECT_EQ(inside(*c_).store->file_pager()->cache_budget(), std::optional<std::size_t>(1));
  run(*c_, "PRAGMA cache_size=0");
  EXPECT_EQ(inside(*c_).store->file_pager()->cache_budget(), std::nullopt);
  // The journal_mode statements in the table answered "wal" while the pager was not in WAL mode,
  // so that answer doesn't tell the file's mode. Only the request for wal below switches it, which
  // is why the pager is asked directly.
  EXPECT_FALSE(inside(*c_).store->file_pager()->is_wal_mode());
  EXPECT_EQ(query(*c_, "PRAGMA journal_mode=wal"), Rows{{T("wal")}});
  EXPECT_TRUE(inside(*c_).store->file_pager()->is_wal_mode());
}

TEST(ConnPragmaText, ValuesArgumentsAndNumbers) {
  // The value is what follows the equals sign without surrounding blanks and trailing semicolons.
  // A missing sign and an empty value both give "", so callers can't tell them apart by this
  // result.
  EXPECT_EQ(pragma_rhs("PRAGMA QUERY_ONLY = ON;;"), "ON");
  EXPECT_EQ(pragma_rhs("PRAGMA QUERY_ONLY =  ; "), "");
  EXPECT_EQ(pragma_rhs("PRAGMA QUERY_ONLY"), "");
  // Blanks inside the parentheses go first, then one pair of brackets or quotes; a blank within
  // the quotes belongs to the name. A closing parenthesis ahead of the opening one gives ""
  // instead of a reversed range.
  EXPECT_EQ(pragma_paren_arg("PRAGMA table_info( [Items] )"), "Items");
  EXPECT_EQ(pragma_paren_arg("PRAGMA table_info(\"a b\")"), "a b");
  EXPECT_EQ(pragma_paren_arg("PRAGMA table_info)x("), "");
  EXPECT_EQ(pragma_paren_arg("PRAGMA table_info"), "");

  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(oxa::text::parse_int64("+12"), 12);
  EXPECT_EQ(oxa::text::parse_int64("-0"), 0);
  EXPECT_EQ(oxa::text::parse_int64("9223372036854775807"), max);
  EXPECT_EQ(oxa::text::parse_int64("-9223372036854775808"), min);
  // The first two lie one step beyond each end of the 64-bit range and must be refused, not
  // wrapped or clamped. The rest show that the whole text has to be one optional sign and decimal
  // digits.
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "", "+", "1e3", " 1", "0x10", "--1"})
    EXPECT_EQ(oxa::text::parse_int64(bad), std::nullopt) << bad;

  EXPECT_EQ(cache_pages_for(7), std::optional<std::size_t>(7));
  EXPECT_EQ(cache_pages_for(0), std::nullopt);
  EXPECT_EQ(cache_pages_for(-2000), std::optional<std::size_t>(250));
  EXPECT_EQ(cache_pages_for(-1), std::optional<std::size_t>(1));
  EXPECT_EQ(cache_pages_for(-16), std::optional<std::size_t>(2));
  // The extreme case: the magnitude of min is 2^63, which a signed 64-bit integer can't hold, so
  // simply negating it would overflow. Divided by 8 KiB per page it gives 2^60.
  EXPECT_EQ(cache_pages_for(min), std::optional<std::size_t>(std::uint64_t(1) << 60));
}

TEST(ConnKeywords, WriteTestAndGate) {
  struct Case {
    const char* upper;
    bool write;
  };
  // The test looks at the first whole word after white space and comments, Unicode blanks
  // included. So INSERTX is no write, a keyword inside a comment doesn't count, and a bracketed
  // keyword does, provided its bracket is closed. VACUUM and BEGIN are false here; may_write_file
  // is the wider test that refuses them.
  const Case cases[] = {
      {"INSERT INTO T VALUES (1)", true}, {"DROP TABLE T", true}, {"DELETE", true},
      {"INSERT\tINTO T VALUES (1)", true}, {"INSERT\nINTO T", true}, {"-- C\nDELETE FROM T", true},
      {"/* X */UPDATE T SET A = 1", true}, {"CREATE\nTABLE Z (A)", true}, {"ALTER  TABLE T ADD B", true},
      {"-- C\n\u2003INSERT INTO T VALUES (1)", true}, {"-- C\n\u00a0 -- D\n\u3000DELETE FROM T", true},
      {"PRAGMA QUERY_ONLY = 0", false}, {"SELECT * FROM T", false}, {"INSERTX", false},
      {"VACUUM", false}, {"BEGIN", false}, {"-- INSERT\nSELECT 1", false}, {"", false},
      {"[DELETE] FROM T", true}, {"-- C\n[INSERT] INTO T VALUES (1)", true}, {"[SELECT] 1", false},
      {"[INSERT", false},
  };
  for (const Case& k : cases) EXPECT_EQ(is_write_sql(k.upper), k.write) << k.upper;

  // The gate takes the flag by reference and changes it itself, so these calls form a sequence:
  // set, reported, a write refused because of it, a read passed on with its blanks trimmed, then
  // cleared, after which a write is passed on too.
  bool flag = false;
  WriteGate g = raw_conn_gate(flag, "  pragma query_only = true ; ");
  EXPECT_EQ(g.kind, WriteGate::Kind::Set);
  EXPECT_TRUE(flag);
  g = raw_conn_gate(flag, "PRAGMA query_only");
  EXPECT_EQ(g.kind, WriteGate::Kind::Report);
  EXPECT_TRUE(g.flag);
  EXPECT_EQ(raw_conn_gate(flag, "insert\ninto t values (1)").kind, WriteGate::Kind::ReadOnlyViolation);
  g = raw_conn_gate(flag, "  select 1  ");
  EXPECT_EQ(g.kind, WriteGate::Kind::Delegate);
  EXPECT_EQ(g.sql, "select 1");
  g = raw_conn_gate(flag, "PRAGMA query_only = off");
  EXPECT_FALSE(flag);
  g = raw_conn_gate(flag, "DELETE FROM t");
  EXPECT_EQ(g.kind, WriteGate::Kind::Delegate);
}

TEST(ConnKeywords, WhatTheReadOnlyModesRefuse) {
  // Upper copies as dispatch and the gate see them (trimmed). Refused: every
  // statement that may change the file or create one beside it. Answered:
  // the PRAGMA queries, the PRAGMA forms the handler does not act on, and
  // the statements that change nothing.
  struct Case {
    const char* upper;
    bool refused;
  };
  // Assigning a journal mode is refused whatever the mode, while asking for it is answered. BEGIN
  // is refused in each form, even DEFERRED, but COMMIT and ROLLBACK are not, as they don't match
  // this test; an adapter made read-only stops those by a separate rule. VACUUM is matched as a
  // whole word, so VACUUMS passes.
  const Case cases[] = {
      {"INSERT INTO T VALUES (1)", true},
      {"DROP TABLE T", true},
      {"PRAGMA JOURNAL_MODE=WAL", true},
      {"PRAGMA JOURNAL_MODE = 'WAL'", true},
      {"PRAGMA JOURNAL_MODE=DELETE", true},
      {"PRAGMA JOURNAL_MODE = TRUNCATE;", true},
      {"PRAGMA JOURNAL_MODE", false},
      {"PRAGMA JOURNAL_MODE;", false},
      {"PRAGMA MAIN.JOURNAL_MODE = 'WAL'", false},
      {"PRAGMA  JOURNAL_MODE=WAL", false},
      {"PRAGMA WAL_CHECKPOINT", true},
      {"PRAGMA WAL_CHECKPOINT(TRUNCATE);", true},
      {"VACUUM", true},
      {"VACUUM;", true},
      {"VACUUM ;", true},
      {"VACUUM MAIN", true},
      {"/* X */ VACUUM", true},
      {"-- X\n\u00a0VACUUM", true},
      {"VACUUMS", false},
      {"BEGIN", true},
      {"BEGIN IMMEDIATE", true},
      {"BEGIN EXCLUSIVE", true},
      {"BEGIN DEFERRED", true},
      {"BEGIN TRANSACTION", true},
      {"COMMIT", false},
      {"ROLLBACK", false},
      {"PRAGMA CACHE_SIZE = 100", false},
      {"PRAGMA BUSY_TIMEOUT = 5", false},
      {"PRAGMA USER_VERSION = 7", false},
      {"PRAGMA TABLE_INFO(T)", false},
      {"ANALYZE", false},
      {"REINDEX", false},
      {"SELECT * FROM T", false},
      {"", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(may_write_file(k.upper), k.refused) << k.upper;
    // With the flag set the gate must agree with may_write_file on every case. With it clear,
    // below, the same statements are all passed on, so the refusal comes from the flag and not
    // from the text alone.
    bool flag = true;
    EXPECT_EQ(raw_conn_gate(flag, k.upper).kind == WriteGate::Kind::ReadOnlyViolation, k.refused) << k.upper;
    flag = false;
    EXPECT_EQ(raw_conn_gate(flag, k.upper).kind, WriteGate::Kind::Delegate) << k.upper;
  }
}

TEST(ConnKeywords, ReadOnlyAdapterKeepsItsFlag) {
  // An adapter made read-only refuses every spelling that clears its flag
  // and the words that end the shared connection's transaction, and keeps
  // the flag set; a writable adapter whose flag is set takes the same
  // statements as its own switch and passes the transaction words on.
  using Kind = WriteGate::Kind;
  struct Case {
    const char* sql;
    Kind read_only;
    Kind writable;
    bool writable_flag;  // the writable adapter's flag afterwards
  };
  // Only 1, on and true, in any case, count as setting the flag. Every other value clears it,
  // including yes, a quoted '1' and nothing at all, so a read-only adapter has to refuse those as
  // well as 0. BEGIN and INSERT are refused for both adapters because the flag is set; COMMIT and
  // ROLLBACK only for the read-only one.
  const Case cases[] = {
      {"PRAGMA query_only = 0", Kind::ReadOnlyViolation, Kind::Set, false},
      {"pragma query_only=false", Kind::ReadOnlyViolation, Kind::Set, false},
      {"  Pragma Query_Only = Off ;; ", Kind::ReadOnlyViolation, Kind::Set, false},
      {"\u2003PRAGMA query_only\t=\tno\n", Kind::ReadOnlyViolation, Kind::Set, false},
      {"PRAGMA query_only = yes", Kind::ReadOnlyViolation, Kind::Set, false},
      {"PRAGMA query_only = '1'", Kind::ReadOnlyViolation, Kind::Set, false},
      {"PRAGMA query_only =", Kind::ReadOnlyViolation, Kind::Set, false},
      {"PRAGMA query_onlyish = 0", Kind::ReadOnlyViolation, Kind::Set, false},
      {"PRAGMA query_only = 1", Kind::Set, Kind::Set, true},
      {"pragma query_only = on;", Kind::Set, Kind::Set, true},
      {"PRAGMA query_only = TRUE", Kind::Set, Kind::Set, true},
      {"PRAGMA query_only", Kind::Report, Kind::Report, true},
      {"COMMIT", Kind::ReadOnlyViolation, Kind::Delegate, true},
      {" rollback ", Kind::ReadOnlyViolation, Kind::Delegate, true},
      {"BEGIN", Kind::ReadOnlyViolation, Kind::ReadOnlyViolation, true},
      {"INSERT INTO t (a) VALUES (1)", Kind::ReadOnlyViolation, Kind::ReadOnlyViolation, true},
      {"SELECT 1", Kind::Delegate, Kind::Delegate, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    bool flag = true;
    const WriteGate g = raw_conn_gate(flag, k.sql, /*read_only=*/true);
    EXPECT_EQ(g.kind, k.read_only);
    // Holds after each case, also where the gate answers Set: there the statement asked for the
    // value the flag already had.
    EXPECT_TRUE(flag);
    if (g.kind == Kind::Report) {
      EXPECT_TRUE(g.flag);
    }
    // Set again so that the writable run starts from the same state whatever the first call did.
    flag = true;
    EXPECT_EQ(raw_conn_gate(flag, k.sql).kind, k.writable);
    EXPECT_EQ(flag, k.writable_flag);
  }
}

TEST(ConnKeywords, EveryWriteTheParserTakesIsRefused) {
  // Write statements behind random runs of white space (ASCII and not) and
  // comments, in random case, their first word at times bracketed: whenever
  // the parser takes one, the read-only test refuses it, so no spelling runs
  // a write on a read-only connection.
  const char* gaps[] = {" ", "\t", "\n", "\r\n", "\u00a0", "\u2003", "\u3000", "\u0085", "\u2028",
                        "-- c\n", "--\n", "/* c */", "\f"};
  const char* writes[] = {"INSERT INTO t (a) VALUES (1)", "INSERT OR REPLACE INTO t (a) VALUES (1)",
                          "UPDATE t SET a = 1", "DELETE FROM t", "CREATE TABLE z (a)", "CREATE INDEX iz ON t(a)",
                          "CREATE UNIQUE INDEX iz ON t(a)", "ALTER TABLE t ADD COLUMN c", "DROP TABLE t"};
  // A new seed each run widens the coverage over time; it is printed here and in the failure
  // message so that a failing run can be repeated.
  const unsigned seed = std::random_device{}();
  std::printf("ConnKeywords.EveryWriteTheParserTakesIsRefused seed %u\n", seed);
  std::mt19937 rng(seed);
  int parsed = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string sql;
    // Between none and three gaps. The line comments among them carry their own newline, without
    // which they would swallow the statement.
    for (int n = int(rng() % 4); n > 0; --n) sql += gaps[rng() % std::size(gaps)];
    std::string write = writes[rng() % std::size(writes)];
    // About one in three gets its first word bracketed, as in "[DELETE] FROM t". Every entry of
    // `writes` contains a blank, so find always has a position to return.
    if (rng() % 3 == 0) write = "[" + write.substr(0, write.find(' ')) + "]" + write.substr(write.find(' '));
    for (char ch : write)
      sql += (rng() % 2 && ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
    try {
      (void)oxa::engine::parser::parse(sql);
    } catch (const EngineError&) {
      // A spelling the parser refuses can't run, so it says nothing about the gate and isn't
      // counted.
      continue;
    }
    ++parsed;
    // Trimmed and upper-cased before the test, which expects its input in that form. Only ASCII
    // letters are changed, so the bytes of the Unicode blanks stay intact.
    const std::string upper = oxa::text::ascii_upper(oxa::text::trim_white_space(sql));
    ASSERT_TRUE(may_write_file(upper)) << oxa::text::debug_quote(sql) << " seed " << seed;
  }
  // Guards against a hollow pass: if the parser refused nearly everything, the assertion above
  // would hardly ever run.
  EXPECT_GT(parsed, 1000);
}

TEST(ConnStoreErrors, Mapping) {
  struct Case {
    StoreError error;
    Kind kind;
    std::uint8_t corruption;
    std::string text;
  };
  // Io and corruption errors gain a prefix naming their kind; the fence and the replaced file pass
  // through with the store's text unchanged. Checksums are printed as eight hex digits, so
  // 0xabcdef becomes 0x00abcdef.
  const std::vector<Case> cases = {
      {StoreError::io_message("lock held"), Kind::StorageIo, 0, "storage io error: io error: lock held"},
      {StoreError::crc_mismatch(7, 1, 0xabcdef), Kind::StorageCorruption, 0,
       "storage corruption: checksum mismatch on page 7 (expected 0x00000001, got 0x00abcdef)"},
      {StoreError::freelist_corruption("x"), Kind::StorageCorruption, 1, "storage corruption: freelist corruption: x"},
      {StoreError::integrity("y"), Kind::StorageCorruption, 2, "storage corruption: integrity violation: y"},
      {StoreError::page_out_of_bounds(9, 4), Kind::StorageCorruption, 3,
       "storage corruption: page 9 out of bounds (db_size=4)"},
      {StoreError::snapshot_fence("read-only snapshot invalidated"), Kind::SnapshotFence, 0,
       "read-only snapshot invalidated"},
      {StoreError::replaced("/d/db"), Kind::Operational, 0,
       "database file was replaced or removed at its path: /d/db"},
  };
  for (const Case& k : cases) {
    const EngineError e = EngineError::from_store(k.error);
    EXPECT_EQ(e.kind(), k.kind) << k.text;
    EXPECT_EQ(e.text(), k.text);
    // message() keeps the store's own text, without the prefix that text() may add.
    EXPECT_EQ(e.message(), k.error.text());
    // The corruption number means something for this kind only; the 0 in the other cases is
    // filler, though for a checksum mismatch 0 is the real value.
    if (k.kind == Kind::StorageCorruption) {
      EXPECT_EQ(e.corruption_kind(), k.corruption);
    }
  }
}

TEST(ConnStoreErrors, LockFenceChecksumAndClosed) {
  TempDir d;
  const std::string path = d.file("db");
  Connection w = Connection::open(path);
  run(w, "PRAGMA journal_mode=WAL");
  run(w, "CREATE TABLE t (a INTEGER)");

  // A second writer of the same file meets the lock.
  EngineError e = error_of([&] { (void)Connection::open(path); });
  EXPECT_EQ(e.kind(), Kind::StorageIo);
  // Only the prefix is compared, as the rest of the text is the store's.
  EXPECT_EQ(e.text().rfind("storage io error: io error: ", 0), 0u) << e.text();

  // A reader whose snapshot the writer checkpointed away fails every call
  // with the fence text, transaction keywords and PRAGMA included.
  Connection r = Connection::open_read_only(path);
  EXPECT_TRUE(r.is_read_only());
  EXPECT_TRUE(r.is_query_only());
  EXPECT_FALSE(r.is_in_transaction());
  EXPECT_EQ(inside(r).busy_timeout, 0);
  // The reader opened before these inserts, so its snapshot holds an empty t. The checkpoint then
  // moves the new pages from the log into the database file and takes that snapshot away.
  for (int i = 0; i < 50; ++i) run(w, "INSERT INTO t (a) VALUES (?)", {I(i)});
  run(w, "PRAGMA wal_checkpoint");
  for (const std::string sql : {"SELECT * FROM t", "BEGIN", "PRAGMA query_only"}) {
    e = error_of([&] { run(r, sql); });
    EXPECT_EQ(e.kind(), Kind::SnapshotFence) << sql;
    EXPECT_EQ(e.text().rfind("read-only snapshot invalidated", 0), 0u) << e.text();
  }
  // Refreshing moves the same connection to the current state, so it recovers without being
  // reopened and sees all 50 rows.
  EXPECT_TRUE(r.refresh_read_view());
  EXPECT_EQ(query(r, "SELECT COUNT(*) FROM t"), Rows{{I(50)}});

  e = error_of([&] { w.refresh_read_view(); });
  EXPECT_EQ(e.text(), "refresh_read_view: connection is not read-only");
  w.close();
  r.close();
  e = error_of([&] { run(w, "SELECT 1 FROM t"); });
  EXPECT_EQ(e.kind(), Kind::Programming);
  EXPECT_EQ(e.text(), oxa::engine::conn::kClosedDatabase);

  // A damaged table page surfaces as corruption with the store's text.
  const std::uint32_t root = [&] {
    // The connection lives only inside this lambda, so it is gone before the file is altered
    // below.
    Connection c = Connection::open(path);
    return inside(c).table_roots.at("t");
  }();
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1 and are 8192 bytes long, so page 3 would start at 16384 and the
    // byte changed would be 16484. Opening with both in and out keeps the file's contents; out
    // alone would truncate it.
    f.seekp(std::streamoff(root - 1) * 8192 + 100);
    f.put('\x5a');
  }
  // Opened outside error_of on purpose: opening must still succeed, and the damage shows only once
  // the query reads the table's page.
  Connection c = Connection::open_read_only(path);
  e = error_of([&] { query(c, "SELECT * FROM t"); });
  EXPECT_EQ(e.kind(), Kind::StorageCorruption);
  EXPECT_EQ(e.text().rfind("storage corruption: checksum mismatch on page " + std::to_string(root), 0), 0u)
      << e.text();
}

// A writer whose file was renamed over at its path: every way into a write
// transaction is refused with the store's text as an operational error, a
// COMMIT under way too (the transaction stays open for ROLLBACK), and the
// writer keeps reading its own file; letting go of it writes nothing.
TEST(ConnStoreErrors, AWriterWhoseFileWasReplacedRefusesEveryWrite) {
  TempDir d;
  const std::string path = d.file("db"), other = d.file("other");
  Connection w = Connection::open(path);
  run(w, "CREATE TABLE t (a INTEGER)");
  run(w, "INSERT INTO t (a) VALUES (1)");
  {
    // The replacement has the same table but no rows, so if the writer ever read through the path
    // instead of its own open file, the final query would come back empty.
    Connection o = Connection::open(other);
    run(o, "CREATE TABLE t (a INTEGER)");
    o.close();
  }
  run(w, "BEGIN");
  run(w, "INSERT INTO t (a) VALUES (2)");
  // Done while the transaction is open, so that COMMIT itself has to notice the change. On POSIX
  // the writer's open descriptor still refers to the old file after the rename.
  fs::rename(other, path);
  const std::string text = "database file was replaced or removed at its path: " + path;
  auto expect_refused = [&](const std::function<void()>& write, const std::string& what) {
    const EngineError e = error_of(write);
    EXPECT_EQ(e.kind(), Kind::Operational) << what;
    EXPECT_EQ(e.text(), text) << what;
  };
  // The statement and the method are separate ways to commit, and the first refusal must leave the
  // transaction open for the second to be tried.
  expect_refused([&] { run(w, "COMMIT"); }, "COMMIT");
  expect_refused([&] { w.commit(); }, "commit");
  EXPECT_TRUE(w.is_in_transaction());
  run(w, "ROLLBACK");
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"insert", [&] { run(w, "INSERT INTO t (a) VALUES (3)"); }},
      {"begin", [&] { run(w, "BEGIN"); }},
      {"executemany", [&] { w.executemany("INSERT INTO t (a) VALUES (?)", {{I(4)}, {I(5)}}); }},
      {"ddl", [&] { run(w, "CREATE TABLE u (x INTEGER)"); }},
      {"journal mode", [&] { run(w, "PRAGMA journal_mode=WAL"); }},
  };
  for (const auto& [what, write] : writes) {
    expect_refused(write, what);
    // BEGIN included: the refusal comes before any transaction is left open, so each entry starts
    // from the same state and none needs a ROLLBACK.
    EXPECT_FALSE(w.is_in_transaction()) << what;
  }
  // Row 2 was rolled back and rows 3, 4 and 5 were refused, which leaves the one row committed
  // before the rename.
  EXPECT_EQ(query(w, "SELECT a FROM t"), Rows{{I(1)}});
  EXPECT_NO_THROW(w.release_holder());
  EXPECT_NO_THROW(w.close());
}

}  // namespace
