// How a statement is routed before parsing: the kind the classifier gives
// each form, the PRAGMA table against what its handlers do to the file,
// and the read-only refusal that the connection and the raw adapter take
// from the same answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>

#include "conn/statement.hpp"
#include "conn_env.hpp"
#include "oxa/text/text.hpp"

namespace {

using namespace conn_env;
using oxa::engine::conn::PragmaAnswer;
using oxa::engine::conn::PragmaRow;
using oxa::engine::conn::raw_conn_gate;
using oxa::engine::conn::read_statement;
using oxa::engine::conn::StatementKind;
using oxa::engine::conn::WriteGate;

const std::string kReadonly = "attempt to write a readonly database";

// Every file of the directory with its bytes.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(f), {});
  }
  return out;
}

// A writer whose files the statements that change them would change: rows
// in a table with an index and, in write-ahead mode, committed frames for a
// checkpoint to copy.
Connection live_writer(const TempDir& d, bool wal) {
  Connection c = Connection::open(d.file("db"));
  if (wal) run(c, "PRAGMA journal_mode=WAL");
  run(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  run(c, "CREATE INDEX ix ON t(a)");
  for (int i = 0; i < 3; ++i) run(c, "INSERT INTO t (a) VALUES (?)", {I(i)});
  return c;
}

TEST(ConnRoutes, KindsInDispatchOrder) {
  using K = StatementKind;
  struct Case {
    const char* sql;
    K kind;
    const char* pragma;  // the row's name, "" for none
  };
  const Case cases[] = {
      // Transaction keywords only as the whole text; any other form is the
      // parser's, and a read-only mode refuses it as a BEGIN.
      {"BEGIN", K::Begin, ""},
      {" begin immediate\n", K::Begin, ""},
      {"Begin Exclusive", K::Begin, ""},
      {"BEGIN  DEFERRED", K::ParsedWrite, ""},
      {"BEGIN TRANSACTION", K::ParsedWrite, ""},
      {"commit", K::Commit, ""},
      {"COMMIT;", K::Parsed, ""},
      {"ROLLBACK", K::Rollback, ""},
      {"ROLLBACK TO x", K::Parsed, ""},
      {"END", K::Parsed, ""},
      // Maintenance words: the first word once trailing ';' are gone.
      {"VACUUM", K::Vacuum, ""},
      {"vacuum ;;", K::Vacuum, ""},
      {"VACUUM main", K::Vacuum, ""},
      {"/* x */ VACUUM", K::ParsedWrite, ""},
      {"VACUUMS", K::Parsed, ""},
      {"ANALYZE;", K::Ignored, ""},
      {"reindex t", K::Ignored, ""},
      // PRAGMA: "PRAGMA " and the first row whose name meets the text.
      {"PRAGMA journal_mode", K::Pragma, "PRAGMA JOURNAL_MODE"},
      {"PRAGMA journal_modes = 1", K::Pragma, "PRAGMA JOURNAL_MODE"},
      {"PRAGMA foreign_keys", K::Pragma, "PRAGMA FOREIGN_KEYS"},
      {"PRAGMA foreign_keys;", K::Pragma, ""},
      {"PRAGMA foreign_keys = ON", K::Pragma, ""},
      {"pragma cache_size=-2000", K::Pragma, "PRAGMA CACHE_SIZE"},
      {"PRAGMA wal_checkpoint(TRUNCATE)", K::Pragma, "PRAGMA WAL_CHECKPOINT"},
      {"PRAGMA query_only = on;", K::Pragma, "PRAGMA QUERY_ONLY"},
      {"PRAGMA index_list(t)", K::Pragma, "PRAGMA INDEX_LIST"},
      {"PRAGMA table_info([T])", K::Pragma, "PRAGMA TABLE_INFO"},
      {"PRAGMA busy_timeout", K::Pragma, "PRAGMA BUSY_TIMEOUT"},
      {"PRAGMA user_version", K::Pragma, ""},
      {"PRAGMA  journal_mode=WAL", K::Pragma, ""},
      {"PRAGMA main.journal_mode=WAL", K::Pragma, ""},
      {"PRAGMA\tjournal_mode=WAL", K::Parsed, ""},
      {"PRAGMA", K::Parsed, ""},
      // DDL the connection records itself, by its words.
      {"CREATE TABLE z (a)", K::CreateTable, ""},
      {"create/* c */table z (a)", K::CreateTable, ""},
      {"CREATE\nINDEX iz ON t(a)", K::Ddl, ""},
      {"CREATE UNIQUE INDEX iz ON t(a)", K::Ddl, ""},
      {"ALTER TABLE t ADD COLUMN b", K::Ddl, ""},
      {"DROP TABLE IF EXISTS t", K::Ddl, ""},
      {"DROP INDEX ix", K::ParsedWrite, ""},
      {"CREATE VIEW v AS SELECT 1", K::ParsedWrite, ""},
      {"CREATE\u00a0TABLE z (a)", K::ParsedWrite, ""},
      // The parser's: by the first keyword past white space and comments.
      {"SELECT * FROM t", K::Parsed, ""},
      {"EXPLAIN SELECT 1", K::Parsed, ""},
      {"INSERTX", K::Parsed, ""},
      {"INSERT INTO t (a) VALUES (1)", K::ParsedWrite, ""},
      {"-- c\n\u2003delete FROM t", K::ParsedWrite, ""},
      {"[UPDATE] t SET a = 1", K::ParsedWrite, ""},
      {"", K::Parsed, ""},
  };
  for (const Case& k : cases) {
    const auto s = read_statement(k.sql);
    EXPECT_EQ(s.kind, k.kind) << oxa::text::debug_quote(k.sql);
    EXPECT_EQ(s.pragma ? s.pragma->name : "", std::string_view(k.pragma)) << oxa::text::debug_quote(k.sql);
  }
}

TEST(ConnRoutes, PragmaTableAnswersAndWritesAsItsRowsSay) {
  // Every row, bare and with values: the statement meets its own row, the
  // result has the row's columns where the row answers, a statement that
  // changed a writer's files is one the row says changes the file, and the
  // connection and the adapter refuse exactly what the row says.
  for (const PragmaRow& row : oxa::engine::conn::pragma_table()) {
    // The bare form as a user writes it, the table in parentheses where the
    // row reads one.
    std::string bare = "pragma " + std::string(row.name.substr(7));
    if (row.value == oxa::engine::conn::PragmaValue::Table) bare += "(t)";
    for (const std::string& sql : {bare, std::string(row.name) + "=WAL", std::string(row.name) + " = 1"}) {
      SCOPED_TRACE(sql);
      const auto s = read_statement(sql);
      ASSERT_EQ(s.kind, StatementKind::Pragma);
      const bool exact_miss = row.match == oxa::engine::conn::PragmaMatch::Exact && s.upper != row.name;
      ASSERT_EQ(s.pragma, exact_miss ? nullptr : &row);
      if (exact_miss) continue;
      const bool changes = row.changes_file(s.assigns);
      EXPECT_EQ(s.changes_file(), changes);

      for (const bool wal : {false, true}) {
        TempDir d;
        Connection w = live_writer(d, wal);
        const auto before = files_of(fs::path(d.file("db")).parent_path());
        const CursorState r = run(w, sql);
        if (files_of(fs::path(d.file("db")).parent_path()) != before) {
          EXPECT_TRUE(changes) << "wal " << wal;
        }
        const bool answers =
            row.answer == PragmaAnswer::Rows || (row.answer == PragmaAnswer::RowsWithoutValue && !s.assigns);
        EXPECT_EQ(names_of(r), answers ? std::vector<std::string>(row.columns.begin(), row.columns.end())
                                       : std::vector<std::string>{});
        EXPECT_EQ(r.rowcount, -1);

        w.set_query_only(true);
        if (changes) {
          EXPECT_EQ(error_of([&] { run(w, sql); }).text(), kReadonly);
        } else {
          run(w, sql);
        }
      }
      bool flag = true;
      const WriteGate g = raw_conn_gate(flag, sql);
      if (row.name == oxa::engine::conn::kQueryOnlyPragma) {
        EXPECT_EQ(g.kind, s.assigns ? WriteGate::Kind::Set : WriteGate::Kind::Report);
      } else {
        EXPECT_EQ(g.kind, changes ? WriteGate::Kind::ReadOnlyViolation : WriteGate::Kind::Delegate);
      }
    }
  }
}

TEST(ConnRoutes, WhatAQueryOnlyConnectionRunsLeavesTheFileAlone) {
  // Random statements of every kind, spelled with random white space,
  // comments, case, brackets and endings, on a query-only writer: the
  // connection refuses one exactly when the adapter's gate does, and
  // whatever it runs leaves the database's files as they were.
  const char* heads[] = {"BEGIN", "BEGIN IMMEDIATE", "BEGIN TRANSACTION", "COMMIT", "ROLLBACK", "VACUUM",
                         "ANALYZE", "REINDEX", "PRAGMA journal_mode", "PRAGMA wal_checkpoint",
                         "PRAGMA foreign_keys", "PRAGMA cache_size", "PRAGMA busy_timeout", "PRAGMA table_info(t)",
                         "PRAGMA index_list(t)", "PRAGMA user_version", "INSERT INTO t (a) VALUES (7)",
                         "INSERT OR REPLACE INTO t (id, a) VALUES (1, 7)", "UPDATE t SET a = 7", "DELETE FROM t",
                         "CREATE TABLE z (a)", "CREATE INDEX iz ON t(a)", "CREATE UNIQUE INDEX iz ON t(id)",
                         "DROP TABLE t", "ALTER TABLE t ADD COLUMN c", "ALTER TABLE t RENAME TO u",
                         "DROP INDEX ix", "SELECT a FROM t", "SELECT COUNT(*) FROM t", "EXPLAIN SELECT 1"};
  const char* gaps[] = {" ", "  ", "\t", "\n", "\u00a0", "\u2003", "-- c\n", "/* c */"};
  const char* tails[] = {"", ";", " ;", "=WAL", " = wal", " = 1", "(FULL)", " -- c"};
  const unsigned seed = std::random_device{}();
  std::printf("ConnRoutes.WhatAQueryOnlyConnectionRunsLeavesTheFileAlone seed %u\n", seed);
  std::mt19937 rng(seed);
  for (const bool wal : {false, true}) {
    TempDir d;
    Connection w = live_writer(d, wal);
    const std::string dir = fs::path(d.file("db")).parent_path().string();
    const auto before = files_of(dir);
    int refused = 0, ran = 0;
    for (int round = 0; round < 1500; ++round) {
      std::string head = heads[rng() % std::size(heads)];
      const std::size_t sp = head.find(' ');
      if (sp != std::string::npos && rng() % 4 == 0) head.replace(sp, 1, gaps[rng() % std::size(gaps)]);
      if (sp != std::string::npos && rng() % 6 == 0) head = "[" + head.substr(0, sp) + "]" + head.substr(sp);
      std::string sql;
      for (int n = int(rng() % 3); n > 0; --n) sql += gaps[rng() % std::size(gaps)];
      for (char ch : head) sql += (rng() % 2 && ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
      if (rng() % 2) sql += tails[rng() % std::size(tails)];
      SCOPED_TRACE(oxa::text::debug_quote(sql) + " seed " + std::to_string(seed));

      w.set_query_only(true);
      bool connection_refused = false;
      try {
        run(w, sql);
        ++ran;
      } catch (const EngineError& e) {
        connection_refused = e.text() == kReadonly;
        refused += connection_refused;
      }
      bool flag = true;
      const WriteGate g = raw_conn_gate(flag, sql);
      if (g.kind != WriteGate::Kind::Set && g.kind != WriteGate::Kind::Report) {
        ASSERT_EQ(g.kind == WriteGate::Kind::ReadOnlyViolation, connection_refused);
      }
      ASSERT_EQ(read_statement(sql).changes_file(), connection_refused);
      ASSERT_TRUE(files_of(dir) == before);
    }
    EXPECT_GT(refused, 300);
    EXPECT_GT(ran, 300);
  }
}

}  // namespace
