/*
 * Runs SQL text through the engine's parser and checks the result, then checks the trees, plans
 * and errors that sit around it. Table-driven tests pass rows to two helpers: one renders the
 * parsed statement to text and compares it, the other requires an EngineError with an exact
 * message. Schema statements get their own readers, because faults in them can be recorded in the
 * parsed statement instead of thrown. Later tests build trees by hand, plan selects against a
 * small catalog and convert store errors. The tests share no mutable state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

#include "sql_text.hpp"
#include "oxa/engine/catalog.hpp"
#include "oxa/engine/error.hpp"
#include "oxa/engine/parser.hpp"
#include "oxa/engine/plan.hpp"

namespace {

using oxa::engine::error::EngineError;
using oxa::engine::parser::parse;
using namespace oxa::engine::ast;
using sqltest::show;

// A row means different things to the two helpers: expect_trees compares expected with the
// rendered tree, expect_refusals with the text of the thrown error. A row moved from one table to
// the other therefore needs a new expected string.
struct Case {
  std::string sql;
  std::string expected;  // the rendered tree, or the exact refusal message
};

// The try sits inside the loop so that one refused statement is reported and the rows after it
// still run. An exception of another type is not caught here and ends the whole test.
void expect_trees(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(show(parse(c.sql)), c.expected) << c.sql;
    } catch (const EngineError& e) {
      ADD_FAILURE() << c.sql << " refused: " << e.text();
    }
  }
}

// ADD_FAILURE records a failure without throwing, so a statement that parses by mistake is shown
// as a tree and the loop goes on. Besides the exact text, the kind must be Operational; a refusal
// raised under another kind fails even when its message matches.
void expect_refusals(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    try {
      Stmt s = parse(c.sql);
      ADD_FAILURE() << c.sql << " accepted as " << show(s);
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::Operational) << c.sql;
      EXPECT_EQ(e.text(), c.expected) << c.sql;
    }
  }
}

// Builds n levels of nesting iteratively, so even 100000 levels cost the test itself no stack. For
// example, open "(", inner "a = 1", close ")" and n = 2 give "((a = 1))"; n = 0 gives the inner
// text alone.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// Items are the numbers 0 to n - 1, so in_list(3) ends in "a IN (0, 1, 2)". The separator is put
// before an item and left out for item 0, which avoids a trailing comma.
std::string in_list(int n) {
  std::string s = "SELECT * FROM t WHERE a IN (";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(i);
  return s + ")";
}

// The rendered trees pin down precedence and grouping: AND binds tighter than OR, chains lean
// left, and NOT covers a whole comparison. NOT IN becomes a NOT node around IN, while NOT LIKE is
// an operator of its own, so code that walks the tree must handle the two differently.
TEST(Parser, Expressions) {
  // Several spellings are normalised while parsing: == becomes =, TRUE and FALSE become the
  // integers 1 and 0, and function names turn lower case. The operators <> and != stay distinct
  // here. Parentheses leave no node behind, which is why fifty of them around a = 1 render as the
  // bare comparison.
  expect_trees({
      {"SELECT * FROM t WHERE a = 1 OR b = 2 AND c = 3", "SELECT from t cols=* where=(OR (= a 1) (AND (= b 2) (= c 3)))"},
      {"SELECT * FROM t WHERE (a = 1 OR b = 2) AND c = 3", "SELECT from t cols=* where=(AND (OR (= a 1) (= b 2)) (= c 3))"},
      {"SELECT * FROM t WHERE a OR b OR c", "SELECT from t cols=* where=(OR (OR a b) c)"},
      {"SELECT * FROM t WHERE NOT a = 1", "SELECT from t cols=* where=(NOT (= a 1))"},
      {"SELECT * FROM t WHERE a NOT IN (1, 2)", "SELECT from t cols=* where=(NOT (IN a [1 2]))"},
      {"SELECT * FROM t WHERE a not in (?)", "SELECT from t cols=* where=(NOT (IN a [?]))"},
      {"SELECT * FROM t WHERE a NOT LIKE 'x%'", "SELECT from t cols=* where=(NOT LIKE a 'x%')"},
      {"SELECT * FROM t WHERE a LIKE :p", "SELECT from t cols=* where=(LIKE a :p)"},
      {"SELECT * FROM t WHERE a IS NOT NULL AND b IS NULL",
       "SELECT from t cols=* where=(AND (NOTNULL a) (ISNULL b))"},
      {"SELECT * FROM t WHERE a <> 1 AND b != 2 AND c == 3 AND d >= 4",
       "SELECT from t cols=* where=(AND (AND (AND (<> a 1) (!= b 2)) (= c 3)) (>= d 4))"},
      {"SELECT * FROM t WHERE a = 'it\\'s' OR b = X'0aFF' OR c = x''",
       "SELECT from t cols=* where=(OR (OR (= a 'it\\'s') (= b x'0aff')) (= c x''))"},
      {"SELECT * FROM t WHERE a = TRUE OR b = false OR c = null OR d = 2.5",
       "SELECT from t cols=* where=(OR (OR (OR (= a 1) (= b 0)) (= c NULL)) (= d r2.5))"},
      {"SELECT * FROM t WHERE t.a = 1", "SELECT from t cols=* where=(= t.a 1)"},
      {"SELECT * FROM t WHERE count = 1 AND key > 2", "SELECT from t cols=* where=(AND (= count 1) (> key 2))"},
      {"SELECT * FROM t WHERE [NULL] IS NULL", "SELECT from t cols=* where=(ISNULL NULL)"},
      {"SELECT * FROM t WHERE DATETIME(ts, '+1 day') > datetime(?)",
       "SELECT from t cols=* where=(> (datetime ts '+1 day') (datetime ?))"},
      {"SELECT * FROM t WHERE COALESCE(a, 0) = 1", "SELECT from t cols=* where=(= (coalesce a 0) 1)"},
      {"SELECT * FROM t WHERE a IN (1, 'x', ?, :n, NULL)", "SELECT from t cols=* where=(IN a [1 'x' ? :n NULL])"},
      {"SELECT * FROM t WHERE " + nested("(", "a = 1", ")", 50), "SELECT from t cols=* where=(= a 1)"},
  });
  // 1000 items are accepted.
  EXPECT_EQ(parse(in_list(1000)).as<SelectStmt>().where_clause->as<Expr::InList>().items.size(), 1000u);
  // A NULL keyword reads as the literal, a bracketed [NULL] as a column.
  auto w = parse("SELECT * FROM t WHERE [NULL] = NULL").as<SelectStmt>().where_clause->as<Expr::Binary>();
  // w is declared with plain auto and so holds a copy of the Binary node. A reference would
  // dangle, because the statement returned by parse is a temporary that is gone by this line.
  EXPECT_TRUE(w.left->is<Expr::Column>());
  EXPECT_TRUE(w.right->is<Expr::Literal>());
}

// Positions in most of these messages count tokens from zero, not characters. In "SELECT * FROM t
// WHERE a IS 1" the tokens SELECT to IS take 0 to 6, so the 1 is at position 7. The odd-length hex
// literal is an exception: its position counts within the digits.
TEST(Parser, ExpressionRefusals) {
  // The limits are tested one step past what the previous test accepts: 1001 list items and 51
  // parentheses. The parentheses of a DATETIME call count as a level too, so 50 around DATETIME(x)
  // make 51 and are refused. A comparison takes no second operator, hence the second = in a = b =
  // c is left over as a trailing token.
  expect_refusals({
      {"SELECT a", "expected 'FROM', got '' at position 2"},
      {"SELECT * FROM t WHERE a IS 1", "expected 'NULL', got '1' at position 7"},
      {"SELECT * FROM t WHERE a IN ()", "unexpected token ')' in expression"},
      {in_list(1001), "IN list exceeds maximum allowed size of 1000; reduce the number of items or use a temporary table"},
      {"SELECT * FROM t WHERE a IN (SELECT b FROM u)",
       "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
      {"SELECT * FROM t WHERE a IN (1, SELECT)",
       "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
      {"SELECT * FROM t WHERE a NOT IN (SELECT 1)",
       "subquery in IN (...) is not supported; use parameterized IN (?, ...) instead"},
      {"SELECT * FROM t WHERE (SELECT 1)", "subquery is not supported in this SQL subset"},
      {"SELECT * FROM t WHERE " + nested("(", "a = 1", ")", 51),
       "expression nesting depth exceeds maximum of 50; simplify the predicate"},
      {"SELECT * FROM t WHERE " + nested("(", "DATETIME(x)", ")", 50),
       "expression nesting depth exceeds maximum of 50; simplify the predicate"},
      {"SELECT * FROM t WHERE a = X'ABC'", "non-hexadecimal number found in fromhex() arg at position 3"},
      {"SELECT * FROM t WHERE t.* = 1", "expected identifier or name, got PUNCT ('*')"},
      {"SELECT * FROM t WHERE DATETIME() = 1", "unexpected token ')' in expression"},
      {"SELECT * FROM t WHERE COALESCE(a, b, c) = 1", "COALESCE expects exactly 2 arguments, got 3"},
      {"SELECT * FROM t WHERE COALESCE(a) = 1", "COALESCE expects exactly 2 arguments, got 1"},
      {"SELECT * FROM t WHERE COALESCE(a = 1, 0) = 1", "expected ')', got '=' at position 8"},
      {"SELECT * FROM t WHERE a = b = c", "unexpected trailing tokens after statement: '=' at position 8"},
      {"SELECT * FROM t WHERE NOT NOT a", "unexpected trailing tokens after statement: 'a' at position 7"},
      {"SELECT * FROM t WHERE excluded.a = 1", "unexpected keyword EXCLUDED in expression context"},
      {"SELECT * FROM t WHERE a OVER (x)", "window functions (OVER) are not supported in this SQL subset"},
      {"SELECT * FROM t WHERE 1 OVER (x)", "window functions (OVER) are not supported in this SQL subset"},
      {"SELECT * FROM t WHERE a = ", "unexpected token '' in expression"},
      {"SELECT * FROM t WHERE a = 'it''s'", "unexpected trailing tokens after statement: ''s'' at position 8"},
  });
}

TEST(Parser, CoalesceNestingIsBounded) {
  // Nested calls without parentheses between them: bounded, no stack
  // exhaustion, with its own limit so the parenthesis limit is unchanged.
  auto coalesce = [](int n) { return nested("COALESCE(", "a", ", 0)", n); };
  // Fifty nested calls are the deepest accepted form, and the first row below goes one further.
  // The pair fixes the limit exactly, so changing the bound means changing both numbers.
  EXPECT_NO_THROW(parse("SELECT * FROM t WHERE " + coalesce(50) + " = 1"));
  // The 100000-level rows repeat the check from the WHERE clause, the select list and an INSERT
  // value, since a guard missing on one of these routes would show up as a crash and not as a
  // wrong message.
  expect_refusals({
      {"SELECT * FROM t WHERE " + coalesce(51) + " = 1",
       "COALESCE nesting depth exceeds maximum of 50; simplify the expression"},
      {"SELECT * FROM t WHERE " + coalesce(100000) + " = 1",
       "COALESCE nesting depth exceeds maximum of 50; simplify the expression"},
      {"SELECT " + coalesce(100000) + " AS v FROM t",
       "COALESCE nesting depth exceeds maximum of 50; simplify the expression"},
      {"INSERT INTO t (a) VALUES (" + coalesce(100000) + ")",
       "COALESCE nesting depth exceeds maximum of 50; simplify the expression"},
  });
  // Parentheses and COALESCE interleaved stay within both bounds.
  EXPECT_NO_THROW(parse("SELECT * FROM t WHERE " + nested("(COALESCE(", "a", ", 0))", 49) + " = 1"));
  // Both the parenthesis and the COALESCE limit are far exceeded here, so the check asks for an
  // EngineError and leaves open which limit is reported first.
  EXPECT_THROW(parse("SELECT * FROM t WHERE " + nested("(COALESCE(", "a", ", 0))", 100000)), EngineError);
}

// Each term of an AND or OR chain is a level of a left-deep tree, so chains
// count toward the height bound wherever they sit: in WHERE, inside
// parentheses, a SET value or an IN item. `a = 1` is two levels, and each
// further term adds one.
TEST(Parser, ExpressionHeightIsBounded) {
  // One message is shared by every refusal in this test, so it does not depend on which clause
  // held the deep expression.
  const std::string too_deep = "expression tree depth exceeds maximum of 1000; simplify the expression";
  // The loop starts at 1 because the first term is already in the string: three terms with OR give
  // "a = 1 OR a = 1 OR a = 1". Asking for 0 terms still yields one.
  auto chain = [](std::string_view op, std::size_t terms) {
    std::string out = "a = 1";
    for (std::size_t i = 1; i < terms; ++i) out.append(" ").append(op).append(" a = 1");
    return out;
  };
  // Both operators go through the same checks, so a height count kept for OR chains but forgotten
  // for AND chains would be noticed.
  for (std::string_view op : {"OR", "AND"}) {
    // This sits exactly on the limit: the first term has 2 levels and 998 further terms add one
    // each, which makes 1000.
    EXPECT_NO_THROW(parse("SELECT * FROM t WHERE " + chain(op, 999)));
    // A chain of 998 terms is 999 levels high and the NOT above it adds the last one. The
    // parentheses add none, since they create no node.
    EXPECT_NO_THROW(parse("SELECT * FROM t WHERE NOT (" + chain(op, 998) + ")"));
    // A million terms is lexed whole before the parse fails: once suffices.
    expect_refusals({{"SELECT * FROM t WHERE " + chain(op, 1000000), too_deep}});
    // A chain of 1000 terms is 1001 levels high, the smallest that must fail; 10000 shows that the
    // result is the same well beyond the edge.
    for (std::size_t terms : {1000, 10000}) {
      const std::string c = chain(op, terms);
      // The chain is wrapped in parentheses where the grammar takes a single value, such as a SET
      // value, an IN item or a COALESCE argument. Without them the first = would be refused there
      // for another reason, and the height check would not be reached.
      expect_refusals({
          {"SELECT * FROM t WHERE " + c, too_deep},
          {"DELETE FROM t WHERE (" + c + ")", too_deep},
          {"UPDATE t SET b = (" + c + ") WHERE a = 1", too_deep},
          {"SELECT * FROM t WHERE a IN (1, (" + c + "))", too_deep},
          {"SELECT * FROM t WHERE COALESCE((" + c + "), 0) = 1", too_deep},
          {"INSERT INTO t (a) VALUES ((" + c + "))", too_deep},
      });
    }
  }
  // Heights add up through parentheses: 40 chains of 30 terms, each nested as
  // the first term of the next, are within every other limit but 1,160
  // levels high.
  std::string nested_chains = "a = 1";
  // Each pass puts the previous text in parentheses as the first term and adds 29 ORs above it, so
  // 40 passes stack 40 x 29 = 1160 levels of OR. Parentheses go just 40 deep, below their limit of
  // 50, so the refusal must come from the height.
  for (int i = 0; i < 40; ++i) nested_chains = "(" + nested_chains + ") OR " + chain("OR", 29);
  expect_refusals({{"SELECT * FROM t WHERE " + nested_chains, too_deep}});
  // A chain that fails to parse for another reason deep inside is dropped
  // without recursion.
  EXPECT_THROW(parse("SELECT * FROM t WHERE " + chain("AND", 999) + " AND ("), EngineError);
}

// The check is that the process survives: a destructor that called itself once per level would run
// out of stack on a tree this deep. No assertion can express that, so the test has no real
// expectation.
TEST(Tree, DeepTreesAreDestroyedWithoutRecursion) {
  // Built by hand, past any parser bound: destruction must not recurse.
  Expr e = Expr::column("a");
  // Odd passes put the tree on the left of an OR and even passes put it under a NOT, so both node
  // types occur along the path and every pass adds one level. Moving e keeps a pass cheap; copying
  // would duplicate the whole tree each time.
  for (int i = 0; i < 2000000; ++i)
    e = i % 2 ? Expr::binary("OR", std::move(e), Expr::column("b"))
              : Expr(Expr::Unary{"NOT", Box<Expr>(std::move(e))});
  // The deep tree is placed among the items of an IN list, so that teardown also has to reach it
  // through a vector and not just through the child of a unary or binary node.
  std::vector<Expr> items;
  items.push_back(std::move(e));
  Expr in(Expr::InList{Expr::column("x"), std::move(items), nullptr});
  // The tree is still alive at this line. It is destroyed when in goes out of scope at the closing
  // brace, and that is the step under test.
  SUCCEED();
}

// Parsing does not check an INSERT's value count against its column list: one column with two
// values is accepted and rendered as written. Data statements become structured trees, while
// schema statements keep their kind and a text rebuilt from tokens.
TEST(Parser, Statements) {
  // Rebuilt schema text is joined with single spaces, drops comments and rewrites some tokens:
  // 1.50 becomes 1.5, 2.0 becomes 2 and == becomes =. Brackets stay on [my col] and [order] but go
  // from [x]. The kind can be broader than the statement: CREATE VIEW is filed as create_table and
  // DROP INDEX as drop_table.
  expect_trees({
      {"select 1 from t", "SELECT from t expr[1 as 1]"},
      {"INSERT INTO t (a, b) VALUES (1, ?)", "INSERT t (a,b) [1 ?]"},
      {"INSERT INTO t (a) VALUES (1, 2)", "INSERT t (a) [1 2]"},
      {"INSERT INTO t (a) VALUES ((b = 1))", "INSERT t (a) [(= b 1)]"},
      {"INSERT OR IGNORE INTO t (a) VALUES (:a)", "INSERT OR IGNORE t (a) [:a]"},
      {"insert or replace into t (a) values (DATETIME('now'))", "INSERT OR REPLACE t (a) [(datetime 'now')]"},
      {"INSERT INTO t (a, b, c) VALUES (1, 2, 3) ON CONFLICT (a) DO UPDATE SET b = excluded.b, c = 5",
       "INSERT t (a,b,c) [1 2 3] on(a) update set b=excluded.b,c=5"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a, b) DO NOTHING", "INSERT t (a) [1] on(a,b) nothing"},
      {"UPDATE t SET a = 1, b == ? WHERE id = :id", "UPDATE t set a=1,b=? where=(= id :id)"},
      {"DELETE FROM t", "DELETE t"},
      {"DELETE FROM t WHERE a IS NULL", "DELETE t where=(ISNULL a)"},
      {"EXPLAIN QUERY PLAN SELECT * FROM t", "DDL pragma: SELECT * FROM t"},
      {"EXPLAIN PLAN x", "DDL pragma: PLAN x"},
      {"EXPLAIN", "DDL pragma: "},
      {"CREATE TABLE t (a INTEGER, b TEXT)", "DDL create_table: CREATE TABLE t ( a INTEGER , b TEXT )"},
      {"create table t (a real default 1.50, b == 2.0); -- c",
       "DDL create_table: create table t ( a real default 1.5 , b = 2 ) ;"},
      {"CREATE UNIQUE INDEX i ON t (a)", "DDL create_index: CREATE UNIQUE INDEX i ON t ( a )"},
      {"create index i on t (a) where a > :p", "DDL create_index: create index i on t ( a ) where a > :p"},
      {"CREATE VIEW v AS SELECT 1", "DDL create_table: CREATE VIEW v AS SELECT 1"},
      {"DROP INDEX i", "DDL drop_table: DROP INDEX i"},
      {"ALTER TABLE t RENAME COLUMN a TO b", "DDL alter_rename_table: ALTER TABLE t RENAME COLUMN a TO b"},
      {"ALTER TABLE t DROP COLUMN a", "DDL alter_drop_column: ALTER TABLE t DROP COLUMN a"},
      {"ALTER TABLE t ADD COLUMN c", "DDL alter_add_column: ALTER TABLE t ADD COLUMN c"},
      {"PRAGMA table_info(t)", "DDL pragma: PRAGMA table_info ( t )"},
      {"CREATE TABLE t ([my col] TEXT, [order] INT, [x] INT, X'00' ?)",
       "DDL create_table: CREATE TABLE t ( [my col] TEXT , [order] INT , x INT , X'00' ? )"},
  });
}

// What the parser reads of a schema statement, so that neither the catalog
// nor the connection reads its text again: names as filed (brackets gone),
// flags, and the refusal applying the statement raises.
TEST(Parser, SchemaStatementNames) {
  // Flattens a schema statement to one line. The table and name fields are printed even when
  // empty, while the others appear when set, so an expected string also proves that the fields it
  // leaves out were not filled.
  auto read = [](const std::string& sql) {
    // The statement needs a name of its own because d refers into it; taking the reference
    // straight from parse's result would leave it dangling.
    const Stmt statement = parse(sql);
    const auto& d = statement.as<Stmt::Ddl>();
    std::string out = d.kind + " table=<" + d.table + "> name=<" + d.name + ">";
    if (d.declared_table) out += " declared=<" + *d.declared_table + ">";
    if (d.type) out += " type=<" + *d.type + ">";
    if (!d.column.empty()) out += " column=<" + d.column + ">";
    if (d.if_exists) out += " if_exists";
    if (d.unique) out += " unique";
    if (d.partial) out += " partial";
    // A refusal is stored in the statement and parse returns normally. That lets the test read it
    // as a field, whereas a thrown refusal would escape this lambda and end the test.
    if (d.refusal) out += " refusal=" + *d.refusal;
    if (d.stray) out += " stray=" + *d.stray;
    return out;
  };
  // CREATE TABLE fills declared_table and leaves table and name empty, and a quoted name such as
  // 'x' declares nothing. IF counts as a table name when NOT EXISTS does not follow. For an index
  // on ([a b], c), column holds the first entry alone. Words quoted in refusals are upper-cased,
  // so DROP TABLE IF t reports "T".
  const std::pair<std::string, std::string> cases[] = {
      {"CREATE TABLE [Order Items] (a INT)", "create_table table=<> name=<> declared=<Order Items>"},
      {"create table if not exists MixedCase (a)", "create_table table=<> name=<> declared=<MixedCase> if_exists"},
      {"CREATE TABLE IF (a)", "create_table table=<> name=<> declared=<IF>"},
      {"CREATE TABLE 'x' (a)", "create_table table=<> name=<>"},
      {"CREATE TABLE IF NOT EXISTS", "create_table table=<> name=<> if_exists"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS [ix a] ON [my t] ([a b], c) WHERE c > 0",
       "create_index table=<my t> name=<ix a> column=<a b> if_exists unique"},
      {"create index Ix on T (Col) where Col > 0", "create_index table=<T> name=<Ix> column=<Col> partial"},
      {"CREATE INDEX", "create_index table=<> name=<>"},
      {"DROP TABLE IF EXISTS [select]", "drop_table table=<select> name=<> if_exists"},
      {"drop table Items", "drop_table table=<Items> name=<>"},
      {"DROP INDEX i", "drop_table table=<> name=<> refusal=DDL: expected \"TABLE\", got \"INDEX\""},
      {"DROP TABLE IF t", "drop_table table=<> name=<> refusal=DDL: expected \"EXISTS\", got \"T\""},
      {"ALTER TABLE [a b] RENAME TO [c d]", "alter_rename_table table=<a b> name=<c d>"},
      {"ALTER TABLE t RENAME COLUMN a TO b",
       "alter_rename_table table=<t> name=<> refusal=DDL: expected \"TO\", got \"COLUMN\""},
      {"ALTER TABLE [Order Items] DROP COLUMN [unit price]", "alter_drop_column table=<Order Items> name=<unit price>"},
      {"alter table T drop Col", "alter_drop_column table=<T> name=<Col>"},
      {"ALTER TABLE T ADD COLUMN [ship date] VARCHAR(10)",
       "alter_add_column table=<T> name=<ship date> type=<VARCHAR>"},
      {"ALTER TABLE T ADD n DECIMAL(10, 2)", "alter_add_column table=<T> name=<n> type=<DECIMAL>"},
      {"ALTER TABLE T ADD COLUMN c", "alter_add_column table=<T> name=<c>"},
      {"ALTER TABLE T ADD COLUMN c INT NOT NULL",
       "alter_add_column table=<T> name=<c> type=<INT> stray=DDL: unexpected \"NOT\" in the definition of column "
       "\"c\" (a column added by ALTER TABLE takes one type word with an optional size and nothing after it)"},
      {"ALTER TABLE T ADD COLUMN c DOUBLE PRECISION",
       "alter_add_column table=<T> name=<c> type=<DOUBLE> stray=DDL: unexpected \"PRECISION\" in the definition of "
       "column \"c\" (a column added by ALTER TABLE takes one type word with an optional size and nothing after it)"},
      {"ALTER VIEW v ADD c", "alter_add_column table=<> name=<> refusal=DDL: expected \"TABLE\", got \"VIEW\""},
      {"PRAGMA table_info(t)", "pragma table=<> name=<>"},
  };
  // Streaming the SQL identifies the failing row, since many rendered results look alike.
  for (const auto& [sql, want] : cases) EXPECT_EQ(read(sql), want) << sql;
}

// What the parser reads of CREATE TABLE's definitions, in the order
// written: each column's name as filed, type word, flags and DEFAULT as
// written (before any affinity), table constraints with their group's words,
// and the refusals applying the statement raises (a stray one only for a
// newly issued statement, which replay reads on past).
TEST(Parser, CreateTableDefinitions) {
  // Writes the table name, then one section per element after a bar, in the order stored. Because
  // constraints and columns share one list, the output also shows a column that follows a table
  // constraint, such as d after CHECK.
  auto read = [](const std::string& sql) {
    const Stmt statement = parse(sql);
    const auto& d = statement.as<Stmt::Ddl>();
    std::string out = "<" + d.defined_table + ">";
    if (d.definition_refusal) out += " refusal=" + *d.definition_refusal;
    for (const auto& element : d.elements) {
      out += " |";
      // An element is either a constraint or a column. The constraint branch ends in continue, so
      // the std::get for a column below cannot meet the other alternative and throw.
      if (const auto* k = std::get_if<Stmt::Ddl::Constraint>(&element)) {
        // In the cases below an unnamed PRIMARY KEY (a, b) sets marks_columns, while UNIQUE, CHECK
        // and a primary key introduced by CONSTRAINT do not. The names are the words inside the
        // group, so CHECK (a > 0) gives a, > and 0.
        out += std::string(k->marks_columns ? " marks " : " ") + k->kind + "(";
        for (std::size_t i = 0; i < k->names.size(); ++i) out += (i ? "," : "") + k->names[i];
        out += ")";
        continue;
      }
      const auto& c = std::get<Stmt::Ddl::Column>(element);
      out += " <" + c.name + ">";
      if (c.type) out += ":" + *c.type;
      if (c.not_null) out += " n";
      if (c.primary_key) out += " p";
      if (c.unique) out += " u";
      // show_value keeps the value's type visible, which matters because no affinity has been
      // applied: 7 on a TEXT column is still an integer, and '-7' on an INT column is still text.
      // A bracketed single literal such as (42) loses its parentheses, but (1 * 2) is kept as the
      // text '1 * 2'.
      if (c.default_value) out += " =" + sqltest::show_value(*c.default_value);
      if (c.refusal) out += " refusal=" + *c.refusal;
      // The two faults differ in what comes after them. A refusal ends the reading, so b is
      // missing after the doubled quote. A stray word does not: in DOUBLE PRECISION the second
      // word becomes a column element of its own, and b is still read.
      if (c.stray) out += " stray=" + *c.stray;
    }
    return out;
  };
  // The tail of the stray-word message lists what a column definition may contain, so accepting a
  // new clause there means updating this string as well.
  const std::string in_column =
      " (a column takes one type word with an optional size, then only NOT NULL, UNIQUE, PRIMARY KEY, DEFAULT, "
      "REFERENCES or AUTOINCREMENT)";
  const std::pair<std::string, std::string> cases[] = {
      {"CREATE TABLE [Order Items] ([first name] TEXT, [order] INTEGER, MixedCase REAL)",
       "<Order Items> | <first name>:TEXT | <order>:INTEGER | <MixedCase>:REAL"},
      {"create table if not exists T (a varchar(10) not null, b DECIMAL(10, 2) UNIQUE, "
       "c INTEGER PRIMARY KEY AUTOINCREMENT, d)",
       "<T> | <a>:varchar n | <b>:DECIMAL u | <c>:INTEGER p | <d>"},
      // The lexer has no minus sign: a negative default is written as text.
      {"CREATE TABLE t (a INT DEFAULT 0, b REAL DEFAULT 1.5, c INT DEFAULT '-7', d TEXT DEFAULT 'it', "
       "e BLOB DEFAULT x'00ff', f DEFAULT NULL, g DEFAULT (42), h DEFAULT (1 * 2), i DEFAULT CURRENT_TIME, "
       "j TEXT DEFAULT 7, k DEFAULT ('x'))",
       "<t> | <a>:INT =0 | <b>:REAL =r1.5 | <c>:INT ='-7' | <d>:TEXT ='it' | <e>:BLOB =x'00ff' | <f> =NULL "
       "| <g> =42 | <h> ='1 * 2' | <i> ='CURRENT_TIME' | <j>:TEXT =7 | <k> ='x'"},
      {"CREATE TABLE t (a INT REFERENCES p (id) NOT NULL, b)", "<t> | <a>:INT n | <b>"},
      {"CREATE TABLE t (a INT, b TEXT, c, PRIMARY KEY (a, b), UNIQUE (b, c), CONSTRAINT k UNIQUE (c), "
       "CONSTRAINT pk PRIMARY KEY (a), CHECK (a > 0), d)",
       "<t> | <a>:INT | <b>:TEXT | <c> | marks PRIMARY(a,b) | UNIQUE(b,c) | UNIQUE(c) | PRIMARY(a) | CHECK(a,>,0) "
       "| <d>"},
      {"CREATE TABLE t ()", "<t>"},
      // Refused while reading: nothing after the column is read.
      {"CREATE TABLE t (a TEXT DEFAULT 'it''s', b INT)",
       "<t> | <a>:TEXT ='it' refusal=DDL: unexpected string literal \"'s'\" after the DEFAULT of column \"a\" (a "
       "doubled quote does not escape a quote)"},
      // Refused for a new statement only: replay reads on.
      {"CREATE TABLE t (a DOUBLE PRECISION, b INT)",
       "<t> | <a>:DOUBLE stray=DDL: unexpected \"PRECISION\" in the definition of column \"a\"" + in_column +
           " | <PRECISION> | <b>:INT"},
      {"CREATE TABLE t (a INT NOT NULL",
       "<t> | <a>:INT n stray=DDL: unexpected end of statement in the definition of column \"a\" (expected \",\" "
       "or \")\")"},
      {"CREATE TABLE t a INT", "<t> refusal=DDL: expected \"(\", got \"A\""},
      {"CREATE TABLE IF EXISTS t (a)", "<> refusal=DDL: expected \"NOT\", got \"EXISTS\""},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(read(sql), want) << sql;
}

// A trailing semicolon is refused after SELECT, INSERT, UPDATE and DELETE, unlike after CREATE
// TABLE, where it is kept in the text. Text that holds nothing but a comment counts as empty.
TEST(Parser, StatementRefusals) {
  // The name excluded is accepted directly as a SET value of ON CONFLICT. In parentheses, or in a
  // plain UPDATE, the value goes through the ordinary expression rules, which refuse it. Messages
  // with "unexpected token near" come from the lexer, which has no plus sign, and quote the rest
  // of the source instead of a token position.
  expect_refusals({
      {"", "empty SQL statement"},
      {"  -- nothing", "empty SQL statement"},
      {"'x' FROM t", "unsupported statement type: ''x''"},
      {"begin", "unsupported statement type: 'begin'"},
      {"WITH c AS (SELECT 1) SELECT * FROM c", "CTEs (WITH ... AS) are not supported in this SQL subset"},
      {"SELECT * FROM t;", "unexpected trailing tokens after statement: ';' at position 4"},
      {"INSERT INTO t (a) VALUES (1);", "unexpected trailing tokens after statement: ';' at position 10"},
      {"UPDATE t SET a = 1;", "unexpected trailing tokens after statement: ';' at position 6"},
      {"DELETE FROM t;", "unexpected trailing tokens after statement: ';' at position 3"},
      {"INSERT INTO t VALUES (1)", "expected '(', got 'VALUES' at position 3"},
      {"INSERT t VALUES (1)", "expected 'INTO', got 't' at position 1"},
      {"INSERT INTO t (a) VALUES (1), (2)", "unexpected trailing tokens after statement: ',' at position 10"},
      {"INSERT OR FAIL INTO t (a) VALUES (1)", "expected IGNORE or REPLACE after OR, got 'FAIL' at position 2"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT DO NOTHING", "expected '(', got 'DO' at position 12"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO SKIP", "expected NOTHING or UPDATE after DO, got 'SKIP'"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET a = 2 WHERE a = 1",
       "unexpected trailing tokens after statement: 'WHERE' at position 21"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET a = (excluded.a)",
       "unexpected keyword EXCLUDED in expression context"},
      {"UPDATE t SET a = excluded.a", "unexpected keyword EXCLUDED in expression context"},
      {"UPDATE t SET a = b + 1", "unexpected token near: \"+ 1\""},
      {"DELETE t", "expected 'FROM', got 't' at position 1"},
      {"SELECT a FROM t union SELECT b FROM u", "UNION is not supported; set operations are outside the supported grammar"},
      {"SELECT a FROM t EXCEPT SELECT 1", "EXCEPT is not supported; set operations are outside the supported grammar"},
  });
}

// A select list takes one of several forms. Bare columns fill cols, a lone aggregate fills agg,
// and COUNT(*) beside columns becomes an ordered item list. One alias or literal turns the whole
// list into expressions, so in "a AS x, b" the plain b is also stored as an expression named b.
TEST(Parser, SelectShapes) {
  // Without an alias a literal is named after its value, so 2.0 is called 2 and a blob is called
  // NULL. HAVING stores <> as !=, although WHERE keeps the spelling. LIMIT 0 is rendered, so it
  // stays distinct from having no limit.
  expect_trees({
      {"SELECT * FROM t", "SELECT from t cols=*"},
      {"SELECT COUNT(*) FROM t", "SELECT from t agg=count"},
      {"SELECT COUNT(*) AS n FROM t", "SELECT from t agg=count countas=n"},
      {"SELECT count(*) n FROM t", "SELECT from t agg=count countas=n"},
      {"SELECT COUNT(*), a FROM t GROUP BY a",
       "SELECT from t group=a countname=COUNT(*) item[count COUNT(*) ] item[col a a]"},
      {"SELECT COUNT(*) AS n, a FROM t", "SELECT from t countname=n item[count n ] item[col a a]"},
      {"SELECT a x, COUNT(*) c FROM t GROUP BY a HAVING COUNT(*) <> 2",
       "SELECT from t group=a countname=c item[col x a] item[count c ] having!=2"},
      {"SELECT MAX(score) FROM t", "SELECT from t agg=max aggcol=score"},
      {"select min(score) from t", "SELECT from t agg=min aggcol=score"},
      {"SELECT SUM(a) FROM t", "SELECT from t agg=sum aggcol=a"},
      {"SELECT a, b FROM t", "SELECT from t cols=a,b"},
      {"SELECT a b FROM t", "SELECT from t expr[a as b]"},
      {"SELECT a AS x, b FROM t", "SELECT from t expr[a as x] expr[b as b]"},
      {"SELECT 1, 'x', NULL, 2.5, 2.0, TRUE FROM t",
       "SELECT from t expr[1 as 1] expr['x' as x] expr[NULL as NULL] expr[r2.5 as 2.5] expr[r2 as 2] expr[1 as 1]"},
      {"SELECT X'00' FROM t", "SELECT from t expr[x'00' as NULL]"},
      {"SELECT ? AS p FROM t", "SELECT from t expr[? as p]"},
      {"SELECT COALESCE(a, 0) AS v FROM t", "SELECT from t expr[(coalesce a 0) as v]"},
      {"SELECT * FROM t ORDER BY DATETIME(ts) DESC, id",
       "SELECT from t cols=* order=datetime(ts) desc order2=id"},
      {"SELECT * FROM t ORDER BY a ASC LIMIT ? OFFSET ?", "SELECT from t cols=* order=a limit=? offset=?"},
      {"SELECT * FROM t WHERE a = 1 LIMIT 10 OFFSET 5", "SELECT from t cols=* where=(= a 1) limit=10 offset=5"},
      {"SELECT * FROM t LIMIT 0", "SELECT from t cols=* limit=0"},
      {"SELECT * FROM [my table]", "SELECT from my table cols=*"},
  });
}

// These rows mark the edges of the select grammar: one GROUP BY column, at most two ORDER BY keys,
// an integer literal in HAVING and a single table without an alias.
TEST(Parser, SelectRefusals) {
  // A lone ? gets the COALESCE message because it goes through the same check for a missing output
  // name. SUM at the start of the list is read as an aggregate, so a column called sum fails at
  // the missing parenthesis. LIMIT -1 already fails in the lexer, which has no minus sign.
  expect_refusals({
      {"SELECT DISTINCT a FROM t", "DISTINCT is not supported in this SQL subset"},
      {"SELECT *, a FROM t", "expected 'FROM', got ',' at position 2"},
      {"SELECT COUNT(*), a + 1 FROM t", "unexpected token near: \"+ 1 FROM t\""},
      {"SELECT COUNT(*), 1 FROM t", "a grouped COUNT(*) select list supports only plain columns beside the aggregate"},
      {"SELECT COUNT(x), a FROM t", "expected '*', got 'x' at position 3"},
      {"SELECT SUM(a) AS s FROM t", "expected 'FROM', got 'AS' at position 5"},
      {"SELECT sum, a FROM t", "expected '(', got ',' at position 2"},
      {"SELECT ? FROM t", "a COALESCE projection requires an output name (use AS <name>)"},
      {"SELECT COALESCE(a, 0) FROM t", "a COALESCE projection requires an output name (use AS <name>)"},
      {"SELECT lower(a) FROM t",
       "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for aggregates, or "
       "COALESCE(col, lit)"},
      {"SELECT DATETIME(a) AS d FROM t",
       "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for aggregates, or "
       "COALESCE(col, lit)"},
      {"SELECT row_number() OVER (ORDER BY a) FROM t", "window functions (OVER) are not supported in this SQL subset"},
      {"SELECT (a) FROM t", "expected identifier or name, got PUNCT ('(')"},
      {"SELECT t.a FROM t", "expected 'FROM', got '.' at position 2"},
      {"SELECT a FROM 't'", "expected table name, got ''t''"},
      {"SELECT a FROM t x", "unexpected trailing tokens after statement: 'x' at position 4"},
      {"SELECT a FROM t JOIN u ON 1", "JOIN (JOIN) is not supported; only single-table queries are allowed"},
      {"SELECT a FROM t left join u", "JOIN (left) is not supported; only single-table queries are allowed"},
      {"SELECT a FROM t GROUP BY a, b", "unexpected trailing tokens after statement: ',' at position 7"},
      {"SELECT a FROM t GROUP BY a HAVING COUNT(*) > ?", "expected token type INTEGER, got PLACEHOLDER ('?')"},
      {"SELECT a FROM t GROUP BY a HAVING SUM(a) > 1", "expected 'COUNT', got 'SUM' at position 8"},
      {"SELECT a FROM t GROUP BY a HAVING COUNT(*) 1", "HAVING COUNT(*) expects a comparison operator, got '1'"},
      {"SELECT a FROM t HAVING COUNT(*) > 1", "HAVING without GROUP BY is not supported"},
      {"SELECT * FROM t ORDER BY a, b, c", "unexpected trailing tokens after statement: ',' at position 9"},
      {"SELECT * FROM t ORDER BY t.a", "unexpected trailing tokens after statement: '.' at position 7"},
      {"SELECT * FROM t OFFSET 5", "unexpected trailing tokens after statement: 'OFFSET' at position 4"},
      {"SELECT * FROM t LIMIT 1, 2", "unexpected trailing tokens after statement: ',' at position 6"},
      {"SELECT * FROM t LIMIT -1", "unexpected token near: \"-1\""},
  });
}

// The function is called directly because parsing cannot reach every input: with no minus sign in
// the lexer, a negative integer literal never arrives from SQL text.
TEST(Parser, LiteralOutputNames) {
  using oxa::engine::parser::literal_output_name;
  EXPECT_EQ(literal_output_name(Value::integer(-3)), "-3");
  EXPECT_EQ(literal_output_name(Value::real(2.0)), "2");
  EXPECT_EQ(literal_output_name(Value::text("x y")), "x y");
  EXPECT_EQ(literal_output_name(Value::null()), "NULL");
  // A blob has no textual name and shares the name of a null, which agrees with the X'00' row in
  // SelectShapes.
  EXPECT_EQ(literal_output_name(Value::blob(std::string_view("\x01"))), "NULL");
}

TEST(Tree, CopiesAreDeepButShareTheTextSet) {
  // The IN comes first under the AND, so the path through the left operand below reaches the list.
  // Reordering the WHERE clause would make as<Expr::InList>() address the wrong node.
  const Stmt src = parse(
      "SELECT COUNT(*), a FROM t WHERE a IN ('x', 'y') AND b = 1 GROUP BY a HAVING COUNT(*) > 1 "
      "ORDER BY a DESC, b LIMIT ? OFFSET 5");
  Stmt copy = src;
  EXPECT_EQ(copy, src);
  // in is a reference into copy, so the next assignment changes the copied tree itself. The source
  // is checked afterwards through its own path, which would show the new item if the two shared
  // nodes.
  auto& in = copy.as<SelectStmt>().where_clause->as<Expr::Binary>().left->as<Expr::InList>();
  in.items[0] = Expr::literal(Value::text("changed"));
  copy.as<SelectStmt>().order_by->desc = false;
  EXPECT_NE(copy, src);
  EXPECT_EQ(show(src.as<SelectStmt>().where_clause->as<Expr::Binary>().left->as<Expr::InList>().items[0]), "'x'");
  EXPECT_TRUE(src.as<SelectStmt>().order_by->desc);

  // A bound IN list's text set is shared by every copy and outlives the source.
  auto set = std::make_shared<const std::unordered_set<std::string>>(std::unordered_set<std::string>{"x", "y"});
  // The node lives on the heap so that the test can destroy it at a chosen moment, before second
  // goes out of scope.
  auto bound = std::make_unique<Expr>(src.as<SelectStmt>().where_clause->as<Expr::Binary>().left->as<Expr::InList>());
  bound->as<Expr::InList>().text_set = set;
  Expr second = *bound;
  // Comparing addresses and not contents is the point: a copy that duplicated the set would hold
  // equal strings and still fail here.
  EXPECT_EQ(second.as<Expr::InList>().text_set.get(), set.get());
  // Dropping bound and then the local pointer leaves second as the last owner. If the copy held a
  // plain pointer in place of a share of ownership, the lookup below would read freed memory.
  bound.reset();
  set.reset();
  // ASSERT is used because the next line dereferences the pointer; EXPECT would carry on into a
  // null dereference.
  ASSERT_TRUE(second.as<Expr::InList>().text_set);
  EXPECT_EQ(second.as<Expr::InList>().text_set->count("y"), 1u);
}

TEST(Plan, SourcesAndCopies) {
  using namespace oxa::engine::plan;
  // The catalog is still empty for the first selects, which shows that the built-in sources are
  // recognised by name without a catalog entry. They match regardless of case, while dbstat2 falls
  // through to the table lookup and is refused.
  oxa::engine::catalog::Catalog cat;
  // The return type is deduced as a value, so the SelectStmt is copied out of the temporary
  // statement before that is destroyed.
  auto sel = [](const char* sql) { return parse(sql).as<SelectStmt>(); };
  EXPECT_EQ(plan_select(sel("SELECT * FROM SQLITE_MASTER"), cat, {}, {}).source, SourceKind::Schema);
  EXPECT_EQ(plan_select(sel("SELECT name FROM sqlite_schema"), cat, {}, {}).source, SourceKind::Schema);
  EXPECT_EQ(plan_select(sel("SELECT * FROM DbStat"), cat, {}, {}).source, SourceKind::Dbstat);
  try {
    plan_select(sel("SELECT * FROM dbstat2"), cat, {}, {});
    // Reached when no error was thrown. Without this line a planner that accepted the unknown
    // table would pass unnoticed.
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.text(), "catalog: unknown table \"dbstat2\"");
  }
  // The table must exist before the selects below, since planning looks the name up in the
  // catalog.
  cat.apply_ddl(parse("CREATE TABLE t (a INT, b TEXT)"), oxa::engine::catalog::DdlOrigin::New);
  EXPECT_THROW(plan_select(sel("SELECT * FROM T"), cat, {}, {}), EngineError);  // names are exact

  const SelectStmt stmt = sel(
      "SELECT COUNT(*) AS n, a FROM t WHERE a IN (1, 2) GROUP BY a HAVING COUNT(*) >= 2 ORDER BY a LIMIT ?");
  // The named binding k matches nothing in the statement and is still carried into the plan, so
  // planning passes bindings through without checking them. The second plan likewise succeeds with
  // no value for the ? in LIMIT.
  SelectPlan p1 = plan_select(stmt, cat, {Value::integer(7)}, {{"k", Value::text("v")}});
  SelectPlan p2 = plan_select(stmt, cat, {}, {});
  EXPECT_EQ(p1.source, SourceKind::Table);
  EXPECT_TRUE(p1.limit_is_param);
  // The 7 bound to LIMIT ? is not resolved while planning: the flag is set, limit stays empty, and
  // the value waits in params.
  EXPECT_FALSE(p1.limit);
  EXPECT_EQ(p1.params, std::vector<Value>{Value::integer(7)});
  EXPECT_EQ(p1.named_params.at("k"), Value::text("v"));
  EXPECT_EQ(p1.group_items[0].name, "n");
  EXPECT_EQ(p1.having_op, ">=");
  EXPECT_EQ(*p1.where_clause, *stmt.where_clause);
  // Emptying the first plan's list must touch neither the second plan nor the statement, which
  // shows that each plan owns its own copy of the WHERE tree and one statement can be planned
  // repeatedly.
  p1.where_clause->as<Expr::InList>().items.clear();
  EXPECT_EQ(*p2.where_clause, *stmt.where_clause);
  EXPECT_EQ(stmt.where_clause->as<Expr::InList>().items.size(), 2u);
  // A limit of zero is a present value, so it does not compare equal to the empty limit of a query
  // without LIMIT.
  EXPECT_EQ(plan_select(sel("SELECT * FROM t LIMIT 0"), cat, {}, {}).limit, 0);

  // The argument is the number of surplus parameters and appears in the text. The kind is
  // Programming, in contrast to the Operational kind of the parser's refusals.
  EngineError e = too_many_bindings_error(2);
  EXPECT_EQ(e.kind(), EngineError::Kind::Programming);
  EXPECT_EQ(e.text(), "Incorrect number of bindings supplied: 2 surplus parameter(s)");
}

TEST(EngineErrors, DisplayAndStoreConversion) {
  using oxa::store::error::StoreError;
  // The corruption number is compared just for rows of kind StorageCorruption; the 0 in the other
  // rows is a filler. For crc_mismatch the 0 is a real expectation.
  struct Row {
    StoreError store;
    EngineError::Kind kind;
    int corruption;
    std::string prefix;
  };
  const Row rows[] = {
      {StoreError::io_message("disk gone"), EngineError::Kind::StorageIo, 0, "storage io error: "},
      {StoreError::crc_mismatch(5, 1, 2), EngineError::Kind::StorageCorruption, 0, "storage corruption: "},
      {StoreError::freelist_corruption("x"), EngineError::Kind::StorageCorruption, 1, "storage corruption: "},
      {StoreError::integrity("record: y"), EngineError::Kind::StorageCorruption, 2, "storage corruption: "},
      {StoreError::page_out_of_bounds(9, 3), EngineError::Kind::StorageCorruption, 3, "storage corruption: "},
      {StoreError::snapshot_fence("moved"), EngineError::Kind::SnapshotFence, 0, ""},
  };
  for (const auto& r : rows) {
    EngineError e = EngineError::from_store(r.store);
    EXPECT_EQ(e.kind(), r.kind) << r.store.text();
    // message() is the store's own text, while text() puts the prefix of the kind in front of it.
    // A snapshot fence has an empty prefix, so there the two are equal.
    EXPECT_EQ(e.message(), r.store.text());
    EXPECT_EQ(e.text(), r.prefix + r.store.text());
    if (r.kind == EngineError::Kind::StorageCorruption) {
      EXPECT_EQ(e.corruption_kind(), r.corruption);
    }
  }
  // The loop variable is a copy of the list element, so the check also covers what() on a copied
  // error. These kinds return the bare message with no prefix.
  for (auto e : {EngineError::operational("m"), EngineError::execution("m"), EngineError::programming("m"),
                 EngineError::integrity("m"), EngineError::snapshot_fence("m")})
    EXPECT_STREQ(e.what(), "m");
}

}  // namespace
