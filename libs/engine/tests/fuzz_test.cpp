// Seeded random SQL-like text through the lexer, the parser, planning and
// the catalog: no crash, no hang, only engine errors; accepted statements
// copy exactly, pass-through text is stable under re-parsing, and a catalog
// replayed from the stored texts equals the one the live statements built.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sql_text.hpp"
#include "oxa/engine/catalog.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/lexer.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/engine/plan.hpp"

namespace {

using oxa::engine::error::EngineError;
using namespace oxa::engine;

// Builds random SQL text from nested pieces: statement() picks a kind, and the pieces below it
// call down to name() and literal(). Every choice draws from the one engine, so a fixed seed
// repeats the same texts in one build. The operands of + may be evaluated in another order by
// another compiler, which then gets other texts from the same seed.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must not be 0, as the remainder would be undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
  // A braced list at the call becomes a temporary array, so the returned reference lives only
  // until the end of the full expression. Callers turn the result into a string within it.
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  // The pool is small on purpose of collision: statements drawn independently often hit the same
  // table or column, without which DROP, ALTER and CREATE INDEX would rarely find a target.
  std::string name() {
    static const char* names[] = {"t", "u", "a", "b", "c", "id", "score", "ts", "T", "vec_label", "rowid",
                                  "_x1", "[my col]", "[select]", "[a\"b]", "[ x ]", "[NULL]", "count", "key",
                                  "sqlite_master", "dbstat", "[sqlite_stat]"};
    return pick(names);
  }

  std::string literal() {
    switch (below(9)) {
      // The random shift spreads the values over all widths: a shift of 63 leaves 0 or 1, a shift
      // of 0 can reach 18446744073709551615, which is beyond int64.
      case 0: return std::to_string(rng_() >> below(64));
      case 1: return std::to_string(below(1000)) + "." + std::to_string(below(1000));
      case 2: return "'" + std::string(pick({"", "x", "it\\'s", "a b", "%", "\u00e9"})) + "'";
      // "ABC" has an odd number of hex digits, so it does not make whole bytes.
      case 3: return std::string(pick({"X'", "x'"})) + std::string(pick({"", "00", "0aFF", "ABC"})) + "'";
      case 4: return pick({"NULL", "TRUE", "false", "null"});
      case 5: return "?";
      case 6: return ":" + std::string(pick({"p", "_a1", "id"}));
      case 7: return "10000000000000000000.0";
      default: return "9223372036854775807";
    }
  }

  std::string primary(int depth) {
    // Ends the recursion: the nested cases pass depth + 1, so from depth 7 on only a name or a
    // literal comes back.
    if (depth > 6) return chance(50) ? name() : literal();
    switch (below(10)) {
      case 0: return "(" + expr(depth + 1) + ")";
      case 1: return "COALESCE(" + primary(depth + 1) + ", " + primary(depth + 1) + ")";
      case 2: return "DATETIME(" + primary(depth + 1) + (chance(50) ? ", '+1 day'" : "") + ")";
      case 3:
      case 4: return literal();
      case 5: return name() + "." + name();
      default: return name();
    }
  }

  std::string comparison(int depth) {
    std::string l = primary(depth);
    switch (below(9)) {
      case 0: return l + " IS " + (chance(50) ? "NOT " : "") + "NULL";
      case 1: {
        std::string s = l + (chance(30) ? " NOT" : "") + " IN (" + primary(depth);
        // One item is already written, so the list holds one to five and is never empty.
        for (std::size_t i = below(5); i > 0; --i) s += ", " + primary(depth);
        return s + ")";
      }
      case 2: return l + (chance(30) ? " NOT" : "") + " LIKE " + primary(depth);
      case 3: return l;
      default: return l + " " + pick({"=", "==", "<", ">", "<=", ">=", "<>", "!="}) + " " + primary(depth);
    }
  }

  // Joins one to three comparisons without parentheses, so how NOT, AND and OR group is left to
  // the parser.
  std::string expr(int depth) {
    std::string s = (chance(20) ? "NOT " : "") + comparison(depth);
    for (std::size_t i = below(3); i > 0; --i) s += std::string(chance(50) ? " AND " : " OR ") + comparison(depth);
    return s;
  }

  std::string select() {
    std::string s = "SELECT ";
    switch (below(6)) {
      case 0: s += "*"; break;
      case 1: s += "COUNT(*)" + std::string(chance(50) ? " AS n" : ""); break;
      case 2: s += std::string(pick({"SUM", "MIN", "max"})) + "(" + name() + ")"; break;
      case 3: s += "COUNT(*), " + name(); break;
      default: {
        // The + binds tighter than ?:, so the alias goes to the literal alone and a name stands
        // without one.
        s += chance(50) ? name() : literal() + " AS v";
        for (std::size_t i = below(3); i > 0; --i) s += ", " + (chance(70) ? name() : literal() + " AS w");
      }
    }
    s += " FROM " + name();
    if (chance(60)) s += " WHERE " + expr(0);
    if (chance(20)) s += " GROUP BY " + name() + (chance(50) ? " HAVING COUNT(*) > 1" : "");
    if (chance(30)) s += " ORDER BY " + (chance(20) ? "DATETIME(" + name() + ")" : name()) + (chance(50) ? " DESC" : "");
    if (chance(30)) s += " LIMIT " + std::string(chance(50) ? "?" : "10") + (chance(50) ? " OFFSET 2" : "");
    return s;
  }

  std::string coldef() {
    static const char* types[] = {"", " INTEGER", " INT", " TEXT", " REAL", " BLOB", " VARCHAR(10)",
                                  " DECIMAL(10, 2)", " DOUBLE PRECISION", " NUMERIC", " DATETIME", " NONE"};
    static const char* constraints[] = {" NOT NULL", " UNIQUE", " PRIMARY KEY", " DEFAULT 0", " DEFAULT 'x'",
                                        " DEFAULT 1.5", " DEFAULT X'00ff'", " DEFAULT NULL", " DEFAULT now",
                                        " AUTOINCREMENT", " REFERENCES t (id)", " DEFAULT 'it''s'",
                                        " DEFAULT 10000000000000000000.0", " COLLATE nocase",
                                        " DEFAULT (0)", " DEFAULT ((1) + x)", " CHECK (a > 0)"};
    std::string s = name() + pick(types);
    // Up to two constraints, drawn independently, so a column can repeat one or carry two
    // different defaults.
    for (std::size_t i = below(3); i > 0; --i) s += pick(constraints);
    return s;
  }

  // Three of the eight cases create tables, so that a catalog fed with these statements has
  // something for the others to index, alter and drop.
  std::string ddl() {
    switch (below(8)) {
      case 0:
      case 1:
      case 2: {
        std::string s = "CREATE TABLE " + std::string(chance(20) ? "IF NOT EXISTS " : "") + name() + " (" + coldef();
        for (std::size_t i = below(4); i > 0; --i) s += ", " + coldef();
        if (chance(30)) s += ", PRIMARY KEY (" + name() + ", " + name() + ")";
        if (chance(10)) s += ", UNIQUE (" + name() + ")";
        return s + ")";
      }
      case 3:
        // The index predicate starts at depth 3 instead of 0, which leaves it fewer levels before
        // primary() stops nesting.
        return "CREATE " + std::string(chance(30) ? "UNIQUE " : "") + "INDEX " + (chance(20) ? "IF NOT EXISTS " : "") +
               name() + " ON " + name() + " (" + name() + ")" + (chance(30) ? " WHERE " + expr(3) : "");
      case 4: return "DROP TABLE " + std::string(chance(50) ? "IF EXISTS " : "") + name();
      case 5: return "ALTER TABLE " + name() + " ADD " + (chance(50) ? "COLUMN " : "") + coldef();
      case 6: return "ALTER TABLE " + name() + " DROP COLUMN " + name();
      default: return "ALTER TABLE " + name() + " RENAME TO " + name();
    }
  }

  std::string statement() {
    switch (below(7)) {
      case 0:
      case 1: return select();
      case 2: {
        // Two columns and two values, so the counts agree until mutate() disturbs the text.
        std::string s = "INSERT " + std::string(chance(20) ? pick({"OR IGNORE ", "OR REPLACE "}) : "") + "INTO " +
                        name() + " (" + name() + ", " + name() + ") VALUES (" + primary(0) + ", " + primary(0) + ")";
        if (chance(30))
          s += " ON CONFLICT (" + name() + ") DO " +
               (chance(50) ? "NOTHING" : "UPDATE SET " + name() + " = excluded." + name() + ", " + name() + " = 1");
        return s;
      }
      case 3: return "UPDATE " + name() + " SET " + name() + " = " + primary(0) + (chance(60) ? " WHERE " + expr(0) : "");
      case 4: return "DELETE FROM " + name() + (chance(60) ? " WHERE " + expr(0) : "");
      default: return ddl();
    }
  }

  // Random characters and fragments, most of them meaningful to the lexer.
  std::string soup() {
    // The last two fragments are broken UTF-8: the byte ff never occurs in it, and e2 82 is a
    // three-byte character cut short.
    static const char* frags[] = {"SELECT", " ", "*", "(", ")", ",", ".", ";", "'", "\\", "[", "]", "X'", "0",
                                  "9", "1.5", "--", "\n", "?", ":", ":a", "=", "<", ">", "!", "-", "+", "\"",
                                  "`", "a", "_", "\u00a0", "\u2028", "\u00e9", "\u200b",
                                  "\t", "FROM", "WHERE", "IN", "NOT", "COALESCE(", "DATETIME(", "\xff", "\xe2\x82"};
    std::string s;
    for (std::size_t i = below(40); i > 0; --i) {
      if (chance(5)) {
        // Appended as a counted string, because a fragment held as a C string would end at the
        // zero byte and add nothing.
        s += std::string(1, '\0');
      } else {
        s += pick(frags);
      }
    }
    return s;
  }

  // Makes up to three edits on bytes, not characters, so a multi-byte character can be split. The
  // loop also stops once the text is empty, since below(0) is not allowed.
  std::string mutate(std::string s) {
    for (std::size_t i = below(4); i > 0 && !s.empty(); --i) {
      std::size_t at = below(s.size());
      switch (below(3)) {
        // at is always inside the text, and erase() cuts a count that runs past the end, so no
        // bound check is needed.
        case 0: s.erase(at, 1 + below(4)); break;
        case 1: s.insert(at, pick({"(", ")", ",", "'", "[", " ", "NOT ", "x", "1", "--"})); break;
        default: std::swap(s[at], s[below(s.size())]);
      }
    }
    return s;
  }

  // Nests 1 to 3000 levels. Each opener adds one parenthesis and each closer removes one, even ",
  // 0)", so the n levels balance. The COALESCE and INSERT prefixes open one more that stays
  // unclosed.
  std::string nesting() {
    static const char* opens[] = {"(", "COALESCE(", "DATETIME(", "(NOT "};
    std::string s = pick({"SELECT * FROM t WHERE ", "SELECT COALESCE(", "INSERT INTO t (a) VALUES (", "UPDATE t SET a = "});
    std::size_t n = 1 + below(3000);
    for (std::size_t i = 0; i < n; ++i) s += pick(opens);
    s += "a";
    for (std::size_t i = 0; i < n; ++i) s += chance(90) ? ")" : ", 0)";
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Parses one text and checks the invariants; returns the parsed statement
// when it was accepted.
std::optional<ast::Stmt> check_statement(const std::string& sql) {
  std::optional<ast::Stmt> st;
  try {
    auto tokens = lexer::tokenize(sql);
    EXPECT_EQ(tokens.back().kind, lexer::TokenKind::Eof) << sql;
    const std::string joined = lexer::join_relexable(tokens, 0);
    // Compares the joined text with its own second pass, not with the input: joining may rewrite
    // the source once, but must then be a fixed point.
    EXPECT_EQ(lexer::join_relexable(lexer::tokenize(joined), 0), joined) << sql;
    st = parser::parse(sql);
  } catch (const EngineError& e) {
    // A refusal is a valid outcome, but it must be of this kind and carry a message. Any other
    // exception type is a failure.
    EXPECT_EQ(e.kind(), EngineError::Kind::Operational) << sql;
    EXPECT_FALSE(e.text().empty()) << sql;
    return std::nullopt;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "non-engine error " << e.what() << " for: " << sql;
    return std::nullopt;
  }
  ast::Stmt copy = *st;
  EXPECT_EQ(copy, *st) << sql;
  if (st->is<ast::Stmt::Ddl>()) {
    const auto& d = st->as<ast::Stmt::Ddl>();
    try {
      // The statement keeps its text in d.sql, and parsing that must give an equal statement.
      // apply_both relies on this when it replays the stored text.
      ast::Stmt again = parser::parse(d.sql);
      EXPECT_EQ(again, *st) << sql;
    } catch (const EngineError& e) {
      // Only EXPLAIN's pass-through of an empty remainder has nothing to parse.
      EXPECT_TRUE(d.kind == "pragma") << sql << ": " << e.text();
    }
  }
  return st;
}

// Applies a statement to the live catalog as a new one and its stored text to
// the replayed one; both must agree, and a refusal must change nothing. Only
// what the live catalog accepted is kept on the replayed side, as only that
// is stored; a refusal of the replay must be the live one, unless the live
// side refused a column definition that replay reads as it always has, or a
// drop of a key column that files written before the refusal still replay.
void apply_both(catalog::Catalog& live, catalog::Catalog& replayed, const ast::Stmt& st, const std::string& sql) {
  // Kept to show that a refused statement leaves no partial change behind.
  const catalog::Catalog before = live;
  std::string live_error, replay_error;
  try {
    live.apply_ddl(st, catalog::DdlOrigin::New);
  } catch (const EngineError& e) {
    live_error = e.text();
    EXPECT_EQ(live, before) << sql;
  }
  // Replay works on a copy, so that a statement the live side refused, or one that fails here,
  // leaves the replayed catalog as it was.
  catalog::Catalog next = replayed;
  try {
    const auto& d = st.as<ast::Stmt::Ddl>();
    next.apply_ddl(parser::parse(d.sql), catalog::DdlOrigin::Replay);
  } catch (const EngineError& e) {
    replay_error = e.text();
  }
  // rfind with position 0 tests for a prefix. An empty live_error matches neither exception, so a
  // statement accepted live must also replay without an error.
  if (live_error.find(" in the definition of column ") == std::string::npos &&
      live_error.rfind("cannot drop ", 0) != 0) {
    EXPECT_EQ(live_error, replay_error) << sql;
  }
  if (live_error.empty()) replayed = std::move(next);
  EXPECT_EQ(live, replayed) << sql;
  for (const auto& [table, cols] : live.tables) {
    // The results are dropped: these calls only have to get through whatever catalog the random
    // statements built, as an exception would fail the test.
    live.table_info(table);
    live.unique_keysets(table);
    live.index_list(table);
    live.indexed_columns(table);
    // Every stored CREATE text must itself read back without error.
    if (auto it = live.table_sql.find(table); it != live.table_sql.end()) {
      // A fresh catalog for each text, so a CREATE must read back alone, without the tables that
      // stood beside it.
      catalog::Catalog scratch;
      EXPECT_NO_THROW(scratch.apply_ddl(parser::parse(it->second), catalog::DdlOrigin::Replay)) << it->second;
    }
  }
  live.sqlite_master_rows();
}

TEST(Fuzz, LexerAndParser) {
  Gen g(0x5eed0001);
  catalog::Catalog cat;
  // The one known table. Planning can succeed for selects from t, and the sole error accepted
  // below is that a table is unknown.
  cat.apply_ddl(parser::parse("CREATE TABLE t (a INT, b TEXT, id TEXT, score REAL, ts TEXT)"),
                catalog::DdlOrigin::New);
  int accepted = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string sql;
    // A quarter soup, a quarter intact statements and half mutated ones, as the default takes both
    // remainders 2 and 3.
    switch (i % 4) {
      case 0: sql = g.soup(); break;
      case 1: sql = g.statement(); break;
      default: sql = g.mutate(g.statement()); break;
    }
    auto st = check_statement(sql);
    if (!st) continue;
    ++accepted;
    if (st->is<ast::SelectStmt>()) {
      try {
        plan::plan_select(st->as<ast::SelectStmt>(), cat, {}, {});
      } catch (const EngineError& e) {
        EXPECT_EQ(e.text().rfind("catalog: unknown table ", 0), 0u) << sql;
      }
    }
    // Stops at the first failing text, so that its message is not buried under thousands more.
    if (HasFailure()) break;
  }
  // The generator must reach the parser's accepting paths, not only errors.
  EXPECT_GT(accepted, 10000);
}

TEST(Fuzz, DeepNestingIsRefusedCleanly) {
  Gen g(0x5eed0002);
  for (int i = 0; i < 300; ++i) {
    // The result is ignored, since a text of few levels may parse. What counts is that thousands
    // of levels end in an engine error and not in an exhausted stack.
    check_statement(g.nesting());
    if (HasFailure()) break;
  }
}

TEST(Fuzz, CatalogReplayMatchesLiveStatements) {
  Gen g(0x5eed0003);
  for (int round = 0; round < 200; ++round) {
    // Both start empty in each round and grow over 40 statements, so later ones meet tables that
    // earlier ones created, altered or dropped.
    catalog::Catalog live, replayed;
    for (int i = 0; i < 40; ++i) {
      std::string sql = g.chance(15) ? g.mutate(g.ddl()) : g.ddl();
      auto st = check_statement(sql);
      // A mutated text may be refused or parse as something else, and apply_both reads the
      // statement as DDL without asking.
      if (st && st->is<ast::Stmt::Ddl>()) apply_both(live, replayed, *st, sql);
      // Leaves all rounds: once the two catalogs differ, later comparisons would only repeat the
      // first failure.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
