
/*
 * Feeds SQL text through the parser into a Catalog and compares the columns, messages and listings
 * that come out with fixed expectations. Small helpers carry the statement tests: one replays a
 * list of statements into a catalog, one applies a single statement and returns its error text,
 * and one flattens a table's columns into a string. Statements are applied either as new or as
 * replayed from storage, and several tests run the same text both ways because new text is held to
 * stricter rules. The affinity and float tests call free functions directly and need no catalog.
 * Cases sit in tables, and a failure prints the input that caused it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>

#include "sql_text.hpp"
#include "oxa/engine/catalog.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/parser.hpp"

namespace {

using oxa::engine::error::EngineError;
using namespace oxa::engine::catalog;
using sqltest::show_value;

// The catalog that stored statements replay to.
Catalog build(std::initializer_list<const char*> statements, DdlOrigin origin = DdlOrigin::Replay) {
  // Starts empty and applies the statements in the order given, so an ALTER or DROP must come
  // after the CREATE it depends on. A refused statement throws out of here and fails the calling
  // test.
  Catalog c;
  for (const char* s : statements) c.apply_ddl(oxa::engine::parser::parse(s), origin);
  return c;
}

// Applies one statement and returns the refusal's text, or "accepted". The catalog is taken by
// reference, so an accepted statement leaves its change in the caller's object; callers that reuse
// a catalog across cases pass a copy. Parsing happens inside the same try, so a parser refusal is
// reported like a catalog one.
std::string refusal(Catalog& c, const char* sql, DdlOrigin origin = DdlOrigin::New) {
  // Copied before the attempt so that the handler can show a refusal is all or nothing: a
  // statement that throws halfway must not leave columns or tables behind.
  Catalog before = c;
  try {
    c.apply_ddl(oxa::engine::parser::parse(sql), origin);
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineError::Kind::Operational);
    EXPECT_EQ(c, before) << "a refused statement changed the catalog: " << sql;
    return e.text();
  }
  return "accepted";
}

// name:AFFINITY plus n (not null), p (primary key), u (unique), =default.
std::string columns(const Catalog& c, const char* table) {
  // Columns appear in declaration order and names are printed raw, so a name with a space reads as
  // "b c:TEXT". Values go through show_value, which marks the kind: integer 1 gives =1, real 1
  // gives =r1. A DEFAULT NULL prints =NULL, whereas a column without a default prints nothing.
  std::string out;
  for (const auto& col : c.get(table)) {
    if (!out.empty()) out += ' ';
    out += col.name + ":" + col.affinity;
    if (!col.nullable) out += " n";
    if (col.primary_key) out += " p";
    if (col.unique) out += " u";
    if (col.default_value) out += " =" + show_value(*col.default_value);
  }
  return out;
}

// The patterns are tried in a fixed order, and a word that fits several shows which wins: BLOBINT
// contains both BLOB and INT and must give INTEGER. Matching is by substring, so POINT and
// INTERVAL are INTEGER through their INT. BOOL and NUMBER fit no pattern and fall back to TEXT, as
// does an empty type, while BOOLEAN is NUMERIC. Case does not matter.
TEST(Affinity, PatternsInTableOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"int", "INTEGER"},      {"BIGINT", "INTEGER"},  {"varchar", "TEXT"},   {"DOUBLE", "REAL"},
      {"DATETIME", "NUMERIC"}, {"DATE", "NUMERIC"},    {"BOOL", "TEXT"},      {"NONE", "BLOB"},
      {"BLOBINT", "INTEGER"},  {"", "TEXT"},           {"POINT", "INTEGER"},  {"INTERVAL", "INTEGER"},
      {"NUMBER", "TEXT"},      {"floating", "REAL"},   {"Decimal", "NUMERIC"}, {"BOOLEAN", "NUMERIC"},
      {"CLOB", "TEXT"},        {"CHARACTER", "TEXT"},  {"real", "REAL"},      {"blob", "BLOB"},
  };
  for (const auto& [decl, aff] : cases) EXPECT_EQ(affinity_for(decl), aff) << decl;
}

// Coercion converts a value only when the whole of it fits the affinity; otherwise the input comes
// back unchanged. Text with a leading or trailing space, a lone ".", "1e" or "0x10" therefore
// stays text. Null and blobs pass through untouched.
TEST(Affinity, Coercion) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value in;
    const char* affinity;
    Value out;
  };
  // INTEGER and NUMERIC differ for text written as a real: "1e3" becomes integer 1000 under
  // INTEGER but real 1000.0 under NUMERIC. A value that is already a real folds under both, as
  // -0.0 under NUMERIC gives integer 0. The affinity name is matched exactly, so lower-case
  // "integer" converts nothing.
  const Case cases[] = {
      {Value::real(3.0), "INTEGER", Value::integer(3)},
      {Value::real(-0.0), "NUMERIC", Value::integer(0)},
      {Value::real(2.5), "INTEGER", Value::real(2.5)},
      {Value::real(inf), "INTEGER", Value::real(inf)},
      {Value::text("12"), "NUMERIC", Value::integer(12)},
      {Value::text("+5"), "INTEGER", Value::integer(5)},
      {Value::text("-9223372036854775808"), "INTEGER", Value::integer(std::numeric_limits<std::int64_t>::min())},
      {Value::text("12.5"), "NUMERIC", Value::real(12.5)},
      {Value::text("12.5"), "INTEGER", Value::real(12.5)},
      {Value::text("1e3"), "INTEGER", Value::integer(1000)},
      {Value::text("1e3"), "NUMERIC", Value::real(1000.0)},
      {Value::text("1.0"), "INTEGER", Value::integer(1)},
      {Value::text("1.0"), "NUMERIC", Value::real(1.0)},
      {Value::text(" 12"), "INTEGER", Value::text(" 12")},
      {Value::text("12 "), "REAL", Value::text("12 ")},
      {Value::text("abc"), "REAL", Value::text("abc")},
      {Value::text("-Infinity"), "REAL", Value::real(-inf)},
      {Value::text(".5"), "REAL", Value::real(0.5)},
      {Value::text("5."), "REAL", Value::real(5.0)},
      {Value::text("1e999"), "REAL", Value::real(inf)},
      {Value::text("1e-999"), "REAL", Value::real(0.0)},
      {Value::text("."), "REAL", Value::text(".")},
      {Value::text("1e"), "REAL", Value::text("1e")},
      {Value::text("0x10"), "INTEGER", Value::text("0x10")},
      {Value::integer(7), "REAL", Value::real(7.0)},
      {Value::integer(-7), "TEXT", Value::text("-7")},
      {Value::integer(7), "NUMERIC", Value::integer(7)},
      {Value::real(0.1), "TEXT", Value::text("0.1")},
      {Value::real(2.0), "TEXT", Value::text("2.0")},
      {Value::real(nan), "TEXT", Value::text("0.0")},
      {Value::blob(std::string_view("1")), "INTEGER", Value::blob(std::string_view("1"))},
      {Value::null(), "TEXT", Value::null()},
      {Value::text("12"), "BLOB", Value::text("12")},
      {Value::text("12"), "integer", Value::text("12")},
      // A real that has no exact integer stays a real instead of
      // saturating into a different number.
      {Value::real(9223372036854775808.0), "INTEGER", Value::real(9223372036854775808.0)},
      {Value::real(1e300), "INTEGER", Value::real(1e300)},
      {Value::real(-1e300), "NUMERIC", Value::real(-1e300)},
      {Value::real(-9223372036854775808.0), "INTEGER", Value::integer(std::numeric_limits<std::int64_t>::min())},
      {Value::real(9007199254740993.0), "INTEGER", Value::integer(9007199254740992)},
      {Value::text("1e19"), "INTEGER", Value::real(1e19)},
      {Value::text("9223372036854775808"), "INTEGER", Value::real(9223372036854775808.0)},
  };
  // The comparison goes through show_value so that the kind counts as well as the number: real 3.0
  // and integer 3 are equal as numbers but must not pass for each other here.
  for (const auto& c : cases) {
    Value got = coerce_affinity(c.in, c.affinity);
    EXPECT_EQ(show_value(got), show_value(c.out)) << show_value(c.in) << " as " << c.affinity;
  }
  // NaN stays a real under INTEGER (compared apart: NaN != NaN).
  Value v = coerce_affinity(Value::real(nan), "INTEGER");
  // An ASSERT rather than an EXPECT, because the next line reads the value as a real and makes
  // sense only if it is one.
  ASSERT_TRUE(v.is_real());
  EXPECT_TRUE(std::isnan(v.as_real()));
}

// The text is plain decimal at any size, with no exponent and at least one digit after the point:
// 1e21 is written out with all its zeros, and 1.5e-7 becomes 0.00000015. Negative zero keeps its
// sign. NaN has no text of its own and renders as 0.0, and the infinities are the only results
// without a point.
TEST(FloatText, FixedCases) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {1e16, "10000000000000000.0"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1000000000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "0.0"},
      {std::numeric_limits<double>::infinity(), "Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(render_float_text(x), text);
}

// The rendering must read back exactly and use no more significant digits
// than the shortest "%.*e" form that reads back, checked against the C
// library on random bit patterns.
TEST(FloatText, ShortestRoundTripAgainstLibc) {
  // The fixed seed lets a failing value be reproduced by running the test again.
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double x;
    // Copying the bytes gives the double with exactly these bits, without the undefined behaviour
    // of reading an integer through a double pointer.
    std::memcpy(&x, &bits, sizeof x);
    // An exponent field of all ones means infinity or NaN. Those have no digits to compare and are
    // covered by the fixed cases.
    if (!std::isfinite(x)) continue;
    // Uniform bit patterns mostly give extremely large or small magnitudes, so odd rounds use a
    // more ordinary one instead. The shift leaves 53 random bits, which a double holds exactly,
    // and the scale runs from 2^-100 to 2^99, so the result is finite.
    if (i % 2) x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 100);
    std::string s = render_float_text(x);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    ASSERT_NE(s.find('.'), std::string::npos) << s;
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), x) << s;
    std::size_t digits = 0;
    // Counts significant digits by skipping the sign, the point and the zeros before the first
    // nonzero digit, then dropping trailing zeros. "0.00000015" leaves "15", which is 2 digits,
    // and "10000000000000000.0" leaves "1". Without this, the padding zeros of plain decimal would
    // count as precision.
    bool leading = true;
    std::string sig;
    for (char ch : s) {
      if (ch < '0' || ch > '9') continue;
      if (leading && ch == '0') continue;
      leading = false;
      sig += ch;
    }
    while (!sig.empty() && sig.back() == '0') sig.pop_back();
    // Zero has no digit left after the stripping, yet "%.0e" prints one for it, so the count is at
    // least 1.
    digits = std::max<std::size_t>(sig.size(), 1);
    // Finds the smallest number of digits that reads back to the same double. The precision of
    // "%e" counts only the digits after the point, hence shortest - 1. Seventeen significant
    // digits are enough for any finite double, so the loop leaves through the break.
    int shortest = 1;
    for (; shortest <= 17; ++shortest) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*e", shortest - 1, x);
      if (std::strtod(buf, nullptr) == x) break;
    }
    ASSERT_EQ(digits, static_cast<std::size_t>(shortest)) << s;
  }
}

// Covers what replay turns each form of column definition into. It needs the replay origin that
// build uses by default, because text such as DOUBLE PRECISION is refused when new.
TEST(Ddl, CreateTableColumns) {
  Catalog c = build({
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', n REAL DEFAULT 1, "
      "b BLOB DEFAULT X'00ff', u TEXT UNIQUE)",
      "CREATE TABLE k (a INT, b INT, PRIMARY KEY (A, b))",
      "CREATE TABLE c (a INT, CONSTRAINT pk PRIMARY KEY (a), UNIQUE (a), CHECK (a > (1)))",
      "CREATE TABLE d (x DOUBLE PRECISION, y INT)",
      "CREATE TABLE e (a REAL DEFAULT 1.0, b INTEGER DEFAULT 1.0, c DEFAULT NULL, d DEFAULT CURRENT_TIMESTAMP, "
      "f INT DEFAULT 007, g TEXT DEFAULT 5, h BLOB DEFAULT x 'zz')",
      "CREATE TABLE f (a INTEGER PRIMARY KEY AUTOINCREMENT, p INT REFERENCES t (id) NOT NULL, q, "
      "FOREIGN KEY (q) REFERENCES t (id))",
      "CREATE TABLE IF NOT EXISTS g ()",
  });
  // Defaults are coerced to the column's affinity when the table is built: REAL DEFAULT 1 is
  // stored as real 1, and in table e INTEGER DEFAULT 1.0 becomes integer 1 and TEXT DEFAULT 5
  // becomes '5'.
  EXPECT_EQ(columns(c, "t"), "id:INTEGER p name:TEXT n ='x' n:REAL =r1 b:BLOB =x'00ff' u:TEXT u");
  // A table-level PRIMARY KEY finds its columns ignoring case, here A for a, and marks each as not
  // null as well as key. The inline key of table t gets no not-null mark.
  EXPECT_EQ(columns(c, "k"), "a:INTEGER n p b:INTEGER n p");
  // A PRIMARY KEY behind a CONSTRAINT name and a table-level UNIQUE leave no flag on the column.
  // Code that must know about such keys cannot learn of them from the column flags alone.
  EXPECT_EQ(columns(c, "c"), "a:INTEGER");
  // Only one word is taken as the type, so PRECISION starts a column of its own, which has no type
  // and hence TEXT affinity.
  EXPECT_EQ(columns(c, "d"), "x:REAL PRECISION:TEXT y:INTEGER");
  EXPECT_EQ(columns(c, "e"), "a:REAL =r1 b:INTEGER =1 c:TEXT =NULL d:TEXT ='CURRENT_TIMESTAMP' f:INTEGER =7 "
                             "g:TEXT ='5' h:BLOB =x''");
  // The REFERENCES clause after FOREIGN KEY's group is read as a definition.
  EXPECT_EQ(columns(c, "f"), "a:INTEGER p p:INTEGER n q:TEXT REFERENCES:TEXT");
  EXPECT_EQ(columns(c, "g"), "");
  // The stored text is the statement's tokens joined by single spaces, with names in the case they
  // were typed.
  EXPECT_EQ(c.table_sql.at("k"), "CREATE TABLE k ( a INT , b INT , PRIMARY KEY ( A , b ) )");
}

TEST(Ddl, TypeSizesAreSkipped) {
  // A parenthesised size belongs to its type instead of becoming
  // columns "(" and "10" and swallowing the columns after it.
  Catalog c = build({"CREATE TABLE t (a VARCHAR(10) NOT NULL, b DECIMAL(10, 2) DEFAULT 1.5, c CHAR(n), d INT)"});
  EXPECT_EQ(columns(c, "t"), "a:TEXT n b:NUMERIC =r1.5 c:TEXT d:INTEGER");
  // Neither the numbers in a size nor NOT NULL may be mistaken for a key.
  EXPECT_EQ(c.unique_keysets("t").size(), 0u);
}

TEST(Ddl, ParenthesisedDefaultsAreReadWhole) {
  // The group's tokens would otherwise become columns and its ")"
  // would end the column list, dropping the columns after it.
  Catalog c = build({"CREATE TABLE t (a INT DEFAULT (7), b TEXT DEFAULT ('x'), c REAL DEFAULT (1.5), "
                     "d TEXT DEFAULT (lower(name)), e BLOB DEFAULT (X'01'), f INT)"});
  // A group holding a single literal yields that literal with its own kind. Anything longer is
  // kept as text, its tokens joined by spaces, so lower(name) becomes the string 'lower ( name )'
  // and is not evaluated.
  EXPECT_EQ(columns(c, "t"), "a:INTEGER =7 b:TEXT ='x' c:REAL =r1.5 d:TEXT ='lower ( name )' e:BLOB =x'01' f:INTEGER");
  // On replay, a statement that ends inside the group still yields the column with the value read
  // so far.
  Catalog open = build({"CREATE TABLE u (a INT DEFAULT (1"});
  EXPECT_EQ(columns(open, "u"), "a:INTEGER =1");
}

TEST(Ddl, DefaultFollowedByAnotherStringIsRefused) {
  // 'it''s' is two literals in this dialect; the second must not
  // become a column of its own.
  Catalog c = build({"CREATE TABLE keep (a INT)"});
  EXPECT_EQ(refusal(c, "CREATE TABLE t (a TEXT DEFAULT 'it''s', b INT)"),
            "DDL: unexpected string literal \"'s'\" after the DEFAULT of column \"a\" (a doubled quote does not "
            "escape a quote)");
  // A backslash before the quote keeps the literal open, so the lexer delivers one string and b
  // remains the second column.
  Catalog ok = build({"CREATE TABLE t (a TEXT DEFAULT 'it\\'s', b INT)"});
  EXPECT_EQ(columns(ok, "t"), "a:TEXT ='it\\'s' b:INTEGER");
}

// Of several refusals in one CREATE TABLE, the one met first in reading
// order is raised: a column's own refusals before its repeated name, and
// both after the columns before it.
TEST(Ddl, CreateTableRefusalsKeepTheirOrder) {
  // The second-string refusal applies to new and replayed text alike, while the stray-word refusal
  // applies only to new text. This is why the two origins can report different errors for one
  // statement.
  const std::string two_strings =
      "DDL: unexpected string literal \"'y'\" after the DEFAULT of column \"b\" (a doubled quote does not escape "
      "a quote)";
  const std::string stray_bar =
      "DDL: unexpected \"BAR\" in the definition of column \"a\" (a column takes one type word with an optional "
      "size, then only NOT NULL, UNIQUE, PRIMARY KEY, DEFAULT, REFERENCES or AUTOINCREMENT)";
  struct Case {
    const char* sql;
    std::string as_new, as_replay;
  };
  // In (a FOO BAR, a), new text stops at BAR. Replay takes BAR as another column, reads on and
  // meets the second a, so it reports the duplicate. In (b, a FOO BAR, b DEFAULT 'x''y'), replay
  // reports the strings, because the last column's own refusal comes before the check of its name.
  const Case cases[] = {
      {"CREATE TABLE t (a, a, b DEFAULT 'x''y')", "duplicate column name: a", "duplicate column name: a"},
      {"CREATE TABLE t (a, b DEFAULT 'x''y', a)", two_strings, two_strings},
      {"CREATE TABLE t (a, b DEFAULT 'x''y' FOO, b)", two_strings, two_strings},
      {"CREATE TABLE t (a FOO BAR, a)", stray_bar, "duplicate column name: a"},
      {"CREATE TABLE t (b, a FOO BAR, b DEFAULT 'x''y')", stray_bar, two_strings},
      {"CREATE TABLE t (b, a FOO BAR, b DEFAULT 'x')", stray_bar, "duplicate column name: b"},
      {"CREATE TABLE t (a, a FOO BAR)", stray_bar, "duplicate column name: a"},
      {"CREATE TABLE t (a FOO BAR, b DEFAULT 'x''y')", stray_bar, two_strings},
      {"CREATE TABLE IF t (a, a)", "DDL: expected \"NOT\", got \"T\"", "DDL: expected \"NOT\", got \"T\""},
  };
  // One catalog serves both origins because both attempts must be refused, and a refusal leaves it
  // empty.
  for (const Case& c : cases) {
    Catalog fresh;
    EXPECT_EQ(refusal(fresh, c.sql, DdlOrigin::New), c.as_new) << c.sql;
    EXPECT_EQ(refusal(fresh, c.sql, DdlOrigin::Replay), c.as_replay) << c.sql;
  }
}

TEST(Ddl, Refusals) {
  Catalog c = build({"CREATE TABLE t (a INT)", "CREATE TABLE u (b INT)", "CREATE INDEX i ON t (a)"});
  // Together with the index, the root page gives t more than its columns, so a refused DROP or
  // ALTER has further state it could disturb.
  c.set_rootpage("t", 4);
  // The "expected" messages show the found word in upper case, and an empty string at the end of
  // the statement. Messages about tables and columns keep the typed spelling: (a INT, A TEXT)
  // reports A, the later of the two.
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TABLE x (a INT, A TEXT)", "duplicate column name: A"},
      {"CREATE TABLE x a INT", "DDL: expected \"(\", got \"A\""},
      {"CREATE TABLE x", "DDL: expected \"(\", got \"\""},
      {"CREATE TABLE IF EXISTS x (a)", "DDL: expected \"NOT\", got \"EXISTS\""},
      {"CREATE VIEW v AS SELECT 1", "DDL: expected \"TABLE\", got \"VIEW\""},
      {"DROP TABLE nope", "catalog: unknown table \"nope\" in DROP TABLE"},
      {"DROP INDEX i", "DDL: expected \"TABLE\", got \"INDEX\""},
      {"DROP TABLE IF t", "DDL: expected \"EXISTS\", got \"T\""},
      {"ALTER TABLE nope ADD COLUMN c", "catalog: unknown table \"nope\" in ALTER TABLE"},
      {"ALTER TABLE t ADD COLUMN A", "duplicate column name: A"},
      {"ALTER TABLE t ADDX c", "DDL: expected \"ADD\", got \"ADDX\""},
      {"ALTER TABLE nope RENAME TO x", "catalog: unknown table \"nope\" in ALTER TABLE RENAME"},
      {"ALTER TABLE t RENAME COLUMN a TO b", "DDL: expected \"TO\", got \"COLUMN\""},
      // Renaming onto an existing table would hide that table's rows.
      {"ALTER TABLE t RENAME TO u", "catalog: table \"u\" already exists in ALTER TABLE RENAME"},
      {"ALTER TABLE [t] RENAME TO [a\"b\\c\td]", "accepted"},
      // A name the stored CREATE text could not hold.
      {"ALTER TABLE t RENAME TO", "DDL: expected a table name after RENAME TO, got \"\""},
      {"ALTER TABLE t RENAME TO 'a]'", "DDL: expected a table name after RENAME TO, got \"'a]'\""},
  };
  for (const auto& [sql, message] : cases) {
    // Each case gets its own copy, since the accepted rename takes t away and the cases after it
    // still need t.
    Catalog copy = c;
    EXPECT_EQ(refusal(copy, sql), message) << sql;
  }
}

TEST(Ddl, DropColumnOfAKeyColumnIsRefusedButReplays) {
  // Dropping part of a key would leave the rest as the key while rows share
  // it. A stored drop from before the refusal still replays.
  struct Case {
    const char* create;
    const char* drop;
    std::string as_new;
  };
  // The key message wins when a column is both, as for TEXT PRIMARY KEY UNIQUE. Keys declared at
  // table level or under a CONSTRAINT name count too, even though the latter put no flag on the
  // column, and being one part of a composite key is enough.
  const std::string pk = "cannot drop PRIMARY KEY column: ", unique = "cannot drop UNIQUE column: ";
  const Case cases[] = {
      {"CREATE TABLE t (a INT, b INT, c TEXT, PRIMARY KEY (a, b))", "ALTER TABLE t DROP COLUMN b", pk + "b"},
      {"CREATE TABLE t (a INT, b INT, c TEXT, PRIMARY KEY (a, b))", "ALTER TABLE t DROP a", pk + "a"},
      {"CREATE TABLE t (a INT, b INT, c TEXT, PRIMARY KEY (a, b))", "ALTER TABLE t DROP COLUMN c", "accepted"},
      {"CREATE TABLE t (a INT, B INT, PRIMARY KEY (a, b))", "ALTER TABLE t DROP COLUMN B", pk + "B"},
      {"CREATE TABLE t (a TEXT PRIMARY KEY, b TEXT)", "ALTER TABLE t DROP COLUMN a", pk + "a"},
      {"CREATE TABLE t (a TEXT PRIMARY KEY UNIQUE, b TEXT)", "ALTER TABLE t DROP COLUMN a", pk + "a"},
      {"CREATE TABLE t (a TEXT, b TEXT, CONSTRAINT k PRIMARY KEY (b))", "ALTER TABLE t DROP COLUMN b", pk + "b"},
      {"CREATE TABLE t (a TEXT, b TEXT UNIQUE)", "ALTER TABLE t DROP COLUMN b", unique + "b"},
      {"CREATE TABLE t (a TEXT, b TEXT, c TEXT, UNIQUE (a, c))", "ALTER TABLE t DROP COLUMN c", unique + "c"},
      {"CREATE TABLE t (a TEXT, b TEXT, c TEXT, UNIQUE (a, c))", "ALTER TABLE t DROP COLUMN b", "accepted"},
      {"CREATE TABLE t (a TEXT, b TEXT, CONSTRAINT u UNIQUE (b))", "ALTER TABLE t DROP COLUMN b", unique + "b"},
      // Neither key nor UNIQUE: a CHECK, a foreign key, a constraint named
      // like a kind.
      {"CREATE TABLE t (a INT, b INT, CHECK (b > 0))", "ALTER TABLE t DROP COLUMN b", "accepted"},
      {"CREATE TABLE t (a INT, b INT, FOREIGN KEY (b) REFERENCES r (x))", "ALTER TABLE t DROP COLUMN b",
       "accepted"},
      {"CREATE TABLE t (a INT, b INT, CONSTRAINT [primary] CHECK (b > 0))", "ALTER TABLE t DROP COLUMN b",
       "accepted"},
      // Column names are matched exactly, as the drop matches them; a column
      // that is not there is no key.
      {"CREATE TABLE t (a TEXT PRIMARY KEY, b TEXT)", "ALTER TABLE t DROP COLUMN A", "accepted"},
      {"CREATE TABLE t (a TEXT PRIMARY KEY, b TEXT)", "ALTER TABLE nope DROP COLUMN a", "accepted"},
  };
  for (const Case& c : cases) {
    Catalog fresh = build({c.create});
    EXPECT_EQ(refusal(fresh, c.drop, DdlOrigin::New), c.as_new) << c.create << "; " << c.drop;
    // Built afresh because the new-statement attempt above may have been accepted and already
    // removed the column.
    Catalog replayed = build({c.create});
    // Each case creates a single table, so it is the first entry, and the second half of that
    // entry is its column list.
    const std::size_t before = replayed.tables[0].second.size();
    EXPECT_EQ(refusal(replayed, c.drop, DdlOrigin::Replay), "accepted") << c.drop;
    // The size is checked only where new text is refused, since there the column surely exists.
    // The accepted cases include a column and a table that are not there, where the drop succeeds
    // without removing anything.
    if (c.as_new != "accepted") {
      EXPECT_EQ(replayed.tables[0].second.size(), before - 1) << c.drop;
    }
  }
}

TEST(Ddl, NewColumnDefinitionsEndAtCommaOrParenthesis) {
  // A new statement whose column definition the reader would end early is
  // refused; the same text stored earlier replays to the columns it always
  // gave, so that the rows written with them still read back.
  auto in_create = [](const char* token, const char* column) {
    // The offending token is quoted as typed, unlike the upper-case form in the "expected ... got"
    // messages.
    return std::string("DDL: unexpected \"") + token + "\" in the definition of column \"" + column +
           "\" (a column takes one type word with an optional size, then only NOT NULL, UNIQUE, PRIMARY KEY, "
           "DEFAULT, REFERENCES or AUTOINCREMENT)";
  };
  auto in_add = [](const char* token, const char* column) {
    return std::string("DDL: unexpected \"") + token + "\" in the definition of column \"" + column +
           "\" (a column added by ALTER TABLE takes one type word with an optional size and nothing after it)";
  };
  struct Case {
    const char* sql;
    std::string as_new;  // the refusal, or "accepted"
    const char* table;
    const char* replayed;  // the columns replay gives
  };
  // On replay, leftover words open new columns in CREATE: a UNSIGNED BIG INT takes UNSIGNED as the
  // type, giving TEXT, and then reads BIG INT as a column BIG with INTEGER affinity. An unpaired
  // NOT is dropped, and an inline CHECK group is skipped. ALTER TABLE ADD instead ignores whatever
  // follows the type, so a stored NOT NULL DEFAULT 0 leaves neither mark nor default.
  const Case cases[] = {
      {"CREATE TABLE x (x DOUBLE PRECISION, y INT)", in_create("PRECISION", "x"), "x",
       "x:REAL PRECISION:TEXT y:INTEGER"},
      {"CREATE TABLE x (a TEXT COLLATE NOCASE, b INT)", in_create("COLLATE", "a"), "x",
       "a:TEXT COLLATE:TEXT b:INTEGER"},
      {"CREATE TABLE x (a UNSIGNED BIG INT, b)", in_create("BIG", "a"), "x", "a:TEXT BIG:INTEGER b:TEXT"},
      {"CREATE TABLE x (a INT NOT DEFERRABLE, b)", in_create("DEFERRABLE", "a"), "x",
       "a:INTEGER DEFERRABLE:TEXT b:TEXT"},
      {"CREATE TABLE x (a INT PRIMARY KEY DESC, b)", in_create("DESC", "a"), "x", "a:INTEGER p DESC:TEXT b:TEXT"},
      // The ")" after c ends the column list: b is lost on replay.
      {"CREATE TABLE x (a INT REFERENCES t (a, c), b)", in_create("c", "a"), "x", "a:INTEGER c:TEXT"},
      {"CREATE TABLE x (a INT CHECK (a > 0), b)", in_create("CHECK", "a"), "x", "a:INTEGER b:TEXT"},
      {"CREATE TABLE x (a INT, [b c] 'x')", in_create("'x'", "b c"), "x", "a:INTEGER b c:TEXT 'x':TEXT"},
      {"CREATE TABLE x (a INT, b TEXT", "DDL: unexpected end of statement in the definition of column \"b\" "
                                       "(expected \",\" or \")\")", "x", "a:INTEGER b:TEXT"},
      {"CREATE TABLE x (a VARCHAR(10) NOT NULL UNIQUE, b DECIMAL(10, 2) DEFAULT 1.5, "
       "c INTEGER PRIMARY KEY AUTOINCREMENT, d INT REFERENCES t (a) DEFAULT (2), e, PRIMARY KEY (e), "
       "UNIQUE (b), CHECK (b > 0), CONSTRAINT k UNIQUE (a))",
       "accepted", "x", "a:TEXT n u b:NUMERIC =r1.5 c:INTEGER p d:INTEGER =2 e:TEXT n p"},
      // Table-level constraints read as they always have, REFERENCES too.
      {"CREATE TABLE x (q, FOREIGN KEY (q) REFERENCES t (a))", "accepted", "x", "q:TEXT REFERENCES:TEXT"},
      {"CREATE TABLE x ()", "accepted", "x", ""},
      {"ALTER TABLE t ADD COLUMN b DOUBLE PRECISION", in_add("PRECISION", "b"), "t", "a:INTEGER b:REAL"},
      {"ALTER TABLE t ADD COLUMN b TEXT COLLATE NOCASE", in_add("COLLATE", "b"), "t", "a:INTEGER b:TEXT"},
      {"ALTER TABLE t ADD COLUMN b INTEGER NOT NULL DEFAULT 0", in_add("NOT", "b"), "t", "a:INTEGER b:INTEGER"},
      {"ALTER TABLE t ADD b UNIQUE", in_add("UNIQUE", "b"), "t", "a:INTEGER b:TEXT"},
      {"ALTER TABLE t ADD b VARCHAR(10)", "accepted", "t", "a:INTEGER b:TEXT"},
      {"ALTER TABLE t ADD COLUMN b", "accepted", "t", "a:INTEGER b:TEXT"},
  };
  // Holds the target of the ALTER cases. It is copied for each attempt, so no case sees another's
  // columns.
  const Catalog base = build({"CREATE TABLE t (a INT)"});
  for (const Case& c : cases) {
    Catalog fresh = base;
    EXPECT_EQ(refusal(fresh, c.sql, DdlOrigin::New), c.as_new) << c.sql;
    // Text accepted as new must give the same columns as its replay; otherwise a table would
    // change shape when its statements are read back.
    if (c.as_new == "accepted") {
      EXPECT_EQ(columns(fresh, c.table), c.replayed) << c.sql;
    }
    Catalog replayed = base;
    EXPECT_EQ(refusal(replayed, c.sql, DdlOrigin::Replay), "accepted") << c.sql;
    EXPECT_EQ(columns(replayed, c.table), c.replayed) << c.sql;
  }
}

TEST(Ddl, SequenceAndSchemaRows) {
  Catalog c = build({
      "CREATE TABLE t (a INTEGER, b VARCHAR)",
      "CREATE TABLE sqlite_stat (x)",
      "CREATE TABLE SQLITE_x (x)",
      "CREATE TABLE b (k TEXT)",
      "CREATE INDEX i1 ON t (a)",
      "CREATE UNIQUE INDEX IF NOT EXISTS i2 ON t (b) WHERE b > 0",
      "CREATE INDEX I1 ON t (b)",
      "CREATE INDEX z ON missing (q)",
      "CREATE INDEX bi ON b (k)",
      "ALTER TABLE t ADD COLUMN c INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE t ADD d",
      "ALTER TABLE t DROP COLUMN A",
      "ALTER TABLE t DROP COLUMN b",
      "PRAGMA anything",
  });
  c.set_rootpage("t", 5);
  c.set_rootpage("b", 9);
  EXPECT_EQ(columns(c, "t"), "a:INTEGER c:INTEGER d:TEXT");
  // Tables come first in creation order, then indexes grouped by table name in sorted order: b,
  // missing, t. The sqlite_stat table exists but is not listed, and that prefix test is
  // case-sensitive, so SQLITE_x is. A root page that was not set reads 0. The text of t is still
  // its CREATE statement, showing neither the added columns nor the dropped b.
  std::vector<SchemaRow> expected = {
      {"table", "t", "t", 5, Value::text("CREATE TABLE t ( a INTEGER , b VARCHAR )")},
      {"table", "SQLITE_x", "SQLITE_x", 0, Value::text("CREATE TABLE SQLITE_x ( x )")},
      {"table", "b", "b", 9, Value::text("CREATE TABLE b ( k TEXT )")},
      {"index", "bi", "b", 0, Value::text("CREATE INDEX bi ON b (k)")},
      {"index", "z", "missing", 0, Value::text("CREATE INDEX z ON missing (q)")},
      {"index", "i1", "t", 0, Value::text("CREATE INDEX i1 ON t (a)")},
      {"index", "i2", "t", 0, Value::text("CREATE UNIQUE INDEX i2 ON t (b)")},
  };
  EXPECT_EQ(c.sqlite_master_rows(), expected);
  // Index names are compared ignoring case, but the table name must match exactly.
  EXPECT_TRUE(c.has_index("t", "I2"));
  EXPECT_FALSE(c.has_index("T", "i2"));
  // The latest declaration comes first and the numbering follows that order, so i2 is 0 and i1 is
  // 1. Index i2 is still listed although its column b was dropped.
  std::vector<IndexListRow> il = {{0, "i2", true, "c", true}, {1, "i1", false, "c", false}};
  EXPECT_EQ(c.index_list("t"), il);
  EXPECT_TRUE(c.index_list("nope").empty());

  // Rename moves declarations, root page and the rewritten CREATE text.
  c.apply_ddl(oxa::engine::parser::parse("ALTER TABLE t RENAME TO [new t]"), DdlOrigin::New);
  EXPECT_EQ(c.column_names("new t"), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(c.rootpages.at("new t"), 5);
  EXPECT_EQ(c.indexes.at("new t").size(), 2u);
  EXPECT_EQ(c.table_sql.at("new t"), "CREATE TABLE [new t] ( a INTEGER , b VARCHAR )");
  EXPECT_EQ(c.tables[0].first, "new t");  // keeps its place

  // Re-creating a name replaces its columns and text in place; DROP removes
  // everything the table had.
  c.apply_ddl(oxa::engine::parser::parse("CREATE TABLE IF NOT EXISTS SQLITE_x (y REAL)"), DdlOrigin::New);
  // Position 2 because sqlite_stat occupies 1. IF NOT EXISTS does not stop the replacement: the
  // old column x is gone.
  EXPECT_EQ(c.tables[2].first, "SQLITE_x");
  EXPECT_EQ(columns(c, "SQLITE_x"), "y:REAL");
  c.apply_ddl(oxa::engine::parser::parse("DROP TABLE b"), DdlOrigin::New);
  // The table is already gone, so this passes only because of IF EXISTS; without it the drop would
  // be refused as an unknown table.
  c.apply_ddl(oxa::engine::parser::parse("DROP TABLE IF EXISTS b"), DdlOrigin::New);
  EXPECT_EQ(c.tables.size(), 3u);
  EXPECT_FALSE(c.indexes.count("b") || c.rootpages.count("b") || c.table_sql.count("b"));
  EXPECT_THROW(c.column_names("b"), EngineError);
}

TEST(Catalog, Queries) {
  Catalog c = build({
      "CREATE TABLE t (a INT, b INT, c TEXT UNIQUE, d INT UNIQUE, PRIMARY KEY (a, b))",
      "CREATE TABLE s (a INT PRIMARY KEY UNIQUE, v VARCHAR(3) DEFAULT 'x')",
      "CREATE TABLE n (a INT)",
      "CREATE INDEX p1 ON t (c) WHERE c > 1",
      "CREATE INDEX f1 ON t (c)",
      "CREATE INDEX p2 ON t (b) WHERE b > 1",
      "CREATE INDEX p3 ON t (b) WHERE b < 9",
  });
  using Keysets = std::vector<std::vector<std::string>>;
  // The primary key comes first as one set, followed by a set for each UNIQUE column. In s the
  // column a is both, and it must appear once rather than as two equal sets.
  EXPECT_EQ(c.unique_keysets("t"), (Keysets{{"a", "b"}, {"c"}, {"d"}}));
  EXPECT_EQ(c.unique_keysets("s"), (Keysets{{"a"}}));
  EXPECT_EQ(c.unique_keysets("n"), Keysets{});
  // Each column appears once, and the flag says that all of its indexes are partial. Column b has
  // only p2 and p3, both with a WHERE, so true. Column c has the partial p1 but also the full f1,
  // so false.
  std::vector<std::pair<std::string, bool>> ic = {{"b", true}, {"c", false}};
  EXPECT_EQ(c.indexed_columns("t"), ic);
  EXPECT_TRUE(c.indexed_columns("nope").empty());
  // A lone primary key column reports notnull 0 here, while a member of t's composite key reports
  // 1 below.
  std::vector<TableInfoRow> ti = {{0, "a", "INTEGER", 0, Value::null(), 1},
                                  {1, "v", "TEXT", 0, Value::text("x"), 0}};
  EXPECT_EQ(c.table_info("s"), ti);
  EXPECT_EQ(c.table_info("t")[0].notnull, 1);
  try {
    c.table_info("no\"pe\n");
    ADD_FAILURE();
  } catch (const EngineError& e) {
    // The quote and the newline in the name are escaped, which keeps the message on one line and
    // its quoting unambiguous.
    EXPECT_EQ(e.text(), "catalog: unknown table \"no\\\"pe\\n\"");
  }
  // The unary plus turns each captureless lambda into a plain function pointer. The three lambdas
  // have distinct types, and the braced list needs one common type.
  for (auto* f : {+[](const Catalog& k) { k.column_names("x"); }, +[](const Catalog& k) { k.unique_keysets("x"); },
                  +[](const Catalog& k) { k.get("x"); }})
    EXPECT_THROW(f(c), EngineError);
}

TEST(Ddl, CreateIndexDeclarations) {
  // index name, table, column, IF NOT EXISTS, partial, unique
  using D = std::tuple<std::string, std::string, std::string, bool, bool, bool>;
  auto decl = [](const char* sql) {
    // Taken by value because the parsed statement is a temporary that ends with this line, and the
    // fields are read on the next.
    const auto d = oxa::engine::parser::parse(sql).as<oxa::engine::ast::Stmt::Ddl>();
    return D{d.name, d.table, d.column, d.if_exists, d.partial, d.unique};
  };
  EXPECT_EQ(decl("CREATE UNIQUE INDEX IF NOT EXISTS ix ON t ( a ) WHERE a > 0"), (D{"ix", "t", "a", true, true, true}));
  // Only the first column of a list is kept, and with more than one column the WHERE is not
  // recorded as partial. A bare CREATE INDEX still parses, with empty names.
  EXPECT_EQ(decl("CREATE INDEX ix ON t ( a , b ) WHERE a > 0"), (D{"ix", "t", "a", false, false, false}));
  EXPECT_EQ(decl("CREATE INDEX"), (D{"", "", "", false, false, false}));
  EXPECT_THROW(decl("CREATE INDEX 'x"), EngineError);
  // Names equal but for case count as the same index, and the first declaration stays: IX on b,
  // not ix on a.
  Catalog c = build({"CREATE INDEX IX ON t (b)", "CREATE INDEX ix ON t (a)"});
  EXPECT_EQ(c.indexes.at("t"), (std::vector<IndexEntry>{{"IX", "b", false, false}}));
}

TEST(Ddl, ListedIndexTextReadsBackToTheSameDeclaration) {
  // Names that are not plain words, or are keywords, are listed bracketed;
  // plain names stay bare. The listed text, and the statement text the
  // parser stores for it, both read back to the declaration.
  struct Case {
    const char* statement;
    const char* listed;
  };
  // Brackets are needed for a space, punctuation, a leading digit, a byte outside ASCII, or a
  // keyword in any case, as with Order. The listing must add them, since a bare [1st] or [select]
  // would not read back as a name.
  const Case cases[] = {
      {"CREATE INDEX ix ON t (a)", "CREATE INDEX ix ON t (a)"},
      {"CREATE UNIQUE INDEX _i2 ON t_2 (Col_9) WHERE Col_9 > 0", "CREATE UNIQUE INDEX _i2 ON t_2 (Col_9)"},
      {"CREATE INDEX [i x] ON [my t] ([a b])", "CREATE INDEX [i x] ON [my t] ([a b])"},
      {"CREATE INDEX [select] ON [Order] ([key])", "CREATE INDEX [select] ON [Order] ([key])"},
      {"CREATE INDEX [it's] ON [say \"hi\"] ([a[b])", "CREATE INDEX [it's] ON [say \"hi\"] ([a[b])"},
      {"CREATE INDEX [\xc3\xafx] ON [1st] ([a-b])", "CREATE INDEX [\xc3\xafx] ON [1st] ([a-b])"},
      // GROUP is no keyword of this dialect: a plain word.
      {"CREATE INDEX [group] ON t ([a\tb])", "CREATE INDEX group ON t ([a\tb])"},
  };
  for (const Case& c : cases) {
    const Catalog built = build({c.statement}, DdlOrigin::New);
    const std::vector<SchemaRow> rows = built.sqlite_master_rows();
    ASSERT_EQ(rows.size(), 1u) << c.statement;
    EXPECT_EQ(rows[0].sql, Value::text(c.listed)) << c.statement;
    const std::string stored = oxa::engine::parser::parse(c.listed).as<oxa::engine::ast::Stmt::Ddl>().sql;
    for (const std::string& text : {std::string(c.listed), stored}) {
      Catalog again;
      again.apply_ddl(oxa::engine::parser::parse(text), DdlOrigin::Replay);
      // The map is keyed by table, so one entry means the name was read as a single table and no
      // stray one appeared.
      EXPECT_EQ(again.indexes.size(), 1u) << text;
      for (const auto& [table, entries] : built.indexes) {
        ASSERT_TRUE(again.indexes.contains(table)) << text;
        // A partial declaration is listed without its WHERE.
        std::vector<IndexEntry> want = entries;
        for (auto& e : want) e.partial = false;
        EXPECT_EQ(again.indexes.at(table), want) << text;
      }
    }
  }
}

TEST(Ddl, RewriteTableName) {
  struct Case {
    const char* sql;
    const char* old_name;
    const char* new_name;
    const char* out;
  };
  // Only the table name changes; the spacing and case of the rest survive, as in the lower-case
  // "create table" row. The old name is compared as a whole word ignoring case, bare or in
  // brackets, so t2 is left alone. Text without a matching name comes back unchanged: a
  // double-quoted "t", an empty or unclosed bracket, or a CREATE INDEX.
  const Case cases[] = {
      {"CREATE TABLE t ( a INTEGER )", "t", "u", "CREATE TABLE u ( a INTEGER )"},
      {"create table  IF NOT EXISTS  T(a)", "t", "u", "create table  IF NOT EXISTS  u(a)"},
      {"CREATE TABLE [my t] ( a )", "MY T", "v", "CREATE TABLE v ( a )"},
      {"CREATE TABLE \"t\" ( a )", "t", "u", "CREATE TABLE \"t\" ( a )"},
      {"CREATE TABLE t2 ( a )", "t", "u", "CREATE TABLE t2 ( a )"},
      {"CREATE TABLE [] ( a )", "", "u", "CREATE TABLE [] ( a )"},
      {"CREATE TABLE [t ( a )", "t", "u", "CREATE TABLE [t ( a )"},
      {"CREATE INDEX t ON t (a)", "t", "u", "CREATE INDEX t ON t (a)"},
      // The new name is written so that the text lexes back to it.
      {"CREATE TABLE t ( a )", "t", "new t", "CREATE TABLE [new t] ( a )"},
      {"CREATE TABLE t ( a )", "t", "select", "CREATE TABLE [select] ( a )"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_ddl_table_name(c.sql, c.old_name, c.new_name), c.out) << c.sql;
}

TEST(Ddl, BracketedNamesReplayToTheSameCatalog) {
  // Bracketed names keep their brackets in the stored text, so the
  // stored text replays to the catalog the live statements built.
  const char* statements[] = {
      "CREATE TABLE [my table] ([first name] TEXT, [order] INTEGER DEFAULT 10000000000000000000.0, [x y] REAL)",
      "CREATE INDEX [my idx] ON [my table] ([first name])",
      "ALTER TABLE [my table] ADD COLUMN [last name] VARCHAR",
      "ALTER TABLE [my table] RENAME TO [renamed table]",
      "ALTER TABLE [renamed table] DROP COLUMN [x y]",
  };
  // The two catalogs advance in step: live takes the parsed statement, and replayed takes what
  // parsing that statement's own stored text gives. A bracket lost in storage would split a name
  // such as first name and make them differ.
  Catalog live, replayed;
  for (const char* s : statements) {
    auto stmt = oxa::engine::parser::parse(s);
    live.apply_ddl(stmt, DdlOrigin::New);
    replayed.apply_ddl(oxa::engine::parser::parse(stmt.as<oxa::engine::ast::Stmt::Ddl>().sql), DdlOrigin::Replay);
  }
  EXPECT_EQ(live, replayed);
  // The default 1e19 exceeds the largest 64-bit integer, about 9.22e18, so it stays a real in an
  // INTEGER column.
  EXPECT_EQ(columns(live, "renamed table"), "first name:TEXT order:INTEGER =r1e+19 last name:TEXT");
  // And the stored CREATE text itself builds the same table.
  Catalog again;
  // Of the ALTER statements, only the rename rewrites this text. The table built from it alone
  // thus has the new name but still holds x y and lacks last name, so the later statements must be
  // replayed as well to reach the live columns.
  again.apply_ddl(oxa::engine::parser::parse(live.table_sql.at("renamed table")), DdlOrigin::Replay);
  EXPECT_EQ(columns(again, "renamed table"), "first name:TEXT order:INTEGER =r1e+19 x y:REAL");
}

}  // namespace
