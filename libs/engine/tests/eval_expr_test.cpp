// Expression evaluation: three-valued logic, comparisons with the literal
// against text column rule, IN, COALESCE, LIKE and datetime() calls.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>

#include "oxa/engine/eval/expr.hpp"
#include "oxa/engine/parser.hpp"

namespace {

using namespace oxa::engine;
using namespace oxa::engine::eval;
using ast::Expr;

// Runs small WHERE conditions against one fixed row and compares the printed result. Most
// conditions go through the real parser by way of this helper, which wraps the text in a SELECT
// and copies the condition out, so the tree outlives the statement. Trees that are awkward or
// impossible to write as SQL are built by hand from Expr factories instead. Evaluation yields
// either a truth or a value, and the tests keep the two apart: a comparison prints as true, while
// a computed number prints as int 1. Each test makes its own row, so none depends on another.
Expr where(const std::string& e) {
  ast::Stmt s = parser::parse("SELECT * FROM t WHERE " + e);
  return *std::get<ast::SelectStmt>(s.node).where_clause;
}

// The type is part of the output, so int 0, real 0.000000, false and NULL cannot be mistaken for
// each other. Text is quoted, which also keeps the text 'NULL' apart from a null value.
std::string show(const Evaluated& e) {
  if (auto* t = std::get_if<Truth>(&e)) return *t == Truth::True ? "true" : *t == Truth::False ? "false" : "unknown";
  const Value& v = std::get<Value>(e);
  switch (v.tag()) {
    case Value::Tag::Null: return "NULL";
    case Value::Tag::Integer: return "int " + std::to_string(v.as_integer());
    case Value::Tag::Real: return "real " + std::to_string(v.as_real());
    case Value::Tag::Text: return "'" + v.as_text() + "'";
    case Value::Tag::Blob: return "blob";
  }
  return "?";
}

// The columns differ in type on purpose: t9, t7 and t007 hold digits as text, while i9 and r hold
// real numbers. Both t.c and c exist so that exact and shortened lookups give different answers.
// The blob needs its explicit length of 4 and ends in bytes that are not valid UTF-8. Tests use
// the name missing for a column that is absent, so do not add one.
Row sample_row() {
  return Row::from_pairs({
      {"t9", Value::text("9")},
      {"t7", Value::text("7")},
      {"t007", Value::text("007")},
      {"i9", Value::integer(9)},
      {"r", Value::real(2.0)},
      {"nan", Value::real(std::numeric_limits<double>::quiet_NaN())},
      {"s", Value::text("abc")},
      {"e", Value::text("")},
      {"n", Value()},
      {"b", Value::blob(std::string_view("a\xff\xe2\x82", 4))},
      {"d", Value::text("2024-01-15T10:30:00+02:00")},
      {"t.c", Value::text("dotted")},
      {"c", Value::text("plain")},
      {"k", Value::text("   ")},
  });
}

struct Case {
  const char* expr;
  const char* want;
};

// Each case is evaluated twice, once for its printed result and once as a predicate. A change to
// only one of the two paths fails here even when the printed result is still right.
void check(std::initializer_list<Case> cases) {
  const Row row = sample_row();
  for (const auto& c : cases) {
    const Expr e = where(c.expr);
    const Evaluated got = eval_expr(e, row);
    EXPECT_EQ(show(got), c.want) << c.expr;
    // The predicate reads values in place; it must agree with the copy path.
    EXPECT_EQ(eval_predicate(e, row), truth_of(got)) << c.expr;
  }
}

TEST(EvalExpr, ThreeValuedLogic) {
  // A known operand decides when it can: NULL AND 0 is false whatever NULL stands for, but NULL
  // AND 1 stays unknown. Text counts as true when it is not empty, so '0' is true and NOT '0' is
  // false. NaN is true as well. An absent column reads as NULL and raises no error.
  check({
      {"NULL OR 1", "true"},        {"NULL AND 0", "false"},       {"NULL AND 1", "unknown"},
      {"NOT NULL", "unknown"},      {"'abc' AND 1", "true"},       {"'' OR 0", "false"},
      {"0 OR NULL", "unknown"},     {"1 or 0", "true"},            {"1 And 1", "true"},
      {"NOT 0", "true"},            {"NOT 0.0", "true"},           {"NOT ''", "true"},
      {"NOT '0'", "false"},         {"NOT nan", "false"},          {"NOT x''", "true"},
      {"missing IS NULL", "true"},  {"missing IS NOT NULL", "false"}, {"0 IS NULL", "false"},
      {"n IS NULL", "true"},
  });
  const Row row = sample_row();
  // The operand here is a comparison, which yields a truth and not a value. An unknown truth must
  // count as NULL: NULL = 1 is unknown, so IS NULL on it is true, while 1 = 1 is known and gives
  // false.
  auto is_null = [&](Expr operand, bool negated) {
    return show(eval_expr(Expr(Expr::IsNull{std::move(operand), negated}), row));
  };
  const Expr null_eq = Expr::binary("=", Expr::literal(Value()), Expr::literal(Value::integer(1)));
  const Expr one_eq = Expr::binary("=", Expr::literal(Value::integer(1)), Expr::literal(Value::integer(1)));
  EXPECT_EQ(is_null(null_eq, false), "true");
  EXPECT_EQ(is_null(null_eq, true), "false");
  EXPECT_EQ(is_null(one_eq, false), "false");
}

TEST(EvalExpr, InListsAndCoalesce) {
  // A NULL in the list matters only when nothing matches: 1 IN (1, NULL) is true at once, but for
  // 3 the comparison with NULL stays open and the result is unknown. COALESCE returns the value
  // itself with its type, hence int 0 and not false.
  check({
      {"3 IN (1, NULL)", "unknown"}, {"1 IN (1, NULL)", "true"},    {"NULL IN (1)", "unknown"},
      {"NOT (3 IN (1, 2))", "true"}, {"3 NOT IN (1, 2)", "true"},  {"'5' IN (5)", "true"},
      {"n IN (1, 2)", "unknown"},    {"1.0 IN ('1')", "true"},     {"s IN ('x', s)", "true"},
      {"COALESCE(NULL, 0)", "int 0"}, {"COALESCE(n, s)", "'abc'"},  {"COALESCE(n, NULL)", "NULL"},
  });
  const Row row = sample_row();
  // Feeds a comparison to COALESCE as its first argument. An unknown result is passed over like
  // NULL, but a false one is a real answer and comes back as int 0, so 1 = 2 does not fall through
  // to the 5.
  auto coalesce = [&](const char* op, Value l, Value r, Value second) {
    Expr first = Expr::binary(op, Expr::literal(std::move(l)), Expr::literal(std::move(r)));
    return show(eval_expr(Expr(Expr::Func{"coalesce", {std::move(first), Expr::literal(std::move(second))}}), row));
  };
  EXPECT_EQ(coalesce("=", Value(), Value::integer(1), Value::integer(2)), "int 2");
  EXPECT_EQ(coalesce("=", Value::integer(1), Value::integer(1), Value::integer(2)), "int 1");
  EXPECT_EQ(coalesce("=", Value::integer(1), Value::integer(2), Value::integer(5)), "int 0");
}

TEST(EvalExpr, LiteralAgainstTextColumn) {
  // Against a text column the number literal becomes text and bytes are compared: t9 < 10 compares
  // '9' with '10' and is false, as '9' is the higher byte. For the same reason 7.0 turns into
  // '7.0' and does not equal '7'. The number columns i9 and r keep the numeric comparison.
  check({
      {"t9 < 10", "false"},     {"t9 > 10", "true"},      {"10 < t9", "true"},   {"t7 = 7", "true"},
      {"7 = t7", "true"},       {"t007 = 7", "false"},    {"i9 < 10", "true"},   {"t7 = 7.0", "false"},
      {"t7 = '7'", "true"},     {"r = '2.0'", "true"},    {"r = '2'", "true"},   {"(t7) = 7", "true"},
  });
  // Qualified names: the exact name first, then the part after the last dot.
  const Row row = sample_row();
  // Names are case-sensitive, so C finds nothing although c exists. For c. the part after the last
  // dot is empty, which matches no column either.
  auto column = [&](const char* name) { return show(eval_expr(Expr::column(name), row)); };
  EXPECT_EQ(column("t.c"), "'dotted'");
  EXPECT_EQ(column("x.c"), "'plain'");
  EXPECT_EQ(column("a.b.c"), "'plain'");
  EXPECT_EQ(column("x.missing"), "NULL");
  EXPECT_EQ(column("C"), "NULL");
  EXPECT_EQ(column("c."), "NULL");
}

// The rule also covers bound parameters, which are literals after binding;
// and only a literal or a column operand triggers it.
TEST(EvalExpr, LiteralRuleCoversBoundParametersOnly) {
  const Row row = sample_row();
  Expr bound = Expr::binary("<", Expr::column("t9"), Expr::literal(Value::integer(10)));
  EXPECT_EQ(eval_predicate(bound, row), Truth::False);
  // COALESCE(...) is no literal: the text '9' meets the number 10 and is
  // converted to the number 9, where the literal 10 became the text '10'.
  Expr computed = Expr::binary(
      "<", Expr::column("t9"),
      Expr(Expr::Func{"coalesce", {Expr::literal(Value()), Expr::literal(Value::integer(10))}}));
  EXPECT_EQ(eval_predicate(computed, row), Truth::True);
  // Here '007' is converted to the number 7 and matches. With a plain literal, as in the check
  // after it, 7 becomes the text '7', which differs from '007'.
  Expr padded = Expr::binary(
      "=", Expr::column("t007"),
      Expr(Expr::Func{"coalesce", {Expr::literal(Value()), Expr::literal(Value::integer(7))}}));
  EXPECT_EQ(eval_predicate(padded, row), Truth::True);
  EXPECT_EQ(eval_predicate(Expr::binary("=", Expr::column("t007"), Expr::literal(Value::integer(7))), row),
            Truth::False);
  // An unbound parameter, a reference to an excluded row and an operator the evaluator does not
  // know all give unknown instead of an error. Column t9 does exist in the row with a true value,
  // so the second check also shows that Excluded does not read from it.
  EXPECT_EQ(eval_predicate(Expr(Expr::Placeholder{}), row), Truth::Unknown);
  EXPECT_EQ(eval_predicate(Expr(Expr::Excluded{"t9"}), row), Truth::Unknown);
  EXPECT_EQ(eval_predicate(Expr::binary("IS", Expr::literal(Value::integer(1)), Expr::literal(Value::integer(1))),
                           row),
            Truth::Unknown);
}

TEST(EvalExpr, TextSetAnswersLikeTheList) {
  const Row row = sample_row();
  // Builds the same list of 20 texts with or without the hash set attached. The set must hold
  // exactly the texts of the items, since both forms have to give the same answers. The match sits
  // at position 13, away from either end.
  auto make = [](bool with_set) {
    Expr::InList in{Expr::column("s"), {}, nullptr};
    auto set = std::make_shared<std::unordered_set<std::string>>();
    for (int i = 0; i < 20; ++i) {
      const std::string t = i == 13 ? "abc" : "v" + std::to_string(i);
      in.items.push_back(Expr::literal(Value::text(t)));
      set->insert(t);
    }
    if (with_set) in.text_set = set;
    return in;
  };
  for (bool with_set : {false, true}) {
    Expr::InList in = make(with_set);
    EXPECT_EQ(eval_predicate(Expr(in), row), Truth::True) << with_set;
    in.operand = Expr::column("t9");
    EXPECT_EQ(eval_predicate(Expr(in), row), Truth::False) << with_set;
    // A NULL operand must stay unknown with the set as well; a plain failed lookup would have said
    // false.
    in.operand = Expr::column("n");
    EXPECT_EQ(eval_predicate(Expr(in), row), Truth::Unknown) << with_set;
  }
}

TEST(EvalExpr, Like) {
  // An underscore matches one byte, not one character, so 'é' with its two bytes needs two of
  // them. Case is ignored for ASCII letters only. A backslash is an ordinary byte and does not
  // escape the percent sign. Numbers on the left are matched by their text, but a number as the
  // pattern gives false, as in 5 LIKE 5. The word mississippi has four s, so a pattern asking for
  // five must fail after all ways to place the wildcards are used up.
  check({
      {"'ab' LIKE 'A_'", "true"},      {"'É' LIKE 'é'", "false"},       {"'é' LIKE '_'", "false"},
      {"'é' LIKE '__'", "true"},        {"'abcbc' LIKE 'a%c'", "true"},  {"'' LIKE '%'", "true"},
      {"'a' LIKE ''", "false"},         {"15 LIKE '1%'", "true"},        {"2.0 LIKE '2.0'", "true"},
      {"5 LIKE 5", "false"},            {"'x' LIKE NULL", "unknown"},    {"NULL LIKE '%'", "unknown"},
      {"'a%' NOT LIKE 'a\\%'", "true"}, {"'x' NOT LIKE NULL", "unknown"}, {"'abc' NOT LIKE 'a%'", "false"},
      {"'mississippi' LIKE '%s%s%p_'", "true"}, {"'mississippi' LIKE '%s%s%s%s%s%'", "false"},
      {"'abc' LIKE '%%%'", "true"},     {"'abc' LIKE 'abc_'", "false"},  {"'ABC' LIKE 'a%C'", "true"},
      {"100000000000000000000.0 LIKE '1000%.0'", "true"},
      // The blob's invalid tail (a stray byte, then a cut-off sequence)
      // becomes two replacement characters of three bytes each.
      {"b LIKE 'a______'", "true"},     {"b LIKE 'a_______'", "false"},  {"b LIKE 'a_____'", "false"},   {"b LIKE 'a%'", "true"},
      {"x'41' LIKE 'a'", "true"},
  });
}

TEST(EvalExpr, FunctionsAndOtherForms) {
  check({
      {"DATETIME(d)", "'2024-01-15 08:30:00'"},
      {"datetime('2024-01-15', 'utc')", "'2024-01-15 00:00:00'"},
      {"datetime(1700000000, 'unixepoch')", "'2023-11-14 22:13:20'"},
      {"datetime('2024-01-15', 5)", "NULL"},
      {"datetime('2024-01-15', NULL)", "NULL"},
      {"datetime(k)", "NULL"},
  });
  const Row row = sample_row();
  // An unknown function gives NULL and does not throw.
  EXPECT_EQ(show(eval_expr(Expr(Expr::Func{"upper", {Expr::column("s")}}), row)), "NULL");
  const Expr truth_arg = Expr::binary("=", Expr::literal(Value::integer(1)), Expr::literal(Value::integer(1)));
  EXPECT_EQ(show(eval_expr(Expr(Expr::Func{"datetime", {truth_arg}}), row)), "NULL");
  // The first two arguments alone would give 1970-01-01 00:00:00. The third is a truth and no
  // text, so it spoils the whole call, just as the modifier 5 does above.
  EXPECT_EQ(show(eval_expr(Expr(Expr::Func{"datetime", {Expr::literal(Value::integer(0)),
                                                        Expr::literal(Value::text("unixepoch")), truth_arg}}),
                           row)),
            "NULL");
  EXPECT_EQ(show(eval_expr(Expr::binary("LIKE", Expr::literal(Value::integer(-5)), Expr::literal(Value::text("-5"))),
                           row)),
            "true");
  EXPECT_EQ(show(eval_expr(Expr(Expr::Func{"datetime", {}}), row)), "NULL");
  // Function names in a tree are matched exactly. The parsed DATETIME(d) above works, so a tree
  // built by hand has to carry the lower-case name itself.
  EXPECT_EQ(show(eval_expr(Expr(Expr::Func{"DATETIME", {Expr::column("d")}}), row)), "NULL");
  // Unary minus is not evaluated and gives NULL, whereas the operator not is accepted in lower
  // case.
  EXPECT_EQ(show(eval_expr(Expr(Expr::Unary{"-", Expr::literal(Value::integer(1))}), row)), "NULL");
  EXPECT_EQ(show(eval_expr(Expr(Expr::Unary{"not", Expr::literal(Value::integer(0))}), row)), "true");
  EXPECT_EQ(show(eval_expr(Expr(Expr::NamedParam{"x"}), row)), "NULL");
}

TEST(EvalExpr, ToValue) {
  EXPECT_EQ(to_value(Truth::True), Value::integer(1));
  EXPECT_EQ(to_value(Truth::False), Value::integer(0));
  EXPECT_TRUE(to_value(Truth::Unknown).is_null());
  EXPECT_EQ(to_value(Value::text("x")), Value::text("x"));
}

}  // namespace
